// The slim CI build of a pull request, in its own warehouse schema, and the
// markdown report of its run results for the check run and the comment.
#include "quillmere/cli/schema_guard.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.ci.checks.slim_ci";
constexpr qm::Namespace own{MODULE};

// What the report says in place of a table when the build executed nothing.
constexpr const char* NO_NODES = "No nodes were executed.";

// ---------------------------------------------------------------- the build

py::object triple(py::handle result) {
    py::tuple parts = py::tuple(py::reinterpret_borrow<py::object>(result));
    return py::make_tuple(parts[0], parts[1], parts[2]);
}

// The main branch's manifest, the artifacts the build defers to, when the
// transition has one; never made here.
py::object main_manifest(py::handle transition) {
    py::object before = py::getattr(transition, "before", py::none());
    if (before.is_none()) return py::none();
    if (!py::hasattr(before, "manifest")) {
        if (!qm::truthy(own("os").attr("path").attr("exists")(before.attr("manifest_path")))) return py::none();
        before.attr("mount_manifest")();
    }
    return before.attr("manifest");
}

// A CI build must never write into production: not into the schema of an
// output of the profile, nor into one that the main branch's nodes live in,
// nor where its custom schemas ("<ci_schema>_<name>") would land on one of
// these.  Nor into a schema without a name.
void refuse_unsafe_schema(py::handle transition, py::handle ci_schema) {
    py::object ValueError = qm::builtin("ValueError");
    if (py::isinstance<py::str>(ci_schema) && py::len(ci_schema) == 0) qm::raise(ValueError, "ci_schema must not be empty");
    py::object after = transition.attr("after");
    std::vector<qm::schema_guard::Taken> taken;
    qm::schema_guard::add_profile_schemas(taken, after);
    qm::schema_guard::add_manifest_schemas(taken, main_manifest(transition), "the main branch's manifest");
    py::object refused = qm::schema_guard::clash(after.attr("dialect"), py::str("ci_schema {}").format(ci_schema),
                                                 ci_schema, taken, true);
    if (refused) qm::raise(ValueError, refused);
}

// What the build would leave out: the nodes that would write a relation
// outside the CI schema and its custom schemas (a snapshot's target_schema,
// a project's generate_schema_name giving a fixed schema), as dbt selectors
// and as lines that name them.
struct Exclusions {
    py::list selectors;
    py::list lines;
};

// Lists where each node of the build would be written: `dbt ls` over the
// same selection, the profile already holding the CI schema.  Ephemeral
// models and tests write no relation.  Returns the listing's run triple when
// dbt could not list (the build would fail the same way), else a null
// object.
py::object list_outside_nodes(py::handle after, py::handle ci_schema, bool deferred, Exclusions& out) {
    py::list command = qm::words({"ls"});
    py::object cli_args = py::none();
    if (deferred) {
        for (const char* word : {"-s", "state:modified+"}) command.append(word);
        cli_args = qm::words({"--state"});
        cli_args.attr("append")(after.attr("deferral_target_path"));
    }
    for (const char* word : {"--resource-type", "model", "seed", "snapshot", "--output", "json", "--output-keys",
                             "unique_id", "name", "version", "schema", "config", "--quiet"}) {
        command.append(word);
    }
    py::tuple listed = py::tuple(after.attr("run_dbt_command")(command, "cli_args"_a = cli_args));
    if (!qm::truthy(listed[2])) return triple(listed);
    py::object dialect = after.attr("dialect");
    for (auto line : listed[0].attr("splitlines")()) {
        if (!qm::truthy(line.attr("startswith")("{"))) continue;
        py::object node = own("json").attr("loads")(line);
        py::object config = node.attr("get")("config", py::dict());
        if (qm::eq(config.attr("get")("materialized"), "ephemeral")) continue;
        py::object schema = node.attr("get")("schema");
        if (qm::schema_guard::lands_in(dialect, schema, ci_schema, true)) continue;
        py::object version = node.attr("get")("version");
        py::object name = node[py::str("name")];
        out.selectors.append(version.is_none() ? name : py::str("{}.v{}").format(name, version));
        out.lines.append(py::str("Not built: {} would be written to schema {}, outside {} and {}_*")
                             .format(node[py::str("unique_id")], schema, ci_schema, ci_schema));
    }
    return py::object();
}

// A build is judged by the run results it writes itself: the results of an
// earlier run are kept beside them under another name.
void set_aside_previous_run_results(py::handle project) {
    py::object os = own("os");
    py::object path = project.attr("run_results_path");
    if (!qm::truthy(os.attr("path").attr("exists")(path))) return;
    py::object previous = os.attr("path").attr("join")(os.attr("path").attr("dirname")(path), "run_results.previous.json");
    os.attr("replace")(path, previous);
}

bool retry_possible(py::handle project, py::handle retry) {
    if (!py::hasattr(project, "run_results")) return false;
    if (project.attr("run_results").is_none()) return false;
    if (!qm::truthy(project.attr("dbt1_6"))) return false;
    return qm::truthy(retry);
}

py::object run_slim_ci(qm::Args& a) {
    py::object transition = a["transition"], ci_schema = a["ci_schema"], retry = a["retry"];
    // A missing schema is the patching decorator's to refuse.
    if (!ci_schema.is_none()) refuse_unsafe_schema(transition, ci_schema);

    py::module_ m = py::module_::import(MODULE);
    py::dict scope;
    scope["ci_schema"] = ci_schema;
    py::object run = qm::make_function(
        m, "run(after_project: DBTProject, ci_schema: str = ci_schema)",
        [transition, retry](qm::Args& r) -> py::object {
            py::object after = r["after_project"];
            bool deferred = qm::truthy(transition.attr("defer"));
            Exclusions excluded;
            after.attr("slim_ci_excluded") = excluded.lines;
            // Without a deferral target the build itself refuses to start.
            if (!deferred || qm::truthy(py::getattr(after, "deferral_target_path", py::none()))) {
                py::object failed = list_outside_nodes(after, r["ci_schema"], deferred, excluded);
                if (failed) {
                    // Nothing was built: no run results are this build's.
                    set_aside_previous_run_results(after);
                    return failed;
                }
            }
            // A retry cannot leave nodes out.
            if (py::len(excluded.selectors) == 0 && retry_possible(after, retry)) {
                return triple(after.attr("run_dbt_command")(qm::words({"retry"}), "write_json"_a = true));
            }
            set_aside_previous_run_results(after);
            py::list command = deferred ? qm::words({"build", "-s", "state:modified+"}) : qm::words({"build"});
            if (py::len(excluded.selectors)) {
                command.append("--exclude");
                for (auto selector : excluded.selectors) command.append(selector);
            }
            py::tuple built = deferred ? py::tuple(after.attr("run_dbt_command")(command, "write_json"_a = true,
                                                                                 "defer"_a = true))
                                       : py::tuple(after.attr("run_dbt_command")(command, "write_json"_a = true));
            if (py::len(excluded.lines) == 0) return triple(built);
            py::str named = py::str(py::str("\n").attr("join")(excluded.lines));
            py::object stderr_text = qm::truthy(built[1]) ? py::object(named + py::str("\n") + built[1]) : py::object(named);
            return py::make_tuple(built[0], stderr_text, built[2]);
        },
        nullptr, "run_slim_ci.<locals>.", scope);
    py::object wrapped = own("DBTProject").attr("set_schema_temporarily")("ci_schema")(run);
    return wrapped(transition.attr("after"));
}

bool passed(py::handle status) { return qm::eq(status, "success") || qm::eq(status, "pass"); }

py::object get_slim_ci_success(qm::Args& a) {
    py::object results = a["transition"].attr("after").attr("run_results")[py::str("results")];
    bool all = true;
    for (auto entry : results) all = passed(entry[py::str("status")]) && all;
    return py::bool_(all);
}

// ---------------------------------------------------------------- the report

py::object status_mark(py::handle status) {
    if (passed(status)) return own("SUCCESS_EMOJI");
    if (qm::eq(status, "fail") || qm::eq(status, "error")) return own("ERROR_EMOJI");
    return own("WARNING_EMOJI");
}

py::object run_results(py::handle transition) { return transition.attr("after").attr("run_results"); }

py::object get_slim_ci_summary_table(qm::Args& a) {
    py::object results = run_results(a["transition"])[py::str("results")];
    if (py::len(results) == 0) return py::str(NO_NODES);

    py::object pd = own("pd");
    py::object df = pd.attr("DataFrame").attr("from_records")(results);
    df = df.attr("drop")("columns"_a = qm::words({"timing", "thread_id", "adapter_response"}));
    df = df.attr("rename")("columns"_a = py::dict("execution_time"_a = "seconds", "node_type"_a = "type"));
    py::list types, names, marks;
    for (auto unique_id : df[py::str("unique_id")]) {
        py::list parts = unique_id.attr("split")(".");
        types.append(parts[0]);
        names.append(parts[py::int_(2)]);
    }
    df[py::str("type")] = types;
    df[py::str("name")] = names;
    df[py::str("seconds")] = df[py::str("seconds")].attr("apply")(own("adjusted_round"));
    for (auto status : df[py::str("status")]) marks.append(status_mark(status));
    df[py::str(" ")] = marks;
    df = df[qm::words({" ", "status", "type", "name", "seconds", "message", "failures"})];
    py::object shown = df[df[py::str(" ")].attr("isin")(a["include"])].attr("copy")();
    // The table renderer escapes its cells, so the marks go in as the
    // characters their references stand for.
    shown[py::str(" ")] = shown[py::str(" ")].attr("map")(own("html").attr("unescape"));
    return own("generate_html_table")(shown, "index"_a = false);
}

// What a details section may show of a run results entry: the values of
// dbt's vars (secrets, often) are hidden, and the rendered SQL of each
// result is left out.
py::object shown_value(py::handle key, py::object val) {
    if (qm::eq(key, "args") && py::isinstance<py::dict>(val) && qm::contains(val, py::str("vars"))) {
        py::dict copy = val.attr("copy")();
        copy["vars"] = "(hidden)";
        return copy;
    }
    if (qm::eq(key, "results") && py::isinstance<py::list>(val)) {
        py::list entries;
        for (auto entry : val) {
            if (!py::isinstance<py::dict>(entry)) {
                entries.append(entry);
                continue;
            }
            py::dict copy;
            for (auto item : py::reinterpret_borrow<py::dict>(entry)) {
                if (qm::eq(item.first, "compiled_code") || qm::eq(item.first, "compiled")) continue;
                copy[item.first] = item.second;
            }
            entries.append(copy);
        }
        return entries;
    }
    return val;
}

py::object slim_ci_details_helper(qm::Args& a) {
    py::object key = a["key"];
    py::object val = shown_value(key, run_results(a["transition"])[key]);
    py::object text;
    if (qm::eq(key, "results") && py::isinstance<py::list>(val) && py::len(val) == 0) {
        text = py::str(NO_NODES);
    } else if (a.truthy("tabular")) {
        py::object from_records = own("pd").attr("DataFrame").attr("from_records");
        bool is_list = py::isinstance<py::list>(val);
        py::object frame;
        if (is_list) {
            frame = from_records(val);
        } else {
            py::list single;
            single.append(val);
            // A transposed single row may be a read-only view; the table
            // renderer edits its frame in place.
            frame = from_records(single).attr("transpose")().attr("copy")();
            py::dict columns;
            columns[py::int_(0)] = "value";
            frame = frame.attr("rename")("columns"_a = columns);
        }
        text = own("generate_html_table")(frame, "index"_a = py::bool_(!is_list));
    } else {
        text = py::str("```yaml\n") + own("json").attr("dumps")(val, "indent"_a = 4) + py::str("\n```");
    }
    if (qm::less(own("MAX_GITHUB_COMMENT_LENGTH"), a["cur_len"] + py::int_(py::len(text)))) {
        text = own("FULL_TRUNCATE_MSG");
    }
    py::object title = qm::truthy(a["name"]) ? a["name"] : key;
    title = title.attr("capitalize")();
    return py::str("<details><summary>") + title + py::str("</summary>\n") + text + py::str("</details>\n");
}

py::object get_slim_ci_summary(qm::Args& a) {
    py::object transition = a["transition"];
    bool success = qm::truthy(own("get_slim_ci_success")(transition));
    py::str contents(success ? "> [!Note]\n" : "> [!Warning]\n");
    py::object elapsed = own("adjusted_round")(run_results(transition)[py::str("elapsed_time")], 1);
    contents = py::str(contents + py::str("> - Run ") + py::str(success ? "succeeded" : "failed") + py::str(" in ") +
                       py::str(elapsed) + py::str(" seconds\n\n"));
    contents = py::str(contents + py::str(" ### Summary\n"));

    // Rows are given up by status class, successes first, until the table
    // fits the comment; failing that, only a notice stands.
    py::object all_emojis = own("ALL_EMOJIS");
    py::object limit = own("MAX_GITHUB_COMMENT_LENGTH");
    py::object tbl;
    bool fits = false;
    Py_ssize_t passes = py::len(all_emojis);
    for (Py_ssize_t i = 0; i < passes && !fits; ++i) {
        py::object include = all_emojis[py::slice(i, passes, 1)];
        tbl = own("get_slim_ci_summary_table")(transition, "include"_a = include);
        if (i > 0) tbl = tbl + py::str("\n") + own("TRUNCATE_NOTIFICATION_HELPER") + own("PARTIAL_TRUNCATE_MSG");
        fits = !qm::less(limit, py::int_(py::len(tbl)));
    }
    if (!fits) tbl = own("TRUNCATE_NOTIFICATION_HELPER") + own("FULL_TRUNCATE_MSG");
    contents = py::str(contents + tbl);

    if (a.truthy("append_details")) {
        py::object details = own("slim_ci_details_helper");
        contents = py::str(contents + py::str("\n\n ### Details\n"));
        contents = py::str(contents + details(transition, "metadata", "cur_len"_a = py::len(contents)));
        contents = py::str(contents + details(transition, "args", "name"_a = "arguments", "cur_len"_a = py::len(contents)));
        contents = py::str(contents + details(transition, "results", "name"_a = "run results", "cur_len"_a = py::len(contents)));
    }
    return contents;
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.ci.checks.slim_ci") {
    qm::import(m, "html");
    qm::import(m, "json");
    qm::import(m, "os");
    qm::from_import(m, "typing", {"Any", "Dict", "Optional", "Tuple", "Union"});
    qm::import(m, "pandas", "pd");
    qm::from_import(m, "quillmere.cli.dbt.profile_helpers", {"SCHEMA_HELPER"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.transition", {"DBTTransition"});
    qm::from_import(m, "quillmere.cli.utils.dataframes", {"generate_html_table"});
    qm::from_import(m, "quillmere.cli.utils.numbers", {"adjusted_round"});

    qm::def(m,
            "run_slim_ci(transition: DBTTransition, ci_schema: str, retry=True) "
            "-> Tuple[Union[str, Dict[str, Any]], str, bool]",
            run_slim_ci);
    qm::def(m, "get_slim_ci_success(transition: DBTTransition)", get_slim_ci_success);

    m.attr("SUCCESS_EMOJI") = "&#9989;";
    m.attr("WARNING_EMOJI") = "&#128312;";
    m.attr("ERROR_EMOJI") = "&#10060;";
    py::list all_emojis;
    for (const char* name : {"SUCCESS_EMOJI", "WARNING_EMOJI", "ERROR_EMOJI"}) all_emojis.append(m.attr(name));
    m.attr("ALL_EMOJIS") = all_emojis;
    m.attr("MAX_GITHUB_COMMENT_LENGTH") = 65000;
    m.attr("FULL_TRUNCATE_MSG") = "Not included due to GitHub's character limit.\n";
    m.attr("PARTIAL_TRUNCATE_MSG") = "Some portions not included due to GitHub's character limit.";
    m.attr("TRUNCATE_NOTIFICATION_HELPER") = "> [!IMPORTANT]\n > ";

    qm::def(m, "get_slim_ci_summary(transition: DBTTransition, append_details: bool = True) -> str",
            get_slim_ci_summary);
    qm::def(m, "get_slim_ci_summary_table(transition: DBTTransition, include=ALL_EMOJIS) -> str",
            get_slim_ci_summary_table);
    qm::def(m,
            "slim_ci_details_helper(transition: DBTTransition, key: str, name: Optional[str] = None, "
            "tabular: bool = True, cur_len: int = 1e10) -> str",
            slim_ci_details_helper);
}
