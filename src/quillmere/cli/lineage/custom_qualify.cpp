// A qualification pipeline for sqlglot trees with its own expansion of joins
// written with USING: the owner of a USING column is always the first
// earlier source that offers it, and a column no earlier source offers is
// an error rather than a guess.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.lineage.custom_qualify";

constexpr qm::Namespace own{MODULE};

[[noreturn]] void cannot_join(py::handle column_name) {
    qm::raise_instance(own("OptimizeError")(py::str("Cannot automatically join: ") + py::str(column_name) +
                                            py::str(".")));
}
}  // namespace

QUILLMERE_MODULE("quillmere.cli.lineage.custom_qualify") {
    qm::from_import(m, "sqlglot", {"alias", "exp"});
    qm::from_import(m, "sqlglot.dialects.dialect", {"Dialect", "DialectType"});
    qm::from_import(m, "sqlglot.errors", {"OptimizeError"});
    qm::from_import(m, "sqlglot.optimizer.isolate_table_selects", {"isolate_table_selects"});
    qm::from_import(m, "sqlglot.optimizer.normalize_identifiers", {"normalize_identifiers"});
    qm::from_import(m, "sqlglot.optimizer.qualify_columns",
                    {"Resolver", "_expand_alias_refs", "_expand_group_by", "_expand_order_by", "_expand_stars",
                     "_pop_table_column_aliases", "_qualify_columns", "qualify_outputs"});
    py::object qualify_columns_module = py::module_::import("sqlglot.optimizer.qualify_columns");
    m.attr("quote_identifiers_func") = qualify_columns_module.attr("quote_identifiers");
    m.attr("validate_qualify_columns_func") = qualify_columns_module.attr("validate_qualify_columns");
    qm::from_import(m, "sqlglot.optimizer.qualify_tables", {"qualify_tables"});
    qm::from_import(m, "sqlglot.optimizer.scope", {"Scope", "traverse_scope"});
    qm::from_import(m, "sqlglot.schema", {"Schema", "ensure_schema"});

    // Column qualification scope by scope, with this module's USING expansion.
    qm::def(m, "qualify_columns_func_custom(expression: exp.Expression, schema: dict | Schema, "
               "expand_alias_refs: bool = True, infer_schema: bool | None = None) -> exp.Expression",
            [](qm::Args& a) -> py::object {
        py::object expression = a["expression"];
        py::object schema = own("ensure_schema")(a["schema"]);
        py::object infer_schema = a["infer_schema"];
        if (infer_schema.is_none()) infer_schema = schema.attr("empty");
        bool expand_alias_refs = qm::truthy(a["expand_alias_refs"]);
        py::object pseudocolumns =
            own("Dialect").attr("get_or_raise")(schema.attr("dialect")).attr("PSEUDOCOLUMNS");
        py::object UDTF = own("exp").attr("UDTF");

        for (auto scope : own("traverse_scope")(expression)) {
            py::object resolver = own("Resolver")(scope, schema, "infer_schema"_a = infer_schema);
            own("_pop_table_column_aliases")(scope.attr("ctes"));
            own("_pop_table_column_aliases")(scope.attr("derived_tables"));
            py::object using_column_tables = own("_expand_using")(scope, resolver);

            if (qm::truthy(schema.attr("empty")) && expand_alias_refs) own("_expand_alias_refs")(scope, resolver);
            own("_qualify_columns")(scope, resolver);
            if (!qm::truthy(schema.attr("empty")) && expand_alias_refs) own("_expand_alias_refs")(scope, resolver);

            if (!py::isinstance(scope.attr("expression"), UDTF)) {
                own("_expand_stars")(scope, resolver, using_column_tables, pseudocolumns);
                own("qualify_outputs")(scope);
            }
            own("_expand_group_by")(scope);
            own("_expand_order_by")(scope, resolver);
        }
        return expression;
    });

    // Turns each USING join of the scope into an ON condition over the
    // sources named before it, and each unqualified reference to a USING
    // column into a COALESCE over the sources that share it.
    qm::def(m, "_expand_using(scope: Scope, resolver: Resolver) -> dict", [](qm::Args& a) -> py::object {
        py::object scope = a["scope"], resolver = a["resolver"];
        py::object exp = own("exp");
        py::list joins(scope.attr("find_all")(exp.attr("Join")));
        py::set names;
        for (auto join : joins) names.add(join.attr("alias_or_name"));
        py::object selected_sources = scope.attr("selected_sources");
        py::list ordered;
        for (auto source : selected_sources) {
            if (!names.contains(source)) ordered.append(source);
        }
        py::dict column_tables;

        for (auto join : joins) {
            py::object using_ = join.attr("args").attr("get")("using");
            if (!qm::truthy(using_)) continue;
            py::object join_table = join.attr("alias_or_name");

            py::dict columns;
            for (auto source_name : selected_sources) {
                if (!ordered.contains(source_name)) continue;
                for (auto column_name : resolver.attr("get_source_columns")(source_name)) {
                    if (!columns.contains(column_name)) columns[column_name] = source_name;
                }
            }
            // No earlier source to own the columns: the join cannot be expanded.
            if (!py::len(ordered)) cannot_join(using_[py::int_(0)].attr("name"));
            ordered.append(join_table);
            resolver.attr("get_source_columns")(join_table);

            py::list conditions;
            for (auto identifier : using_) {
                py::object column_name = identifier.attr("name");
                py::object owner = columns.attr("get")(column_name);
                if (!qm::truthy(owner) || !qm::truthy(column_name) || !qm::truthy(join_table)) {
                    cannot_join(column_name);
                }
                py::object eq = exp.attr("EQ")(
                    "this"_a = exp.attr("column")(column_name, "table"_a = owner),
                    "expression"_a = exp.attr("column")(column_name, "table"_a = join_table));
                conditions.append(exp.attr("condition")(eq));
                py::object tables = column_tables.attr("setdefault")(column_name, py::dict());
                if (!tables.contains(owner)) tables[owner] = py::none();
                if (!tables.contains(join_table)) tables[join_table] = py::none();
            }
            join.attr("args").attr("pop")("using");
            join.attr("set")("on", exp.attr("and_")(*conditions, "copy"_a = false));
        }

        if (py::len(column_tables)) {
            py::object Select = exp.attr("Select");
            for (auto column : scope.attr("columns")) {
                py::object column_name = column.attr("name");
                if (qm::truthy(column.attr("table")) || !column_tables.contains(column_name)) continue;
                py::list coalesce;
                for (auto table : column_tables[column_name]) {
                    coalesce.append(exp.attr("column")(column_name, "table"_a = table));
                }
                py::object replacement = exp.attr("Coalesce")(
                    "this"_a = coalesce[0], "expressions"_a = coalesce[py::slice(1, py::len(coalesce), 1)]);
                if (py::isinstance(column.attr("parent"), Select)) {
                    replacement = own("alias")(replacement, "alias"_a = column_name, "copy"_a = false);
                }
                scope.attr("replace")(column, replacement);
            }
        }
        return column_tables;
    });

    qm::def(m, "qualify(expression: exp.Expression, dialect: DialectType = None, db: str | None = None, "
               "catalog: str | None = None, schema: dict | Schema | None = None, expand_alias_refs: bool = True, "
               "infer_schema: bool | None = None, isolate_tables: bool = False, qualify_columns: bool = True, "
               "validate_qualify_columns: bool = True, quote_identifiers: bool = True, identify: bool = True) "
               "-> exp.Expression",
            [](qm::Args& a) -> py::object {
        py::object dialect = a["dialect"];
        py::object schema = own("ensure_schema")(a["schema"], "dialect"_a = dialect);
        py::object expression = own("normalize_identifiers")(a["expression"], "dialect"_a = dialect);
        expression = own("qualify_tables")(expression, "db"_a = a["db"], "catalog"_a = a["catalog"],
                                           "schema"_a = schema);
        if (qm::truthy(a["isolate_tables"])) {
            expression = own("isolate_table_selects")(expression, "schema"_a = schema);
        }
        if (qm::truthy(a["qualify_columns"])) {
            expression = own("qualify_columns_func_custom")(expression, schema,
                                                            "expand_alias_refs"_a = a["expand_alias_refs"],
                                                            "infer_schema"_a = a["infer_schema"]);
        }
        if (qm::truthy(a["quote_identifiers"])) {
            expression = own("quote_identifiers_func")(expression, "dialect"_a = dialect,
                                                       "identify"_a = a["identify"]);
        }
        if (qm::truthy(a["validate_qualify_columns"])) own("validate_qualify_columns_func")(expression);
        return expression;
    });
}
