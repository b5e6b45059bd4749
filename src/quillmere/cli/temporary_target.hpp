// dbt runs whose artifacts must not take the place of the project's own.
// A compile of a few nodes writes a manifest.json holding compiled code for
// those nodes only, and a run_results.json of that compile alone; other tools
// read the project's files.  Such runs write into a temporary target
// directory instead, and what the caller needs is taken from there: the
// manifest (kept in memory only) and the selected nodes' compiled or run SQL.
#pragma once

#include "quillmere/cli/utils/leftovers.hpp"
#include "quillmere/runtime/toolkit.hpp"

#include <functional>

namespace qm::target {

namespace py = pybind11;
using namespace pybind11::literals;

// The project's attributes that name its target and the artifacts and SQL
// directories in it.
inline const char* const ARTIFACT_PATHS[] = {"target_path",      "manifest_path",     "catalog_path",
                                             "run_results_path", "compiled_sql_path", "run_sql_path"};

// Temporary targets are named "quillmere-target-<pid>-<random>" in the
// temporary folder.
inline const char* const TEMPORARY_PREFIX = "quillmere-target-";

inline bool exists(py::handle path) { return truthy(late("os.path", "exists")(path)); }

// Calls `body` with a fresh temporary directory, which is removed however
// `body` ends.  A killed process cannot remove its own: those of processes
// that no longer run are removed first.  dbt's partial parse state is copied
// in: it spares dbt parsing the whole project again.
inline py::object with_temporary_target(py::handle proj, const std::function<py::object(py::handle)>& body) {
    leftovers::remove_temporary_leftovers(TEMPORARY_PREFIX);
    py::object workspace =
        late("tempfile", "TemporaryDirectory")("prefix"_a = leftovers::temporary_prefix(TEMPORARY_PREFIX));
    return with_context(workspace, [&]() -> py::object {
        py::object directory = workspace.attr("name");
        py::object join = late("os.path", "join");
        py::object state = join(proj.attr("target_path"), "partial_parse.msgpack");
        if (exists(state)) late("shutil", "copyfile")(state, join(directory, "partial_parse.msgpack"));
        return body(directory);
    });
}

// Runs `run` with the project's target, and the artifact paths in it, moved
// to `directory`: every dbt run and artifact load of the project made
// meanwhile writes and reads there.  The paths come back on every exit.
inline py::object writing_into(py::handle proj, py::handle directory, const std::function<py::object()>& run) {
    py::dict saved;
    for (const char* name : ARTIFACT_PATHS) {
        if (py::hasattr(proj, name)) saved[name] = proj.attr(name);
    }
    py::object join = late("os.path", "join");
    for (auto item : saved) {
        py::object moved = qm::eq(item.first, "target_path")
                               ? py::reinterpret_borrow<py::object>(directory)
                               : join(directory, late("os.path", "basename")(item.second));
        py::setattr(proj, item.first, moved);
    }
    return finally(run, [&] {
        for (auto item : saved) py::setattr(proj, item.first, item.second);
    });
}

// `run` as above, in a temporary target of its own.
inline py::object apart(py::handle proj, const std::function<py::object()>& run) {
    return with_temporary_target(proj, [&](py::handle directory) { return writing_into(proj, directory, run); });
}

// Parses the project again into a temporary target and holds the manifest
// that parse wrote; the project's manifest.json stays as it is.  A failed
// parse raises as `mount_manifest` does.
inline void reparse_apart(py::handle proj) {
    apart(proj, [&] { return proj.attr("mount_manifest")("force_run"_a = true, "force_read"_a = true); });
}

// Puts a copy of the file `source` at `destination`, replacing it in one
// step: a reader (another worker) never sees half a file.
inline void replace_with_copy(py::handle source, py::handle destination) {
    py::object os = py::module_::import("os");
    os.attr("makedirs")(os.attr("path").attr("dirname")(destination), "exist_ok"_a = true);
    py::object partial = py::str(destination) + py::str(".quillmere-") + py::str(os.attr("getpid")());
    late("shutil", "copyfile")(source, partial);
    os.attr("replace")(partial, destination);
}

// The compiled SQL of `node_id` from the compile in `directory`, also put in
// the project's own target (at `destination`): dbt's compiled file when it
// wrote one, otherwise the compiled code of the manifest it wrote (dbt
// writes no file for a snapshot).  None when there is none.
inline py::object take_compiled_sql(py::handle proj, py::handle directory, py::handle compiled_nodes,
                                    py::handle node_id, py::handle destination) {
    py::object os = py::module_::import("os");
    py::object p = os.attr("path");
    py::object relative = p.attr("relpath")(destination, proj.attr("compiled_sql_path"));
    py::object source = p.attr("join")(directory, "compiled", relative);
    if (!exists(source)) {
        py::object node = compiled_nodes.attr("get")(node_id);
        if (!truthy(node)) return py::none();
        py::object code = node.attr("get")("compiled_code");
        // An empty model stays without a file, as dbt leaves it.
        if (!py::isinstance<py::str>(code) || !truthy(code)) return py::none();
        os.attr("makedirs")(p.attr("dirname")(source), "exist_ok"_a = true);
        py::object file = builtin("open")(source, "w", "encoding"_a = "utf-8");
        with_context(file, [&] { return file.attr("write")(code); });
    }
    replace_with_copy(source, destination);
    py::object file = builtin("open")(source, "r", "encoding"_a = "utf-8");
    return with_context(file, [&] { return file.attr("read")(); });
}

// The "nodes" of the manifest a compile wrote into `directory`; empty when it
// wrote none.
inline py::object compiled_nodes_in(py::handle directory) {
    py::object path = late("os.path", "join")(directory, "manifest.json");
    if (!exists(path)) return py::dict();
    return late("quillmere.cli.utils.files_and_directories", "load_orjson")(path).attr("get")("nodes", py::dict());
}

// One dbt compile of every node of `node_ids` (with deferral when `defer`
// is true) into a temporary target.  When it succeeds, the project holds the
// manifest it wrote and, given a map `sql`, each node's compiled SQL is put
// in the project's target and set in `sql` (node id -> SQL or None).
// Returns the run triple.
inline py::tuple compile_apart(py::handle proj, py::handle node_ids, py::handle defer, py::dict* sql = nullptr) {
    return py::tuple(with_temporary_target(proj, [&](py::handle directory) -> py::object {
        py::tuple triple = py::tuple(writing_into(proj, directory, [&]() -> py::object {
            py::tuple run = py::tuple(proj.attr("dbt_compile")(node_ids, "defer"_a = defer));
            if (truthy(run[2])) proj.attr("mount_manifest")("force_read"_a = true);
            return run;
        }));
        if (!truthy(triple[2]) || sql == nullptr) return triple;
        py::object nodes = compiled_nodes_in(directory);
        for (auto node_id : node_ids) {
            py::object destination = proj.attr("get_compiled_sql_path")(node_id, "errors"_a = py::list());
            (*sql)[node_id] = destination.is_none()
                                  ? py::none()
                                  : take_compiled_sql(proj, directory, nodes, node_id, destination);
        }
        return triple;
    }));
}

}  // namespace qm::target
