// Text helpers.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.utils.strings") {
    namespace py = pybind11;
    qm::import(m, "os");
    qm::from_import(m, "typing", {"Optional"});

    // The part of `string` after the first occurrence of `text`, or "".
    qm::def(m, "get_text_after(string: str, text: str) -> str", [](qm::Args& a) -> py::object {
        py::object string = a["string"], text = a["text"];
        Py_ssize_t index = string.attr("find")(text).cast<Py_ssize_t>();
        if (index == -1) return py::str("");
        Py_ssize_t start = index + py::len(text);
        return py::reinterpret_steal<py::object>(PySequence_GetSlice(string.ptr(), start, PY_SSIZE_T_MAX));
    });

    // Indents every line of `sql` by four spaces.
    qm::def(m, "indent_sql(sql: Optional[str]) -> Optional[str]", [](qm::Args& a) -> py::object {
        py::object sql = a["sql"];
        if (!qm::truthy(sql)) return py::none();
        py::list lines = sql.attr("splitlines")();
        py::list indented;
        for (auto line : lines) indented.append(py::str("    ") + py::str(line));
        return py::str("\n").attr("join")(indented);
    });
}
