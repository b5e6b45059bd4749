// The package's main module: `python -m quillmere` runs the command
// application (the importer hands runpy the code for that).
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.__main__") {
    qm::from_import(m, "quillmere.cli.main", {"app"});
}
