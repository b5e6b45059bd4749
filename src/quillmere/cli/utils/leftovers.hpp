// Files and directories that a process names after itself ("..._<pid>...")
// and removes when it is done.  A process that is killed cannot clean up, so
// the next one removes what processes that no longer run left behind.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

#include <fstream>
#include <string>

namespace qm::leftovers {

namespace py = pybind11;
using namespace pybind11::literals;

// Whether the process with this id has ended for good: it does not exist,
// or it is a zombie that only waits for its parent to collect it.  A process
// we may not signal exists.
inline bool process_ended(long pid) {
    py::object os = py::module_::import("os");
    try {
        os.attr("kill")(pid, 0);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError)) return true;
        if (e.matches(PyExc_PermissionError)) return false;
        throw;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "<pid> (<command>) <state> ...": the command may hold spaces and ")".
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

enum class Kind { File, Directory };

// Removes the entries of `directory` whose whole name `pattern` (a compiled
// regular expression) matches, with the id of the process that made the
// entry in its group "pid", when that process has ended.  Only this user's
// entries of the given kind are touched, never a link; entries of this
// process and entries that vanish meanwhile are left alone.
inline void remove_leftovers(py::handle directory, py::handle pattern, Kind kind) {
    py::object os = py::module_::import("os");
    py::object stat = py::module_::import("stat");
    py::object names;
    try {
        names = os.attr("listdir")(directory);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    long own_pid = os.attr("getpid")().cast<long>();
    py::object uid = os.attr("getuid")();
    for (auto name : names) {
        py::object found = pattern.attr("fullmatch")(name);
        if (found.is_none()) continue;
        long pid = py::int_(found.attr("group")("pid")).cast<long>();
        if (pid == own_pid || !process_ended(pid)) continue;
        py::object path = os.attr("path").attr("join")(directory, name);
        try {
            py::object info = os.attr("lstat")(path);
            const char* test = kind == Kind::Directory ? "S_ISDIR" : "S_ISREG";
            if (!truthy(stat.attr(test)(info.attr("st_mode"))) || !uid.equal(info.attr("st_uid"))) continue;
            if (kind == Kind::Directory) {
                late("shutil", "rmtree")(path, "ignore_errors"_a = true);
            } else {
                os.attr("remove")(path);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// Directories of the temporary folder are named "<prefix><pid>-<random>".
// The start of such a name for this process:
inline py::str temporary_prefix(const char* prefix) {
    return py::str("{}{}-").format(prefix, py::module_::import("os").attr("getpid")());
}

// Removes the directories of the temporary folder that processes which no
// longer run made with `prefix`.
inline void remove_temporary_leftovers(const char* prefix) {
    py::object pattern = late("re", "compile")(late("re", "escape")(prefix) + py::str("(?P<pid>[0-9]+)-.*"));
    remove_leftovers(late("tempfile", "gettempdir")(), pattern, Kind::Directory);
}

}  // namespace qm::leftovers
