// dbt command names that take the deferral flags, and those that never take
// --target-path.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.dbt.commands") {
    namespace py = pybind11;
    m.attr("DEFER_ELIGIBLE") = qm::eval(m, "['run', 'test', 'build', 'compile', 'snapshot']");
    m.attr("NOT_TARGET_ELIGIBLE") = qm::eval(m, "['debug', 'deps', 'init']");
}
