// Runs a function against a fresh virtual environment.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

py::object module_attr(const char* name) { return qm::late("quillmere.cli.utils.venvs", name); }

// The environment's interpreter in the platform's own layout.
py::object python_executable(py::handle venv_dir) {
    py::object platform = module_attr("sys").attr("platform");
    bool windows = platform.equal(py::str("win32"));
    return module_attr("os").attr("path").attr("join")(venv_dir, windows ? "Scripts" : "bin",
                                                      windows ? "python.exe" : "python");
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.venvs") {
    qm::import(m, "os");
    qm::import(m, "subprocess");
    qm::import(m, "sys");
    qm::import(m, "time");
    qm::import(m, "venv");
    qm::from_import(m, "functools", {"wraps"});

    // Each call creates "tests/my_venv_<nanoseconds>" (relative to the working
    // directory, kept afterwards) with pip, and calls `func` with that
    // environment's interpreter in front of the caller's arguments.  Nothing
    // is activated: the interpreter's path is all a caller needs.
    qm::def(m, "create_venv_and_run(func)", [m](qm::Args& outer) mutable -> py::object {
        py::object func = outer["func"];
        py::object wrapper = qm::make_function(
            m, "wrapper(*args, **kwargs)",
            [func](qm::Args& a) -> py::object {
                py::object ns = module_attr("time").attr("time_ns")();
                py::object venv_dir = py::str("tests/my_venv_") + py::str(ns);
                module_attr("venv").attr("create")(venv_dir, "with_pip"_a = true);
                py::list args;
                args.append(python_executable(venv_dir));
                for (auto arg : py::tuple(a["args"])) args.append(arg);
                return func(*py::tuple(args), **py::dict(a["kwargs"]));
            },
            nullptr, "create_venv_and_run.<locals>.");
        return qm::wraps(wrapper, func);
    });
}
