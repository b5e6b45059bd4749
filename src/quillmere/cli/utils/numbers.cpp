// Rounding to significant digits.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;

py::object module_attr(const char* name) { return qm::late("quillmere.cli.utils.numbers", name); }

// The truth of `a <op> b` as Python evaluates it (no identity shortcut, so
// NaN != NaN holds).
bool compare(py::handle a, py::handle b, int op) {
    py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!result) throw py::error_already_set();
    return qm::truthy(result);
}

// NaN and the infinities have no digits to keep.
bool not_finite(py::handle x) {
    py::object inf = py::float_(std::numeric_limits<double>::infinity());
    return compare(x, x, Py_NE) || compare(x, inf, Py_EQ) || compare(x, -inf, Py_EQ);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.numbers") {
    qm::import(m, "math");

    // `x` to `sig` significant digits, or to whole units above 10 ** sig;
    // Python's round (ties to even, an int stays an int).
    qm::def(m, "adjusted_round(x, sig=2)", [](qm::Args& a) -> py::object {
        py::object x = a["x"], sig = a["sig"];
        py::object round = qm::builtin("round");
        if (compare(x, py::int_(0), Py_EQ)) return py::int_(0);
        bool whole = compare(x, qm::builtin("pow")(10, sig), Py_GT);
        if (not_finite(x)) return x;
        if (whole) return round(x, 0);
        py::object math = module_attr("math");
        py::object magnitude = qm::builtin("int")(math.attr("floor")(math.attr("log10")(qm::builtin("abs")(x))));
        return round(x, sig - magnitude - py::int_(1));
    });
}
