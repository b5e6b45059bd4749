// The first rows of a node: its compiled SQL wrapped in a limited select and
// run in a query macro, the result table kept as the JSON text dbt wrote.
#include "quillmere/cli/preview/fanout.hpp"

#include <memory>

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

// ------------------------------------------------------------ exact rows
//
// dbt hands a query's rows to its macros as an agate table, whose JSON form
// reads every number as a float (NaN and Infinity, which are not JSON, and
// decimals rounded) and every unknown value as its str() (bytes as "b'..'",
// PostgreSQL's bytea as "<memory at ..>").  While a preview's macro runs in
// this process, tables made from a cursor keep the rows as the database
// driver gave them, and their `to_json` writes those exactly: non-finite
// numbers as null, decimals with all their digits as JSON numbers, bytes as
// base64 text, PostgreSQL's infinite timestamps and dates (noted in
// `infinite`, below) as "infinity" and "-infinity".  Every other value, the
// key order and the spacing are agate's own.

// A value of a row as JSON text.
py::object exact_value(py::handle column_type, py::handle cell, py::handle raw, py::handle number_type,
                       const py::dict& infinite) {
    py::object dumps = qm::late("json", "dumps");
    if (py::len(infinite)) {
        py::object noted = infinite.attr("get")(qm::builtin("id")(raw));
        if (!noted.is_none()) return dumps(noted[py::int_(1)]);
    }
    if (py::isinstance(raw, qm::builtin("bytes")) || py::isinstance(raw, qm::builtin("bytearray")) ||
        py::isinstance(raw, qm::builtin("memoryview"))) {
        py::object encoded = qm::late("base64", "b64encode")(qm::builtin("bytes")(raw)).attr("decode")("ascii");
        return dumps(encoded);
    }
    if (py::isinstance(column_type, number_type) && !cell.is_none()) {
        // agate holds every number as a Decimal: a float from the driver as
        // the Decimal of its repr, which float() gives back unchanged.
        if (!qm::truthy(cell.attr("is_finite")())) return py::str("null");
        if (!py::isinstance<py::float_>(raw)) return py::str(cell);
    }
    return dumps(column_type.attr("jsonify")(cell), "ensure_ascii"_a = false);
}

// The table as agate's to_json writes it ([{"column": value, ...}, ...]),
// with the values of `raw_rows` written exactly.
py::str exact_json(py::handle table, py::handle raw_rows, const py::dict& infinite) {
    py::object dumps = qm::late("json", "dumps");
    py::object number_type = qm::late("agate.data_types", "Number");
    py::list names(table.attr("column_names"));
    py::list types(table.attr("column_types"));
    py::list keys;
    for (auto name : names) keys.append(dumps(name, "ensure_ascii"_a = false) + py::str(": "));
    py::list rows;
    size_t i = 0;
    for (auto row : table.attr("rows")) {
        py::object raw = raw_rows[py::int_(i++)];
        py::list values;
        for (size_t j = 0; j < py::len(names); ++j) {
            py::int_ at(j);
            values.append(py::object(keys[at]) + exact_value(types[at], row[at], raw[at], number_type, infinite));
        }
        rows.append(py::str("{") + py::str(", ").attr("join")(values) + py::str("}"));
    }
    return py::str(py::str("[") + py::str(", ").attr("join")(rows) + py::str("]"));
}

// agate's to_json for one table: its plain form (a path, nothing else)
// writes the exact rows, any other form is agate's.  The table is held
// weakly, so that it does not keep itself alive through this method.
py::cpp_function exact_to_json(py::handle table, py::list raw_rows, py::dict infinite) {
    py::object ref = qm::late("weakref", "ref")(table);
    return py::cpp_function([ref, raw_rows, infinite](py::object path, py::args args, py::kwargs kwargs) -> py::object {
        py::object table = ref();
        if (args.size() || kwargs.size()) {
            return qm::late("agate", "Table").attr("to_json")(table, path, *args, **kwargs);
        }
        // Written as agate writes it (and as the macro runner reads it back).
        py::object file = qm::builtin("open")(path, "w");
        qm::finally([&] { return file.attr("write")(exact_json(table, raw_rows, infinite)); },
                    [&] { file.attr("close")(); });
        return py::none();
    });
}

// Runs `call` with dbt's table maker (in whichever of its modules this dbt
// has it) wrapped so that each table keeps its raw rows for `exact_to_json`.
// `made` counts the tables so made.
py::object with_exact_result_tables(const std::function<py::object()>& call, std::shared_ptr<size_t> made,
                                    py::dict infinite) {
    std::vector<std::pair<py::object, py::object>> patched;
    for (const char* name : {"dbt_common.clients.agate_helper", "dbt.clients.agate_helper"}) {
        py::object module;
        try {
            module = py::module_::import(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            continue;
        }
        if (!py::hasattr(module, "table_from_data_flat")) continue;
        py::object original = module.attr("table_from_data_flat");
        py::cpp_function wrapped([original, made, infinite](py::object data, py::object column_names) -> py::object {
            py::list rows(data), names(column_names);
            py::object table = original(rows, names);
            py::list raw_rows;
            for (auto row : rows) {
                py::list raw;
                for (auto name : names) raw.append(row[name]);
                raw_rows.append(raw);
            }
            table.attr("to_json") = exact_to_json(table, raw_rows, infinite);
            ++*made;
            return table;
        });
        module.attr("table_from_data_flat") = wrapped;
        patched.emplace_back(module, original);
    }
    return qm::finally(call, [&] {
        for (auto& [module, original] : patched) module.attr("table_from_data_flat") = original;
    });
}

// psycopg2 reads PostgreSQL's infinite timestamps and dates as the largest
// and smallest values Python has, so a preview would show 9999-12-31 or
// 0001-01-01, dates that no row holds.  While a preview runs on PostgreSQL,
// each connection dbt opens reads timestamps and dates through casters of its
// own: a value the server sent as "infinity" or "-infinity" becomes what
// psycopg2 makes of it (so the column keeps the type it had), and is noted in
// `infinite` by its identity with that text.  The note holds the values, so
// no other value can take their identity while it lives.

// The caster of `base`'s type codes that notes infinite values.
py::object noting_caster(py::handle base, py::dict infinite) {
    py::object cast_with = py::reinterpret_borrow<py::object>(base);
    py::cpp_function cast([cast_with, infinite](py::object value, py::object cursor) -> py::object {
        py::object result = cast_with(value, cursor);
        if (qm::eq(value, "infinity") || qm::eq(value, "-infinity")) {
            infinite[qm::builtin("id")(result)] = py::make_tuple(result, value);
        }
        return result;
    });
    return qm::late("psycopg2.extensions", "new_type")(base.attr("values"),
                                                      py::str("QUILLMERE_") + base.attr("name"), cast);
}

// Runs `call` with the noting casters on every connection that dbt's
// PostgreSQL adapter opens meanwhile; other dialects run `call` as it is.
py::object with_infinite_dates_noted(py::handle proj, const std::function<py::object()>& call, py::dict infinite) {
    if (!qm::eq(proj.attr("dialect"), "postgres")) return call();
    py::object extensions = py::module_::import("psycopg2.extensions");
    py::list casters;
    // date, timestamp and timestamp with time zone, cast as psycopg2 would.
    for (int oid : {1082, 1114, 1184}) {
        py::object base = extensions.attr("string_types").attr("get")(oid);
        if (!base.is_none()) casters.append(noting_caster(base, infinite));
    }
    py::object manager = qm::late("dbt.adapters.postgres.connections", "PostgresConnectionManager");
    py::object original = manager.attr("__dict__")["open"];
    py::object register_type = extensions.attr("register_type");
    py::object connection_type = extensions.attr("connection");
    py::cpp_function open([original, casters, register_type, connection_type](py::object cls,
                                                                              py::object connection) -> py::object {
        py::object opened = original.attr("__get__")(py::none(), cls)(connection);
        py::object handle = connection.attr("handle");
        if (py::isinstance(handle, connection_type)) {
            for (auto caster : casters) register_type(caster, handle);
        }
        return opened;
    });
    manager.attr("open") = qm::builtin("classmethod")(open);
    return qm::finally(call, [&] { manager.attr("open") = original; });
}

// A result text written without the exact rows (dbt run as a separate
// program) is still made strict JSON: its NaN and Infinity become null.  A
// text that is no JSON at all stays as it is.
py::object strict_json(py::handle saved) {
    auto found = std::make_shared<bool>(false);
    py::cpp_function constant([found](py::object) -> py::object {
        *found = true;
        return py::none();
    });
    py::object rows;
    try {
        rows = qm::late("json", "loads")(saved, "parse_constant"_a = constant);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::reinterpret_borrow<py::object>(saved);
    }
    if (!*found) return py::reinterpret_borrow<py::object>(saved);
    return qm::late("json", "dumps")(rows, "ensure_ascii"_a = false);
}

py::object get_preview(qm::Args& a) {
    py::object proj = a["proj"], sql = a["compiled_sql"];
    if (!qm::truthy(sql)) {
        sql = proj.attr("get_compiled_sql")(a["node_id"]);
        if (sql.is_none()) return py::make_tuple(py::str(NO_SQL), py::none());
    }
    if (!qm::preview::one_statement(proj.attr("dialect"), sql)) {
        return py::make_tuple(qm::preview::several_statements(a["node_id"]), py::none());
    }
    py::object save_path = qm::late("os.path", "dirname")(proj.attr("manifest_path"));
    auto exact_tables = std::make_shared<size_t>(0);
    py::dict infinite;
    py::tuple run = with_infinite_dates_noted(
        proj,
        [&] {
            return with_exact_result_tables(
                [&] {
                    return qm::preview::run_query_macro(MODULE, proj, "preview", preview_statement(sql, a["limit"]),
                                                        save_path, "preview");
                },
                exact_tables, infinite);
        },
        infinite);
    if (*exact_tables || run[1].is_none()) return std::move(run);
    return py::make_tuple(run[0], strict_json(run[1]));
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
    return qm::preview::per_node_with_sql(
        a, own("query_preview"),
        [](py::handle proj, py::handle node_id) {
            return own("process_preview_output")(proj, node_id, py::make_tuple(py::str(NO_SQL), py::none()));
        },
        a["limit"]);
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
