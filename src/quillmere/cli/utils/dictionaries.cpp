// Deep merging of maps.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.utils.dictionaries") {
    namespace py = pybind11;
    qm::from_import(m, "deepmerge", {"always_merger"});

    // Merges the maps right to left into the first one, which is changed and
    // returned: later values win, lists are concatenated, sets united.
    qm::def(m, "merge_dicts(*dicts)", [](qm::Args& a) -> py::object {
        py::tuple dicts = a["dicts"];
        const char* MODULE = "quillmere.cli.utils.dictionaries";
        switch (py::len(dicts)) {
            case 0: return py::dict();
            case 1: return dicts[0];
            case 2: return qm::late(MODULE, "always_merger").attr("merge")(dicts[0], dicts[1]);
            default: {
                py::object rest = qm::late(MODULE, "merge_dicts")(*dicts[py::slice(1, py::len(dicts), 1)]);
                return qm::late(MODULE, "always_merger").attr("merge")(dicts[0], rest);
            }
        }
    });
}
