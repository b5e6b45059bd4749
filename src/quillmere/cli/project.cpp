// The dbt project object: paths of one project directory, its lazily loaded
// artifacts, the model graph, and the dbt runs (in-process for dbt 1.5 and
// later, the `dbt` executable otherwise).
//
// Further members of DBTProject (compiled and run SQL, profiles, warehouse
// connection, patching decorators) and the record DBTArgs are added from
// their own source files through QUILLMERE_CLASS_MEMBERS.
#include "quillmere/cli/project_profiles.hpp"
#include "quillmere/cli/utils/digraph.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.project";
const char* FILES = "quillmere.cli.utils.files_and_directories";

// A name of this module's namespace, looked up at call time so that
// monkeypatching the module takes effect.
constexpr qm::Namespace own{MODULE};
py::object os_path() { return own("os").attr("path"); }
py::object join(py::handle a, py::handle b) { return os_path().attr("join")(a, b); }
bool exists(py::handle path) { return qm::truthy(os_path().attr("exists")(path)); }
bool has(py::handle obj, const char* name) { return py::hasattr(obj, name); }
[[noreturn]] void fail(const std::string& text) { qm::raise(qm::builtin("Exception"), text); }
[[noreturn]] void fail(py::handle text) { qm::raise(qm::builtin("Exception"), text); }
bool starts_with(py::handle text, py::handle prefix) { return qm::truthy(text.attr("startswith")(prefix)); }

// ------------------------------------------------------------ construction and paths

py::object init(qm::Args& a) {
    py::object self = a["self"];
    py::object adjust_path = qm::late(FILES, "adjust_path");
    self.attr("dbt_root_path") = adjust_path(a["dbt_root_path"]);
    self.attr("dialect") = a["dialect"];
    self.attr("version") = a["version"];
    py::object version = a["version"];
    py::object text = py::hasattr(version, "value") ? version.attr("value") : version;
    py::list numbers;
    for (auto part : text.attr("split")(".")) numbers.append(py::int_(part[py::int_(0)]));
    py::tuple version_tuple(numbers);
    self.attr("version_tuple") = version_tuple;
    self.attr("dbt1_5") = version_tuple >= py::make_tuple(1, 5);
    self.attr("dbt1_6") = version_tuple >= py::make_tuple(1, 6);
    if (a.truthy("target_path")) self.attr("target_path") = adjust_path(a["target_path"]);
    self.attr("get_project_yml_file")();
    self.attr("get_target_paths")();
    self.attr("get_macro_path")();
    if (a.truthy("deferral_target_path")) self.attr("deferral_target_path") = adjust_path(a["deferral_target_path"]);
    if (a.truthy("dbt_profiles_dir")) {
        self.attr("dbt_profiles_dir") = a["dbt_profiles_dir"];
    } else {
        self.attr("dbt_profiles_dir") = self.attr("get_profiles_dir")();
    }
    if (a.truthy("manifest_req")) self.attr("mount_manifest")();
    if (a.truthy("catalog_req")) self.attr("mount_catalog")();
    py::object root = self.attr("dbt_root_path");
    if (!exists(root)) fail("Project path do not exist: " + qm::str(root));
    return py::none();
}

py::object get_project_yml_file(qm::Args& a) {
    py::object self = a["self"];
    py::object path = join(self.attr("dbt_root_path"), py::str("dbt_project.yml"));
    if (!exists(path)) {
        self.attr("dbt_project_yml") = py::none();
        return py::none();
    }
    py::object file = qm::builtin("open")(path, "r");
    self.attr("dbt_project_yml") = qm::with_context(file, [&] { return own("yaml").attr("load")(file); });
    return py::none();
}

py::object get_target_paths(qm::Args& a) {
    py::object self = a["self"];
    py::object root = self.attr("dbt_root_path");
    py::object default_target = join(root, py::str("target"));
    if (!has(self, "target_path")) {
        py::object environ = own("os").attr("environ");
        py::object project_yml = self.attr("dbt_project_yml");
        py::str key("target-path");
        if (environ.contains("DBT_TARGET_PATH")) {
            self.attr("target_path") = join(root, environ[py::str("DBT_TARGET_PATH")]);
        } else if (!qm::truthy(project_yml)) {
            self.attr("target_path") = default_target;
        } else if (project_yml.contains(key) &&
                   py::object(self.attr("version_tuple")) <= py::object(py::make_tuple(1, 6))) {
            py::object value = project_yml[key];
            if (value.contains("{{")) {
                fail("Quillmere CLI does not support templated target paths. "
                     "Please specify target explicitly or use DBT_TARGET_PATH");
            }
            self.attr("target_path") = join(root, value);
        } else {
            self.attr("target_path") = default_target;
        }
    }
    py::object target = self.attr("target_path");
    self.attr("manifest_path") = join(target, py::str("manifest.json"));
    self.attr("catalog_path") = join(target, py::str("catalog.json"));
    self.attr("compiled_sql_path") = join(target, py::str("compiled"));
    self.attr("run_sql_path") = join(target, py::str("run"));
    self.attr("run_results_path") = join(target, py::str("run_results.json"));
    return py::none();
}

py::object get_macro_path(qm::Args& a) {
    py::object self = a["self"];
    py::object root = self.attr("dbt_root_path");
    py::object default_path = join(root, py::str("macros"));
    py::object project_yml = self.attr("dbt_project_yml");
    py::object chosen = default_path;
    py::str key("macro-paths");
    if (qm::truthy(project_yml) && project_yml.contains(key)) {
        py::list joined;
        for (auto entry : project_yml[key]) joined.append(join(root, entry));
        // An empty list names no directory: the default stays.
        if (py::len(joined) && !joined.contains(default_path)) chosen = joined[0];
    }
    self.attr("macro_path") = chosen;
    return chosen;
}

py::object get_packages_path(qm::Args& a) {
    py::object self = a["self"];
    py::object root = self.attr("dbt_root_path");
    py::object project_yml = self.attr("dbt_project_yml");
    py::str key("packages-install-path");
    py::object chosen = join(root, py::str("dbt_packages"));
    if (qm::truthy(project_yml) && project_yml.contains(key)) chosen = join(root, project_yml[key]);
    self.attr("packages_path") = chosen;
    return chosen;
}

py::object get_profiles_dir(qm::Args& a) {
    py::object self = a["self"];
    py::object os = own("os");
    py::object environ = os.attr("environ");
    if (environ.contains("DBT_PROFILES_DIR")) return environ[py::str("DBT_PROFILES_DIR")];
    py::object in_root = join(self.attr("dbt_root_path"), py::str("profiles.yml"));
    if (exists(in_root)) return os_path().attr("dirname")(in_root);
    py::object home = os_path().attr("expanduser")("~");
    py::object in_home = os_path().attr("join")(home, ".dbt", "profiles.yml");
    if (exists(in_home)) return os_path().attr("dirname")(in_home);
    fail("Could not find profiles.yml file");
}

// ------------------------------------------------------------ artifacts

// The error of a failed dbt run, for the exception raised in its place: the
// text after dbt's error heading, else its standard error, else `fallback`.
py::object run_failure_text(py::handle stdout_text, py::handle stderr_text, const char* fallback) {
    py::object extracted = own("DBTError").attr("extract_dbt_error")(stdout_text);
    if (qm::truthy(extracted)) return extracted;
    if (qm::truthy(stderr_text)) {
        py::object stripped = stderr_text.attr("strip")();
        if (qm::truthy(stripped)) return stripped;
    }
    return py::str(fallback);
}

// Runs the dbt command that produces an artifact; a failed run raises, so an
// older file is never taken for the new one.
void produce_artifact(py::handle self, const char* method, const char* fallback) {
    py::tuple triple = py::tuple(self.attr(method)());
    if (!qm::truthy(triple[2])) fail(run_failure_text(triple[0], triple[1], fallback));
}

// Sections of each artifact that callers index, and the JSON type each must
// have when present.
struct Section {
    const char* key;
    const char* type;  // "dict" or "list"
};
const std::vector<Section>& artifact_sections(const std::string& file) {
    static const std::vector<Section> manifest{{"nodes", "dict"}, {"sources", "dict"}, {"parent_map", "dict"},
                                              {"disabled", "dict"}};
    static const std::vector<Section> catalog{{"nodes", "dict"}, {"sources", "dict"}};
    static const std::vector<Section> run_results{{"results", "list"}};
    static const std::vector<Section> none;
    if (file == "manifest.json") return manifest;
    if (file == "catalog.json") return catalog;
    if (file == "run_results.json") return run_results;
    return none;
}

// Loads a dbt artifact.  A file that is not JSON, or whose shape is not the
// artifact's, raises the error it raised before (the parser's decode error,
// TypeError) with a text that names the file and its path.
py::object load_artifact(py::handle path) {
    py::object name = os_path().attr("basename")(path);
    py::str heading = py::str("Corrupt {} at {}: ").format(name, path);
    py::object document;
    try {
        document = qm::late(FILES, "load_orjson")(path);
    } catch (py::error_already_set& e) {
        py::object decode_error = qm::late("orjson", "JSONDecodeError");
        if (!e.matches(decode_error)) throw;
        py::object error = e.value();
        py::object raised = py::type::of(error)(heading + py::str(error.attr("msg")), error.attr("doc"), error.attr("pos"));
        qm::raise_instance(raised);
    }
    auto type_name = [](py::handle value) { return qm::str(py::type::handle_of(value).attr("__name__")); };
    if (!py::isinstance<py::dict>(document)) {
        qm::raise(qm::builtin("TypeError"),
                  qm::str(heading) + "expected a JSON object, found " + type_name(document));
    }
    for (const Section& section : artifact_sections(qm::str(name))) {
        if (!document.contains(section.key)) continue;
        py::object value = document[py::str(section.key)];
        bool fits = std::string(section.type) == "dict" ? py::isinstance<py::dict>(value) : py::isinstance<py::list>(value);
        if (!fits && !(value.is_none() && std::string(section.key) == "disabled")) {
            qm::raise(qm::builtin("TypeError"), qm::str(heading) + "\"" + section.key + "\" should be a JSON " +
                                                    (std::string(section.type) == "dict" ? "object" : "array") +
                                                    ", found " + type_name(value));
        }
    }
    return document;
}

// A section of a loaded artifact (`attr` "manifest" or "catalog"): one that
// the document lacks raises KeyError with a text naming the file and path.
py::object artifact_section(py::handle self, py::handle attr, py::handle key) {
    py::object document = self.attr(attr);
    if (py::isinstance<py::dict>(document) && !document.contains(key)) {
        py::object path = self.attr(py::str(attr) + py::str("_path"));
        qm::raise(qm::builtin("KeyError"), py::str("Corrupt {} at {}: no \"{}\" section")
                                               .format(os_path().attr("basename")(path), path, key));
    }
    return document[key];
}

// The shared steps of mount_manifest and mount_catalog.
void mount_artifact(qm::Args& a, const char* attr, const char* path_attr, const char* method,
                    const char* fallback) {
    py::object self = a["self"];
    bool force_run = a.truthy("force_run"), force_read = a.truthy("force_read");
    if (has(self, attr) && !force_run && !force_read) return;
    py::object path = self.attr(path_attr);
    if (force_run || !exists(path)) produce_artifact(self, method, fallback);
    if (a.truthy("read")) {
        self.attr(attr) = load_artifact(path);
    } else if ((force_read || force_run) && has(self, attr)) {
        py::delattr(self, attr);
    }
}

py::object mount_manifest(qm::Args& a) {
    mount_artifact(a, "manifest", "manifest_path", "dbt_parse", "dbt parse failed");
    return py::none();
}

py::object mount_catalog(qm::Args& a) {
    mount_artifact(a, "catalog", "catalog_path", "dbt_docs_generate", "dbt docs generate failed");
    return py::none();
}

// Writes the catalog through a temporary file beside the real file and
// replaces it in one step, keeping the file's mode, so an interrupted write
// never leaves a truncated catalog.json.
py::object save_catalog(qm::Args& a) {
    py::object self = a["self"];
    self.attr("mount_catalog")();
    py::object os = own("os");
    py::object real = os_path().attr("realpath")(self.attr("catalog_path"));
    py::tuple handle = py::module_::import("tempfile").attr("mkstemp")(
        "dir"_a = os_path().attr("dirname")(real), "prefix"_a = ".catalog.", "suffix"_a = ".json.tmp");
    os.attr("close")(handle[0]);
    py::object tmp = handle[1];
    try {
        qm::late(FILES, "save_orjson")(tmp, self.attr("catalog"));
        if (exists(real)) {
            py::object mode = py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(real).attr("st_mode"));
            os.attr("chmod")(tmp, mode);
        }
        os.attr("replace")(tmp, real);
    } catch (...) {
        if (exists(tmp)) os.attr("remove")(tmp);
        throw;
    }
    return py::none();
}

py::object get_run_results(qm::Args& a) {
    py::object self = a["self"];
    py::object path = self.attr("run_results_path");
    self.attr("run_results") = exists(path) ? load_artifact(path) : py::none();
    return self.attr("run_results");
}

py::object dump_run_results_from_dir(qm::Args& a) {
    py::object self = a["self"];
    py::object results = load_artifact(join(a["dir_path"], py::str("run_results.json")));
    self.attr("run_results") = results;
    // A fresh checkout has no target directory yet.
    py::object os = own("os");
    os.attr("makedirs")(os.attr("path").attr("dirname")(self.attr("run_results_path")), "exist_ok"_a = true);
    qm::late(FILES, "save_orjson")(self.attr("run_results_path"), results);
    return py::none();
}

// ------------------------------------------------------------ model graph and selection

bool is_source_or_seed(py::handle node_id) {
    return starts_with(node_id, py::make_tuple("source.", "seed."));
}

bool graph_has_sources(const qm::graphs::DiGraph& graph) {
    for (auto node : graph.succ) {
        if (py::isinstance<py::str>(node.first) && is_source_or_seed(node.first)) return true;
    }
    return false;
}

// Whether the project holds a model graph: the networkx graph, or the maps
// it is made of until it is first asked for.
bool holds_model_graph(py::handle self) {
    py::dict attrs = self.attr("__dict__");
    return attrs.contains("model_graph") || attrs.contains(qm::graphs::MODEL_GRAPH_MAPS);
}

py::object build_model_graph(qm::Args& a) {
    py::object self = a["self"];
    bool include_sources = a.truthy("include_sources");
    if (holds_model_graph(self)) {
        // A graph that holds sources serves every caller; one without them is
        // rebuilt when sources are asked for.
        bool existing_sources = graph_has_sources(qm::graphs::model_graph_of(self));
        if (!a.truthy("rebuild") && (existing_sources || !include_sources)) return py::none();
        include_sources = include_sources || existing_sources;
    }
    self.attr("mount_manifest")();
    qm::graphs::DiGraph graph;
    py::dict parent_map = artifact_section(self, py::str("manifest"), py::str("parent_map"));
    for (auto item : parent_map) {
        graph.add_node(item.first);
        for (auto parent : item.second) graph.add_edge(item.first, parent);
    }
    py::object kept_prefixes = py::make_tuple("model.", "analysis", "snapshot");
    py::list nodes_to_include;
    for (auto node : graph.succ) {
        if (starts_with(node.first, kept_prefixes)) nodes_to_include.append(node.first);
    }
    if (include_sources) {
        for (auto node : graph.succ) {
            if (is_source_or_seed(node.first)) nodes_to_include.append(node.first);
        }
    }
    py::set kept(nodes_to_include);
    py::list nodes_to_remove;
    for (auto node : graph.succ) {
        if (!kept.contains(node.first)) nodes_to_remove.append(node.first);
    }
    for (auto node : nodes_to_remove) graph.reconnect(node, false);
    // The networkx graph is made when first asked for (see model_graph_attr):
    // the lineage reads these maps without loading networkx.
    py::dict attrs = self.attr("__dict__");
    attrs.attr("pop")("model_graph", py::none());
    attrs[qm::graphs::MODEL_GRAPH_MAPS] = py::make_tuple(graph.node, graph.succ, graph.pred);
    return py::none();
}

// The model graph, as a networkx graph made from the maps build_model_graph
// left, when it is first asked for; any other missing attribute is missing.
py::object model_graph_attr(qm::Args& a) {
    py::object self = a["self"], name = a["name"];
    py::dict attrs = self.attr("__dict__");
    if (qm::eq(name, "model_graph") && attrs.contains(qm::graphs::MODEL_GRAPH_MAPS)) {
        py::object graph = qm::graphs::model_graph_of(self).to_networkx();
        attrs["model_graph"] = graph;
        attrs.attr("pop")(qm::graphs::MODEL_GRAPH_MAPS);
        return graph;
    }
    qm::raise(PyExc_AttributeError, "'" + qm::str(py::type::handle_of(self).attr("__name__")) +
                                        "' object has no attribute '" + qm::str(name) + "'");
}

// A one-element list holding `value`.
py::list single(py::handle value) {
    py::list out;
    out.append(value);
    return out;
}

py::object get_ancestors_and_descendants(qm::Args& a) {
    py::object self = a["self"];
    self.attr("build_model_graph")("include_sources"_a = false);
    py::object add_parents = qm::late("quillmere.cli.utils.graphs", "add_parents");
    py::object graph = self.attr("model_graph");
    py::object full_node_list = add_parents(graph, "cur_outs"_a = single(py::list()), "node_list"_a = a["node_ids"],
                                            "depth_increases"_a = single(a["predecessor_depth"]),
                                            "exclude_sources"_a = single(py::bool_(true)))[py::int_(0)];
    return add_parents(graph.attr("reverse")(), "cur_outs"_a = single(full_node_list), "node_list"_a = a["node_ids"],
                       "depth_increases"_a = single(a["successor_depth"]),
                       "exclude_sources"_a = single(py::bool_(true)))[py::int_(0)];
}

py::object get_node_list(qm::Args& a) {
    py::object self = a["self"];
    py::object node_ids = a["node_ids"];
    if (!qm::truthy(node_ids)) {
        // Every node of the manifest; loaded here when the caller has not.
        self.attr("mount_manifest")();
        return py::list(artifact_section(self, py::str("manifest"), py::str("nodes")));
    }
    if (py::len(node_ids) == 1) return node_ids;
    return self.attr("get_ancestors_and_descendants")(node_ids, a["predecessor_depth"], a["successor_depth"]);
}

py::object get_relation_name(qm::Args& a) {
    py::object self = a["self"];
    py::object node_id = a["node_id"];
    self.attr("mount_manifest")();
    py::object manifest = self.attr("manifest");
    const char* section = starts_with(node_id, py::str("source.")) ? "sources" : "nodes";
    py::object node = artifact_section(self, py::str("manifest"), py::str(section)).attr("get")(node_id);
    if (!qm::truthy(node)) return py::none();
    py::object relation_name = node.attr("get")("relation_name");
    if (!relation_name.is_none()) return relation_name;
    py::object database = node.attr("get")("database"), schema = node.attr("get")("schema"),
               name = node.attr("get")("name");
    if (database.is_none() || schema.is_none() || name.is_none()) return py::none();
    py::object alias = node.attr("get")("alias");
    py::object table = alias.is_none() ? name : alias;
    py::object dialect = self.attr("dialect");
    bool quoted = dialect.equal(py::str("bigquery")) || dialect.equal(py::str("databricks"));
    py::str sep(quoted ? "`.`" : ".");
    py::str joined = sep.attr("join")(py::make_tuple(py::str(database), py::str(schema), py::str(table)));
    if (quoted) return py::str("`") + joined + py::str("`");
    return joined;
}

// The selector that makes dbt's "-s" pick exactly this node.  The last dotted
// part of a unique id is the node's name only for plain ids: a versioned
// model ends in its version ("v2") and a generic test in a hash.  So the name
// (and version) come from the manifest whenever it is loaded or the id is not
// a plain one.
py::object node_selector(py::handle self, py::handle node_id) {
    py::list parts = node_id.attr("split")(".");
    py::object last = parts[py::len(parts) - 1];
    bool plain = py::len(parts) == 3;
    if (!has(self, "manifest")) {
        if (plain) return last;
        self.attr("mount_manifest")();
    }
    py::object manifest = self.attr("manifest");
    if (starts_with(node_id, py::str("source."))) return last;
    py::object nodes = manifest.attr("get")("nodes");
    py::object node = qm::truthy(nodes) ? nodes.attr("get")(node_id) : py::none();
    if (!qm::truthy(node) || node.attr("get")("name").is_none()) return last;
    py::object name = node.attr("get")("name");
    py::object version = node.attr("get")("version");
    if (version.is_none()) return name;
    return py::str("{}.v{}").format(name, version);
}

// ------------------------------------------------------------ dbt invocation

// The value of `--name` (or `-short`) in a dbt command line, or None.
py::object option_value(py::handle command, const char* name, const char* short_name = nullptr) {
    if (command.is_none()) return py::none();
    py::list items(py::reinterpret_borrow<py::object>(command));
    std::string long_form = std::string("--") + name;
    for (size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        if (!py::isinstance<py::str>(item)) continue;
        std::string text = item.cast<std::string>();
        if ((text == long_form || (short_name && text == short_name)) && i + 1 < items.size()) return items[i + 1];
        if (text.rfind(long_form + "=", 0) == 0) return py::str(text.substr(long_form.size() + 1));
    }
    return py::none();
}

// A plain text setting of the profile: None when absent, not text, or
// templated (dbt renders it; it is not known here).
py::object plain_text(py::handle value) {
    if (!py::isinstance<py::str>(value) || qm::truthy(value.attr("__contains__")("{{"))) return py::none();
    return py::reinterpret_borrow<py::object>(value);
}

py::object mapping_get(py::handle mapping, py::handle key) {
    if (!py::hasattr(mapping, "get") || key.is_none()) return py::none();
    return mapping.attr("get")(key);
}

// When the adapter type of the target that dbt will use differs from the
// project's dialect, the message that says so; otherwise None.  The profile is
// read only as far as it can be without dbt: a missing or templated profile
// leaves the question to dbt.
py::object dialect_mismatch(py::handle self, py::handle command) {
    py::object dialect = self.attr("dialect");
    py::object dialect_text = py::hasattr(dialect, "value") ? dialect.attr("value") : py::reinterpret_borrow<py::object>(dialect);
    py::object directory = option_value(command, "profiles-dir");
    if (directory.is_none()) directory = py::getattr(self, "dbt_profiles_dir", py::none());
    if (!qm::truthy(directory)) return py::none();
    py::object path = join(directory, py::str("profiles.yml"));
    if (!exists(path)) return py::none();
    py::object profiles;
    qm::profiles::Output chosen;
    try {
        py::object file = qm::builtin("open")(path, "r");
        profiles = qm::with_context(file, [&] { return own("yaml").attr("load")(file); });
        chosen = qm::profiles::chosen_output(self, profiles, command);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::object profile_name = plain_text(chosen.profile_name);
    py::object profile = mapping_get(profiles, profile_name);
    py::object target = plain_text(chosen.target_name);
    py::object output = mapping_get(mapping_get(profile, py::str("outputs")), target);
    py::object type = plain_text(mapping_get(output, py::str("type")));
    if (type.is_none() || type.equal(dialect_text)) return py::none();
    return py::str("The dialect {} does not match the type {} of target {} of profile {} in {}")
        .format(dialect_text, type, target, profile_name, path);
}

py::object generate_run_dbt_command(qm::Args& a) {
    py::object self = a["self"];
    bool dbt1_5 = qm::truthy(self.attr("dbt1_5"));
    py::list full;
    if (!a.truthy("write_json")) full.append("--no-write-json");
    full.append("--no-use-colors");
    if (!dbt1_5) full.append("--no-anonymous-usage-stats");
    if (!a.truthy("dbt_cache")) full.append(dbt1_5 ? "--no-populate-cache" : "--cache-selected-only");
    for (auto item : a["command"]) full.append(item);
    if (!a.none("cli_args")) {
        for (auto item : a["cli_args"]) full.append(item);
    }
    py::object word;
    for (auto item : full) {
        if (!starts_with(item, py::str("-"))) {
            word = py::reinterpret_borrow<py::object>(item);
            break;
        }
    }
    if (!word) qm::raise(qm::builtin("IndexError"), "list index out of range");
    if (a.truthy("defer") && own("DEFER_ELIGIBLE").contains(word)) {
        if (!has(self, "deferral_target_path") || !qm::truthy(self.attr("deferral_target_path"))) {
            fail("No deferral target path specified");
        }
        full.append("--defer");
        full.append("--state");
        full.append(self.attr("deferral_target_path"));
    }
    if (!own("NOT_TARGET_ELIGIBLE").contains(word) && qm::truthy(self.attr("target_path"))) {
        full.append("--target-path");
        full.append(self.attr("target_path"));
    }
    return full;
}

py::object run_dbt_command(qm::Args& a) {
    py::object self = a["self"];
    py::object mismatch = dialect_mismatch(self, a["command"]);
    if (!mismatch.is_none()) return py::make_tuple(py::str(""), mismatch, py::bool_(false));
    py::object command = self.attr("generate_run_dbt_command")(a["command"], a["cli_args"], a["write_json"],
                                                               a["dbt_cache"], a["defer"]);
    bool in_process = qm::truthy(self.attr("dbt1_5")) && !a.truthy("force_terminal");
    py::object suppress = qm::late("quillmere.cli.utils.functions", "suppress_stdout")();
    // Success is the runner's own verdict: dbt's result flag in process, the
    // exit status and dbt's error headings for the executable.  Text on
    // standard error (library warnings) is passed on but decides nothing.
    return qm::with_context(suppress, [&]() -> py::object {
        if (in_process) {
            py::tuple result = self.attr("dbt_runner")(command, "use_manifest_obj"_a = a["use_manifest_obj"]);
            return py::make_tuple(result[0], result[1], result[2]);
        }
        return self.attr("dbt_cli")(command);
    });
}

py::object dbt_runner(qm::Args& a) {
    py::object self = a["self"];
    py::object cd = qm::late(FILES, "cd")(self.attr("dbt_root_path"));
    return qm::with_context(cd, [&]() -> py::object {
        // Both names as `from dbt.cli.main import ...` takes them: a module
        // without either one is a dbt without the runner.
        py::object dbtRunner;
        try {
            py::object main = py::module_::import("dbt.cli.main");
            dbtRunner = py::getattr(main, "dbtRunner");
            (void)py::getattr(main, "dbtRunnerResult");
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) fail("dbt 1.5 runner not installed");
            throw;
        }
        py::object runner = a.truthy("use_manifest_obj") && has(self, "manifest_obj")
                                ? dbtRunner("manifest"_a = self.attr("manifest_obj"))
                                : dbtRunner();
        py::object StringIO = own("StringIO");
        py::object out = StringIO(), err = StringIO();
        py::object sys = own("sys");
        py::object saved_stdout = sys.attr("stdout"), saved_stderr = sys.attr("stderr");
        py::object environ = own("os").attr("environ");
        py::object saved_profiles_dir = environ.attr("get")("DBT_PROFILES_DIR");
        // dbt records the process's command line as the run's invocation
        // command (run_results.json, its log); ours carries the tokens of
        // `ci` and `refresh`.  While dbt runs, it sees its own command line.
        py::object saved_argv = sys.attr("argv");
        py::list dbt_argv;
        dbt_argv.append("dbt");
        for (auto item : a["command"]) dbt_argv.append(item);
        sys.attr("stdout") = out;
        sys.attr("stderr") = err;
        // Streams, the command line and DBT_PROFILES_DIR come back also when
        // dbt raises.
        py::object result = qm::finally(
            [&]() -> py::object {
                sys.attr("argv") = dbt_argv;
                environ[py::str("DBT_PROFILES_DIR")] = self.attr("dbt_profiles_dir");
                return runner.attr("invoke")(a["command"], "send_anonymous_usage_stats"_a = false);
            },
            [&] {
                environ.attr("pop")("DBT_PROFILES_DIR", py::none());
                if (qm::truthy(saved_profiles_dir)) environ[py::str("DBT_PROFILES_DIR")] = saved_profiles_dir;
                sys.attr("argv") = saved_argv;
                sys.attr("stdout") = saved_stdout;
                sys.attr("stderr") = saved_stderr;
            });
        py::object stdout_text = out.attr("getvalue")(), stderr_text = err.attr("getvalue")();
        py::object success = result.attr("success");
        // A run that dbt stops before its logging starts (a bad flag, a
        // missing profiles directory) reports only its exception.
        py::object exception = py::getattr(result, "exception", py::none());
        if (!qm::truthy(success) && !qm::truthy(stdout_text.attr("strip")()) &&
            !qm::truthy(stderr_text.attr("strip")()) && !exception.is_none()) {
            stderr_text = py::str(exception);
        }
        return py::make_tuple(stdout_text, stderr_text, success, result.attr("result"));
    });
}

// `dbt` as found on the search path; when the interpreter's environment is
// not activated (`.venv/bin/python -m quillmere ...`), the one installed
// beside the interpreter.
py::object dbt_executable() {
    py::object found = own("shutil").attr("which")("dbt");
    if (!found.is_none()) return found;
    py::object sibling = join(os_path().attr("dirname")(own("sys").attr("executable")), py::str("dbt"));
    if (exists(sibling)) return sibling;
    return py::str("dbt");
}

py::object dbt_cli(qm::Args& a) {
    py::object self = a["self"];
    py::dict env(own("os").attr("environ"));
    env["DBT_PROFILES_DIR"] = self.attr("dbt_profiles_dir");
    env["DBT_TARGET_PATH"] = self.attr("target_path");
    if (has(self, "env_vars")) env.attr("update")(self.attr("env_vars"));
    py::list argv;
    argv.append(dbt_executable());
    for (auto item : a["command"]) argv.append(item);
    py::object process = own("subprocess").attr("run")(argv, "cwd"_a = self.attr("dbt_root_path"),
                                                       "capture_output"_a = true, "text"_a = true, "env"_a = env);
    py::object stdout_text = process.attr("stdout"), stderr_text = process.attr("stderr");
    // A dbt that exits with an error status, crashes or is killed never
    // succeeded, whatever it printed.
    py::object returncode = process.attr("returncode");
    bool success = returncode.equal(py::int_(0)) &&
                   !qm::truthy(own("DBTError").attr("has_dbt_error")(stdout_text));
    return py::make_tuple(stdout_text, stderr_text, py::bool_(success));
}

// ------------------------------------------------------------ parse, compile, docs

py::object dbt_parse(qm::Args& a) {
    py::object self = a["self"];
    if (!qm::truthy(self.attr("dbt1_5"))) {
        py::list command;
        command.append("parse");
        command.append("--write-manifest");
        return self.attr("run_dbt_command")(command, "write_json"_a = true);
    }
    py::object mismatch = dialect_mismatch(self, py::list());
    if (!mismatch.is_none()) return py::make_tuple(py::str(""), mismatch, py::bool_(false));
    py::object command = self.attr("generate_run_dbt_command")(single(py::str("parse")), "write_json"_a = true);
    py::object suppress = qm::late("quillmere.cli.utils.functions", "suppress_stdout")();
    py::tuple result = qm::with_context(suppress, [&] { return self.attr("dbt_runner")(command); });
    if (qm::truthy(result[2])) self.attr("manifest_obj") = result[3];
    return py::make_tuple(result[0], result[1], result[2]);
}

py::object dbt_compile(qm::Args& a) {
    py::object self = a["self"];
    py::list command;
    command.append("compile");
    if (a.truthy("prevent_recursion")) command.append("-f");
    if (a.truthy("node_ids")) {
        py::object nodes = self.attr("get_node_list")(a["node_ids"], a["predecessor_depth"], a["successor_depth"]);
        py::object selector = own("_node_selector");
        command.append("-s");
        for (auto node_id : nodes) command.append(selector(self, node_id));
    }
    py::object result = self.attr("run_dbt_command")(command, "write_json"_a = a["write_json"],
                                                     "dbt_cache"_a = a["dbt_cache"], "defer"_a = a["defer"]);
    if (a.truthy("update_manifest")) self.attr("mount_manifest")("force_read"_a = true);
    return result;
}

py::object dbt_docs_generate(qm::Args& a) {
    py::object self = a["self"];
    py::list command;
    command.append("docs");
    command.append("generate");
    // dbt-duckdb cannot read its catalog without compiling first (its
    // connection environment only exists once a compile has opened it), so on
    // duckdb the catalog is always generated with a compile.
    if (!a.truthy("compile") && !qm::eq(self.attr("dialect"), "duckdb")) command.append("--no-compile");
    // A failed generation may still write catalog.json (empty, or with only
    // what it could read).  The earlier catalog is copied aside first and
    // put back byte for byte when the run fails; with no earlier catalog,
    // whatever the failed run wrote is removed.
    py::object os = own("os");
    py::object real = os_path().attr("realpath")(self.attr("catalog_path"));
    py::object kept = py::none();
    if (exists(real)) {
        py::tuple made = py::module_::import("tempfile").attr("mkstemp")(
            "dir"_a = os_path().attr("dirname")(real), "prefix"_a = ".catalog.", "suffix"_a = ".json.kept");
        os.attr("close")(made[0]);
        kept = made[1];
        own("shutil").attr("copy2")(real, kept);
    }
    auto put_back = [&] {
        if (!kept.is_none()) {
            os.attr("replace")(kept, real);
        } else if (exists(real)) {
            os.attr("remove")(real);
        }
    };
    py::tuple result;
    try {
        result = py::tuple(self.attr("run_dbt_command")(command, "write_json"_a = true, "dbt_cache"_a = true));
    } catch (...) {
        put_back();
        throw;
    }
    if (qm::truthy(result[2])) {
        if (!kept.is_none()) os.attr("remove")(kept);
        return result;
    }
    put_back();
    // The reason goes to stderr, where callers look for it.
    py::object stderr_text = result[1];
    py::object reason = run_failure_text(result[0], stderr_text, "dbt docs generate failed");
    if (!qm::truthy(stderr_text.attr("__contains__")(reason))) {
        py::object earlier = stderr_text.attr("rstrip")();
        stderr_text = qm::truthy(earlier) ? earlier + py::str("\n") + reason : reason;
    }
    if (!kept.is_none()) stderr_text = stderr_text + py::str("\ncatalog.json was left as it was before the run.");
    return py::make_tuple(result[0], stderr_text, result[2]);
}

// ------------------------------------------------------------ copies

// A copy for another process leaves out what belongs to this one: the open
// adapter connection and dbt's in-memory manifest.
py::object getstate(qm::Args& a) {
    py::dict state = py::dict(a["self"].attr("__dict__")).attr("copy")();
    state.attr("pop")("connection", py::none());
    state.attr("pop")("manifest_obj", py::none());
    return state;
}

}  // namespace

namespace qm::profiles {

py::object dbt_option(py::handle command, const char* name, const char* short_name, const char* variable) {
    py::object value = option_value(command, name, short_name);
    if (!value.is_none()) return value;
    value = own("os").attr("environ").attr("get")(variable);
    return qm::truthy(value) ? value : py::none();
}

Output chosen_output(py::handle project, py::handle profiles, py::handle command) {
    Output chosen;
    chosen.profile_name = dbt_option(command, "profile", nullptr, "DBT_PROFILE");
    if (chosen.profile_name.is_none()) {
        chosen.profile_name = mapping_get(py::getattr(project, "dbt_project_yml", py::none()), py::str("profile"));
    }
    chosen.target_name = dbt_option(command, "target", "-t", "DBT_TARGET");
    if (chosen.target_name.is_none()) {
        py::object profile = mapping_get(profiles, chosen.profile_name);
        py::object own_target = mapping_get(profile, py::str("target"));
        // dbt renders the profile's target name before it picks the output.
        if (py::isinstance<py::str>(own_target) && plain_text(own_target).is_none()) own_target = render_value(own_target);
        chosen.target_name = own_target;
    }
    return chosen;
}

}  // namespace qm::profiles

QUILLMERE_MODULE("quillmere.cli.project") {
    for (const char* name : {"copy", "functools", "inspect", "json", "os", "re", "sys", "time"}) {
        qm::import(m, name);
    }
    // The dbt runs, worker processes and profile edits use these; lineage
    // does not, so they are loaded on first use.
    qm::lazy_import(m, {"multiprocessing", "random", "shutil", "string", "subprocess"});
    qm::lazy_from_import(m, "argparse", {"Namespace"});
    qm::from_import(m, "dataclasses", {"asdict", "dataclass", "field"});
    qm::from_import(m, "io", {"StringIO"});
    qm::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    qm::lazy_import(m, "networkx", "nx");
    qm::from_import(m, "ruamel.yaml", {"YAML"});
    qm::from_import(m, "quillmere.cli.dbt.commands", {"DEFER_ELIGIBLE", "NOT_TARGET_ELIGIBLE"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect", "DBTVersion"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.dbt.profile_helpers", {"SCHEMA_HELPER"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});

    // One round-trip reader and writer for dbt_project.yml and profiles.yml:
    // comments and key order survive a load and dump.
    py::object yaml = m.attr("YAML")();
    yaml.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    m.attr("yaml") = yaml;

    // A section of the loaded manifest or catalog, or a KeyError naming the
    // file (see artifact_section).
    qm::def(m, "_artifact_section(project, artifact: str, key: str)", [](qm::Args& a) -> py::object {
        return artifact_section(a["project"], a["artifact"], a["key"]);
    });

    // The "-s" selector of one node (see node_selector); shared with the
    // run-SQL generation.
    qm::def(m, "_node_selector(project, node_id: str) -> str",
            [](qm::Args& a) -> py::object { return node_selector(a["project"], a["node_id"]); });

    qm::Class(m, "DBTProject")
        .attr("max_threads", py::int_(4))
        .ann("manifest", "Dict[str, Any]")
        .ann("catalog", "Dict[str, Any]")
        .ann("run_results", "Dict[str, Any]")
        .ann("manifest_obj", "Any")
        .def("__init__(self, dbt_root_path: str, dialect: DBTDialect, version: DBTVersion, "
             "target_path: Optional[str] = None, deferral_target_path: Optional[str] = None, "
             "manifest_req: bool = False, catalog_req: bool = False, dbt_profiles_dir: Optional[str] = None, "
             "**kwargs)",
             init)
        .def("mount_manifest(self, read=True, force_read=False, force_run=False)", mount_manifest)
        .def("build_model_graph(self, include_sources: bool = False, rebuild=False)", build_model_graph)
        .def("get_ancestors_and_descendants(self, node_ids: List[str], predecessor_depth: Optional[int], "
             "successor_depth: Optional[int]) -> List[str]",
             get_ancestors_and_descendants)
        .def("get_relation_name(self, node_id: str) -> Optional[str]", get_relation_name)
        .def("mount_catalog(self, read=True, force_run=False, force_read=False)", mount_catalog)
        .def("save_catalog(self)", save_catalog)
        .def("get_project_yml_file(self)", get_project_yml_file)
        .def("get_target_paths(self)", get_target_paths)
        .def("get_macro_path(self)", get_macro_path)
        .def("get_packages_path(self)", get_packages_path)
        .def("dbt_runner(self, command: List[str], use_manifest_obj=False) -> Tuple[str, str, bool, Any]", dbt_runner)
        .def("dbt_cli(self, command: List[str]) -> Tuple[str, str, bool]", dbt_cli)
        .def("generate_run_dbt_command(self, command: List[str], cli_args: Optional[List[str]] = None, "
             "write_json: bool = False, dbt_cache: bool = False, defer=False)",
             generate_run_dbt_command)
        .def("run_dbt_command(self, command: List[str], cli_args: Optional[List[str]] = None, "
             "write_json: bool = False, dbt_cache: bool = False, use_manifest_obj: bool = False, "
             "defer: bool = False, force_terminal=False) -> Tuple[str, str, bool]",
             run_dbt_command)
        .def("dbt_parse(self) -> Tuple[str, str, bool]", dbt_parse)
        .def("get_node_list(self, node_ids: Optional[List[str]], predecessor_depth: Optional[int], "
             "successor_depth: Optional[int]) -> List[str]",
             get_node_list)
        .def("dbt_compile(self, node_ids: Optional[List[str]], write_json: bool = True, dbt_cache: bool = False, "
             "predecessor_depth: Optional[int] = 0, successor_depth: Optional[int] = 0, update_manifest=False, "
             "prevent_recursion=True, defer=False) -> Tuple[str, str, bool]",
             dbt_compile)
        .def("dbt_docs_generate(self, compile=False) -> Tuple[str, str, bool]", dbt_docs_generate)
        .def("get_run_results(self)", get_run_results)
        .def("dump_run_results_from_dir(self, dir_path: str)", dump_run_results_from_dir)
        .def("get_profiles_dir(self)", get_profiles_dir)
        .def("__getstate__(self)", getstate)
        .def("__getattr__(self, name)", model_graph_attr)
        // The methods stand in one order, whichever source file adds them.
        .order({"__init__", "mount_manifest", "build_model_graph", "get_ancestors_and_descendants",
                "get_relation_name", "mount_catalog", "save_catalog", "get_project_yml_file", "get_target_paths",
                "get_macro_path", "get_packages_path", "dbt_runner", "dbt_cli", "generate_run_dbt_command",
                "run_dbt_command", "dbt_parse", "get_node_list", "dbt_compile", "dbt_docs_generate",
                "get_compiled_sql_path", "get_compiled_sql", "compile_missing_sql", "get_run_results", "dump_run_results_from_dir",
                "get_profiles_dir", "get_profile_target", "update_profile", "get_dbt_connection",
                "patch_module_temporarily", "patch_profile_temporarily", "set_schema_temporarily",
                "generate_run_sql_files", "get_db"})
        .build();
}
