// Recognises dbt's error headings in its console output.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;

// Keeps dbt's four error headings as DBTError class attributes and searches console text for them;
// first_heading reads them from the class passed in, so has_dbt_error, extract_dbt_error and
// adj_dbt_output, which builds on both, see a subclass's own values.
const char* HEADINGS[] = {"RUNTIME", "COMPILATION", "DEPENDENCY", "DATABASE"};

// The first heading, in the class's order, that occurs in `text`.
py::object first_heading(py::handle cls, py::handle text) {
    // The first heading in this list's order wins, not the first in the text: text holding both
    // the Database and Runtime headings yields "Runtime Error".
    for (const char* name : HEADINGS) {
        py::object heading = cls.attr(name);
        if (PySequence_Contains(text.ptr(), heading.ptr()) == 1) return heading;
        // A result of -1 means the containment test raised (an int text, say): that Python error
        // is raised here rather than read as absent.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::object();
}
}  // namespace

QUILLMERE_MODULE("quillmere.cli.dbt.errors") {
    qm::from_import(m, "typing", {"Optional"});
    qm::from_import(m, "quillmere.cli.utils.strings", {"get_text_after", "indent_sql"});

    qm::Class(m, "DBTError")
        .attr("RUNTIME", py::str("Runtime Error"))
        .attr("COMPILATION", py::str("Compilation Error"))
        .attr("DEPENDENCY", py::str("Dependency Error"))
        .attr("DATABASE", py::str("Database Error"))
        .classmethod("has_dbt_error(cls, text: Optional[str]) -> bool", [](qm::Args& a) -> py::object {
            if (!qm::truthy(a["text"])) return py::bool_(false);
            return py::bool_(static_cast<bool>(first_heading(a["cls"], a["text"])));
        })
        .classmethod("extract_dbt_error(cls, text: Optional[str]) -> Optional[str]", [](qm::Args& a) -> py::object {
            if (!qm::truthy(a["text"])) return py::none();
            py::object heading = first_heading(a["cls"], a["text"]);
            if (!heading) return py::none();
            py::object after = qm::late("quillmere.cli.dbt.errors", "get_text_after")(a["text"], heading);
            return after.attr("strip")();
        })
        .classmethod("adj_dbt_output(cls, success: bool, stdout: str, stderr: str)", [](qm::Args& a) -> py::object {
            py::object cls = a["cls"];
            py::dict out;
            // Only a failed run with empty stderr whose stdout holds a heading is rewritten,
            // stdout emptied and stderr given the text after the heading; otherwise all three
            // values pass through.
            if (!qm::truthy(a["success"]) && !qm::truthy(a["stderr"]) &&
                qm::truthy(cls.attr("has_dbt_error")(a["stdout"]))) {
                out["success"] = a["success"];
                out["stdout"] = "";
                out["stderr"] = cls.attr("extract_dbt_error")(a["stdout"]);
                return out;
            }
            out["success"] = a["success"];
            out["stdout"] = a["stdout"];
            out["stderr"] = a["stderr"];
            return out;
        })
        .build();
}
