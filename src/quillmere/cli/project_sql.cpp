// DBTProject: compiled and run SQL of a node, and run-SQL generation through
// one dbt child process per node.
#include "quillmere/cli/temporary_target.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

py::object os_module() { return py::module_::import("os"); }
py::object os_path() { return py::module_::import("os.path"); }

// The last dot-separated part of a unique id.
py::object node_name(py::handle node_id) {
    py::list parts = node_id.attr("split")(".");
    return parts[py::len(parts) - 1];
}

// The node map of `node_id`: the manifest's nodes, else the first entry of
// its non-empty disabled list; None when neither has it.
py::object manifest_nodes(py::handle self) {
    return qm::late("quillmere.cli.project", "_artifact_section")(self, "manifest", "nodes");
}

py::object find_node(py::handle self, py::handle node_id) {
    py::object manifest = self.attr("manifest");
    py::object nodes = manifest_nodes(self);
    if (PySequence_Contains(nodes.ptr(), node_id.ptr()) == 1) return nodes[node_id];
    py::object disabled = manifest.attr("get")("disabled", py::dict());
    if (PySequence_Contains(disabled.ptr(), node_id.ptr()) == 1) {
        py::object entries = disabled[node_id];
        if (qm::truthy(entries)) return entries[py::int_(0)];
    }
    return py::none();
}

void add_error(py::handle self, py::handle errors, py::handle node_id, py::object msg) {
    py::object record = qm::late("quillmere.cli.lib.errors", "QuillmereCliError")(
        "node_id"_a = node_id, "type"_a = qm::late("quillmere.cli.lib.errors", "QuillmereErrorType").attr("FILE_NOT_FOUND"),
        "msg"_a = msg, "dialect"_a = self.attr("dialect"));
    errors.attr("append")(record);
}

py::str not_found_text(bool run_sql, py::handle node_id) {
    return py::str(std::string(run_sql ? "Run" : "Compiled") + " SQL not found for ") + py::str(node_name(node_id));
}

// Whether `path`, normalised as text, lies below the directory `base`.
bool stays_inside(py::handle base, py::handle path) {
    py::object p = os_path();
    py::object root = p.attr("normpath")(base);
    py::object target = p.attr("normpath")(path);
    py::object prefix = root + os_module().attr("sep");
    if (root.attr("endswith")(os_module().attr("sep")).cast<bool>()) prefix = root;
    return target.attr("startswith")(prefix).cast<bool>() && !target.equal(root);
}

// A child's process group is stopped as a whole: terminate, give it a moment,
// then kill what is left, and reap the child.
void stop_process_group(py::handle process) {
    py::object os = os_module();
    py::object signal = py::module_::import("signal");
    py::object pid = process.attr("pid");
    auto signal_group = [&](const char* sig) {
        try {
            os.attr("killpg")(pid, signal.attr(sig));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ProcessLookupError) && !e.matches(PyExc_PermissionError)) throw;
        }
    };
    signal_group("SIGTERM");
    process.attr("join")(5);
    if (process.attr("exitcode").is_none()) {
        signal_group("SIGKILL");
        process.attr("join")();
    }
}

// Whether a file (or anything) exists at `path`.
bool exists(py::handle path) { return os_path().attr("exists")(path).cast<bool>(); }

py::object read_text(py::handle path) {
    py::object file = qm::builtin("open")(path, "r");
    return qm::finally([&] { return file.attr("read")(); }, [&] { file.attr("close")(); });
}

// Waits up to `time_limit` for the child to end, then checks every
// `time_increment` for the run SQL file: true once it exists, false once the
// time is past or the child has ended without it.
bool wait_for_file(py::handle process, py::handle path, py::object time_limit, py::object time_increment) {
    process.attr("join")(time_limit);
    py::object time_count = py::int_(0);
    while (true) {
        if (exists(path)) return true;
        if (time_count > time_limit || !process.attr("is_alive")().cast<bool>()) return false;
        time_count = time_count + time_increment;
        qm::late("time", "sleep")(time_increment);
    }
}

}  // namespace

QUILLMERE_CLASS_MEMBERS("quillmere.cli.project", "DBTProject") {
    py::module_ m = c.module();
    qm::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});

    // Entry of a run-SQL child: its own process group first, so that the
    // parent can stop it together with anything it starts.
    qm::def(m, "_run_dbt_command_in_own_group(project, command, **kwargs)", [](qm::Args& a) -> py::object {
        try {
            os_module().attr("setpgid")(0, 0);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        return a["project"].attr("run_dbt_command")(a["command"], **py::dict(a["kwargs"]));
    });

    c.def("get_compiled_sql_path(self, node_id: str, force_read: bool = False, "
          "errors: List[QuillmereCliError] = [], get_run_sql: bool = False)",
          [](qm::Args& a) -> py::object {
              py::object self = a["self"], node_id = a["node_id"];
              py::object errors = a.is_default("errors") ? py::list() : a["errors"];
              bool run_sql = a.truthy("get_run_sql");
              self.attr("mount_manifest")("force_read"_a = a["force_read"]);
              py::object node = find_node(self, node_id);
              if (node.is_none()) {
                  add_error(self, errors, node_id, py::str("Node not found: ") + py::str(node_name(node_id)));
                  return py::none();
              }
              py::object base = self.attr(run_sql ? "run_sql_path" : "compiled_sql_path");
              py::object package = py::list(node_id.attr("split")("."))[1];
              py::object path = os_path().attr("join")(base, package, node["original_file_path"]);
              // A manifest entry must not point the lookup outside the target's
              // SQL directory; such a path counts as a missing file.
              if (!stays_inside(base, path)) {
                  add_error(self, errors, node_id, not_found_text(run_sql, node_id));
                  return py::none();
              }
              return path;
          });

    c.def("get_compiled_sql(self, node_id: str, force_read: bool = False, "
          "errors: List[QuillmereCliError] = [], get_run_sql: bool = False, defer: bool = False, "
          "run_if_necessary: bool = True) -> Optional[str]",
          [](qm::Args& a) -> py::object {
              py::object self = a["self"], node_id = a["node_id"];
              py::object errors = a.is_default("errors") ? py::list() : a["errors"];
              bool run_sql = a.truthy("get_run_sql");
              bool defer = a.truthy("defer");
              py::object sql_abs_location =
                  self.attr("get_compiled_sql_path")(node_id, a["force_read"], errors, a["get_run_sql"]);
              if (sql_abs_location.is_none()) return py::none();
              if (!exists(sql_abs_location) || defer) {
                  if (run_sql) {
                      // Only the node asked for gets its run SQL made.
                      py::list one;
                      one.append(node_id);
                      self.attr("generate_run_sql_files")("node_ids"_a = one);
                  } else if (a.truthy("run_if_necessary")) {
                      py::list one;
                      one.append(node_id);
                      if (defer) {
                          // Compiled against the deferral state; the manifest
                          // is read again afterwards.
                          self.attr("dbt_compile")(one, "write_json"_a = true, "dbt_cache"_a = false,
                                                   "update_manifest"_a = true, "defer"_a = true);
                      } else {
                          self.attr("compile_missing_sql")(one);
                      }
                  } else {
                      add_error(self, errors, node_id, not_found_text(run_sql, node_id));
                      return py::none();
                  }
              }
              try {
                  return read_text(sql_abs_location);
              } catch (py::error_already_set& e) {
                  if (!e.matches(PyExc_FileNotFoundError)) throw;
                  add_error(self, errors, node_id, not_found_text(run_sql, node_id));
                  return py::none();
              }
          });

    // Compiles the nodes of `node_ids` whose compiled SQL file is missing in
    // one dbt run and puts their compiled SQL in the project's target.  dbt
    // compiles into a temporary target, so the project's own manifest.json
    // and other artifacts stay exactly as they were (a compile that selects
    // nodes writes a manifest holding compiled code for those nodes only).
    // dbt's compile stops at the first node that fails: that node, named in
    // dbt's error, is left out and the rest compiled in a further run.
    // Returns the ids that were compiled for, whether or not dbt could; a
    // failure that names no node leaves the nodes not reached out of it, for
    // compiling one by one.
    c.def("compile_missing_sql(self, node_ids: List[str]) -> List[str]", [](qm::Args& a) -> py::object {
        py::object self = a["self"];
        py::list missing;
        py::dict destinations;
        for (auto item : a["node_ids"]) {
            py::object node_id = py::reinterpret_borrow<py::object>(item);
            if (destinations.contains(node_id)) continue;
            py::object path = self.attr("get_compiled_sql_path")(node_id, "errors"_a = py::list());
            if (path.is_none() || exists(path)) continue;
            missing.append(node_id);
            destinations[node_id] = path;
        }
        if (!py::len(missing)) return missing;

        py::set not_reached;
        qm::target::with_temporary_target(self, [&](py::handle directory) -> py::object {
            py::list pending(missing);
            while (py::len(pending)) {
                py::tuple triple = py::tuple(qm::target::writing_into(self, directory, [&] {
                    return self.attr("dbt_compile")(pending, "write_json"_a = true, "dbt_cache"_a = false);
                }));
                py::object compiled_nodes = qm::target::compiled_nodes_in(directory);
                py::list left;
                for (auto node_id : pending) {
                    if (qm::target::take_compiled_sql(self, directory, compiled_nodes, node_id, destinations[node_id])
                            .is_none()) {
                        left.append(node_id);
                    }
                }
                // A successful run leaves without SQL only what dbt writes none for.
                if (qm::truthy(triple[2]) || !py::len(left)) break;
                py::object said = py::str(triple[0]) + py::str("\n") + py::str(triple[1]);
                py::list rest;
                bool named = false;
                for (auto node_id : left) {
                    py::object path = find_node(self, node_id).attr("get")("original_file_path");
                    if (py::isinstance<py::str>(path) && qm::contains(said, py::str(" (") + path + py::str(")"))) {
                        named = true;
                    } else {
                        rest.append(node_id);
                    }
                }
                if (!named) {
                    for (auto node_id : rest) not_reached.add(node_id);
                    break;
                }
                pending = rest;
            }
            return py::none();
        });
        py::list compiled_for;
        for (auto node_id : missing) {
            if (!not_reached.contains(node_id)) compiled_for.append(node_id);
        }
        return compiled_for;
    });

    c.def("generate_run_sql_files(self, node_ids: Optional[List[str]] = None, write_json: bool = True, "
          "dbt_cache: bool = False, predecessor_depth: Optional[int] = 0, successor_depth: Optional[int] = 0, "
          "update_manifest=False, prevent_recursion=False, time_limit=10, time_increment=0.1) "
          "-> Tuple[str, str, bool]",
          [](qm::Args& a) -> py::object {
              py::object self = a["self"];
              py::object time_limit = a["time_limit"], time_increment = a["time_increment"];
              self.attr("mount_manifest")("force_run"_a = true);

              py::list command;
              command.append("run");
              if (a.truthy("prevent_recursion")) command.append("-f");

              py::list node_list;
              if (a.truthy("node_ids")) {
                  node_list = py::list(self.attr("get_node_list")(a["node_ids"], a["predecessor_depth"],
                                                                  a["successor_depth"]));
              } else {
                  node_list = py::list(manifest_nodes(self).attr("keys")());
              }

              py::object Process = qm::late("multiprocessing", "Process");
              py::object child_entry = qm::late("quillmere.cli.project", "_run_dbt_command_in_own_group");
              py::dict outcomes;
              for (auto item : node_list) {
                  py::object node_id = py::reinterpret_borrow<py::object>(item);
                  py::object run_sql_path_for_node =
                      self.attr("get_compiled_sql_path")(node_id, "get_run_sql"_a = true);
                  if (run_sql_path_for_node.is_none()) {
                      outcomes[node_id] = false;
                      continue;
                  }
                  if (exists(run_sql_path_for_node)) os_module().attr("remove")(run_sql_path_for_node);

                  py::list command_it(command.attr("copy")());
                  command_it.append("-s");
                  // The same selector as compile: "dim_customers.v2" for a
                  // versioned model, whose id ends in "v2".
                  command_it.append(qm::late("quillmere.cli.project", "_node_selector")(self, node_id));
                  py::dict kwargs("write_json"_a = a["write_json"], "dbt_cache"_a = a["dbt_cache"],
                                  "use_manifest_obj"_a = true);
                  py::object dbt_process =
                      Process("target"_a = child_entry, "args"_a = py::make_tuple(self, command_it), "kwargs"_a = kwargs);
                  dbt_process.attr("start")();
                  try {
                      os_module().attr("setpgid")(dbt_process.attr("pid"), dbt_process.attr("pid"));
                  } catch (py::error_already_set& e) {
                      if (!e.matches(PyExc_OSError)) throw;
                  }
                  // However the wait ends, the child and its group are stopped.
                  bool made = qm::finally(
                      [&] { return py::bool_(wait_for_file(dbt_process, run_sql_path_for_node, time_limit, time_increment)); },
                      [&] { stop_process_group(dbt_process); }).cast<bool>();
                  outcomes[node_id] = made;
              }

              if (a.truthy("update_manifest")) self.attr("mount_manifest")("force_read"_a = true);

              bool all_done = true;
              for (auto item : outcomes) all_done = all_done && qm::truthy(item.second);
              return py::make_tuple(qm::late("json", "dumps")(outcomes), py::str(""), py::bool_(all_done));
          });
}
