// The first rows of a node: its compiled SQL wrapped in a limited select and
// run in a query macro, the result table kept as the JSON text dbt wrote.
#include "quillmere/cli/preview/fanout.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.preview.query";
constexpr qm::Namespace own{MODULE};

const char* NO_SQL = "Could not get compiled sql for model";

py::object preview_statement(py::handle sql, py::handle limit) {
    py::object statement = py::str("select * from (\n") + own("indent_sql")(sql) + py::str("\n");
    if (limit.is_none()) return statement + py::str(") as qp \n");
    // Written as an integer whatever the caller passed, so nothing but a
    // number reaches the statement.
    py::object number = qm::builtin("int")(limit);
    return statement + py::str(") as qp limit ") + py::str(number) + py::str("\n");
}

py::object get_preview(qm::Args& a) {
    py::object proj = a["proj"], sql = a["compiled_sql"];
    if (!qm::truthy(sql)) {
        sql = proj.attr("get_compiled_sql")(a["node_id"]);
        if (sql.is_none()) return py::make_tuple(py::str(NO_SQL), py::none());
    }
    py::object save_path = qm::late("os.path", "dirname")(proj.attr("manifest_path"));
    return qm::preview::run_query_macro(MODULE, proj, "preview", preview_statement(sql, a["limit"]), save_path,
                                        "preview");
}

py::object process_preview_output(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    py::tuple output = a["output"];
    py::object text = output[0], rows = output[1];
    if (!rows.is_none()) return own("PreviewOutput")("errors"_a = py::none(), "preview"_a = rows);
    py::object types = own("QuillmereErrorType");
    py::object DBTError = own("DBTError");
    py::object kind, message;
    if (qm::eq(text, NO_SQL)) {
        kind = types.attr("FILE_NOT_FOUND");
        message = text;
    } else if (qm::truthy(DBTError.attr("has_dbt_error")(text))) {
        kind = types.attr("DATABASE_ERROR");
        message = DBTError.attr("extract_dbt_error")(text);
    } else {
        kind = types.attr("MISCELLANEOUS_ERROR");
        message = text;
    }
    py::list errors;
    errors.append(own("QuillmereCliError")("node_id"_a = node_id, "type"_a = kind, "msg"_a = message,
                                           "dialect"_a = proj.attr("dialect")));
    return own("PreviewOutput")("errors"_a = errors, "preview"_a = py::none());
}

py::object query_preview(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    return own("process_preview_output")(proj, node_id,
                                         own("get_preview")(proj, node_id, a["compiled_sql"], a["limit"]));
}

py::object query_preview_parallel(qm::Args& a) {
    return qm::preview::per_node_with_sql(a, own("query_preview"), a["limit"]);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.preview.query") {
    qm::import(m, "os");
    qm::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.dbt.macros", {"_run_generated_macro"});
    qm::from_import(m, "quillmere.cli.dbt.templates", {"QUERY_PREVIEW_TEMPLATE"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.utils.strings", {"indent_sql"});

    qm::preview::record_class(m, "PreviewOutput",
                              {{"errors", "Optional[List[QuillmereCliError]]"}, {"preview", "Optional[str]"}});

    qm::def(m,
            "get_preview(proj: DBTProject, node_id: str, compiled_sql: Optional[str] = None, "
            "limit: Optional[int] = 100) -> Tuple[str, Optional[str]]",
            get_preview);
    qm::def(m, "process_preview_output(proj: DBTProject, node_id: str, output) -> PreviewOutput",
            process_preview_output);
    qm::def(m,
            "query_preview(proj: DBTProject, node_id: str, compiled_sql: Optional[str] = None, "
            "limit: Optional[int] = 100) -> PreviewOutput",
            query_preview);
    qm::def(m,
            "query_preview_parallel(proj: DBTProject, node_ids: List[str], "
            "compiled_sql_list: Optional[List[str]] = None, limit: Optional[int] = 100, "
            "recompile: bool = False, defer: bool = False) -> Dict[str, Any]",
            query_preview_parallel);
}
