// A file written whole or not at all: a new temporary file in the
// destination's directory is filled, made ready, and moved onto the
// destination with os.replace, which replaces whatever entry stands there (a
// link itself, never what it points to).  On failure the temporary file is
// removed and the destination is as it was.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

#include <functional>

namespace qm::files {

namespace py = pybind11;
using namespace pybind11::literals;

// Permission bits for a new file, as open() would give it (0o666 less the
// process umask).
inline py::object new_file_mode() {
    py::object os = py::module_::import("os");
    py::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    return py::int_(0666) & (~mask);
}

// Replaces `destination` with a new file named `prefix`...`suffix` while it
// is written: `write(file)` fills it (opened with `open_mode`), it is synced
// and closed, then `ready(path)` sets its mode (and owner) before it takes
// the destination's place.
inline void replace_with_new_file(py::handle destination, py::handle prefix, const char* suffix,
                                  const char* open_mode, const std::function<void(py::handle)>& write,
                                  const std::function<void(py::handle)>& ready) {
    py::object os = py::module_::import("os");
    py::tuple made = late("tempfile", "mkstemp")("prefix"_a = prefix, "suffix"_a = suffix,
                                                 "dir"_a = os.attr("path").attr("dirname")(destination));
    py::object fd = made[0], tmp = made[1];
    try {
        py::object file;
        try {
            file = os.attr("fdopen")(fd, open_mode);
        } catch (py::error_already_set&) {
            os.attr("close")(fd);
            throw;
        }
        finally(
            [&] {
                write(file);
                file.attr("flush")();
                os.attr("fsync")(file.attr("fileno")());
                return py::none();
            },
            [&] { file.attr("close")(); });
        ready(tmp);
        os.attr("replace")(tmp, destination);
    } catch (std::exception&) {
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        throw;
    }
}

}  // namespace qm::files
