// Drops a whole schema from a project's warehouse through a generated macro.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;

constexpr const char* MODULE = "quillmere.cli.dbt.utils";
constexpr qm::Namespace own{MODULE};

// Schema names of ASCII letters, digits and underscores only.
bool accepted_schema_name(py::handle schema) {
    if (!py::isinstance<py::str>(schema)) return false;
    return !qm::late("re", "fullmatch")("[A-Za-z0-9_]+", schema).is_none();
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.dbt.utils") {
    qm::from_import(m, "typing", {"Tuple"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.dbt.macros", {"generate_and_execute_macro"});
    qm::from_import(m, "quillmere.cli.dbt.templates", {"BASIC_MACRO_TEMPLATE"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});

    qm::def(m, "delete_schema(proj: DBTProject, schema: str, dry_run: bool = False) -> Tuple[str, str, bool]",
            [](qm::Args& a) -> py::object {
                py::object schema = a["schema"];
                if (!accepted_schema_name(schema)) {
                    py::str message = py::str("Refused to delete schema {!r}: a schema name may hold only ASCII "
                                              "letters, digits and underscores").format(schema);
                    return py::make_tuple(py::str(""), message, py::bool_(false));
                }
                // The name is quoted the way the adapter quotes schemas, so the
                // schema dbt created (capitals and all) is the one dropped.
                py::str contents = py::str(
                    "{% set delete_stmt %}\n"
                    "DROP SCHEMA IF EXISTS {{ adapter.quote_as_configured('") + py::str(schema) + py::str(
                    "', 'schema') }} CASCADE;\n"
                    "{% endset %}\n") +
                    py::str(a.truthy("dry_run") ? "{% do log(delete_stmt, info=true) %}\n"
                                                : "{% do run_query(delete_stmt) %}\n");
                // The macro runner's lower-level form gives dbt's own outcome
                // as well as its output.
                py::tuple run = qm::late("quillmere.cli.dbt.macros", "_run_generated_macro")(
                    a["proj"], "delete_schema", "delete_schema", own("BASIC_MACRO_TEMPLATE"), contents);
                py::object output = run[0];
                bool reported = qm::truthy(own("DBTError").attr("has_dbt_error")(output));
                bool success = qm::truthy(run[2]) && !reported;
                // dbt's error is in its output; only a run that failed without
                // one (stopped before its logging began) hands on its reason.
                py::object error = success || reported ? py::str("") : py::str(run[1]);
                return py::make_tuple(output, error, py::bool_(success));
            });
}
