// File-system helpers: JSON artifacts, user-given paths, a scoped working
// directory, and decorators that put a directory or a file back as it was.
//
// Files the package rewrites go through `write_file_atomically`: a temporary
// file beside the real one, then os.replace, so a failure never leaves a
// truncated file behind.
#include "quillmere/cli/utils/new_file.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.utils.files_and_directories";

constexpr qm::Namespace own{MODULE};

// The whole content of a file, as bytes.
py::object read_bytes(py::handle path) {
    py::object file = qm::builtin("open")(path, "rb");
    return qm::finally([&] { return file.attr("read")(); }, [&] { file.attr("close")(); });
}

bool exists(py::handle path) { return qm::truthy(own("os").attr("path").attr("exists")(path)); }

// Gives the new file at `tmp` the permission bits `mode` and, where
// allowed, the owner of the file it replaces (`previous`: its stat, or None).
void take_over(py::handle os, py::handle tmp, py::handle mode, py::handle previous) {
    os.attr("chmod")(tmp, mode);
    if (!previous.is_none() && py::hasattr(os, "chown")) {
        py::object mine = os.attr("stat")(tmp);
        if (!mine.attr("st_uid").equal(previous.attr("st_uid")) || !mine.attr("st_gid").equal(previous.attr("st_gid"))) {
            try {
                os.attr("chown")(tmp, previous.attr("st_uid"), previous.attr("st_gid"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    }
}

// Removes whatever is at `path` now: a directory tree, a file or a link.
// Nothing there is fine (the function may have removed the directory).
void remove_entry(py::handle path) {
    py::object os = own("os");
    if (qm::truthy(os.attr("path").attr("isdir")(path)) && !qm::truthy(os.attr("path").attr("islink")(path))) {
        own("shutil").attr("rmtree")(path);
    } else if (qm::truthy(os.attr("path").attr("lexists")(path))) {
        os.attr("unlink")(path);
    }
}

// The decorated function's call with the wrapper's own arguments.
py::object call_with(py::handle func, qm::Args& a) {
    return func(*py::tuple(a["args"]), **py::dict(a["kwargs"]));
}

// Brings the file back to `earlier` (its bytes before the call) if it still
// exists and differs.
void restore_file(py::handle file_path, py::handle earlier) {
    if (earlier.is_none() || !exists(file_path)) return;
    py::object now = read_bytes(file_path);
    if (now.equal(earlier)) return;
    own("write_file_atomically")(file_path, earlier);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.files_and_directories") {
    qm::import(m, "os");
    // Only the directory helpers copy and remove trees; a lineage run reads JSON.
    qm::lazy_import(m, {"shutil"});
    qm::import(m, "stat");
    qm::import(m, "time");
    qm::from_import(m, "contextlib", {"contextmanager"});
    qm::from_import(m, "functools", {"wraps"});
    qm::import(m, "orjson");

    // JSON is UTF-8 by definition: orjson reads the file's bytes as they are.
    qm::def(m, "load_orjson(path)", [](qm::Args& a) -> py::object {
        return own("orjson").attr("loads")(read_bytes(a["path"]));
    });

    // Serialises first, so a value orjson cannot write leaves the file alone.
    qm::def(m, "save_orjson(path, contents)", [](qm::Args& a) -> py::object {
        py::object data = own("orjson").attr("dumps")(a["contents"]);
        own("write_file_atomically")(a["path"], data);
        return py::none();
    });

    qm::def(m, "adjust_path(path: str) -> str", [](qm::Args& a) -> py::object {
        py::object path = own("os").attr("path");
        return path.attr("abspath")(path.attr("expanduser")(a["path"]));
    });

    qm::def(m, "escape_path_for_os(path: str) -> str", [](qm::Args& a) -> py::object {
        return a["path"].attr("replace")("\\", "\\\\");
    });

    // The working directory of `cd`: changed on entry, changed back on every
    // exit.
    qm::Class(m, "_WorkingDirectory")
        .def("__init__(self, newdir)", [](qm::Args& a) -> py::object {
            a["self"].attr("newdir") = a["newdir"];
            return py::none();
        })
        .def("__enter__(self)", [](qm::Args& a) -> py::object {
            py::object os = own("os");
            py::object previous = os.attr("getcwd")();
            os.attr("chdir")(a["self"].attr("newdir"));
            a["self"].attr("previous") = previous;
            return py::none();
        })
        .def("__exit__(self, exc_type, exc_value, traceback)", [](qm::Args& a) -> py::object {
            own("os").attr("chdir")(a["self"].attr("previous"));
            return py::bool_(false);
        })
        .build();

    qm::def(m, "cd(newdir)", [](qm::Args& a) -> py::object {
        return own("_WorkingDirectory")(a["newdir"]);
    });

    // Copies `source_dir` beside itself before each call and puts that copy
    // back afterwards, also when the call raises.
    qm::def(m, "preserve_directory_state(source_dir)", [m](qm::Args& outer) mutable -> py::object {
        py::object source_dir = outer["source_dir"];
        return qm::decorator(m, "preserve_directory_state.<locals>.", [source_dir](py::object func, qm::Args& a) -> py::object {
            py::object os = own("os"), shutil = own("shutil");
            py::object ns = own("time").attr("time_ns")();
            // Resolved once, before the call: a function that changes the
            // working directory must not move the restore, and "dir/" must
            // not put the backup inside the directory.  A symbolic link is
            // followed: the directory it points to is the one put back, and
            // the link itself stays as it is.
            py::object source = os.attr("path").attr("realpath")(source_dir);
            py::object backup_dir = os.attr("path").attr("join")(
                os.attr("path").attr("dirname")(source), py::str("quillmere_backup_") + py::str(ns));
            shutil.attr("copytree")(source, backup_dir, "symlinks"_a = true);
            return qm::finally([&] { return call_with(func, a); },
                               [&] {
                                   remove_entry(source);
                                   shutil.attr("copytree")(backup_dir, source, "symlinks"_a = true);
                                   shutil.attr("rmtree")(backup_dir);
                               });
        });
    });

    // Writes the file's earlier bytes back after each call that changed it,
    // also when the call raises.  A file the call removed stays removed, and
    // one it created is left as it is.
    qm::def(m, "preserve_file_state(file_path)", [m](qm::Args& outer) mutable -> py::object {
        py::object file_path = outer["file_path"];
        return qm::decorator(m, "preserve_file_state.<locals>.", [file_path](py::object func, qm::Args& a) -> py::object {
            // Resolved before the call, so that a function that changes the
            // working directory cannot point the restore at another file of
            // the same name.
            py::object path = own("os").attr("path").attr("abspath")(file_path);
            py::object earlier = exists(path) ? read_bytes(path) : py::none();
            return qm::finally([&] { return call_with(func, a); }, [&] { restore_file(path, earlier); });
        });
    });

    // Replaces the file at `path` (after following symlinks) with `contents`,
    // text or bytes, through a temporary file in the same directory.  The
    // file keeps its permission bits (and owner, where allowed); a new file
    // gets those open() would give it.  On failure the old file is untouched.
    qm::def(m, "write_file_atomically(path, contents)", [](qm::Args& a) -> py::object {
        py::object os = own("os");
        py::object real = os.attr("path").attr("realpath")(a["path"]);
        py::object previous = py::none();
        py::object mode;
        try {
            previous = os.attr("stat")(real);
            mode = own("stat").attr("S_IMODE")(previous.attr("st_mode"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            mode = qm::files::new_file_mode();
        }
        py::object contents = a["contents"];
        py::object name = os.attr("path").attr("basename")(real);
        qm::files::replace_with_new_file(
            real, py::str(".") + py::str(name) + py::str("."), ".tmp", PyUnicode_Check(contents.ptr()) ? "w" : "wb",
            [&](py::handle file) { file.attr("write")(contents); },
            [&](py::handle tmp) { take_over(os, tmp, mode, previous); });
        return py::none();
    });
}
