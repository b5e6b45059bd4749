// The command application: one command line, one command function, one JSON
// envelope on standard output.
//
// Every command prints `{"success": ..., "stdout": ..., "stderr": ...}` with
// json.dumps' defaults.  A command's guard turns an ordinary exception into
// the failure envelope (success false, stdout "", stderr the exception's
// text) and the run still ends with status 0: programs read `success`.
#include "quillmere/cli/lib/output.hpp"
#include "quillmere/runtime/toolkit.hpp"

#include <optional>
#include <string>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.main";

// Seconds the analytics client may spend on the one event of a lineage run.
constexpr double ANALYTICS_TIMEOUT = 2.0;

// Collaborators are looked up on this module at call time, so a test's
// monkeypatch of `quillmere.cli.main.DBTProject` (and the rest) takes effect.
constexpr qm::Namespace own{MODULE};

// ---------------------------------------------------------------- envelopes

py::dict envelope(py::handle success, py::handle stdout_, py::handle stderr_) {
    py::dict out;
    out["success"] = success;
    out["stdout"] = stdout_;
    out["stderr"] = stderr_;
    return out;
}

py::dict failure_envelope(py::handle error_text) { return envelope(py::bool_(false), py::str(""), error_text); }

py::object encode(py::handle map) { return own("json").attr("dumps")(map); }

// Ends a run whose output cannot be written, with status 1: lost output is
// not success.  A reader that went away is the reader's choice (`| head`)
// and is not reported; anything else (standard output closed, a full disk)
// is said in one line on standard error.  What is still buffered for
// standard output goes to the null device, so the interpreter's own flush at
// exit fails no more.  SystemExit passes every guard, and the command
// application, on its way out.
[[noreturn]] void end_without_output(py::handle error) {
    py::object sys = py::module_::import("sys");
    if (!py::isinstance(error, py::handle(PyExc_BrokenPipeError))) {
        py::object stderr_ = sys.attr("stderr");
        if (!stderr_.is_none()) {
            try {
                stderr_.attr("write")(py::str("quillmere: cannot write the output: {}\n").format(error));
                stderr_.attr("flush")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    }
    qm::output::silence_stdout();
    qm::raise_instance(qm::builtin("SystemExit")(1));
}

// Prints `text` and a line end on standard output and flushes it there and
// then, buffered or not, so that output that cannot be written ends the run
// here (end_without_output) and not in the interpreter's flush at exit.
void print_line(py::handle text) {
    py::object sys = py::module_::import("sys");
    if (sys.attr("stdout").is_none()) {
        // Started with standard output closed: print would write nothing.
        py::object os = own("os"), ebadf = qm::late("errno", "EBADF");
        end_without_output(qm::builtin("OSError")(ebadf, os.attr("strerror")(ebadf)));
    }
    try {
        qm::builtin("print")(text);
        sys.attr("stdout").attr("flush")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        end_without_output(e.value());
    }
}

void print_json(py::handle map) { print_line(encode(map)); }

// The run triple (stdout text, stderr text, success flag) as an envelope.
// The in-process runner adds dbt's result object as a fourth member; only
// the first three are read.
py::dict run_envelope(py::handle triple) {
    py::object stdout_ = triple[py::int_(0)];
    py::object stderr_ = triple[py::int_(1)];
    py::object success = triple[py::int_(2)];
    return envelope(success, stdout_, stderr_);
}

// Runs `body`.  When an ordinary exception (Exception or a subclass) leaves
// it, returns the failure envelope with the exception's text; otherwise a
// null object.  Interrupts and exit requests pass through.
template <typename Body>
py::object guard(Body body) {
    try {
        body();
        return py::object();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return failure_envelope(py::str(e.value()));
    } catch (py::builtin_exception& e) {
        // An error raised on the C++ side: the same Python exception a
        // Python caller would see.
        e.set_error();
        py::error_already_set error;
        if (!error.matches(PyExc_Exception)) throw error;
        return failure_envelope(py::str(error.value()));
    }
}

// ---------------------------------------------------------------- projects

py::dict project_keywords(qm::Args& a) {
    py::dict kw;
    kw["dbt_root_path"] = a["project_dir"];
    kw["target_path"] = a["target_dir"];
    kw["dialect"] = a["dialect"];
    kw["version"] = a["version"];
    return kw;
}

py::object open_project(py::dict keywords) { return own("DBTProject")(**keywords); }

// Deferral is asked for exactly when a deferral directory is given and not empty.
py::bool_ defer_flag(py::handle deferral_target_dir) { return py::bool_(qm::truthy(deferral_target_dir)); }

// ---------------------------------------------------------------- analytics

// The one analytics event of a lineage run.  The project key and the host are
// settings (QUILLMERE_ANALYTICS_KEY, QUILLMERE_ANALYTICS_HOST); without a key
// nothing is sent.  Delivery is bounded by ANALYTICS_TIMEOUT and a failure
// of the analytics service never fails the command.
void send_lineage_event() {
    py::object environ = own("os").attr("environ");
    py::object license = environ.attr("get")("QUILLMERE_KEY", "NA");
    py::object key = environ.attr("get")("QUILLMERE_ANALYTICS_KEY");
    if (!qm::truthy(key)) return;
    py::object host = environ.attr("get")("QUILLMERE_ANALYTICS_HOST");
    if (!qm::truthy(host)) host = py::none();
    // Loaded here, with a key only, and outside the guard: a client that
    // cannot be imported ends the run.
    py::object Posthog = own("Posthog");
    guard([&] {
        py::object client =
            Posthog(key, "host"_a = host, "timeout"_a = ANALYTICS_TIMEOUT, "max_retries"_a = 0);
        client.attr("capture")("event"_a = "quillmere_cli.lineage",
                               "distinct_id"_a = py::str("cli_license:") + license);
        client.attr("flush")("timeout_seconds"_a = ANALYTICS_TIMEOUT);
    });
}

// ---------------------------------------------------------------- garbage collection

// A plain lineage run collects no garbage while it loads.  Its imports and
// the project's artifacts make objects that live as long as the run, and the
// collector would walk them again and again (once through all of them) to
// find nothing.  Once the project is open, what exists is frozen and
// collection resumes for the garbage the work itself makes.
class LoadingPause {
public:
    LoadingPause() : gc_(py::module_::import("gc")) {
        active_ = qm::truthy(gc_.attr("isenabled")());
        if (active_) gc_.attr("disable")();
        current_ = this;
    }
    // Freezes what the run has loaded and collects again from here on.
    static void end() {
        if (!current_ || !current_->active_) return;
        current_->active_ = false;
        current_->gc_.attr("freeze")();
        current_->gc_.attr("enable")();
    }
    ~LoadingPause() {
        current_ = nullptr;
        if (active_) gc_.attr("enable")();
    }

private:
    static inline LoadingPause* current_ = nullptr;
    py::object gc_;
    bool active_ = false;
};

// ---------------------------------------------------------------- commands

py::object lineage(qm::Args& a) {
    send_lineage_event();
    bool table_only = qm::truthy(a["table_only"]);
    // Loaded outside the guard: a dependency that cannot be imported ends the run.
    py::object run = own(table_only ? "get_table_lineage_only" : "get_lineage");
    // Over many models the workers' fork server loads while the project is read.
    if (!table_only) qm::late("quillmere.cli.lineage.lineage", "_start_fork_server")(py::len(a["node_id"]));
    py::dict kw = project_keywords(a);
    kw["manifest_req"] = py::bool_(true);
    kw["catalog_req"] = py::bool_(true);
    py::object proj = open_project(kw);
    LoadingPause::end();

    py::object failure = guard([&] {
        py::object depth_above = a["predecessor_depth"] - py::int_(1);
        py::object result;
        if (table_only) {
            result = run(proj, a["node_id"], depth_above, a["successor_depth"]);
        } else {
            py::object depth = qm::builtin("max")(depth_above, 0);
            result = run(proj, a["node_id"], depth, a["successor_depth"], a["filter"]);
        }
        py::list parts = qm::unpack(result, 4);
        py::list errors;
        for (py::handle error : parts[2]) errors.append(error.attr("to_dict")());
        py::dict out;
        out["original_file_paths"] = parts[3];
        out["lineage"] = parts[0];
        out["table_lineage"] = parts[1];
        out["errors"] = errors;
        print_json(envelope(py::bool_(true), out, py::str("")));
    });
    if (failure) print_json(failure);
    return py::none();
}

// validate, describe and preview: one subsystem call on the node ids, its
// envelope passed through DBTError.adj_dbt_output and printed.
void print_warehouse_result(py::handle proj, py::object function, py::dict keywords,
                            qm::Args& a) {
    py::object DBTError = own("DBTError");
    py::object failure = guard([&] {
        py::dict result = function(proj, a["node_id"], **keywords);
        py::object adjusted = DBTError.attr("adj_dbt_output")(
            "success"_a = result["success"], "stdout"_a = result["stdout"], "stderr"_a = result["stderr"]);
        print_json(adjusted);
    });
    if (failure) print_json(failure);
}

// Recompiling one node compiles just that node; anything else reads the
// manifest.
py::bool_ manifest_needed(qm::Args& a) {
    return py::bool_(!a.truthy("recompile") || py::len(a["node_id"]) > 1);
}

py::object validate(qm::Args& a) {
    py::dict kw = project_keywords(a);
    kw["deferral_target_path"] = a["deferral_target_dir"];
    kw["manifest_req"] = manifest_needed(a);
    kw["catalog_req"] = py::bool_(!a.truthy("only_check_database"));
    py::object proj = open_project(kw);
    py::dict call("recompile"_a = a["recompile"], "only_check_database"_a = a["only_check_database"],
                  "defer"_a = defer_flag(a["deferral_target_dir"]));
    print_warehouse_result(proj, own("get_validation_parallel"), call, a);
    return py::none();
}

py::object describe(qm::Args& a) {
    py::object describe_parallel = qm::late("quillmere.cli.preview.describe", "describe_parallel");
    py::dict kw = project_keywords(a);
    kw["deferral_target_path"] = a["deferral_target_dir"];
    py::object proj = open_project(kw);
    py::dict call("update"_a = a["update"], "defer"_a = defer_flag(a["deferral_target_dir"]));
    print_warehouse_result(proj, describe_parallel, call, a);
    return py::none();
}

py::object preview(qm::Args& a) {
    py::dict kw = project_keywords(a);
    kw["deferral_target_path"] = a["deferral_target_dir"];
    kw["manifest_req"] = manifest_needed(a);
    py::object proj = open_project(kw);
    py::dict call("limit"_a = a["limit"], "recompile"_a = a["recompile"],
                  "defer"_a = defer_flag(a["deferral_target_dir"]));
    print_warehouse_result(proj, own("query_preview_parallel"), call, a);
    return py::none();
}

py::object parse(qm::Args& a) {
    py::object proj = open_project(project_keywords(a));
    print_json(run_envelope(proj.attr("dbt_parse")()));
    return py::none();
}

py::object compile(qm::Args& a) {
    py::dict kw = project_keywords(a);
    kw["deferral_target_path"] = a["deferral_target_dir"];
    kw["manifest_req"] = py::bool_(py::len(a["node_id"]) > 1 || a["predecessor_depth"] > py::int_(0) ||
                                   a["successor_depth"] > py::int_(0));
    py::object proj = open_project(kw);
    py::object triple = proj.attr("dbt_compile")(a["node_id"], "predecessor_depth"_a = a["predecessor_depth"],
                                                 "successor_depth"_a = a["successor_depth"],
                                                 "defer"_a = defer_flag(a["deferral_target_dir"]));
    print_json(run_envelope(triple));
    return py::none();
}

py::object docs_generate(qm::Args& a) {
    py::object proj = open_project(project_keywords(a));
    print_json(run_envelope(proj.attr("dbt_docs_generate")()));
    return py::none();
}

// Reports a project setting named by the first extra argument.
py::object get(qm::Args& a) {
    py::object proj = open_project(project_keywords(a));
    py::list args = a["ctx"].attr("args");
    if (args.empty()) {
        print_json(failure_envelope(py::str("Missing key")));
        return py::none();
    }
    py::object key = args[0];
    if (key.equal(py::str("dialect"))) {
        print_json(envelope(py::bool_(true), proj.attr("dialect"), py::str("")));
    } else if (key.equal(py::str("version"))) {
        print_json(envelope(py::bool_(true), proj.attr("version"), py::str("")));
    } else {
        print_json(failure_envelope(py::str("Unknown key ") + py::str(key)));
    }
    return py::none();
}

py::object read_text(py::handle path) {
    py::object stream = qm::builtin("open")(path, "encoding"_a = "utf-8");
    py::object text;
    try {
        text = stream.attr("read")();
    } catch (py::error_already_set&) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return text;
}

py::object write_yaml(qm::Args& a) {
    py::object data = a["data"];
    if (qm::truthy(a["file"])) data = read_text(a["file"]);
    own("modify_yaml")(a["yaml_file_path"], data);
    return py::none();
}

// Runs any dbt command line: the extra arguments are dbt's words.
py::object dbt(qm::Args& a) {
    py::object proj = open_project(project_keywords(a));
    py::object result;
    py::object failure = guard([&] {
        py::object triple =
            proj.attr("run_dbt_command")(a["ctx"].attr("args"), "force_terminal"_a = a["force_terminal"]);
        result = run_envelope(triple);
    });
    print_json(failure ? failure : result);
    return py::none();
}

// Installs the dbt adapter of a dialect at a dbt version.  `success` is false
// when the installer reported an error text.
py::object install_dbt(qm::Args& a) {
    py::object line;
    py::object setup_dbt = own("setup_dbt");
    py::object failure = guard([&] {
        py::list pair = qm::unpack(setup_dbt("dialect"_a = a["dialect"], "version"_a = a["version"]), 2);
        py::dict out;
        out["success"] = py::bool_(!qm::truthy(pair[0]));
        out["stderr"] = pair[0];
        out["stdout"] = pair[1];
        line = encode(out);
    });
    if (failure) line = encode(failure);
    print_line(line);
    return py::none();
}

// ---------------------------------------------------------------- ci and refresh

// The guard of the unattended commands (`ci`, `refresh`): an ordinary
// exception (Exception or a subclass) leaving `body` is logged through
// `logger.exception` as `prefix` followed by its text, with its traceback,
// and raised again, so the run ends with a traceback and exit status 1.
// Interrupts and exit requests pass through unlogged.  Nests: an inner
// guard's record comes first, then the outer one's.
template <typename Body>
void log_and_reraise(py::handle logger, const char* prefix, Body body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        qm::while_handling(e, [&] { logger.attr("exception")(py::str(prefix) + py::str(e.value())); });
        throw;
    } catch (py::builtin_exception& e) {
        // An error raised on the C++ side, logged as the Python exception a
        // Python caller would see.
        e.set_error();
        py::error_already_set error;
        if (error.matches(PyExc_Exception)) {
            qm::while_handling(error, [&] { logger.attr("exception")(py::str(prefix) + py::str(error.value())); });
        }
        throw error;
    }
}

[[noreturn]] void fail_from_none(py::handle type, const std::string& message) {
    qm::raise_from_none(type(py::str(message)));
}

// Each of `names`, in turn, must be set in the environment and not empty:
// otherwise "<NAME> environment variable not set" is logged at error level
// through `logger` and raised as the exception's text.
void require_set(py::handle logger, std::initializer_list<const char*> names) {
    py::object environ = own("os").attr("environ");
    for (const char* name : names) {
        if (!qm::truthy(environ.attr("get")(name))) {
            std::string message = std::string(name) + " environment variable not set";
            logger.attr("error")(message);
            qm::raise(PyExc_Exception, message);
        }
    }
}

// The environment block shared by `ci` and `refresh`, the first step inside
// their guard (log_and_reraise):
//  1. QUILLMERE_VARS (default "{}") must be a JSON object whose values are all
//     texts; its entries are written into os.environ in the object's order,
//     so every later step and every child process (dbt, pip) sees them.
//     Nothing is written unless every value is a text, and no value ever
//     reaches a log record or an error text (they may be secrets).
//  2. DBT_VERSION, then DIALECT, must be set and not empty: otherwise
//     "<NAME> environment variable not set" is logged at error level through
//     `logger` and raised as the exception's text.
//  3. Both must name members: DIALECT of DBTDialect, then DBT_VERSION of
//     DBTVersion (the enumeration's ValueError otherwise), before any other
//     work of the command.
// Returns the pair (dialect member, version member).
std::pair<py::object, py::object> apply_ci_environment(py::handle logger) {
    py::object environ = own("os").attr("environ");
    py::object text = environ.attr("get")("QUILLMERE_VARS", "{}");
    py::object vars;
    try {
        vars = own("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(own("json").attr("JSONDecodeError"))) throw;
        // json's message names a position, never the document.
        fail_from_none(PyExc_ValueError, "QUILLMERE_VARS is not valid JSON: " + qm::str(e.value().attr("msg")) +
                                             " (char " + qm::str(e.value().attr("pos")) + ")");
    }
    if (!py::isinstance<py::dict>(vars)) fail_from_none(PyExc_ValueError, "QUILLMERE_VARS must be a JSON object");
    py::dict entries = vars;
    for (auto item : entries) {
        if (!py::isinstance<py::str>(item.second)) {
            fail_from_none(PyExc_ValueError, "QUILLMERE_VARS: the value of " +
                                                 qm::str(py::repr(item.first)) + " is not a text");
        }
    }
    for (auto item : entries) {
        try {
            environ[item.first] = item.second;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
            // The texts of os.environ and of the system ("embedded null byte",
            // "illegal environment variable name", "Invalid argument") quote
            // nothing.
            fail_from_none(PyExc_ValueError, "QUILLMERE_VARS: cannot set " + qm::str(py::repr(item.first)) +
                                                 ": " + qm::error_text(e));
        }
    }
    require_set(logger, {"DBT_VERSION", "DIALECT"});
    py::object dialect = own("DBTDialect")(environ["DIALECT"]);
    py::object version = own("DBTVersion")(environ["DBT_VERSION"]);
    return {dialect, version};
}

// A token as users paste it: the white space around it (a secret stored
// with its line break) is no part of it.
py::object pasted(py::handle token) { return token.attr("strip")(); }

// Registers a refresh run, then, under the guard: environment, project
// (target "quillmere-target" under the working directory), adapter, dbt
// deps, dbt parse, and the upload of the documented target directory.
py::object refresh(qm::Args& a) {
    py::object logger = own("Logger")("org"_a = a["org_id"]);
    py::object token = pasted(a["token"]);
    py::object accepted = own("create_refresh_artifacts_workflow_run")("org"_a = a["org_id"], "token"_a = token);
    if (!qm::truthy(accepted)) logger.attr("error")("Failed to create refresh artifacts workflow run");

    log_and_reraise(logger, "Refresh Failed: ", [&] {
        auto [dialect, version] = apply_ci_environment(logger);
        py::object environ = own("os").attr("environ");
        py::object project = own("DBTProject")(
            "dbt_root_path"_a = environ.attr("get")("DBT_ROOT_PATH", "."), "target_path"_a = "quillmere-target",
            "dialect"_a = dialect, "version"_a = version, "manifest_req"_a = false, "catalog_req"_a = false);

        logger.attr("info")("[dbt] setting up dbt...");
        py::list installed = qm::unpack(own("setup_dbt")("dialect"_a = dialect, "version"_a = version), 2);
        logger.attr("info")(installed[0]);
        logger.attr("info")(installed[1]);

        logger.attr("info")("Running dbt deps...");
        py::object deps = project.attr("run_dbt_command")(qm::words({"deps"}));
        if (qm::truthy(deps[py::int_(2)])) {
            logger.attr("info")("✅ dbt deps successful");
            logger.attr("info")(deps[py::int_(0)]);
        } else {
            logger.attr("error")("❌ dbt deps failed");
            logger.attr("info")(deps[py::int_(0)]);
            logger.attr("info")(deps[py::int_(1)]);
            qm::raise(PyExc_Exception, "dbt deps failed");
        }

        // Only dbt's own verdict counts: a failed parse never lets stale
        // artifacts be uploaded.
        py::object parsed = project.attr("dbt_parse")();
        if (qm::truthy(parsed[py::int_(2)])) {
            logger.attr("info")("✅ dbt parse successful");
            logger.attr("info")(parsed[py::int_(0)]);
        } else {
            logger.attr("error")("❌ dbt parse failed");
            logger.attr("info")(parsed[py::int_(0)]);
            logger.attr("error")(parsed[py::int_(1)]);
            qm::raise(PyExc_Exception, "dbt parse failed");
        }

        py::object ref = environ.attr("get")("GITHUB_REF");
        if (!qm::truthy(ref)) ref = py::str("unknown");
        py::object resp = own("save_artifacts")("org"_a = a["org_id"], "ref"_a = ref, "dbt_project"_a = project,
                                                "token"_a = token);
        logger.attr("info")(own("json").attr("dumps")(resp, "indent"_a = 2));
    });
    return py::none();
}

// The GitHub settings of the bot, checked with the others before any work
// (a download, an installation, a dbt run) is done for nothing.
void require_github_settings(py::handle logger) { require_set(logger, {"GITHUB_API_URL", "GITHUB_EVENT_PATH"}); }

// The schemas a CI run drops: the CI schema, then each schema that the
// build's own results wrote into whose name starts with "<ci_schema>_" (dbt's
// custom schemas, "<ci_schema>_<name>"), first seen first.  A schema that no
// result of this build names, or one outside the CI schema's names, is never
// among them.  When the build's files cannot be read, the CI schema alone.
py::list ci_schemas(py::handle logger, py::handle project, py::handle ci_schema) {
    py::list schemas;
    schemas.append(ci_schema);
    py::object os_path = own("os").attr("path");
    try {
        py::object results = project.attr("get_run_results")();
        py::object manifest_path = project.attr("manifest_path");
        if (results.is_none() || !qm::truthy(os_path.attr("exists")(manifest_path))) return schemas;
        py::object manifest = qm::late("quillmere.cli.utils.files_and_directories", "load_orjson")(manifest_path);
        py::object nodes = manifest.attr("get")("nodes", py::dict());
        py::str prefix = py::str(ci_schema) + py::str("_");
        for (auto result : results[py::str("results")]) {
            py::object node = nodes.attr("get")(result.attr("get")("unique_id"));
            py::object schema = py::isinstance<py::dict>(node) ? node.attr("get")("schema") : py::none();
            if (py::isinstance<py::str>(schema) && qm::truthy(schema.attr("startswith")(prefix)) &&
                !schemas.contains(schema)) {
                schemas.append(schema);
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("error")(py::str("Could not read the schemas the build wrote into: ") + py::str(e.value()));
    }
    return schemas;
}

// Drops every schema of the CI run, each whatever became of the others.  A
// failed drop is logged with the schema's name.  One that raised ends the
// run afterwards with its exception (the first, when several raised); one
// that dbt reports as failed does not.
void drop_ci_schemas(py::handle logger, py::handle project, py::handle ci_schema) {
    std::optional<py::error_already_set> raised;
    for (auto schema : ci_schemas(logger, project, ci_schema)) {
        py::str failed = py::str("Failed to delete ci schema in database: ") + py::str(schema);
        try {
            py::object dropped = own("delete_schema")(project, schema);
            if (qm::truthy(dropped[py::int_(2)])) continue;
            logger.attr("error")(failed);
            py::object reason = own("DBTError").attr("extract_dbt_error")(dropped[py::int_(0)]);
            if (!qm::truthy(reason)) reason = dropped[py::int_(1)];
            if (qm::truthy(reason)) logger.attr("info")(reason);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            qm::while_handling(e, [&] { logger.attr("exception")(failed); });
            if (!raised) raised.emplace(std::move(e));
        }
    }
    if (raised) throw std::move(*raised);
}

// The pull-request check of a GitHub Actions run: registers the run, then,
// under the guard: environment, the main branch's artifacts (ARTIFACTS_PATH,
// else the latest ones from the cloud service), adapter, the before-and-after
// projects, the main branch's models rebuilt when its artifacts were local,
// the three steps as check runs with one comment, and the CI schema dropped.
py::object ci(qm::Args& a) {
    py::object logger = own("Logger")("org"_a = a["org_id"]);
    py::object token = pasted(a["token"]), github_token = pasted(a["github_token"]);
    py::object accepted = own("create_ci_workflow_run")("org"_a = a["org_id"], "token"_a = token);
    if (!qm::truthy(accepted)) logger.attr("error")("Failed to create CI workflow run");

    log_and_reraise(logger, "CI Failed: ", [&] {
        auto [dialect, version] = apply_ci_environment(logger);
        require_github_settings(logger);
        py::object environ = own("os").attr("environ");

        // An empty ARTIFACTS_PATH names no directory: the latest artifacts are
        // downloaded as without one.
        py::object artifacts_path = environ.attr("get")("ARTIFACTS_PATH");
        bool requires_hydration = qm::truthy(artifacts_path);
        py::object artifacts_dir_main =
            requires_hydration ? artifacts_path
                               : own("get_artifacts")("token"_a = token, "org"_a = a["org_id"],
                                                      "target_filepath"_a = "artifacts/root/target");

        logger.attr("info")("setting up dbt...");
        py::list installed = qm::unpack(own("setup_dbt")("dialect"_a = dialect, "version"_a = version), 2);
        logger.attr("info")(installed[0]);
        logger.attr("info")(installed[1]);

        py::object project_dir = environ.attr("get")("DBT_ROOT_PATH", ".");
        py::object transition = own("DBTTransition").attr("create_for_ci")(
            "project_dir"_a = project_dir,
            "target_dir"_a = own("os").attr("path").attr("join")(project_dir, "quillmere-target"),
            "artifacts_dir_main"_a = artifacts_dir_main, "dialect"_a = dialect, "version"_a = version,
            "artifacts_dir_last_run"_a = environ.attr("get")("QUILLMERE_ARTIFACTS_DIR_LAST_RUN"));

        logger.attr("info")("Hydrating dev environment...");
        if (requires_hydration) {
            // A failed rebuild of the main branch is reported and stops nothing.
            py::object run = transition.attr("before").attr("run_dbt_command")(qm::words({"run"}));
            if (qm::truthy(run[py::int_(2)])) {
                logger.attr("info")("\u2705 dbt run successful");
            } else {
                logger.attr("error")("\u274c dbt run failed");
                logger.attr("info")(run[py::int_(0)]);
                logger.attr("error")(run[py::int_(1)]);
            }
        }

        py::list steps;
        for (const char* step : {"SlimCICheck", "BreakingChangesCheck", "CostOptimizationCheck"}) steps.append(own(step));
        py::object config = own("CIConfig")("steps"_a = steps);
        logger.attr("info")("Running CI Checks...");
        py::object bot = own("GithubCIBot")("token"_a = github_token, "github_api_url"_a = environ["GITHUB_API_URL"],
                                            "config"_a = config);
        log_and_reraise(logger, "CI Checks Failed ", [&] {
            bot.attr("run_steps")("transition"_a = transition, "retry"_a = false,
                                  "create_comment"_a = bot.attr("create_or_update_comment"));
        });
        logger.attr("info")("CI Checks Done");

        py::object drop = environ.attr("get")("QUILLMERE_DELETE_CI_SCHEMA", "true");
        if (qm::eq(drop.attr("lower")(), "true")) {
            logger.attr("info")("Deleting ci schema in database...");
            drop_ci_schemas(logger, transition.attr("after"), bot.attr("ci_schema"));
        }
    });
    return py::none();
}

// The schema name a slim CI build goes into stands inside SQL and Jinja:
// ASCII letters, digits, "_", "-" and "." only.
void require_schema_name(py::handle pr_id) {
    if (py::isinstance<py::str>(pr_id) && !qm::late("re", "fullmatch")("[A-Za-z0-9_.-]+", pr_id).is_none()) return;
    qm::raise(PyExc_ValueError,
              py::str("pr_id {!r} may hold only ASCII letters, digits, '_', '-' and '.'").format(pr_id));
}

// One slim CI build of a pull request's project in the schema `pr_id`,
// against the main branch's artifacts, without GitHub.
py::object slim_ci(qm::Args& a) {
    require_schema_name(a["pr_id"]);
    py::object transition = own("DBTTransition")
                                .attr("create_for_ci")("project_dir"_a = a["project_dir"], "target_dir"_a = a["target_dir"],
                                                       "artifacts_dir_main"_a = a["artifacts_dir_main"],
                                                       "dialect"_a = a["dialect"], "version"_a = a["version"],
                                                       "artifacts_dir_last_run"_a = a["artifacts_dir_last_run"],
                                                       "deps"_a = false);
    py::object triple = own("run_slim_ci")(transition, "ci_schema"_a = a["pr_id"], "retry"_a = a["retry"]);
    print_json(run_envelope(triple));
    return py::none();
}

// The values `--filter` takes: the kinds of column use that column lineage
// can be narrowed to.  Anything else is a usage error, not an empty graph.
const std::vector<const char*> LINEAGE_FILTERS = {"as_is", "transform", "filter", "group_by", "join_key"};

py::object check_lineage_filters(qm::Args& a) {
    py::list valid;
    for (const char* name : LINEAGE_FILTERS) valid.append(name);
    py::object value = a["value"];
    if (value.is_none()) return value;
    for (auto item : value) {
        if (!valid.contains(item)) {
            py::str listed = py::str(", ").attr("join")(valid);
            qm::raise_instance(own("typer").attr("BadParameter")(
                py::str("{!r} is not one of {}.").format(item, listed)));
        }
    }
    return value;
}

// ---------------------------------------------------------------- declarations

// A command's parameter: its name, its value type (a type expression of this
// module), its default (a Python expression; nullptr: required), the values
// it takes (nullptr: any; only the lineage filters have such a list, checked
// by _check_lineage_filters) and, for the positional node list, its help
// text (nullptr: an option).
struct Parameter {
    const char* name;
    const char* type;
    const char* default_value = nullptr;
    const std::vector<const char*>* choices = nullptr;
    const char* argument_help = nullptr;
};

// The four project options of every command that opens a project.
const std::vector<Parameter> PROJECT_PARAMETERS = {
    {"project_dir", "str"}, {"target_dir", "str"}, {"dialect", "DBTDialect"}, {"version", "DBTVersion"}};

// The one declaration of `lineage`'s parameters, in order.  The command
// application's declaration, the signature of `_lineage_command` and the
// reading of a plain lineage command line (plain_lineage_call) are all made
// from it, so none of them can name an option the others lack.
const std::vector<Parameter>& lineage_parameters() {
    static const std::vector<Parameter> parameters = [] {
        std::vector<Parameter> all = {{"node_id", "List[str]", nullptr, nullptr, "The node(s) to get lineage for"}};
        all.insert(all.end(), PROJECT_PARAMETERS.begin(), PROJECT_PARAMETERS.end());
        all.insert(all.end(), {{"predecessor_depth", "int", "1"},
                               {"successor_depth", "int", "1"},
                               {"filter", "List[str]", "[]", &LINEAGE_FILTERS},
                               {"table_only", "bool", "False"}});
        return all;
    }();
    return parameters;
}

std::string with_default(const Parameter& p, std::string declaration) {
    return p.default_value ? declaration + " = " + p.default_value : declaration;
}

// `name: type = default`, as a plain function declares it.
std::string plain_declaration(const Parameter& p) {
    return with_default(p, std::string(p.name) + ": " + p.type);
}

// The same for the command application: the type annotated with typer's
// Argument or Option.
std::string typer_declaration(const Parameter& p) {
    std::string kind = p.argument_help ? std::string("typer.Argument(help=\"") + p.argument_help + "\")"
                       : p.choices     ? std::string("typer.Option(callback=_check_lineage_filters)")
                                       : std::string("typer.Option()");
    return with_default(p, std::string(p.name) + ": Annotated[" + p.type + ", " + kind + "]");
}

std::string declarations(const std::vector<Parameter>& parameters, std::string (*declare)(const Parameter&)) {
    std::string out;
    for (const auto& p : parameters) out += (out.empty() ? "" : ", ") + declare(p);
    return out;
}

const std::string PROJECT_OPTIONS = declarations(PROJECT_PARAMETERS, typer_declaration);

// The options of the unattended commands, `ci` and `refresh`.
const std::string CLOUD_OPTIONS =
    "org_id: Annotated[str, typer.Option()]"
    ", github_token: Annotated[str, typer.Option()]"
    ", token: Annotated[str, typer.Option()]";

std::string node_ids(const char* help) { return typer_declaration({"node_id", "List[str]", nullptr, nullptr, help}); }

void command(py::module_& m, const std::string& signature, qm::Body body, py::dict settings = py::dict()) {
    py::object fn = qm::def(m, signature, std::move(body));
    m.attr("app").attr("command")(**settings)(fn);
}

py::dict extra_arguments() {
    py::dict context;
    context["allow_extra_args"] = true;
    context["ignore_unknown_options"] = true;
    context["allow_interspersed_args"] = true;
    py::dict settings;
    settings["context_settings"] = context;
    return settings;
}

// ---------------------------------------------------------------- command line

bool starts_with_dash(py::handle text) { return qm::truthy(text.attr("startswith")("-")); }

// A whole number as the command line's int options take it, written plainly.
bool plain_int(py::handle text) {
    std::string s = py::cast<std::string>(text);
    if (s.empty() || s.size() > 18) return false;
    if (s == "0") return true;
    if (s[0] < '1' || s[0] > '9') return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The member of a text enumeration whose value is `text`, or None.
py::object member_of(py::handle enumeration, py::handle text) {
    for (auto member : enumeration) {
        if (py::object(member.attr("value")).equal(py::reinterpret_borrow<py::object>(text))) {
            return py::reinterpret_borrow<py::object>(member);
        }
    }
    return py::none();
}

// The command-line name of a parameter: "--" and its name with each "_" as "-".
std::string option_name(const Parameter& p, const char* prefix = "--") {
    std::string name = p.name;
    for (auto& c : name) {
        if (c == '_') c = '-';
    }
    return prefix + name;
}

bool is_flag(const Parameter& p) { return std::string(p.type) == "bool"; }

bool is_list(const Parameter& p) { return std::string(p.type) == "List[str]"; }

// The value of a text given for a single-valued option, as the application
// would read it without a question, or None.
py::object plain_value(const Parameter& p, py::object text) {
    std::string type = p.type;
    if (type == "str") return text;
    if (type == "int") return plain_int(text) ? py::object(py::int_(text)) : py::object(py::none());
    return member_of(own(p.type), text);  // DBTDialect, DBTVersion
}

// The keyword arguments of a lineage command line that the application
// would read to the same values without a question: every option known,
// given once (`--filter` any number of times), with a plain value.  None for
// any other command line (another command, --help, anything to report),
// which the application itself reads.
py::object plain_lineage_call(py::list argv) {
    if (!py::len(argv) || !py::str(argv[0]).equal(py::str("lineage"))) return py::none();
    py::dict kw, lists;
    py::list node_ids;
    size_t n = py::len(argv);
    for (size_t i = 1; i < n; ++i) {
        py::object arg = argv[i];
        if (!py::isinstance<py::str>(arg)) return py::none();
        if (!starts_with_dash(arg)) {
            node_ids.append(arg);
            continue;
        }
        std::string text = py::cast<std::string>(arg);
        std::string flag = text;
        bool inline_value = false;
        py::object value = py::none();
        auto eq_at = text.find('=');
        if (eq_at != std::string::npos) {
            flag = text.substr(0, eq_at);
            value = py::str(text.substr(eq_at + 1));
            inline_value = true;
        }
        const Parameter* found = nullptr;
        bool flag_on = true;
        for (const auto& p : lineage_parameters()) {
            if (p.argument_help) continue;
            if (flag == option_name(p)) {
                found = &p;
            } else if (is_flag(p) && flag == option_name(p, "--no-")) {
                found = &p;
                flag_on = false;
            }
        }
        if (!found) return py::none();
        if (is_flag(*found)) {
            if (inline_value || kw.contains(found->name)) return py::none();
            kw[found->name] = py::bool_(flag_on);
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= n) return py::none();
            value = argv[++i];
            if (!py::isinstance<py::str>(value) || starts_with_dash(value)) return py::none();
        }
        if (is_list(*found)) {
            if (found->choices) {
                bool known = false;
                for (const char* name : *found->choices) known = known || value.equal(py::str(name));
                if (!known) return py::none();
            }
            if (!lists.contains(found->name)) lists[found->name] = py::list();
            lists[found->name].cast<py::list>().append(value);
            continue;
        }
        if (kw.contains(found->name)) return py::none();
        value = plain_value(*found, value);
        if (value.is_none()) return py::none();
        kw[found->name] = value;
    }
    if (!py::len(node_ids)) return py::none();
    for (const auto& p : lineage_parameters()) {
        if (!p.argument_help && !p.default_value && !kw.contains(p.name)) return py::none();
    }
    kw["node_id"] = node_ids;
    for (auto item : lists) kw[item.first] = item.second;
    return kw;
}

// Ends the process with `status` without the interpreter's tear-down.  The
// command has closed what it opened (workers, temporary directories, the
// analytics client's queue); what is left to do at exit is standard error's
// flush and multiprocessing's exit finalizers: semaphores that a dbt run
// in this process made are still registered with the resource tracker,
// which would report them as leaked once this process is gone.
void end_at_once(int status) {
    py::object sys = py::module_::import("sys");
    py::object stderr_ = sys.attr("stderr");
    if (!stderr_.is_none()) {
        try {
            stderr_.attr("flush")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    if (sys.attr("modules").contains("multiprocessing.util")) qm::late("multiprocessing.util", "_exit_function")();
    own("os").attr("_exit")(status);
}

// `python -m quillmere`: a plain lineage call runs its command straight away,
// without loading the application (typer, and the type adapters it builds
// for every parameter, cost more than a small project's lineage); the
// application reads every other command line.
//
// Such a run ends as the application ends the same command, with the same
// output, standard error and status: the command itself ends a run whose
// output cannot be written (print_line), an interrupt ends it quietly with
// status 130, and an exception that leaves the command ends it with the
// interpreter's traceback.  But for that traceback, the process then ends
// without the interpreter's tear-down, which takes longer than a small
// project's lineage (every module of sqlglot and networkx, and the trees of
// the call, are freed one by one): see end_at_once.
py::object run_command_line(qm::Args&) {
    py::object sys = py::module_::import("sys");
    py::list argv = sys.attr("argv");
    py::object kw = plain_lineage_call(py::list(argv[py::slice(1, py::len(argv), 1)]));
    if (kw.is_none()) return own("app")();
    int status = 0;
    try {
        LoadingPause loading;
        own("_lineage_command")(**kw);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            status = 130;
        } else if (e.matches(PyExc_SystemExit) && py::isinstance<py::int_>(e.value().attr("code"))) {
            status = e.value().attr("code").cast<int>();
        } else {
            throw;
        }
    }
    end_at_once(status);
    return py::none();
}
// Binds typer, the application and its commands on the module.
void declare_application(py::module_& m);
}  // namespace

QUILLMERE_MODULE("quillmere.cli.main") {
    qm::import(m, "json");
    qm::import(m, "os");
    qm::from_import(m, "typing", {"List", "Optional"});
    // The analytics client only when a lineage run has a key to send with.
    qm::lazy_from_import(m, "posthog", {"Posthog"});

    // The package's own modules.  Each command loads only what it uses (dbt,
    // networkx, sqlglot, requests come with them), so these are bound on
    // first use; the dialect and version enumerations are needed to declare
    // the commands.
    qm::lazy_from_import(m, "quillmere.cli.ci.checks.slim_ci", {"run_slim_ci"});
    qm::lazy_from_import(m, "quillmere.cli.ci.github_bot", {"CIConfig", "GithubCIBot"});
    qm::lazy_from_import(m, "quillmere.cli.ci.steps.breaking_changes", {"BreakingChangesCheck"});
    qm::lazy_from_import(m, "quillmere.cli.ci.steps.cost_optimization", {"CostOptimizationCheck"});
    qm::lazy_from_import(m, "quillmere.cli.ci.steps.slim_ci", {"SlimCICheck"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect", "DBTVersion"});
    qm::lazy_from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::lazy_from_import(m, "quillmere.cli.dbt.utils", {"delete_schema"});
    qm::lazy_from_import(m, "quillmere.cli.lib.install", {"setup_dbt"});
    qm::lazy_from_import(m, "quillmere.cli.lib.logger", {"Logger"});
    qm::lazy_from_import(m, "quillmere.cli.lineage.lineage", {"get_lineage"});
    qm::lazy_from_import(m, "quillmere.cli.lineage.parse", {"get_table_lineage_only"});
    qm::lazy_from_import(m, "quillmere.cli.modify_yaml", {"modify_yaml"});
    qm::lazy_from_import(m, "quillmere.cli.preview.query", {"query_preview_parallel"});
    qm::lazy_from_import(m, "quillmere.cli.preview.validate", {"get_validation_parallel"});
    qm::lazy_from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::lazy_from_import(m, "quillmere.cli.transition", {"DBTTransition"});
    qm::lazy_from_import(m, "quillmere.cloud.artifacts", {"get_artifacts", "save_artifacts"});
    qm::lazy_from_import(m, "quillmere.cloud.workflows",
                         {"create_ci_workflow_run", "create_refresh_artifacts_workflow_run"});

    m.attr("__version__") = "0.4.9";

    // The lineage command without the application, for plain command lines.
    qm::def(m, "_lineage_command(" + declarations(lineage_parameters(), plain_declaration) + ")", lineage);
    qm::def(m, "_run_command_line()", run_command_line);

    // typer and the command application are loaded when first asked for.
    qm::lazy_bind(m,
                  {"typer", "Annotated", "app", "version_callback", "main", "_check_lineage_filters", "lineage", "validate",
                   "describe", "preview", "parse", "compile", "docs_generate", "get", "write_yaml", "dbt",
                   "install_dbt", "ci", "refresh", "slim_ci"},
                  declare_application);
}

namespace {
void declare_application(py::module_& m) {
    qm::import(m, "typer");
    qm::from_import(m, "typing_extensions", {"Annotated"});
    py::object app = qm::late("typer", "Typer")("pretty_exceptions_enable"_a = false);
    m.attr("app") = app;

    qm::def(m, "version_callback(value: bool)", [](qm::Args& a) -> py::object {
        if (qm::truthy(a["value"])) {
            py::object typer = own("typer");
            typer.attr("echo")(py::str("Quillmere CLI Version: ") + own("__version__"));
            qm::raise_instance(typer.attr("Exit")());
        }
        return py::none();
    });

    py::object main = qm::def(
        m,
        "main(version: bool = typer.Option(None, '--version', callback=version_callback, is_eager=True))",
        [](qm::Args&) -> py::object { return py::none(); });
    m.attr("main") = app.attr("callback")()(main);

    qm::def(m, "_check_lineage_filters(value: Optional[List[str]])", check_lineage_filters);
    command(m, "lineage(" + declarations(lineage_parameters(), typer_declaration) + ")", lineage);
    command(m,
            "validate(" + node_ids("The node(s) to validate") + ", " + PROJECT_OPTIONS +
                ", only_check_database: Annotated[bool, typer.Option()] = True"
                ", recompile: Annotated[bool, typer.Option()] = True"
                ", deferral_target_dir: Annotated[Optional[str], typer.Option()] = None)",
            validate);
    command(m,
            "describe(" + node_ids("The node(s) to validate") + ", " + PROJECT_OPTIONS +
                ", update: Annotated[bool, typer.Option()] = True"
                ", deferral_target_dir: Annotated[Optional[str], typer.Option()] = None)",
            describe);
    command(m,
            "preview(" + node_ids("The node(s) to preview") + ", " + PROJECT_OPTIONS +
                ", recompile: Annotated[bool, typer.Option()] = True"
                ", limit: Annotated[int, typer.Option()] = 100"
                ", deferral_target_dir: Annotated[Optional[str], typer.Option()] = None)",
            preview);
    command(m, "parse(" + PROJECT_OPTIONS + ")", parse);
    command(m,
            "compile(" + node_ids("The node(s) to preview") + ", " + PROJECT_OPTIONS +
                ", predecessor_depth: Annotated[int, typer.Option()] = 0"
                ", successor_depth: Annotated[int, typer.Option()] = 0"
                ", deferral_target_dir: Annotated[Optional[str], typer.Option()] = None)",
            compile);
    command(m, "docs_generate(" + PROJECT_OPTIONS + ")", docs_generate);
    command(m, "get(ctx: typer.Context, " + PROJECT_OPTIONS + ")", get, extra_arguments());
    command(m,
            "write_yaml(yaml_file_path: Annotated[str, typer.Option()]"
            ", data: Annotated[Optional[str], typer.Option()] = None"
            ", file: Annotated[Optional[str], typer.Option()] = None)",
            write_yaml);
    py::dict dbt_settings = extra_arguments();
    dbt_settings["add_help_option"] = false;
    command(m,
            "dbt(ctx: typer.Context, " + PROJECT_OPTIONS +
                ", force_terminal: Annotated[bool, typer.Option()] = True)",
            dbt, dbt_settings);
    command(m,
            "install_dbt(dialect: Annotated[DBTDialect, typer.Option()]"
            ", version: Annotated[DBTVersion, typer.Option()])",
            install_dbt);
    command(m, "ci(" + CLOUD_OPTIONS + ")", ci);
    command(m, "refresh(" + CLOUD_OPTIONS + ")", refresh);
    command(m,
            "slim_ci(project_dir: Annotated[str, typer.Option()], target_dir: Annotated[str, typer.Option()], "
            "artifacts_dir_main: Annotated[str, typer.Option()], dialect: Annotated[DBTDialect, typer.Option()], "
            "version: Annotated[DBTVersion, typer.Option()], pr_id: Annotated[str, typer.Option()], "
            "retry: Annotated[bool, typer.Option()] = False, "
            "artifacts_dir_last_run: Annotated[Optional[str], typer.Option()] = None)",
            slim_ci);
}
}  // namespace
