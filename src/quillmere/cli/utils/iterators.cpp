// Helpers over lists and iterators.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.utils.iterators") {
    namespace py = pybind11;
    qm::import(m, "itertools");
    qm::from_import(m, "typing", {"Iterator"});

    // The elements of `lst` after the first one that contains `text`, or [].
    qm::def(m, "get_values_after(lst: list, text: str) -> list", [](qm::Args& a) -> py::object {
        py::object lst = a["lst"], text = a["text"];
        Py_ssize_t index = 0;
        for (auto item : lst) {
            ++index;
            int found = PySequence_Contains(item.ptr(), text.ptr());
            if (found < 0) throw py::error_already_set();
            if (found) return py::reinterpret_steal<py::object>(PySequence_GetSlice(lst.ptr(), index, PY_SSIZE_T_MAX));
        }
        return py::list();
    });

    // Whether the iterator yields a second element, whatever its value.  Reads
    // at most two elements.
    qm::def(m, "has_multiple_elements(iterator: Iterator) -> bool", [](qm::Args& a) -> py::object {
        py::tuple branches = qm::late("quillmere.cli.utils.iterators", "itertools").attr("tee")(a["iterator"]);
        py::object ahead = branches[1];
        py::object next = qm::builtin("next");
        py::object missing = qm::builtin("object")();
        next(ahead, missing);
        return py::bool_(!next(ahead, missing).is(missing));
    });
}
