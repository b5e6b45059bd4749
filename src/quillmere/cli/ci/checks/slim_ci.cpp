// The slim CI build of a pull request, in its own warehouse schema, and the
// markdown report of its run results for the check run and the comment.
#include "quillmere/cli/project_profiles.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.ci.checks.slim_ci";
constexpr qm::Namespace own{MODULE};

// What the report says in place of a table when the build executed nothing.
constexpr const char* NO_NODES = "No nodes were executed.";

// ---------------------------------------------------------------- the build

// The schema (BigQuery: dataset) that dbt builds into for the after project:
// the one named by the profile output dbt will use, rendered as dbt renders
// it; None when the output names none.  A value that cannot be rendered
// refuses the build: what it would build over is not known.
py::object target_schema(py::handle project) {
    py::tuple found = project.attr("get_profile_target")();
    py::object target = found[1];
    py::object keys = own("SCHEMA_HELPER").attr("get")(project.attr("dialect"), py::dict());
    for (auto item : keys.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::list candidates;
        candidates.append(pair[0]);
        py::object entry = pair[1];
        for (auto alternative : entry.attr("get")("alternative_keys", py::list())) candidates.append(alternative);
        for (auto key : candidates) {
            if (!qm::contains(target, key)) continue;
            py::object raw = target[key];
            try {
                return qm::profiles::render_value(raw);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                qm::raise_from_none(qm::builtin("ValueError")(
                    py::str("The CI build is refused: the {} {!r} of the profile target cannot be rendered: {}")
                        .format(key, raw, py::str(" ").attr("join")(py::str(qm::error_text(e)).attr("split")()))));
            }
        }
    }
    // dbt-duckdb builds into "main" when the output names no schema.
    if (qm::eq(project.attr("dialect"), "duckdb")) return py::str("main");
    return py::none();
}

// A CI build must never write into the profile's own schema, nor into a
// schema without a name.
void refuse_unsafe_schema(py::handle project, py::handle ci_schema) {
    py::object ValueError = qm::builtin("ValueError");
    if (py::isinstance<py::str>(ci_schema) && py::len(ci_schema) == 0) qm::raise(ValueError, "ci_schema must not be empty");
    py::object own_schema = target_schema(project);
    if (own_schema.is_none()) return;
    py::object folded = py::str(own_schema).attr("casefold")();
    if (qm::eq(py::str(ci_schema).attr("casefold")(), folded)) {
        qm::raise(ValueError, py::str("ci_schema {} is the profile target's own schema").format(ci_schema));
    }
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

py::object triple(py::handle result) {
    py::tuple parts = py::tuple(py::reinterpret_borrow<py::object>(result));
    return py::make_tuple(parts[0], parts[1], parts[2]);
}

py::object run_slim_ci(qm::Args& a) {
    py::object transition = a["transition"], ci_schema = a["ci_schema"], retry = a["retry"];
    // A missing schema is the patching decorator's to refuse.
    if (!ci_schema.is_none()) refuse_unsafe_schema(transition.attr("after"), ci_schema);

    py::module_ m = py::module_::import(MODULE);
    py::dict scope;
    scope["ci_schema"] = ci_schema;
    py::object run = qm::make_function(
        m, "run(after_project: DBTProject, ci_schema: str = ci_schema)",
        [transition, retry](qm::Args& r) -> py::object {
            py::object after = r["after_project"];
            if (retry_possible(after, retry)) {
                return triple(after.attr("run_dbt_command")(qm::words({"retry"}), "write_json"_a = true));
            }
            set_aside_previous_run_results(after);
            if (qm::truthy(transition.attr("defer"))) {
                return triple(after.attr("run_dbt_command")(qm::words({"build", "-s", "state:modified+"}),
                                                            "write_json"_a = true, "defer"_a = true));
            }
            return triple(after.attr("run_dbt_command")(qm::words({"build"}), "write_json"_a = true));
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
