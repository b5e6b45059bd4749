// Whether the warehouse accepts a node's compiled SQL, without running it:
// a dry run on BigQuery (bytes and cost), EXPLAIN USING JSON on snowflake
// (bytes and cost from the plan), EXPLAIN elsewhere.  On request the lineage
// parser's findings for an accepted node are added.
#include "quillmere/cli/preview/fanout.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::eq;

// Validation runs in two steps that call each other by name through this module: validate_dialect
// fetches the SQL and produces a raw triple (run output, saved result text, SQL), and
// process_validation_dialect turns that triple into a ValidationOutput of errors, bytes and cost.
// get_validation adds the lineage parser's findings only when the database check found no error.
// get_validation_parallel runs either step chain per node, choosing between them with
// only_check_database.
constexpr const char* MODULE = "quillmere.cli.preview.validate";
constexpr qm::Namespace own{MODULE};

// On databricks a failed plan still comes back as rows: the first row's first value equals this
// text (trailing space included) and the second row's first value holds the message.
const char* PLANNING_ERROR = "Error occurred during query planning: ";

py::object explain_statement(py::handle dialect, py::handle sql) {
    py::object indented = own("indent_sql")(sql);
    // Snowflake gets the JSON form so that process_validation_dialect can read bytes from the
    // plan's GlobalStats; other dialects get a plain EXPLAIN whose rows are only checked for
    // success.
    const char* head = eq(dialect, "snowflake") ? "EXPLAIN USING JSON (\n" : "EXPLAIN (\n";
    return py::str(head) + indented + py::str("\n)\n");
}

// The value of a row map's first key.
py::object first_value(py::handle row) {
    // Returns on the first item, so "first" means the row map's own key order; a row with no
    // columns raises IndexError instead.
    for (auto item : row.attr("items")()) return py::reinterpret_borrow<py::object>(item)[py::int_(1)];
    qm::raise(PyExc_IndexError, "result row has no columns");
}

// The message of a failed EXPLAIN run: the text after dbt's error heading
// (on snowflake, after the first ": " of it) as a database error; else the
// run's whole output.
std::pair<py::object, py::object> failed_run_message(py::handle dialect, py::handle output) {
    py::object types = own("QuillmereErrorType");
    py::object msg = own("DBTError").attr("extract_dbt_error")(output);
    if (qm::truthy(msg)) {
        msg = msg.attr("strip")();
        if (eq(dialect, "snowflake")) {
            // For example "SQL compilation error: invalid identifier" becomes "invalid
            // identifier"; a message with no ": " leaves parts[1] empty and is kept whole.
            py::tuple parts = msg.attr("partition")(": ");
            if (qm::truthy(parts[1])) msg = parts[2];
        }
        return {msg, types.attr("DATABASE_ERROR")};
    }
    // None and blank output both fall through to the fixed text, so the error message is never
    // empty.
    py::object text = output.is_none() ? py::str("") : py::reinterpret_borrow<py::object>(output).attr("strip")();
    if (!qm::truthy(text)) text = py::str("dbt run-operation failed without output");
    return {text, types.attr("MISCELLANEOUS_ERROR")};
}

// The raw validation triple of `sql` (None or empty when the node has none).
// SQL of more than one statement is refused before anything is sent, with
// the refusal's text as the output.
py::object validate_sql(py::handle proj, py::handle node_id, py::handle sql) {
    py::object dialect = proj.attr("dialect");
    // A dry run runs nothing.
    if (eq(dialect, "bigquery")) return py::make_tuple(own("bq_dry_run")(proj, sql), py::none(), sql);
    // An all-None triple is what process_validation_dialect reports as "No compiled sql found."
    if (!qm::truthy(sql)) return py::make_tuple(py::none(), py::none(), py::none());
    if (!qm::preview::one_statement(dialect, sql)) {
        return py::make_tuple(qm::preview::several_statements(node_id), py::none(), sql);
    }
    // The result is saved under the project's target path; run[1] is the saved JSON text, or None
    // when the run failed.
    py::tuple run = qm::preview::run_query_macro(MODULE, proj, "validate", explain_statement(dialect, sql),
                                                 proj.attr("target_path"), "test");
    return py::make_tuple(run[0], run[1], sql);
}

py::object validate_dialect(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"], sql = a["compiled_sql"];
    // An empty or missing compiled_sql is fetched from the project, which may itself give None.
    if (!qm::truthy(sql)) sql = proj.attr("get_compiled_sql")(node_id);
    return validate_sql(proj, node_id, sql);
}

py::object process_validation_dialect(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    py::tuple output = a["output"];
    // The positions match validate_sql's triple: run output (or BigQuery's dry-run tuple), saved
    // result text, and the SQL checked.
    py::object first = output[0], saved = output[1], sql = output[2];
    py::object dialect = proj.attr("dialect");
    py::object types = own("QuillmereErrorType");
    py::object json = own("json");
    py::object msg = py::none(), bytes = py::none(), cost = py::none();
    py::object kind = types.attr("DATABASE_ERROR");
    if (eq(dialect, "bigquery")) {
        py::tuple dry_run = py::reinterpret_borrow<py::tuple>(first);
        msg = dry_run[0];
        bytes = dry_run[1];
        cost = dry_run[2];
    } else if (!qm::truthy(sql)) {
        msg = py::str("No compiled sql found.");
    } else if (saved.is_none() && eq(first, qm::preview::several_statements(node_id))) {
        msg = first;
    } else if (saved.is_none()) {
        // A node passes only when its run succeeded and wrote its result.
        auto failure = failed_run_message(dialect, first);
        msg = failure.first;
        kind = failure.second;
    } else if (eq(dialect, "snowflake")) {
        // The first row's "content" column holds the plan as a second JSON text, hence the two
        // loads.
        py::object rows = json.attr("loads")(saved);
        py::object plan = json.attr("loads")(rows[py::int_(0)]["content"]);
        bytes = plan["GlobalStats"]["bytesAssigned"];
        cost = qm::preview::scan_cost(bytes);
    } else if (eq(dialect, "databricks")) {
        py::list rows = json.attr("loads")(saved);
        if (py::len(rows) && eq(first_value(rows[0]), PLANNING_ERROR)) msg = first_value(rows[1]);
    }
    // Any non-empty message becomes a single error record; kind stays DATABASE_ERROR unless
    // failed_run_message chose otherwise.
    if (qm::truthy(msg)) {
        py::object record = own("QuillmereCliError")(node_id, kind, msg, dialect);
        if (qm::truthy(sql)) record.attr("attach_context")(sql, py::list(), false);
        py::list errors;
        errors.append(record);
        return own("ValidationOutput")(errors, bytes, cost);
    }
    return own("ValidationOutput")(py::none(), bytes, cost);
}

py::object get_validation_dialect(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    return own("process_validation_dialect")(proj, node_id,
                                             own("validate_dialect")(proj, node_id, a["compiled_sql"]));
}

py::object get_validation(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    py::object database = own("get_validation_dialect")(proj, node_id, a["compiled_sql"]);
    py::object errors = database.attr("errors");
    // A node the database rejected is returned as it is, without running the lineage parser.
    if (!errors.is_none() && qm::truthy(errors)) return database;
    py::list one;
    one.append(node_id);
    // Depths of 0 restrict the parse to this one node; the sixth element of its result becomes the
    // errors, while bytes and cost come from the database check.
    py::object parsed = own("polyparse")(proj, "node_ids"_a = one, "adj_predecessor_depth"_a = 0,
                                         "adj_successor_depth"_a = 0, "use_for_lineage"_a = true);
    return own("ValidationOutput")(parsed[py::int_(5)], database.attr("bytes_processed"), database.attr("cost"));
}

py::object get_validation_parallel(qm::Args& a) {
    py::object fn = own(a.truthy("only_check_database") ? "get_validation_dialect" : "get_validation");
    // Either function's record for a node without SQL: the database check's.
    return qm::preview::per_node_with_sql(a, fn, [](py::handle proj, py::handle node_id) {
        // Passing None yields the None triple (or, on BigQuery, a dry run of None), so nodes
        // without SQL get the same record whichever function was chosen.
        return own("process_validation_dialect")(proj, node_id, validate_sql(proj, node_id, py::none()));
    });
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.preview.validate") {
    qm::import(m, "json");
    qm::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.dbt.macros", {"_run_generated_macro"});
    qm::from_import(m, "quillmere.cli.dbt.templates", {"QUERY_PREVIEW_TEMPLATE"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});
    qm::from_import(m, "quillmere.cli.lineage.parse", {"polyparse"});
    qm::from_import(m, "quillmere.cli.preview._bq_helper", {"bq_dry_run"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.utils.strings", {"indent_sql"});

    // The field names are the attributes that get_validation reads back from the database check's
    // result.
    qm::preview::record_class(m, "ValidationOutput",
                              {{"errors", "Optional[List[QuillmereCliError]]"},
                               {"bytes_processed", "Optional[int]"},
                               {"cost", "Optional[float]"}});

    qm::def(m, "validate_dialect(proj: DBTProject, node_id: str, compiled_sql: Optional[str] = None)",
            validate_dialect);
    qm::def(m, "process_validation_dialect(proj: DBTProject, node_id: str, output) -> ValidationOutput",
            process_validation_dialect);
    qm::def(m,
            "get_validation_dialect(proj: DBTProject, node_id: str, compiled_sql: Optional[str] = None) "
            "-> ValidationOutput",
            get_validation_dialect);
    qm::def(m, "get_validation(proj: DBTProject, node_id: str, compiled_sql: Optional[str] = None) -> ValidationOutput",
            get_validation);
    qm::def(m,
            "get_validation_parallel(proj: DBTProject, node_ids: List[str], "
            "compiled_sql_list: Optional[List[str]] = None, recompile: bool = False, "
            "only_check_database: bool = True, defer: bool = False) -> Dict[str, Any]",
            get_validation_parallel);
}
