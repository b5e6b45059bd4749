// The error record that travels with results (never raised), its kinds, and
// the SQL context attached to it.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.lib.errors") {
    namespace py = pybind11;
    using namespace pybind11::literals;
    qm::import(m, "json");
    qm::import(m, "re");
    qm::from_import(m, "enum", {"Enum"});
    qm::from_import(m, "typing", {"Any", "Callable", "Optional", "Sequence"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect"});

    // The value texts are what to_dict reports as "type", for example "ParseError" for
    // PARSE_ERROR.
    qm::str_enum(m, "QuillmereErrorType", {
        {"FILE_NOT_FOUND", "FileNotFoundError"},
        {"DATABASE_ERROR", "DatabaseError"},
        {"OPTIMIZE_ERROR", "OptimizeError"},
        {"PARSE_ERROR", "ParseError"},
        {"CYCLE_ERROR", "CycleError"},
        {"NO_CONTENTS_ERROR", "NoContentsError"},
        {"MISCELLANEOUS_ERROR", "MiscellaneousError"},
    });

    // Formats Jinja-templated SQL; SQL the formatter cannot handle comes back
    // as it was.
    qm::def(m, "format_jinja_sql(sql)", [](qm::Args& a) -> py::object {
        // sqlfmt is imported on each call, so it is only needed once formatting is actually asked
        // for.
        py::object api = py::module_::import("sqlfmt.api");
        py::object SqlfmtError = qm::late("sqlfmt.exception", "SqlfmtError");
        py::object mode = api.attr("Mode")();
        try {
            return api.attr("format_string")(a["sql"], mode);
        } catch (py::error_already_set& e) {
            // Only sqlfmt's own error gives back the input unchanged; any other failure propagates
            // to the caller.
            if (e.matches(SqlfmtError)) return a["sql"];
            throw;
        }
    });

    // {"sql": the SQL without blank lines (formatted when asked),
    //  "adj_rules": the rule names as one text}, or {} when it cannot be built.
    qm::def(m, "build_sqlglot_context(sql, func_rules, format_sql=False)", [](qm::Args& a) -> py::object {
        // Any Exception raised while building, such as a rule without __name__ or a failing
        // format, turns into an empty dict, so attaching context never fails the error report;
        // non-Exception signals still propagate.
        try {
            py::list kept;
            for (auto line : a["sql"].attr("splitlines")()) {
                // Lines that are empty or only whitespace are dropped: "select 1\n\n  \nfrom t"
                // becomes "select 1\nfrom t".
                if (qm::truthy(line.attr("strip")())) kept.append(line);
            }
            py::object text = py::str("\n").attr("join")(kept);
            if (qm::truthy(a["format_sql"])) {
                // The formatter is looked up on the module at call time, so a replaced
                // format_jinja_sql is the one used.
                text = qm::late("quillmere.cli.lib.errors", "format_jinja_sql")(text);
            }
            py::list names;
            for (auto rule : a["func_rules"]) names.append(rule.attr("__name__"));
            // The names go through JSON as a list, then every double quote is removed: rules named
            // f and g give "[f, g]".
            py::object rules = qm::late("quillmere.cli.lib.errors", "json").attr("dumps")(names).attr("replace")("\"", "");
            py::dict context;
            context["sql"] = text;
            context["adj_rules"] = rules;
            return context;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) return py::dict();
            throw;
        }
    });

    qm::Class(m, "QuillmereCliError")
        .ann("node_id", "str")
        .ann("type", "QuillmereErrorType")
        .ann("msg", "Optional[str]")
        .ann("dialect", "DBTDialect")
        .ann("context", "Optional[dict]")
        .def("__init__(self, node_id: str, type: QuillmereErrorType, msg: Optional[str], dialect: DBTDialect, "
             "context: Optional[dict] = None)",
             [](qm::Args& a) -> py::object {
                 py::object self = a["self"];
                 // The fields are stored as given, without checks; context stays None unless
                 // passed or attached later.
                 for (const char* field : {"node_id", "type", "msg", "dialect", "context"}) self.attr(field) = a[field];
                 return py::none();
             })
        .def("__repr__(self)", [](qm::Args& a) -> py::object { return py::str(a["self"].attr("to_dict")()); })
        .def("to_dict(self)", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            py::dict out;
            out["node_id"] = self.attr("node_id");
            // type must be an enumeration member, since its .value text is what is reported.
            out["type"] = self.attr("type").attr("value");
            out["msg"] = self.attr("msg");
            out["dialect"] = self.attr("dialect");
            out["context"] = self.attr("context");
            return out;
        })
        .def("attach_context(self, sql: str, func_rules: Sequence[Callable[..., Any]], format_sql: bool = False) -> None",
             [](qm::Args& a) -> py::object {
                 // Replaces any earlier context; when building fails, context becomes an empty
                 // dict rather than None.
                 a["self"].attr("context") = qm::late("quillmere.cli.lib.errors", "build_sqlglot_context")(
                     a["sql"], a["func_rules"], a["format_sql"]);
                 return py::none();
             })
        .build();
}
