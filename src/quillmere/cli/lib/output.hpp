// Standard output that can no longer be written: its reader went away (a
// pipe into `head`), it was closed (`>&-`), or the disk is full.
//
// The interpreter flushes its standard streams once more at exit; a stream
// whose data cannot go anywhere would fail again there ("Exception ignored
// ... BrokenPipeError", status 120).  Pointing its descriptor at the null
// device lets that flush, and anything written later, succeed and vanish.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

namespace qm::output {

namespace py = pybind11;

// Points the descriptor under `stream` at the null device.  False when the
// stream has none of its own (a stand-in such as a test's capture).
inline bool to_null_device(py::handle stream) {
    py::object os = py::module_::import("os");
    py::object fd;
    try {
        fd = stream.attr("fileno")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
        return false;
    }
    py::object null = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
    os.attr("dup2")(null, fd);
    os.attr("close")(null);
    return true;
}

// Sends what is left of sys.stdout to the null device.
inline void silence_stdout() {
    py::object sys = py::module_::import("sys");
    py::object stream = sys.attr("stdout");
    if (stream.is_none() || to_null_device(stream)) return;
    sys.attr("stdout") = builtin("open")(py::module_::import("os").attr("devnull"), "w");
}

}  // namespace qm::output
