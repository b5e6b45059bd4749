// Redirection of sys.stdout for a stretch of code: discard it, or collect it
// and hand it back with a function's result.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.utils.functions";

constexpr qm::Namespace own{MODULE};

// The printed text followed by the result's items when it is iterable, else
// by the result itself.
py::object spread(py::handle printed, py::handle result) {
    py::list items;
    items.append(printed);
    if (py::hasattr(result, "__iter__")) {
        for (auto item : result) items.append(item);
    } else {
        items.append(result);
    }
    return py::tuple(items);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.functions") {
    qm::import(m, "os");
    qm::import(m, "sys");
    qm::from_import(m, "contextlib", {"contextmanager"});
    qm::from_import(m, "io", {"StringIO"});

    // Calls `func` with sys.stdout collected in a buffer, then puts back the
    // stream that was sys.stdout before the call.
    qm::def(m, "capture_output(func)", [m](qm::Args& outer) mutable -> py::object {
        py::object func = outer["func"];
        return qm::make_function(
            m, "wrapper(*args, **kwargs)",
            [func](qm::Args& a) -> py::object {
                py::object sys = own("sys");
                py::object previous = sys.attr("stdout");
                py::object buffer = own("StringIO")();
                sys.attr("stdout") = buffer;
                py::object result = qm::finally(
                    [&] { return func(*py::tuple(a["args"]), **py::dict(a["kwargs"])); },
                    [&] { sys.attr("stdout") = previous; });
                return spread(buffer.attr("getvalue")(), result);
            },
            nullptr, "capture_output.<locals>.");
    });

    // The stream of `suppress_stdout`: the null device while the block runs.
    // Only the file it opened is closed, and the stream that was in place on
    // entry comes back, whatever the block did to sys.stdout.
    qm::Class(m, "_SuppressedStdout")
        .def("__enter__(self)", [](qm::Args& a) -> py::object {
            py::object self = a["self"], os = own("os"), sys = own("sys");
            py::object previous = sys.attr("stdout");
            py::object devnull = qm::builtin("open")(os.attr("devnull"), "w");
            self.attr("previous") = previous;
            self.attr("devnull") = devnull;
            sys.attr("stdout") = devnull;
            return py::none();
        })
        .def("__exit__(self, exc_type, exc_value, traceback)", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            own("sys").attr("stdout") = self.attr("previous");
            self.attr("devnull").attr("close")();
            return py::bool_(false);
        })
        .build();

    // Worker initialiser of process pools: the worker ends as soon as the
    // process that started it has ended, also when that one was killed and
    // could not stop its pool.  A spawned worker holds the read end of a pipe
    // whose write end only its parent holds (multiprocessing's parent
    // sentinel): a daemon thread waits for that end to close.  Arguments the
    // pool passes (its shared objects) are ignored.
    qm::def(m, "_end_with_parent(*args)", [](qm::Args&) -> py::object {
        py::object parent = qm::late("multiprocessing", "parent_process")();
        if (parent.is_none()) return py::none();
        py::list sentinels;
        sentinels.append(parent.attr("sentinel"));
        py::cpp_function watch([sentinels]() {
            qm::late("multiprocessing.connection", "wait")(sentinels);
            qm::late("os", "_exit")(1);
        });
        py::object thread = qm::late("threading", "Thread")("target"_a = watch, "name"_a = "end-with-parent",
                                                            "daemon"_a = true);
        thread.attr("start")();
        return py::none();
    });

    qm::def(m, "suppress_stdout()", [](qm::Args&) -> py::object { return own("_SuppressedStdout")(); },
            "A context manager that suppresses stdout.");
}
