// A qualification pipeline for sqlglot trees with its own expansion of joins
// written with USING: the owner of a USING column is always the first
// earlier source that offers it, and a column no earlier source offers is
// an error rather than a guess.
#include "quillmere/cli/lineage/pipeline.hpp"

#include <string_view>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.lineage.custom_qualify";

constexpr qm::Namespace own{MODULE};

// A qualification step: this module's own where it binds one (so that a
// replaced one takes effect), else sqlglot's.
py::object step(const char* name) {
    // The two sqlglot steps are held under _func names, so they are mapped here by their plain
    // step names.
    std::string_view wanted(name);
    if (wanted == "quote_identifiers") return own("quote_identifiers_func");
    if (wanted == "validate_qualify_columns") return own("validate_qualify_columns_func");
    // The module is looked up at call time, so an attribute replaced on it (such as _expand_using)
    // wins over sqlglot's function of the same name.
    py::object module = py::module_::import(MODULE);
    if (py::hasattr(module, name)) return module.attr(name);
    return qm::late("sqlglot.optimizer.qualify_columns", name);
}

// The qualify pipeline calls this for column qualification, which routes it through this module's
// own column qualifier.
py::object columns(py::object expression, py::object schema, py::object expand_alias_refs, py::object infer_schema) {
    return own("qualify_columns_func_custom")(expression, schema, "expand_alias_refs"_a = expand_alias_refs,
                                              "infer_schema"_a = infer_schema);
}

// The message reads, for a column id, "Cannot automatically join: id.".
[[noreturn]] void cannot_join(py::handle column_name) {
    qm::raise_instance(own("OptimizeError")(py::str("Cannot automatically join: ") + py::str(column_name) +
                                            py::str(".")));
}
}  // namespace

QUILLMERE_MODULE("quillmere.cli.lineage.custom_qualify") {
    // sqlglot has to be set up by the pipeline's import before any of its modules are imported
    // below.
    qm::lineage::import_sqlglot();
    qm::from_import(m, "sqlglot", {"alias", "exp"});
    qm::from_import(m, "sqlglot.dialects.dialect", {"Dialect", "DialectType"});
    qm::from_import(m, "sqlglot.errors", {"OptimizeError"});
    qm::from_import(m, "sqlglot.optimizer.isolate_table_selects", {"isolate_table_selects"});
    qm::from_import(m, "sqlglot.optimizer.normalize_identifiers", {"normalize_identifiers"});
    qm::from_import(m, "sqlglot.optimizer.qualify_columns",
                    {"Resolver", "_expand_alias_refs", "_expand_group_by"});
    py::object qualify_columns_module = py::module_::import("sqlglot.optimizer.qualify_columns");
    // ORDER BY is expanded together with DISTINCT ON since sqlglot 25.
    m.attr("_expand_order_by") = qualify_columns_module.attr("_expand_order_by_and_distinct_on");
    qm::from_import(m, "sqlglot.optimizer.qualify_columns",
                    {"_expand_stars", "_pop_table_column_aliases", "_qualify_columns", "qualify_outputs"});
    // Kept under other names, which step maps back to the plain step names.
    m.attr("quote_identifiers_func") = qualify_columns_module.attr("quote_identifiers");
    m.attr("validate_qualify_columns_func") = qualify_columns_module.attr("validate_qualify_columns");
    qm::from_import(m, "sqlglot.optimizer.qualify_tables", {"qualify_tables"});
    qm::from_import(m, "sqlglot.optimizer.scope", {"Scope", "traverse_scope"});
    qm::from_import(m, "sqlglot.schema", {"Schema", "ensure_schema"});

    // Column qualification scope by scope, with this module's USING expansion.
    qm::def(m, "qualify_columns_func_custom(expression: exp.Expression, schema: dict | Schema, "
               "expand_alias_refs: bool = True, infer_schema: bool | None = None) -> exp.Expression",
            [](qm::Args& a) -> py::object {
        // When infer_schema is None it follows whether the schema is empty, so with no schema
        // given the columns are inferred.
        py::object schema = own("ensure_schema")(a["schema"]);
        py::object infer_schema = a["infer_schema"];
        if (infer_schema.is_none()) infer_schema = schema.attr("empty");
        return qm::lineage::qualify_columns(a["expression"], schema, qm::truthy(a["expand_alias_refs"]),
                                            qm::truthy(infer_schema), step);
    });

    // Turns each USING join of the scope into an ON condition over the
    // sources named before it, and each unqualified reference to a USING
    // column into a COALESCE over the sources that share it.
    qm::def(m, "_expand_using(scope: Scope, resolver: Resolver) -> dict", [](qm::Args& a) -> py::object {
        py::object scope = a["scope"], resolver = a["resolver"];
        py::object exp = own("exp");
        // Joins are handled in the order find_all yields them; their names mark which sources
        // arrive through a join.
        py::list joins(scope.attr("find_all")(exp.attr("Join")));
        py::set names;
        for (auto join : joins) names.add(join.attr("alias_or_name"));
        py::object selected_sources = scope.attr("selected_sources");
        // Sources not named by any join (the FROM side) start the list of earlier sources, in
        // selected_sources order.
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
                // A column's owner is the first earlier source, in selected_sources order, that
                // offers it; later sources never override it.
                if (!ordered.contains(source_name)) continue;
                for (auto column_name : resolver.attr("get_source_columns")(source_name)) {
                    if (!columns.contains(column_name)) columns[column_name] = source_name;
                }
            }
            // No earlier source to own the columns: the join cannot be expanded.
            if (!py::len(ordered)) cannot_join(using_[py::int_(0)].attr("name"));
            // The joined table becomes an earlier source for the joins after it.
            ordered.append(join_table);
            resolver.attr("get_source_columns")(join_table);

            py::list conditions;
            for (auto identifier : using_) {
                py::object column_name = identifier.attr("name");
                py::object owner = columns.attr("get")(column_name);
                // A USING column no earlier source offers has no owner and raises instead of being
                // guessed.
                if (!qm::truthy(owner) || !qm::truthy(column_name) || !qm::truthy(join_table)) {
                    cannot_join(column_name);
                }
                py::object eq = exp.attr("EQ")(
                    "this"_a = exp.attr("column")(column_name, "table"_a = owner),
                    "expression"_a = exp.attr("column")(column_name, "table"_a = join_table));
                conditions.append(exp.attr("condition")(eq));
                // The inner dicts map tables to None and serve as ordered sets: owner first, then
                // each joined table in join order, without duplicates.
                py::object tables = column_tables.attr("setdefault")(column_name, py::dict());
                if (!tables.contains(owner)) tables[owner] = py::none();
                if (!tables.contains(join_table)) tables[join_table] = py::none();
            }
            // The USING list is removed and replaced by the AND of the equality conditions, built
            // without copying them.
            join.attr("args").attr("pop")("using");
            join.attr("set")("on", exp.attr("and_")(*conditions, "copy"_a = false));
        }

        if (py::len(column_tables)) {
            py::object Select = exp.attr("Select");
            for (auto column : scope.attr("columns")) {
                py::object column_name = column.attr("name");
                // Qualified references and columns that no USING join names are left as they are.
                if (qm::truthy(column.attr("table")) || !column_tables.contains(column_name)) continue;
                py::list coalesce;
                for (auto table : column_tables[column_name]) {
                    coalesce.append(exp.attr("column")(column_name, "table"_a = table));
                }
                py::object replacement = exp.attr("Coalesce")(
                    "this"_a = coalesce[0], "expressions"_a = coalesce[py::slice(1, py::len(coalesce), 1)]);
                if (py::isinstance(column.attr("parent"), Select)) {
                    // In the select list the COALESCE is aliased back to the column name, so the
                    // output column keeps its name.
                    replacement = own("alias")(replacement, "alias"_a = column_name, "copy"_a = false);
                }
                scope.attr("replace")(column, replacement);
            }
        }
        // The map of each USING column to its tables; it is empty when the scope has no USING
        // join.
        return column_tables;
    });

    // Runs the shared qualify pipeline, with step and columns supplying this module's steps and
    // column qualification.
    qm::def(m, "qualify(expression: exp.Expression, dialect: DialectType = None, db: str | None = None, "
               "catalog: str | None = None, schema: dict | Schema | None = None, expand_alias_refs: bool = True, "
               "infer_schema: bool | None = None, isolate_tables: bool = False, qualify_columns: bool = True, "
               "validate_qualify_columns: bool = True, quote_identifiers: bool = True, identify: bool = True) "
               "-> exp.Expression",
            [](qm::Args& a) { return qm::lineage::qualify(a, step, columns); });
}
