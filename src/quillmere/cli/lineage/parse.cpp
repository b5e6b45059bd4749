// The SQL side of column lineage: selects the nodes of a request, rewrites
// the compiled SQL of the selected models onto internal table names, and
// qualifies and optimises it with sqlglot against the catalog.  Problems are
// collected as error records; one model never stops the others.
#include "quillmere/cli/lineage/pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::eq;
using qm::contains;

constexpr const char* MODULE = "quillmere.cli.lineage.parse";

// This module's own attribute, looked up at call time.
constexpr qm::Namespace own{MODULE};
py::object exp_class(const char* name) { return own("exp").attr(name); }

bool starts_with_source_or_seed(py::handle id) {
    py::object starts = id.attr("startswith");
    return qm::truthy(starts("source.")) || qm::truthy(starts("seed."));
}

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (auto& item : items) out.append(item);
    return out;
}

py::object replace(py::object text, const char* old, const char* new_) { return text.attr("replace")(old, new_); }

// The single identifier that stands for a relation name in every SQL text,
// tree, schema and graph of the lineage work.
py::object internal_table_name(py::object relation, py::handle dialect) {
    if (eq(dialect, "duckdb") || eq(dialect, "postgres") || eq(dialect, "redshift")) {
        return replace(replace(relation, "\"", ""), ".", "_____").attr("lower")();
    }
    if (eq(dialect, "snowflake")) {
        return replace(replace(relation, "\"", ""), ".", "_____").attr("upper")();
    }
    bool bigquery = eq(dialect, "bigquery");
    if (bigquery || eq(dialect, "databricks")) {
        py::list parts = relation.attr("split")(".");
        if (bigquery || py::len(parts) > 2) parts = parts[py::slice(1, py::len(parts), 1)];
        py::object joined = py::str(".").attr("join")(parts);
        return replace(replace(replace(joined, "`", ""), "-", ""), ".", "_____").attr("lower")();
    }
    return relation;
}

// The internal table name of a file or table-function relation: a plain
// identifier made of its words, distinct from every name in `taken`.
py::object external_table_name(py::handle relation, bool snowflake, py::set& taken) {
    py::object words = qm::late("re", "sub")("[^0-9A-Za-z]+", "_", relation).attr("strip")("_");
    py::object internal = (py::str("external_____") + py::str(words)).attr(snowflake ? "upper" : "lower")();
    while (taken.contains(internal)) internal = internal + py::str("_");
    taken.add(internal);
    return internal;
}

// The value of `mapping` for `key`, or `fallback` when it has none.
py::object get_or(py::handle mapping, py::handle key, py::object fallback) {
    if (contains(mapping, key)) return mapping[key];
    return fallback;
}

py::object node_id_for(py::handle node_lookup_inv, py::handle k) {
    py::object id = node_lookup_inv.attr("get")(k);
    return qm::truthy(id) ? id : py::str("");
}

py::object make_record(py::handle error_type, py::handle node_lookup_inv, py::handle k, py::handle v_new,
                       py::handle dialect, py::handle msg, py::handle func_rules) {
    py::object record = qm::late("quillmere.cli.lineage.parse", "QuillmereCliError")(
        "node_id"_a = node_id_for(node_lookup_inv, k), "type"_a = error_type, "msg"_a = msg, "dialect"_a = dialect);
    record.attr("attach_context")("sql"_a = v_new, "func_rules"_a = func_rules);
    return record;
}

// How the message of a column that qualification leaves unresolved or
// ambiguous begins, and what follows the column's text in it.
constexpr const char* UNRESOLVED_COLUMN = "Column '";
constexpr const char* UNRESOLVED_AFTER = "' could not be resolved";
constexpr const char* AMBIGUOUS_COLUMN = "Ambiguous column '";
constexpr const char* AMBIGUOUS_AFTER = "' ";
// The attribute under which such an error carries its column.
constexpr const char* UNPLACED_COLUMN = "unplaced_column";

// The column (its text without double quotes) that a qualification error
// names as one it could not place: the one the error carries, or, for an
// error that comes as text alone (sqlglot's own), the one its text names;
// None for any other error.
py::object unplaced_column(py::handle error) {
    py::object carried = py::getattr(error, UNPLACED_COLUMN, py::none());
    if (!carried.is_none()) return carried;
    py::str msg(error);
    std::string text = msg.cast<std::string>();
    for (auto [start, after] : {std::pair{UNRESOLVED_COLUMN, UNRESOLVED_AFTER}, std::pair{AMBIGUOUS_COLUMN, AMBIGUOUS_AFTER}}) {
        std::string_view prefix(start);
        if (text.compare(0, prefix.size(), prefix) != 0) continue;
        size_t end = text.rfind(after);
        if (end == std::string::npos || end < prefix.size()) continue;
        return replace(py::str(text.substr(prefix.size(), end - prefix.size())), "\"", "");
    }
    return py::none();
}

// process_qualification_errors, with the records of columns that could not
// be placed handed to `unplaced` (unless None) as pairs (record, column).
py::object record_qualification_errors(py::object errors, py::handle qualification_errors, py::handle k,
                                       py::handle v_new, py::handle dialect, py::handle func_rules,
                                       py::handle node_lookup_inv, py::handle unplaced) {
    py::object process = own("process_qualification_errors");
    if (unplaced.is_none()) return process(errors, qualification_errors, k, v_new, dialect, func_rules, node_lookup_inv);
    py::list found(py::reinterpret_borrow<py::object>(qualification_errors));
    size_t before = py::len(errors);
    errors = process(errors, found, k, v_new, dialect, func_rules, node_lookup_inv);
    // One record for each error, in order.
    if (py::len(errors) != before + py::len(found)) return errors;
    for (size_t i = 0; i < py::len(found); ++i) {
        py::object column = unplaced_column(found[i]);
        if (!column.is_none()) unplaced.attr("append")(py::make_tuple(errors[py::int_(before + i)], column));
    }
    return errors;
}

// The entries of `schema` for the internal table names in `names`, in the
// order of `schema`, leaving out those that list no columns.
py::dict schema_entries(py::handle schema, const py::set& names) {
    py::dict filtered;
    if (!py::len(names)) return filtered;
    if (PyDict_CheckExact(schema.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(schema)) {
            if (names.contains(item.first) && qm::truthy(item.second)) filtered[item.first] = item.second;
        }
    } else {
        for (auto item : schema.attr("items")()) {
            py::object columns = item[py::int_(1)];
            if (names.contains(item[py::int_(0)]) && qm::truthy(columns)) filtered[item[py::int_(0)]] = columns;
        }
    }
    return filtered;
}

// What a tree reads: the internal table names among its tables, and
// whether it reads a CSV file, from one walk over it.
struct TablesRead {
    py::set names;
    bool csv = false;
};

TablesRead tables_read(py::handle tree) {
    py::object Table = exp_class("Table"), ReadCSV = exp_class("ReadCSV");
    py::str marker("_____");
    TablesRead read;
    qm::lineage::walk(tree, exp_class("Expr"), [&](py::handle node) {
        if (py::isinstance(node, Table)) {
            py::object name = node.attr("name");
            if (contains(name, marker)) read.names.add(name);
        } else if (py::isinstance(node, ReadCSV)) {
            read.csv = true;
        }
    });
    return read;
}

// sqlglot's qualification steps by name; ORDER BY is expanded together
// with DISTINCT ON.
py::object sqlglot_step(const char* name) {
    std::string_view wanted(name);
    if (wanted == "_expand_order_by") return qm::late("sqlglot.optimizer.qualify_columns", "_expand_order_by_and_distinct_on");
    for (const char* own_module : {"normalize_identifiers", "qualify_tables", "isolate_table_selects"}) {
        if (wanted == own_module) return qm::late((std::string("sqlglot.optimizer.") + name).c_str(), name);
    }
    return qm::late("sqlglot.optimizer.qualify_columns", name);
}

py::object sqlglot_columns(py::object expression, py::object schema, py::object expand_alias_refs,
                           py::object infer_schema) {
    schema = qm::late("sqlglot.schema", "ensure_schema")(schema);
    bool infer = infer_schema.is_none() ? qm::truthy(schema.attr("empty")) : qm::truthy(infer_schema);
    return qm::lineage::qualify_columns(expression, schema, qm::truthy(expand_alias_refs), infer, sqlglot_step);
}

// sqlglot qualification with the options the lineage work relies on; no
// schema when `schema` is null.
py::object qualify_once(py::handle tree, py::handle schema, py::handle dialect) {
    py::dict kwargs("dialect"_a = dialect, "validate_qualify_columns"_a = false, "quote_identifiers"_a = false,
                    "identify"_a = false, "infer_schema"_a = true);
    if (schema) kwargs["schema"] = schema;
    return own("qualify")(tree, **kwargs);
}

// Qualifies `tree` against the catalog `schema` (see qualify_sql_item):
// (qualified tree, errors).  When the catalog lacks a column the SQL names,
// `fresh()` gives the unqualified tree again, for inference alone.
template <typename FreshFn>
std::pair<py::object, py::object> qualify_with_fallback(py::object tree, py::handle schema, py::handle dialect,
                                                        FreshFn&& fresh) {
    py::object validate = own("validate_qualify_columns_errors");
    py::object qualified, stale;
    try {
        qualified = qualify_once(tree, schema, dialect);
    } catch (py::error_already_set& e) {
        if (!qm::truthy(schema) || !e.matches(own("OptimizeError"))) throw;
        stale = e.value();
    }
    if (stale) {
        qualified = qualify_once(fresh(), py::object(), dialect);
        py::list errors;
        errors.append(stale);
        for (auto error : validate(qualified)) errors.append(error);
        return {qualified, errors};
    }
    py::object errors = validate(qualified);
    if (qm::truthy(errors)) {
        qualified = qualify_once(qualified, py::object(), dialect);
        errors = validate(qualified);
    }
    return {qualified, errors};
}
}  // namespace

namespace qm::lineage {

void import_sqlglot() {
    py::dict modules = py::module_::import("sys").attr("modules");
    py::str metadata("importlib.metadata");
    if (modules.contains("sqlglot") || modules.contains(metadata)) {
        py::module_::import("sqlglot");
        return;
    }
    // The stand-in is the one module of that name without an import spec.
    auto drop_stand_in = [modules, metadata] {
        py::object current = modules.attr("get")(metadata);
        if (!current.is_none() && py::getattr(current, "__spec__", py::none()).is_none()) modules.attr("pop")(metadata);
    };
    // The real module, the stand-in first taken out of the way.
    auto real = [drop_stand_in]() -> py::object {
        drop_stand_in();
        return py::module_::import("importlib.metadata");
    };
    py::object stand_in = qm::late("types", "ModuleType")(metadata);
    stand_in.attr("entry_points") = py::cpp_function(
        [real](py::args args, py::kwargs kwargs) { return real().attr("entry_points")(*args, **kwargs); },
        py::name("entry_points"));
    // Any other public name, asked for while sqlglot loads, from the real
    // module.  The import system probes modules for names such as __path__.
    stand_in.attr("__getattr__") = py::cpp_function(
        [real](py::str name) -> py::object {
            if (qm::truthy(name.attr("startswith")("__"))) {
                qm::raise(PyExc_AttributeError, "module 'importlib.metadata' has no attribute '" +
                                                    py::cast<std::string>(name) + "'");
            }
            return py::getattr(real(), name);
        },
        py::name("__getattr__"));
    modules[metadata] = stand_in;
    try {
        py::module_::import("sqlglot");
    } catch (...) {
        drop_stand_in();
        throw;
    }
    drop_stand_in();
}

bool external_relation(py::handle relation) {
    if (!py::isinstance<py::str>(relation)) return false;
    std::string text = py::str(relation.attr("strip")()).cast<std::string>();
    if (text.empty()) return false;
    if (text[0] == '\'') return true;
    return text[0] != '"' && text[0] != '`' && text.find('(') != std::string::npos;
}

// ------------------------------------------------------------ qualification

namespace {

// Whether a source's columns are not all known: a table the catalog lacks,
// or a query whose * could not be expanded.
bool unknown_columns(py::handle columns) { return !qm::truthy(columns) || contains(columns, py::str("*")); }

// The one source among `sources` (source name -> its columns) whose columns
// are unknown, when there is exactly one.
py::object only_source_of_unknown_columns_in(py::handle sources) {
    py::object only;
    for (auto item : sources.attr("items")()) {
        if (!unknown_columns(item[py::int_(1)])) continue;
        if (only) return py::object();  // more than one
        only = item[py::int_(0)];
    }
    return only;
}

// The one source of the resolver's scope whose columns are unknown, when
// there is exactly one.
py::object only_source_of_unknown_columns(py::handle resolver) {
    return only_source_of_unknown_columns_in(resolver.attr("_get_all_source_columns")());
}

// Whether the expansion of select-list aliases takes `column` for a
// reference to an alias of the scope's SELECT: an unqualified name that a
// projection before it (for a column inside a projection), or any
// projection (in WHERE, GROUP BY, HAVING, QUALIFY, ORDER BY, and in join
// conditions where the dialect allows it), gives as its alias.  Where the
// dialect lets aliases come before columns in GROUP BY only (BigQuery),
// elsewhere such a name is first a column.
bool refers_to_alias(py::handle column, py::handle select, py::handle dialect) {
    py::object name = column.attr("name");
    py::object node = py::reinterpret_borrow<py::object>(column);
    py::object parent = node.attr("parent");
    while (!parent.is_none() && !parent.is(select)) {
        node = parent;
        parent = node.attr("parent");
    }
    if (parent.is_none()) return false;
    py::object clause = node.attr("arg_key");
    if (qm::truthy(dialect.attr("FORCE_EARLY_ALIAS_REF_EXPANSION")) &&
        qm::truthy(dialect.attr("EXPAND_ONLY_GROUP_ALIAS_REF")) && !eq(clause, "group")) {
        return false;
    }
    size_t before = SIZE_MAX;  // the projections that may be referred to
    if (eq(clause, "expressions")) {
        before = node.attr("index").cast<size_t>();
    } else if (eq(clause, "joins")) {
        if (!qm::truthy(dialect.attr("SUPPORTS_ALIAS_REFS_IN_JOIN_CONDITIONS"))) return false;
    } else if (!(eq(clause, "where") || eq(clause, "group") || eq(clause, "having") || eq(clause, "qualify") ||
                 eq(clause, "order"))) {
        return false;
    }
    py::object Alias = exp_class("Alias");
    size_t i = 0;
    for (auto projection : select.attr("expressions")) {
        if (i++ >= before) break;
        if (py::isinstance(projection, Alias) && eq(projection.attr("alias"), name)) return true;
    }
    return false;
}

// Gives the unqualified columns that no source of known columns offers, and
// that sqlglot's resolver places nowhere, to the scope's only source of
// unknown columns.  References to select-list aliases are left to their
// expansion when `alias_refs` (the aliases are expanded in this dialect).
void infer_tables(py::handle scope, py::handle resolver, py::handle dialect, bool alias_refs) {
    py::object only = only_source_of_unknown_columns(resolver);
    if (!only) return;
    py::object Pivot = exp_class("Pivot");
    bool pivots = qm::truthy(scope.attr("pivots"));
    py::object get_table = resolver.attr("get_table");
    py::object select = scope.attr("expression");
    alias_refs = alias_refs && py::isinstance(select, exp_class("Select"));
    py::object table;
    for (auto column : scope.attr("columns")) {
        if (qm::truthy(column.attr("table"))) continue;
        // sqlglot qualifies these by the pivot's alias.
        if (pivots && column.attr("find_ancestor")(Pivot).is_none()) continue;
        if (alias_refs && refers_to_alias(column, select, dialect)) continue;
        if (qm::truthy(get_table(column))) continue;
        if (!table) table = exp_class("to_identifier")(only);
        column.attr("set")("table", table.attr("copy")());
    }
}

// The table of a column known by its name alone: the one source of known
// columns that offers it, else the only source of unknown columns when no
// source offers the name (with `infer`, also when several do); named by the
// source's alias.  `covered`, when given, names the sources to look among.
py::object table_of_name(py::handle scope, py::handle resolver, py::handle name, bool infer,
                         py::handle covered = py::handle()) {
    py::object sources = resolver.attr("_get_all_source_columns")();
    py::object table_name;
    if (covered) {
        py::dict among;
        for (auto item : sources.attr("items")()) {
            if (contains(covered, item[py::int_(0)])) among[item[py::int_(0)]] = item[py::int_(1)];
        }
        sources = among;
        if (py::len(among)) table_name = resolver.attr("_get_table_name_from_sources")(name, among);
    } else {
        table_name = resolver.attr("_get_table_name_from_sources")(name);
    }
    if (!table_name || !qm::truthy(table_name)) {
        bool offered = false;
        for (auto item : sources.attr("items")()) offered = offered || contains(item[py::int_(1)], name);
        if (infer || !offered) {
            py::object only = only_source_of_unknown_columns_in(sources);
            if (only) table_name = only;
        }
    }
    if (!table_name || !qm::truthy(table_name)) return py::none();
    py::object selected = scope.attr("selected_sources");
    if (!contains(selected, table_name)) return exp_class("to_identifier")(table_name);
    py::object node = selected[table_name][py::int_(0)];
    if (py::isinstance(node, exp_class("Query"))) {
        while (!node.is_none() && !eq(node.attr("alias"), table_name) && !node.attr("parent").is_none()) {
            node = node.attr("parent");
        }
    }
    py::object node_alias = node.attr("args").attr("get")("alias");
    if (qm::truthy(node_alias)) return exp_class("to_identifier")(node_alias.attr("this"));
    return exp_class("to_identifier")(table_name);
}

// The items of a list argument of `node` (none when it is not set).
py::list list_arg(py::handle node, const char* key) {
    py::object items = node.attr("args").attr("get")(key);
    return qm::truthy(items) ? py::list(items) : py::list();
}

// The projection that stands for `name` where the stars `stars` of a
// scope's projection list are taken away, as their modifiers say: the
// expression of a REPLACE, the column a RENAME gives that name, else the
// column of that name from the sources the stars cover (a qualified star
// its own, any other every one); a name read through a star that keeps the
// columns matching a pattern (ILIKE) matched it.  A name that every star
// leaves out (by EXCLUDE, by a RENAME to another name), and any name of a
// COLUMNS(...), is a column of no table.
py::object star_projection(py::handle scope, py::handle resolver, const py::list& stars, py::handle name, bool infer) {
    py::object alias = qm::late("sqlglot", "alias"), column_of = exp_class("column");
    py::object Star = exp_class("Star"), to_identifier = exp_class("to_identifier");
    py::set covered;
    bool everywhere = false, offered = false;
    for (auto selection : stars) {
        // COLUMNS(...) gives what its pattern matches: no name is known.
        if (!qm::truthy(selection.attr("is_star"))) continue;
        py::object star = py::isinstance(selection, Star) ? py::reinterpret_borrow<py::object>(selection)
                                                          : py::object(selection.attr("this"));
        py::object qualifier = selection.attr("text")("table");
        for (auto replaced : list_arg(star, "replace")) {
            if (eq(replaced.attr("alias"), name)) return alias(replaced.attr("this").attr("copy")(), name, "copy"_a = false);
        }
        bool left_out = false;
        for (auto renamed : list_arg(star, "rename")) {
            py::object column = renamed.attr("this");
            if (eq(renamed.attr("alias"), name)) {
                py::object table = qm::truthy(column.attr("table")) ? to_identifier(column.attr("table"))
                                   : qm::truthy(qualifier)         ? to_identifier(qualifier)
                                                                   : table_of_name(scope, resolver, column.attr("name"), infer);
                return alias(column_of(column.attr("name"), "table"_a = table), name, "copy"_a = false);
            }
            left_out = left_out || eq(column.attr("name"), name);
        }
        for (auto excluded : list_arg(star, "except_")) left_out = left_out || eq(excluded.attr("name"), name);
        if (left_out) continue;
        offered = true;
        if (qm::truthy(qualifier)) {
            covered.add(qualifier);
        } else {
            everywhere = true;
        }
    }
    py::object table = !offered ? py::none()
                       : everywhere ? table_of_name(scope, resolver, name, infer)
                                    : table_of_name(scope, resolver, name, infer, covered);
    return alias(column_of(name, "table"_a = table), name, "copy"_a = false);
}

// Pushes the columns that outer queries read down into the scopes they
// read, removing the projections nobody reads.  A * over a source of
// unknown columns gives way to the columns read through it.
py::object pushdown_projections(py::object expression, py::handle schema_arg) {
    py::object schema = qm::late("sqlglot.schema", "ensure_schema")(schema_arg);
    bool infer = qm::truthy(schema.attr("empty"));
    py::object Select = exp_class("Select"), SetOperation = exp_class("SetOperation"), Column = exp_class("Column");
    py::object AggFunc = exp_class("AggFunc"), Scope = qm::late("sqlglot.optimizer.scope", "Scope");
    py::object Columns = exp_class("Columns");
    py::object alias = qm::late("sqlglot", "alias");
    py::object Resolver = qm::late("sqlglot.optimizer.qualify_columns", "Resolver");
    // Per scope, the output names its readers use; absent: all of them.
    py::dict referenced;
    py::dict alias_counts;
    // The scopes whose * gives columns by their place: what it gives under
    // a name is not known.
    py::set positional;
    auto all_selected = [](py::handle names) { return names.is_none(); };
    auto star_in = [](py::handle query) {
        for (auto select : query.attr("selects")) {
            if (qm::truthy(select.attr("is_star"))) return true;
        }
        return false;
    };

    py::list scopes(qm::late("sqlglot.optimizer.scope", "traverse_scope")(expression));
    for (size_t i = py::len(scopes); i-- > 0;) {
        py::object scope = scopes[i];
        py::object query = scope.attr("expression");
        py::object parent_selections = referenced.attr("get")(scope);  // None: all
        // Neither SELECT DISTINCT nor UNION DISTINCT may lose a column.
        if (qm::truthy(query.attr("args").attr("get")("distinct"))) parent_selections = py::none();

        if (py::isinstance(query, SetOperation)) {
            py::tuple sides(scope.attr("set_operation_scopes"));
            py::object left = sides[0], right = sides[1];
            // Past the first SELECT of a positional UNION, columns match by
            // place, not by name.
            if (!qm::truthy(query.attr("args").attr("get")("by_name")) || positional.contains(scope)) {
                positional.add(right);
            }
            if (positional.contains(scope)) positional.add(left);
            referenced[left] = parent_selections;
            if (star_in(right.attr("expression"))) {
                referenced[right] = parent_selections;
            } else if (!star_in(left.attr("expression"))) {
                if (qm::truthy(query.attr("args").attr("get")("by_name"))) {
                    referenced[right] = referenced[left];
                } else {
                    py::set names;
                    py::list right_selects(right.attr("expression").attr("selects"));
                    size_t position = 0;
                    for (auto select : left.attr("expression").attr("selects")) {
                        if (all_selected(parent_selections) || contains(parent_selections, select.attr("alias_or_name"))) {
                            names.add(right_selects[py::int_(position)].attr("alias_or_name"));
                        }
                        ++position;
                    }
                    referenced[right] = names;
                }
            }
        }
        if (!py::isinstance(query, Select)) continue;

        // Removes the projections nobody reads.
        py::set order_refs;
        py::object order = query.attr("args").attr("get")("order");
        if (qm::truthy(order)) {
            // Unqualified ORDER BY columns read output columns.
            for (auto column : order.attr("find_all")(Column)) {
                if (!qm::truthy(column.attr("table"))) order_refs.add(column.attr("name"));
            }
        }
        long alias_count = alias_counts.contains(scope) ? alias_counts[scope].cast<long>() : 0;
        py::list kept, stars;  // stars: those taken away
        bool removed = false, is_agg = false;
        for (auto selection : query.attr("selects")) {
            py::object name = selection.attr("alias_or_name");
            if (all_selected(parent_selections) || contains(parent_selections, name) || order_refs.contains(name) ||
                alias_count > 0) {
                kept.append(selection);
                --alias_count;
            } else {
                if (qm::truthy(selection.attr("is_star")) || py::isinstance(selection.attr("unalias")(), Columns)) {
                    stars.append(selection);
                }
                removed = true;
            }
            if (!is_agg && !selection.attr("find")(AggFunc).is_none()) is_agg = true;
        }
        if (py::len(stars)) {
            // The names read through the stars, as explicit projections;
            // those the query gives itself are its own.
            py::object resolver = Resolver(scope, schema);
            py::set names;
            for (auto selection : kept) names.add(selection.attr("alias_or_name"));
            for (auto name : qm::builtin("sorted")(parent_selections)) {
                if (names.contains(name)) continue;
                kept.append(star_projection(scope, resolver, positional.contains(scope) ? py::list() : stars, name, infer));
            }
        }
        if (!py::len(kept)) {
            py::object constant = is_agg ? exp_class("Max")("this"_a = exp_class("Literal").attr("number")(1))
                                         : py::object(py::str("1"));
            kept.append(alias(constant, "_"));
        }
        query.attr("select")(*kept, "append"_a = false, "copy"_a = false);
        if (removed) scope.attr("clear_cache")();
        if (qm::truthy(query.attr("is_star"))) continue;

        // Pushes the columns read from each source down to it.
        py::dict read;
        for (auto column : scope.attr("columns")) {
            py::object names = read.attr("setdefault")(column.attr("table"), py::set());
            names.attr("add")(column.attr("name"));
        }
        bool pivots = qm::truthy(scope.attr("pivots"));
        for (auto item : scope.attr("selected_sources").attr("items")()) {
            py::object node = item[py::int_(1)][py::int_(0)], source = item[py::int_(1)][py::int_(1)];
            if (py::isinstance(source, Scope)) {
                if (pivots) {
                    referenced[source] = py::none();
                } else if (!referenced.contains(source) || !referenced[source].is_none()) {
                    py::object names = referenced.attr("get")(source);
                    py::set merged = names.is_none() ? py::set() : py::set(names);
                    py::object here = read.attr("get")(item[py::int_(0)]);
                    if (!here.is_none()) merged.attr("update")(here);
                    referenced[source] = merged;
                }
            }
            py::object column_aliases = node.attr("alias_column_names");
            if (qm::truthy(column_aliases)) alias_counts[source] = py::len(column_aliases);
        }
    }
    return expression;
}

}  // namespace

namespace {

// The qualification steps of one call, each looked up once for the call
// rather than once for every scope.
class Steps {
public:
    explicit Steps(StepLookup lookup) : lookup_(lookup) {}
    py::object operator()(const char* name) {
        for (auto& [known, step] : found_) {
            if (std::string_view(known) == name) return step;
        }
        found_.emplace_back(name, lookup_(name));
        return found_.back().second;
    }

private:
    StepLookup lookup_;
    std::vector<std::pair<const char*, py::object>> found_;
};

// Whether the model being qualified may project COLUMNS(...): set while
// process_model qualifies a model whose text names it.
bool columns_projections = false;

// To the readers of a query that projects COLUMNS(...), its columns are
// unknown, as those of a * that could not be expanded: which it gives is a
// pattern's matter.
void unknown_behind_columns(py::handle scope, py::handle resolver) {
    py::object Columns = exp_class("Columns"), Select = exp_class("Select");
    py::object Scope = qm::late("sqlglot.optimizer.scope", "Scope");
    py::dict columns(resolver.attr("_get_all_source_columns")());
    bool changed = false;
    for (auto item : scope.attr("selected_sources").attr("items")()) {
        py::object source = item[py::int_(1)][py::int_(1)];
        if (!py::isinstance(source, Scope) || !py::isinstance(source.attr("expression"), Select)) continue;
        for (auto sel : source.attr("expression").attr("selects")) {
            if (!py::isinstance(sel.attr("unalias")(), Columns) || !columns.contains(item[py::int_(0)])) continue;
            py::list names(columns[item[py::int_(0)]]);
            names.append(py::str("*"));
            columns[item[py::int_(0)]] = names;
            changed = true;
            break;
        }
    }
    if (changed) resolver.attr("_source_columns") = columns;
}

// What a source of unknown columns offers while select-list aliases are
// expanded: the empty name, which no column has.
constexpr const char* UNKNOWN_COLUMNS = "";

// The resolver to expand select-list aliases with.  sqlglot refuses to take
// a name for an alias while a source of the scope has unknown columns (the
// name might be one of them).  Here the alias wins over those unknown
// columns: the sources of unknown columns offer no name, and the columns of
// known sources still come first.
py::object alias_resolver(py::handle scope, py::handle schema, py::object resolver, Steps& step) {
    if (!qm::truthy(resolver.attr("has_unknown_sources"))) return resolver;
    py::object own_resolver = step("Resolver")(scope, schema);
    py::dict columns;
    for (auto item : resolver.attr("_get_all_source_columns")().attr("items")()) {
        py::object known = item[py::int_(1)];
        if (!qm::truthy(known) || contains(known, py::str("*"))) {
            py::list none;
            none.append(py::str(UNKNOWN_COLUMNS));
            known = none;
        }
        columns[item[py::int_(0)]] = known;
    }
    own_resolver.attr("_source_columns") = columns;
    return own_resolver;
}

}  // namespace

py::object qualify_columns(py::object expression, py::handle schema, bool expand_alias_refs, bool infer_schema,
                           StepLookup lookup) {
    Steps step(lookup);
    py::object dialect = qm::late("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(schema.attr("dialect"));
    py::object annotator = qm::late("sqlglot.optimizer.annotate_types", "TypeAnnotator")(schema);
    py::object pseudocolumns = dialect.attr("PSEUDOCOLUMNS");
    py::list unannotated_scopes;
    bool force_early = qm::truthy(dialect.attr("FORCE_EARLY_ALIAS_REF_EXPANSION"));
    bool early = qm::truthy(schema.attr("empty")) || force_early;
    py::object Select = exp_class("Select");
    // Whether references to select-list aliases are expanded (after the
    // columns are qualified, when not before).
    bool alias_refs = expand_alias_refs && !qm::truthy(dialect.attr("DISABLES_ALIAS_REF_EXPANSION"));

    for (auto scope : qm::late("sqlglot.optimizer.scope", "traverse_scope")(expression)) {
        if (qm::truthy(dialect.attr("PREFER_CTE_ALIAS_COLUMN"))) step("pushdown_cte_alias_columns")(scope);
        bool is_select = py::isinstance(scope.attr("expression"), Select);
        step("_separate_pseudocolumns")(scope, pseudocolumns);
        py::object resolver = step("Resolver")(scope, schema);
        if (columns_projections) unknown_behind_columns(scope, resolver);
        step("_qualify_comprehensions")(scope, resolver);
        step("_pop_table_column_aliases")(scope.attr("ctes"));
        step("_pop_table_column_aliases")(scope.attr("derived_tables"));

        py::object using_ = step("_expand_using")(scope, resolver);
        py::object using_column_tables = using_, using_columns = py::list();
        if (py::isinstance<py::tuple>(using_)) {
            using_column_tables = using_[py::int_(0)];
            using_columns = using_[py::int_(1)];
        }

        if (early && expand_alias_refs) {
            bool only_group_by = force_early && qm::truthy(dialect.attr("EXPAND_ONLY_GROUP_ALIAS_REF"));
            step("_expand_alias_refs")(scope, alias_resolver(scope, schema, resolver, step), dialect,
                                       "expand_only_groupby"_a = only_group_by);
        }
        step("_convert_columns_to_dots")(scope, resolver);
        if (infer_schema) infer_tables(scope, resolver, dialect, alias_refs);
        step("_qualify_columns")(scope, resolver, "allow_partial_qualification"_a = false);
        // A column just qualified may be cached as external.
        scope.attr("clear_column_cache")();

        if (is_select) {
            step("_expand_stars")(scope, resolver, using_column_tables, using_columns, pseudocolumns, annotator,
                                  unannotated_scopes);
        }
        if ((!early || force_early) && expand_alias_refs) {
            step("_expand_alias_refs")(scope, alias_resolver(scope, schema, resolver, step), dialect);
        }
        if (is_select) step("qualify_outputs")(scope, "dialect"_a = dialect);
        step("_expand_group_by")(scope, dialect);
        step("_expand_order_by")(scope, resolver);

        if (qm::truthy(dialect.attr("ANNOTATE_ALL_SCOPES"))) {
            annotator.attr("annotate_scope")(scope);
        } else if (qm::truthy(dialect.attr("SUPPORTS_STRUCT_STAR_EXPANSION"))) {
            unannotated_scopes.append(scope);
        }
    }
    return expression;
}

py::object qualify(qm::Args& a, StepLookup step, ColumnQualification columns) {
    py::object dialect = a["dialect"];
    py::object schema = qm::late("sqlglot.schema", "ensure_schema")(a["schema"], "dialect"_a = dialect);
    py::object expression = step("normalize_identifiers")(a["expression"], "dialect"_a = dialect);
    expression = step("qualify_tables")(expression, "db"_a = a["db"], "catalog"_a = a["catalog"], "dialect"_a = dialect);
    if (qm::truthy(a["isolate_tables"])) {
        expression = step("isolate_table_selects")(expression, "schema"_a = schema, "dialect"_a = dialect);
    }
    if (qm::truthy(a["qualify_columns"])) expression = columns(expression, schema, a["expand_alias_refs"], a["infer_schema"]);
    if (qm::truthy(a["quote_identifiers"])) {
        expression = step("quote_identifiers")(expression, "dialect"_a = dialect, "identify"_a = a["identify"]);
    }
    if (qm::truthy(a["validate_qualify_columns"])) step("validate_qualify_columns")(expression);
    return expression;
}

// ------------------------------------------------------------ occurrences

Occurrences::Occurrences(const std::vector<std::string>& patterns) : patterns_(patterns.size()) {
    states_.emplace_back();
    for (size_t i = 0; i < patterns.size(); ++i) {
        int state = 0;
        for (unsigned char byte : patterns[i]) {
            auto& next = states_[state].next;
            auto it = std::lower_bound(next.begin(), next.end(), std::make_pair(byte, -1));
            if (it != next.end() && it->first == byte) {
                state = it->second;
            } else {
                int created = static_cast<int>(states_.size());
                next.insert(it, {byte, created});
                states_.emplace_back();
                state = created;
            }
        }
        states_[state].outputs.push_back(static_cast<int>(i));
    }
    // Failure links, breadth first; a state's outputs take in those of its
    // failure state.
    std::deque<int> queue;
    for (auto& [byte, child] : states_[0].next) queue.push_back(child);
    while (!queue.empty()) {
        int state = queue.front();
        queue.pop_front();
        for (auto& [byte, child] : states_[state].next) {
            int fallback = states_[state].fail;
            int target = 0;
            while (true) {
                int found = -1;
                for (auto& [b, c] : states_[fallback].next) {
                    if (b == byte) found = c;
                }
                if (found >= 0 && found != child) {
                    target = found;
                    break;
                }
                if (fallback == 0) break;
                fallback = states_[fallback].fail;
            }
            states_[child].fail = target;
            auto& inherited = states_[target].outputs;
            states_[child].outputs.insert(states_[child].outputs.end(), inherited.begin(), inherited.end());
            queue.push_back(child);
        }
    }
}

int Occurrences::step(int state, unsigned char byte) const {
    while (true) {
        auto& next = states_[state].next;
        auto it = std::lower_bound(next.begin(), next.end(), std::make_pair(byte, -1));
        if (it != next.end() && it->first == byte) return it->second;
        if (state == 0) return 0;
        state = states_[state].fail;
    }
}

std::vector<bool> Occurrences::in(const std::string& text) const {
    std::vector<bool> found(patterns_, false);
    int state = 0;
    for (unsigned char byte : text) {
        state = step(state, byte);
        for (int i : states_[state].outputs) found[i] = true;
    }
    return found;
}

// ------------------------------------------------------------ model context

namespace {
// The module's own functions that the model path runs its own way unless
// they have been replaced, kept for the life of the process.
py::handle original_optimize_sql_item, original_filter_schema, original_adj_sqlglot_transform,
    original_remove_comments;
}

ModelContext::ModelContext(py::object dialect_, py::object find_replace_dict_, py::object schema_replaced_,
                           py::object node_lookup_inv_, bool full_optimize_)
    : dialect(std::move(dialect_)), find_replace_dict(std::move(find_replace_dict_)),
      schema_replaced(std::move(schema_replaced_)), node_lookup_inv(std::move(node_lookup_inv_)),
      full_optimize(full_optimize_) {
    func_rules = full_optimize ? own("RULES") : own("VALIDATE_RULES");
    sqlglot_dialect = qm::late("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(dialect);
    py::str marker("_____");
    for (auto item : schema_replaced.attr("items")()) {
        py::object name = item[py::int_(0)], columns = item[py::int_(1)];
        if (py::isinstance<py::str>(name) && contains(name, marker) && qm::truthy(columns)) known_[name] = columns;
    }
}

// What names a file or table-function relation in a tree: the path of a
// quoted one, or of a reader given that path alone (read_csv('p') reads
// what 'p' does), else the call as the dialect renders it; None for other
// tables.
py::object ModelContext::external_key(py::handle table) {
    if (qm::truthy(table.attr("db")) || qm::truthy(table.attr("catalog"))) return py::none();
    py::object source = table.attr("this");
    if (py::isinstance(source, exp_class("Identifier"))) return py::make_tuple("path", source.attr("name"));
    if (!py::isinstance(source, exp_class("Func"))) return py::none();
    py::object call = source.attr("sql")("dialect"_a = sqlglot_dialect, "comments"_a = false);
    py::object Expr = exp_class("Expr");
    py::list arguments;
    for (auto item : source.attr("args").attr("values")()) {
        if (PyList_Check(item.ptr())) {
            for (auto argument : item) arguments.append(argument);
        } else if (py::isinstance(item, Expr)) {
            arguments.append(item);
        }
    }
    if (py::len(arguments) == 1 && py::isinstance(arguments[0], exp_class("Literal")) &&
        qm::truthy(arguments[0].attr("is_string")) &&
        qm::truthy(call.attr("lower")().attr("startswith")("read_"))) {
        return py::make_tuple("path", arguments[0].attr("name"));
    }
    return py::make_tuple("call", call);
}

void ModelContext::read_relations() {
    relations_read_ = true;
    py::str quote("\"");
    // A file or table-function relation is matched in the parsed tree, in
    // whatever form the model writes it, as the model's text is cased.
    const char* fold = eq(dialect, "snowflake")                                   ? "upper"
                       : (eq(dialect, "bigquery") || eq(dialect, "databricks")) ? nullptr
                                                                                 : "lower";
    for (auto item : find_replace_dict.attr("items")()) {
        if (external_relation(item[py::int_(0)])) {
            py::object text = item[py::int_(0)];
            if (fold) text = text.attr(fold)();
            try {
                py::object parsed = own("maybe_parse")(py::str("select * from ") + py::str(text),
                                                       "dialect"_a = sqlglot_dialect);
                py::object table = parsed.attr("find")(exp_class("Table"));
                py::object key = table.is_none() ? py::none() : external_key(table);
                if (!key.is_none() && !externals_.contains(key)) externals_[key] = item[py::int_(1)];
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            continue;
        }
        Relation r;
        r.name = item[py::int_(0)];
        r.internal = item[py::int_(1)];
        if (py::isinstance<py::str>(r.name) && contains(r.name, quote)) r.unquoted = r.name.attr("replace")(quote, "");
        relations_.push_back(std::move(r));
    }
}

py::object ModelContext::substitute(py::object sql, bool unquoted_too) {
    if (!relations_read_) read_relations();
    bool texts = py::isinstance<py::str>(sql);
    for (auto& r : relations_) texts = texts && py::isinstance<py::str>(r.name) && py::isinstance<py::str>(r.internal);
    if (!texts) {
        // Not all text: the plain replacements, one relation after the other.
        for (auto& r : relations_) {
            sql = sql.attr("replace")(r.name, r.internal);
            if (unquoted_too && r.unquoted) sql = sql.attr("replace")(r.unquoted, r.internal);
        }
        return sql;
    }
    auto& matcher = matcher_[unquoted_too ? 1 : 0];
    if (!matcher) {
        std::vector<std::string> patterns;
        for (auto& r : relations_) {
            r.pattern = static_cast<int>(patterns.size());
            patterns.push_back(r.name.cast<std::string>());
            if (unquoted_too && r.unquoted) {
                r.unquoted_pattern = static_cast<int>(patterns.size());
                patterns.push_back(r.unquoted.cast<std::string>());
            }
        }
        matcher = std::make_unique<Occurrences>(patterns);
    }
    // Only the relation names the text holds are replaced, still in order.
    std::vector<bool> found = matcher->in(sql.cast<std::string>());
    for (auto& r : relations_) {
        if (found[r.pattern]) sql = sql.attr("replace")(r.name, r.internal);
        if (unquoted_too && r.unquoted && found[r.unquoted_pattern]) sql = sql.attr("replace")(r.unquoted, r.internal);
    }
    return sql;
}

void ModelContext::name_external_tables(py::handle tree) {
    if (!relations_read_) read_relations();
    if (!py::len(externals_)) return;
    py::object to_identifier = exp_class("to_identifier");
    for (auto table : py::list(tree.attr("find_all")(exp_class("Table")))) {
        py::object key = external_key(table);
        if (key.is_none() || !externals_.contains(key)) continue;
        table.attr("set")("this", to_identifier(externals_[key]));
    }
}

py::object ModelContext::schema_for(py::handle tree) {
    TablesRead read = tables_read(tree);
    py::object filter = own("filter_schema");
    py::object filtered = filter.is(original_filter_schema) ? schema_entries(schema_replaced, read.names)
                                                            : filter(tree, schema_replaced);
    if (!qm::truthy(filtered)) return filtered;
    // sqlglot adds a CSV file's table to the schema it is given.
    if (read.csv) return filtered;
    for (auto name : read.names) {
        if (known_.contains(name)) continue;
        // sqlglot may resolve it against a catalog table of other case.
        if (known_.contains(name.attr("lower")()) || known_.contains(name.attr("upper")())) return filtered;
    }
    // The same catalog entries as `filtered` for every table the tree reads.
    return shared_schema();
}

py::object ModelContext::shared_schema() {
    if (!shared_schema_) {
        shared_schema_ = qm::late("sqlglot.schema", "ensure_schema")(known_, "dialect"_a = sqlglot_dialect);
    }
    return shared_schema_;
}

void ModelContext::prepare_shared() {
    if (!relations_read_) read_relations();
    if (py::len(known_)) shared_schema();
}

namespace {

// The SELECT that opens a query: its first, through UNION operands and
// parentheses; None when that is no SELECT.
py::object first_select(py::handle query) {
    py::object node = py::reinterpret_borrow<py::object>(query);
    py::object Union = exp_class("Union"), Subquery = exp_class("Subquery"), Select = exp_class("Select");
    while (py::isinstance(node, Union) || py::isinstance(node, Subquery)) node = node.attr("this");
    return py::isinstance(node, Select) ? node : py::none();
}

// The SELECTs of the positional UNION `query` after its first, as long as
// every one lists `count` projections and none is a *; false when the
// query is another set operation (by name, EXCEPT, INTERSECT) or a branch
// differs.
bool other_branches_list(py::handle query, size_t count) {
    py::object Union = exp_class("Union"), Subquery = exp_class("Subquery"), Select = exp_class("Select");
    py::object SetOperation = exp_class("SetOperation");
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(query)};
    bool first = true;  // the leftmost branch comes first off the stack
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        while (py::isinstance(node, Subquery)) node = node.attr("this");
        if (py::isinstance(node, SetOperation)) {
            py::object args = node.attr("args");
            if (!py::isinstance(node, Union) || qm::truthy(args.attr("get")("by_name")) ||
                qm::truthy(args.attr("get")("side")) || qm::truthy(args.attr("get")("kind"))) {
                return false;
            }
            stack.push_back(node.attr("expression"));
            stack.push_back(node.attr("this"));
            continue;
        }
        if (!py::isinstance(node, Select)) return false;
        if (first) {
            first = false;
            continue;
        }
        py::list selects(node.attr("selects"));
        if (py::len(selects) != count) return false;
        for (auto sel : selects) {
            if (qm::truthy(sel.attr("is_star"))) return false;
        }
    }
    return true;
}

}  // namespace

// A UNION takes its column names from its first SELECT, and a model's
// columns are its body's: so the model's columns, in order, are what a *
// in the first SELECT of a body that is a positional UNION gives, when it
// is that SELECT's only * and the other branches list as many columns as
// the model has.  Such a * is here because the catalog lacks its
// relation's columns; it becomes those columns, as its modifiers give them.
void ModelContext::expand_body_star(py::handle key, py::handle tree, py::handle schema) {
    if (!py::isinstance(tree, exp_class("Union"))) return;
    py::object select = first_select(tree);
    if (select.is_none()) return;
    py::list selects(select.attr("selects"));
    long star_at = -1;
    for (size_t i = 0; i < py::len(selects); ++i) {
        if (!qm::truthy(selects[i].attr("is_star"))) continue;
        if (star_at >= 0) return;  // several stars: their shares are not known
        star_at = static_cast<long>(i);
    }
    if (star_at < 0) return;
    py::object columns = schema_replaced.attr("get")(key);
    if (columns.is_none() || !qm::truthy(columns)) return;
    py::list names(columns);
    if (py::len(names) < py::len(selects) || !other_branches_list(tree, py::len(names))) return;

    py::object scope;
    for (auto candidate : qm::late("sqlglot.optimizer.scope", "traverse_scope")(tree)) {
        if (py::object(candidate.attr("expression")).is(select)) scope = py::reinterpret_borrow<py::object>(candidate);
    }
    if (!scope) return;
    py::object sqlglot_schema = qm::late("sqlglot.schema", "ensure_schema")(
        qm::truthy(schema) ? py::reinterpret_borrow<py::object>(schema) : py::object(py::none()),
        "dialect"_a = sqlglot_dialect);
    py::object resolver = qm::late("sqlglot.optimizer.qualify_columns", "Resolver")(scope, sqlglot_schema);
    py::list stars;
    stars.append(selects[star_at]);
    bool infer = qm::truthy(sqlglot_schema.attr("empty"));
    py::list expanded;
    for (long i = 0; i < star_at; ++i) expanded.append(selects[i]);
    size_t given = py::len(names) - (py::len(selects) - 1);
    for (size_t i = 0; i < given; ++i) {
        expanded.append(star_projection(scope, resolver, stars, names[star_at + i], infer));
    }
    for (size_t i = star_at + 1; i < py::len(selects); ++i) expanded.append(selects[i]);
    select.attr("select")(*expanded, "append"_a = false, "copy"_a = false);
}

namespace {

// sqlglot's pushdown_predicates imports the athena and presto dialects on
// every call, only to tell whether a join to UNNEST must stay a cross join
// in them; loading those dialects costs a process about 20 ms, more than a
// small model's lineage.  For a dialect of neither family the rule runs as a
// copy that gets stand-ins for the two classes, which nothing is an
// instance of: the same result without the imports.  The copy is made once
// per process.
py::object rule_to_run(py::handle rule, py::handle sqlglot_dialect) {
    py::object original = qm::late("sqlglot.optimizer.pushdown_predicates", "pushdown_predicates");
    if (!rule.is(original)) return py::reinterpret_borrow<py::object>(rule);
    for (auto cls : py::type::handle_of(sqlglot_dialect).attr("__mro__")) {
        py::object module = cls.attr("__module__");
        if (eq(module, "sqlglot.dialects.athena") || eq(module, "sqlglot.dialects.presto")) {
            return original;
        }
    }
    py::module_ m = py::module_::import(MODULE);
    if (py::hasattr(m, "_pushdown_predicates_elsewhere")) return m.attr("_pushdown_predicates_elsewhere");

    py::object builtins = py::module_::import("builtins");
    py::object real_import = builtins.attr("__import__");
    py::object stand_in = qm::builtin("type")("NotThisDialect", py::make_tuple(), py::dict());
    py::object dialects = qm::late("types", "SimpleNamespace")("Athena"_a = stand_in, "Presto"_a = stand_in);
    py::cpp_function import_(
        [real_import, dialects](py::args args, py::kwargs kwargs) -> py::object {
            if (py::len(args) && (eq(args[0], "sqlglot.dialects.athena") || eq(args[0], "sqlglot.dialects.presto"))) {
                return dialects;
            }
            return real_import(*args, **kwargs);
        },
        py::name("__import__"));
    py::dict own_builtins(builtins.attr("__dict__"));
    own_builtins = own_builtins.attr("copy")();
    own_builtins["__import__"] = import_;
    py::dict globals = py::dict(original.attr("__globals__")).attr("copy")();
    globals["__builtins__"] = own_builtins;
    py::object copy = qm::late("types", "FunctionType")(original.attr("__code__"), globals,
                                                         original.attr("__name__"), original.attr("__defaults__"),
                                                         original.attr("__closure__"));
    copy.attr("__kwdefaults__") = original.attr("__kwdefaults__");
    copy.attr("__qualname__") = original.attr("__qualname__");
    copy.attr("__module__") = original.attr("__module__");
    m.attr("_pushdown_predicates_elsewhere") = copy;
    return copy;
}

}  // namespace

py::object ModelContext::optimize(py::object tree, py::handle schema) {
    if (func_rules.equal(py::tuple())) return tree;
    if (!rules_read_) {
        rules_read_ = true;
        py::object argspec = qm::late("inspect", "getfullargspec");
        for (auto rule : func_rules) {
            rules_.emplace_back(rule_to_run(rule, sqlglot_dialect), py::list(argspec(rule).attr("args")));
        }
    }
    // As sqlglot's optimize, without its copy of the tree.
    py::object given = qm::truthy(schema) ? py::reinterpret_borrow<py::object>(schema) : py::none();
    py::object schema_ = qm::late("sqlglot.schema", "ensure_schema")(given, "dialect"_a = sqlglot_dialect);
    py::dict possible("db"_a = py::none(), "catalog"_a = py::none(), "schema"_a = schema_, "dialect"_a = sqlglot_dialect,
                      "isolate_tables"_a = true, "quote_identifiers"_a = false);
    for (auto& [rule, params] : rules_) {
        py::dict kwargs;
        for (auto param : params) {
            if (possible.contains(param)) kwargs[param] = possible[param];
        }
        tree = rule(tree, **kwargs);
    }
    return tree;
}

// ------------------------------------------------------------ one model

namespace {
ModelContext* active_context = nullptr;
}

ActiveContext::ActiveContext(ModelContext& ctx) : previous_(active_context) { active_context = &ctx; }
ActiveContext::~ActiveContext() { active_context = previous_; }

py::tuple process_model(ModelContext& ctx, py::object k, py::object v, py::object errors, py::handle unplaced) {
    py::object dialect = ctx.dialect, node_lookup_inv = ctx.node_lookup_inv, func_rules = ctx.func_rules;
    py::object sg = ctx.sqlglot_dialect;  // for sqlglot; records keep `dialect`
    py::dict compiled_ast_replaced, compiled_sql_replaced;
    py::object ErrorType = own("QuillmereErrorType");
    auto failed = [&]() { return py::make_tuple(py::dict(), py::dict(), errors); };

    py::object v_new = v;
    py::object v_new_ast_;
    try {
        if (eq(v, "")) {
            py::object e = qm::builtin("Exception")("Model has no contents");
            own("build_cli_error")(errors, ErrorType.attr("NO_CONTENTS_ERROR"), node_lookup_inv, k, v, dialect, e,
                                   func_rules);
            return failed();
        }
        py::object maybe_parse = own("maybe_parse");
        py::object transform = own("adj_sqlglot_transform");
        py::object unquote_identifier = own("unquote_identifier");
        bool snowflake = eq(dialect, "snowflake");
        // The tree of the rewritten text, as qualification receives it.
        auto parse = [&]() {
            py::object ast_ = maybe_parse(v_new, "dialect"_a = sg);
            if (snowflake) transform(ast_, unquote_identifier);
            ctx.name_external_tables(ast_);
            return ast_;
        };
        auto qualify_and_optimize = [&](bool unquote_after_qualify) {
            py::object ast_ = parse();
            py::object schema = ctx.schema_for(ast_);
            struct ColumnsProjections {
                bool previous = columns_projections;
                ~ColumnsProjections() { columns_projections = previous; }
            } restore;
            // Function names take any case: COLUMNS, columns, Columns.
            columns_projections = contains(v_new.attr("lower")(), py::str("columns"));
            // The stale-catalog retry starts again from the text, not from
            // a copy taken of every tree beforehand.
            auto [qualified, qualification_errors] = qualify_with_fallback(ast_, schema, sg, parse);
            columns_projections = restore.previous;
            v_new_ast_ = qualified;
            if (qm::truthy(qualification_errors)) {
                errors = record_qualification_errors(errors, qualification_errors, k, v_new, dialect, func_rules,
                                                     node_lookup_inv, unplaced);
            }
            if (unquote_after_qualify) transform(v_new_ast_, unquote_identifier);
            // Lineage reads the body's * through the model's own columns.
            if (ctx.full_optimize && contains(v_new, py::str("*"))) {
                ctx.expand_body_star(get_or(ctx.find_replace_dict, k, k), v_new_ast_, schema);
            }
            // The tree is this model's own: optimised in place unless
            // optimize_sql_item has been replaced.
            py::object optimize = own("optimize_sql_item");
            v_new_ast_ = optimize.is(original_optimize_sql_item) ? ctx.optimize(v_new_ast_, schema)
                                                                 : optimize(v_new_ast_, schema, dialect, func_rules);
        };
        if (snowflake) {
            py::object ast_helper = maybe_parse(v, "dialect"_a = sg);
            transform(ast_helper, own("unquote_table_identifier"));
            v_new = ast_helper.attr("sql")("dialect"_a = sg);
            v_new = ctx.substitute(v_new, true);
            v_new = v_new.attr("upper")();
            qualify_and_optimize(true);
            transform(v_new_ast_, unquote_identifier);
        } else if (eq(dialect, "bigquery") || eq(dialect, "databricks")) {
            v_new = ctx.substitute(v_new, false);
            qualify_and_optimize(false);
            transform(v_new_ast_, unquote_identifier);
        } else {
            v_new = ctx.substitute(v_new, false);
            v_new = v_new.attr("lower")();
            qualify_and_optimize(false);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const char* kind = e.matches(own("OptimizeError"))  ? "OPTIMIZE_ERROR"
                           : e.matches(own("ParseError")) ? "PARSE_ERROR"
                                                          : "MISCELLANEOUS_ERROR";
        own("build_cli_error")(errors, ErrorType.attr(kind), node_lookup_inv, k, v_new, dialect, e.value(),
                               func_rules);
        return failed();
    }

    // Storing: a tree that cannot be rendered costs this model, not the call.
    try {
        py::object key = get_or(ctx.find_replace_dict, k, k);
        py::object sql = v_new_ast_.attr("sql")("dialect"_a = sg);
        py::object transform = own("adj_sqlglot_transform"), remove_comments = own("remove_comments");
        if (transform.is(original_adj_sqlglot_transform) && remove_comments.is(original_remove_comments)) {
            // What that transformation does, without a call for each node.
            py::str comments("comments");
            walk(v_new_ast_, exp_class("Expr"), [&](py::handle node) { node.attr(comments) = py::none(); });
        } else {
            transform(v_new_ast_, remove_comments);
        }
        compiled_sql_replaced[key] = sql;
        compiled_ast_replaced[key] = v_new_ast_;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        own("build_cli_error")(errors, ErrorType.attr("MISCELLANEOUS_ERROR"), node_lookup_inv, k, v_new, dialect,
                               e.value(), func_rules);
        return failed();
    }
    return py::make_tuple(compiled_ast_replaced, compiled_sql_replaced, errors);
}

// ------------------------------------------------------------ preparation

namespace {

// Compiles, in one dbt run, the selected nodes whose compiled SQL is missing,
// before any of them is read (one run per node costs seconds each).  Returns
// the ids that run was for: one still without SQL afterwards is not compiled
// again by itself.  A project without batch compiling leaves every node to
// get_compiled_sql.
py::set compile_in_one_run(py::handle proj, const py::list& node_ids) {
    py::object compile_missing_sql = py::getattr(proj, "compile_missing_sql", py::none());
    if (compile_missing_sql.is_none() || !py::len(node_ids)) return py::set();
    return py::set(compile_missing_sql(node_ids));
}

// The compiled code the manifest holds for each of `node_ids` whose compiled
// file is missing (dbt writes none for a snapshot, and a target may have lost
// its compiled directory).  That is the SQL of the project's own last run,
// made with its vars: compiling again would parse the whole project anew
// without them.  A project that cannot give file paths gives nothing here.
py::dict compiled_code_without_file(py::handle proj, py::handle nodes, const py::list& node_ids) {
    py::dict found;
    py::object path_of = py::getattr(proj, "get_compiled_sql_path", py::none());
    if (path_of.is_none()) return found;
    py::object exists = qm::late("os.path", "exists");
    for (auto node_id : node_ids) {
        py::object code = nodes[node_id].attr("get")("compiled_code");
        // An empty model has no file either and nothing to trace.
        if (!py::isinstance<py::str>(code) || !qm::truthy(code)) continue;
        py::object path = path_of(node_id, "errors"_a = py::list());
        if (path.is_none() || qm::truthy(exists(path))) continue;
        found[node_id] = code;
    }
    return found;
}

// The record of a selected Python model, of the kind of a model whose SQL
// does not parse.
py::object python_model_record(py::handle proj, py::handle node_id, py::handle record, bool full_optimize) {
    py::object error = own("QuillmereCliError")(
        "node_id"_a = node_id, "type"_a = own("QuillmereErrorType").attr("PARSE_ERROR"),
        "msg"_a = "This is a Python model: its columns cannot be traced from SQL", "dialect"_a = proj.attr("dialect"));
    py::object code = record.attr("get")("compiled_code");
    if (!qm::truthy(code)) code = record.attr("get")("raw_code");
    if (!py::isinstance<py::str>(code)) code = py::str("");
    error.attr("attach_context")("sql"_a = code, "func_rules"_a = own(full_optimize ? "RULES" : "VALIDATE_RULES"));
    return error;
}

}  // namespace

Selection select_nodes(const graphs::DiGraph& graph, py::handle node_ids, py::handle adj_predecessor_depth,
                       py::handle adj_successor_depth) {
    Selection s;
    if (node_ids.is_none()) {
        // Without a request every node is selected; the SQL of sources and
        // seeds is still not read.
        s.whole = true;
        s.full_node_list_with_parents = graph.nodes();
        for (auto id : s.full_node_list_with_parents) {
            if (!starts_with_source_or_seed(id)) s.full_node_list.append(id);
        }
        return s;
    }
    py::list requested;
    for (auto id : node_ids) {
        if (graph.has(id)) requested.append(id);
    }
    auto has = [&](py::handle node) { return graph.has(node); };
    auto missing = [](py::handle node, py::handle) { throw py::key_error(py::repr(node)); };
    py::object predecessor_depth = py::reinterpret_borrow<py::object>(adj_predecessor_depth);
    py::object successor_depth = py::reinterpret_borrow<py::object>(adj_successor_depth);
    auto exclude = [] { return list_of({py::bool_(true), py::bool_(false)}); };
    // Ancestors along the graph's edges, descendants along its reverse's.
    py::object outs = graphs::add_parents(graph.succ, has, missing, list_of({py::list(), py::list()}), requested,
                                          list_of({predecessor_depth, predecessor_depth + py::int_(1)}), exclude());
    outs = graphs::add_parents(graph.reverse_successors(), has, missing, outs, requested,
                               list_of({successor_depth, successor_depth}), exclude());
    s.full_node_list = outs[py::int_(0)];
    s.full_node_list_with_parents = outs[py::int_(1)];
    return s;
}

Prepared prepare(py::handle proj, py::handle node_ids, py::handle adj_predecessor_depth,
                 py::handle adj_successor_depth, py::handle recompile_if_necessary, bool full_optimize) {
    Prepared p;
    proj.attr("build_model_graph")("include_sources"_a = true);
    p.model_graph = graphs::model_graph_of(proj);
    p.selection = select_nodes(p.model_graph, node_ids, adj_predecessor_depth, adj_successor_depth);
    p.table_dag = p.selection.whole ? p.model_graph : p.model_graph.induced(p.selection.full_node_list);
    p.table_dag_with_parents =
        p.selection.whole ? p.model_graph : p.model_graph.induced(p.selection.full_node_list_with_parents);
    py::set full_node_list(p.selection.full_node_list);
    py::set full_node_list_with_parents(p.selection.full_node_list_with_parents);

    py::object dialect = proj.attr("dialect");
    bool snowflake = eq(dialect, "snowflake");
    py::object manifest = proj.attr("manifest");
    py::dict merged;
    merged.attr("update")(manifest["nodes"]);
    merged.attr("update")(manifest["sources"]);
    py::object supported = own("SUPPORTED_RESOURCE_TYPES");

    for (auto item : merged) {
        if (!contains(supported, item.second["resource_type"])) continue;
        py::object relation = proj.attr("get_relation_name")(item.first);
        if (!relation.is_none()) p.node_lookup[item.first] = relation;
    }
    // A relation that several nodes render to (by one name, or by names that
    // give one internal table name) belongs to the last of them that can be
    // referenced; an analysis never can, unless only analyses share it.  Any
    // other analysis there gets a relation key of its own, its unique id, so
    // that neither node's lineage replaces the other's.
    py::dict owner, owned_by_analysis, internal_of, external_names;
    py::set external_taken;
    auto is_analysis = [&](py::handle id) { return eq(merged[id]["resource_type"], "analysis"); };
    for (auto item : p.node_lookup) {
        py::object internal;
        if (external_relation(item.second)) {
            if (!external_names.contains(item.second)) {
                external_names[item.second] = external_table_name(item.second, snowflake, external_taken);
            }
            internal = external_names[item.second];
        } else {
            internal = internal_table_name(py::reinterpret_borrow<py::object>(item.second), dialect);
        }
        internal_of[item.first] = internal;
        bool analysis = is_analysis(item.first);
        if (!owner.contains(internal) || !analysis || qm::truthy(owned_by_analysis[internal])) {
            owner[internal] = item.first;
            owned_by_analysis[internal] = py::bool_(analysis);
        }
    }
    py::set taken(owner.attr("keys")());
    py::dict shared_relation;  // such an analysis -> the relation it renders to
    for (auto item : p.node_lookup) {
        py::object id = py::reinterpret_borrow<py::object>(item.first);
        py::object internal = internal_of[id];
        if (is_analysis(id) && !eq(owner[internal], id)) {
            shared_relation[id] = p.node_lookup[owner[internal]];
            internal = replace(id, ".", "_____").attr(snowflake ? "upper" : "lower")();
            while (taken.contains(internal)) internal = internal + py::str("_");
            taken.add(internal);
            p.node_lookup[id] = id;
            p.find_replace_dict[id] = internal;
            continue;
        }
        p.find_replace_dict[item.second] = internal;
    }

    // A Python model's code is no SQL: it is not compiled nor read, and its
    // record says why it has no column lineage.
    auto is_python = [](py::handle record) { return eq(record.attr("get")("language"), "python"); };
    py::object recompile = py::reinterpret_borrow<py::object>(recompile_if_necessary);
    py::list selected;
    for (auto item : merged) {
        if (p.node_lookup.contains(item.first) && full_node_list.contains(item.second["unique_id"]) &&
            !is_python(item.second)) {
            selected.append(item.first);
        }
    }
    // A node without a compiled file takes the manifest's compiled code;
    // only nodes that have neither are compiled, all in one dbt run first.
    // Those that dbt could not compile are not tried again one by one.
    py::dict from_manifest = compiled_code_without_file(proj, merged, selected);
    py::set compiled_here;
    if (qm::truthy(recompile)) {
        py::list to_compile;
        for (auto node_id : selected) {
            if (!from_manifest.contains(node_id)) to_compile.append(node_id);
        }
        compiled_here = compile_in_one_run(proj, to_compile);
    }
    for (auto item : merged) {
        if (!p.node_lookup.contains(item.first)) continue;
        py::object record = py::reinterpret_borrow<py::object>(item.second);
        py::object unique_id = record["unique_id"];
        if (full_node_list_with_parents.contains(unique_id)) {
            p.table_nodes_original_file_paths[item.first] = record["original_file_path"];
        }
        if (full_node_list.contains(unique_id) && is_python(record)) {
            p.errors.append(python_model_record(proj, item.first, record, full_optimize));
        } else if (from_manifest.contains(item.first)) {
            p.compiled_sql[p.node_lookup[item.first]] = from_manifest[item.first];
        } else if (full_node_list.contains(unique_id)) {
            py::object run_if_necessary = compiled_here.contains(item.first) ? py::bool_(false) : recompile;
            p.compiled_sql[p.node_lookup[item.first]] = proj.attr("get_compiled_sql")(
                item.first, "errors"_a = p.errors, "run_if_necessary"_a = run_if_necessary);
        }
    }

    py::object catalog = proj.attr("catalog");
    py::dict catalog_entries;
    catalog_entries.attr("update")(catalog["nodes"]);
    catalog_entries.attr("update")(catalog["sources"]);
    const char* fold = snowflake ? "upper" : "lower";
    py::dict schema;
    for (auto item : catalog_entries) {
        py::object unique_id = item.second["unique_id"];
        if (!p.node_lookup.contains(unique_id)) continue;
        py::dict columns;
        schema[p.node_lookup[unique_id]] = columns;
        for (auto column : item.second["columns"].attr("items")()) {
            py::object name = column[py::int_(0)];
            py::object type_text = py::str(column[py::int_(1)]["type"]);
            columns[name.attr(fold)()] = type_text.attr(fold)();
        }
        // The catalog names a relation by one of the nodes that render to
        // it: its columns are the relation's too, unless its owner's own
        // entry says otherwise.
        if (shared_relation.contains(unique_id) && !schema.contains(shared_relation[unique_id])) {
            schema[shared_relation[unique_id]] = columns;
        }
    }
    for (auto item : schema) p.schema_replaced[p.find_replace_dict[item.first].attr(fold)()] = item.second;

    for (auto item : p.node_lookup) p.node_lookup_inv[item.second] = item.first;
    return p;
}

}  // namespace qm::lineage

QUILLMERE_MODULE("quillmere.cli.lineage.parse") {
    qm::lineage::import_sqlglot();
    qm::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    qm::lazy_import(m, "networkx", "nx");
    qm::import(m, "sqlglot");
    qm::from_import(m, "sqlglot", {"exp", "maybe_parse"});
    qm::from_import(m, "sqlglot.errors", {"OptimizeError", "ParseError"});
    qm::from_import(m, "sqlglot.optimizer", {"optimize"});
    // sqlglot's qualify as the lineage work needs it (see qualify_columns).
    qm::def(m, "qualify(expression, dialect=None, db=None, catalog=None, schema=None, expand_alias_refs=True, "
               "infer_schema=None, isolate_tables=False, qualify_columns=True, validate_qualify_columns=True, "
               "quote_identifiers=True, identify=True)",
            [](qm::Args& a) { return qm::lineage::qualify(a, sqlglot_step, sqlglot_columns); });
    qm::from_import(m, "sqlglot.optimizer.scope", {"traverse_scope"});
    // The columns outer queries read, pushed down into the queries they read;
    // a * over a source of unknown columns gives way to those columns.
    qm::def(m, "pushdown_projections(expression, schema=None)", [](qm::Args& a) {
        return qm::lineage::pushdown_projections(a["expression"], a["schema"]);
    });
    qm::from_import(m, "sqlglot.optimizer.normalize", {"normalize"});
    qm::from_import(m, "sqlglot.optimizer.unnest_subqueries", {"unnest_subqueries"});
    qm::from_import(m, "sqlglot.optimizer.pushdown_predicates", {"pushdown_predicates"});
    qm::from_import(m, "sqlglot.optimizer.optimize_joins", {"optimize_joins"});
    qm::from_import(m, "sqlglot.optimizer.eliminate_subqueries", {"eliminate_subqueries"});
    qm::from_import(m, "sqlglot.optimizer.merge_subqueries", {"merge_subqueries"});
    qm::from_import(m, "sqlglot.optimizer.eliminate_joins", {"eliminate_joins"});
    qm::from_import(m, "sqlglot.optimizer.eliminate_ctes", {"eliminate_ctes"});
    qm::from_import(m, "sqlglot.optimizer.qualify_columns", {"quote_identifiers"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});
    qm::from_import(m, "quillmere.cli.utils.graphs", {"add_parents"});

    // The manifest resource types that get a relation name.
    m.attr("SUPPORTED_RESOURCE_TYPES") = py::eval("['source', 'seed', 'model', 'analysis', 'snapshot']");

    // Optimiser rules for lineage, and none for validation.
    m.attr("RULES") = py::make_tuple(m.attr("pushdown_projections"), m.attr("normalize"),
                                     m.attr("unnest_subqueries"), m.attr("pushdown_predicates"),
                                     m.attr("optimize_joins"), m.attr("eliminate_subqueries"),
                                     m.attr("merge_subqueries"), m.attr("eliminate_joins"),
                                     m.attr("eliminate_ctes"), m.attr("quote_identifiers"));
    m.attr("VALIDATE_RULES") = py::tuple();

    // ------------------------------------------------------------ pipeline

    qm::def(m, "polyparse(proj, node_ids: Optional[List[str]] = None, adj_predecessor_depth: int = 0, "
               "adj_successor_depth: int = 1, use_for_lineage: bool = True, recompile_if_necessary: bool = True)",
            [](qm::Args& a) -> py::object {
        py::object proj = a["proj"];
        qm::lineage::Prepared p =
            qm::lineage::prepare(proj, a["node_ids"], a["adj_predecessor_depth"], a["adj_successor_depth"],
                                 a["recompile_if_necessary"], qm::truthy(a["use_for_lineage"]));
        qm::lineage::ModelContext ctx(proj.attr("dialect"), p.find_replace_dict, p.schema_replaced,
                                      p.node_lookup_inv, qm::truthy(a["use_for_lineage"]));
        qm::lineage::ActiveContext active(ctx);
        py::object errors = p.errors;
        py::dict compiled_sql_replaced, compiled_ast_replaced;
        py::object process_sql_item = own("process_sql_item");
        for (auto item : p.compiled_sql) {
            if (!qm::truthy(item.second)) continue;
            py::tuple result = process_sql_item(item.first, item.second, ctx.dialect, ctx.find_replace_dict,
                                                ctx.schema_replaced, errors, ctx.node_lookup_inv,
                                                "full_optimize"_a = a["use_for_lineage"]);
            errors = result[2];
            compiled_sql_replaced.attr("update")(result[1]);
            compiled_ast_replaced.attr("update")(result[0]);
        }
        // The selection as networkx subgraph views of the model graph.
        py::object model_graph = proj.attr("model_graph"), table_dag = model_graph, table_dag_with_parents = model_graph;
        if (!p.selection.whole) {
            table_dag = qm::lineage::induced_subgraph(MODULE, model_graph, p.selection.full_node_list);
            table_dag_with_parents =
                qm::lineage::induced_subgraph(MODULE, model_graph, p.selection.full_node_list_with_parents);
        }
        return py::make_tuple(compiled_sql_replaced, compiled_ast_replaced, p.schema_replaced, table_dag,
                              table_dag_with_parents, errors, p.find_replace_dict, p.node_lookup,
                              p.table_nodes_original_file_paths);
    });

    // One model's compiled SQL to its qualified and optimised tree over
    // internal table names.
    // `unplaced`, a list, takes a pair (record, column) for each record of a
    // column that qualification could not place.
    qm::def(m, "process_sql_item(k, v, dialect, find_replace_dict, schema_replaced, errors, node_lookup_inv, "
               "full_optimize=True, unplaced=None)",
            [](qm::Args& a) -> py::object {
        bool full_optimize = qm::truthy(a["full_optimize"]);
        qm::lineage::ModelContext* ctx = qm::lineage::active_context;
        if (ctx && ctx->dialect.is(a["dialect"]) && ctx->find_replace_dict.is(a["find_replace_dict"]) &&
            ctx->schema_replaced.is(a["schema_replaced"]) && ctx->node_lookup_inv.is(a["node_lookup_inv"]) &&
            ctx->full_optimize == full_optimize) {
            return qm::lineage::process_model(*ctx, a["k"], a["v"], a["errors"], a["unplaced"]);
        }
        qm::lineage::ModelContext own_ctx(a["dialect"], a["find_replace_dict"], a["schema_replaced"],
                                          a["node_lookup_inv"], full_optimize);
        return qm::lineage::process_model(own_ctx, a["k"], a["v"], a["errors"], a["unplaced"]);
    });

    // ------------------------------------------------------------ selection

    qm::def(m, "get_node_list(node_ids: Optional[List[str]], table_dag_adj: 'nx.DiGraph') -> Optional[List[str]]",
            [](qm::Args& a) -> py::object {
        if (a.none("node_ids")) return py::none();
        py::object graph = a["table_dag_adj"];
        py::list kept;
        for (auto id : a["node_ids"]) {
            if (contains(graph, id)) kept.append(id);
        }
        return kept;
    });

    qm::def(m, "filter_model_graph(table_dag_adj: 'nx.DiGraph', node_ids: Optional[List[str]], "
               "adj_predecessor_depth: int = 0, adj_successor_depth: Optional[int] = 0)",
            [](qm::Args& a) -> py::object {
        py::object graph = a["table_dag_adj"];
        qm::lineage::Selection s = qm::lineage::select_nodes(qm::graphs::DiGraph::of(graph), a["node_ids"],
                                                             a["adj_predecessor_depth"], a["adj_successor_depth"]);
        if (s.whole) return py::make_tuple(graph, graph, s.full_node_list, s.full_node_list_with_parents);
        return py::make_tuple(qm::lineage::induced_subgraph(MODULE, graph, s.full_node_list),
                              qm::lineage::induced_subgraph(MODULE, graph, s.full_node_list_with_parents),
                              s.full_node_list, s.full_node_list_with_parents);
    });

    qm::def(m, "get_table_lineage_only(proj, node_ids: Optional[List[str]] = None, predecessor_depth: int = 0, "
               "successor_depth: Optional[int] = 1)",
            [](qm::Args& a) -> py::object {
        py::object proj = a["proj"];
        proj.attr("build_model_graph")("include_sources"_a = true);
        qm::graphs::DiGraph model_graph = qm::graphs::model_graph_of(proj);
        qm::lineage::Selection selection = qm::lineage::select_nodes(model_graph, a["node_ids"],
                                                                     a["predecessor_depth"], a["successor_depth"]);
        py::list errors = qm::lineage::missing_node_records(proj, a["node_ids"], model_graph.succ);

        py::object manifest = proj.attr("manifest");
        py::object nodes = manifest["nodes"];
        py::object sources = manifest.attr("get")("sources");
        if (sources.is_none()) sources = py::dict();
        py::dict table_nodes_original_file_paths;
        for (auto id : selection.full_node_list_with_parents) {
            py::object record = nodes.attr("get")(id);
            if (record.is_none()) record = sources.attr("get")(id, py::dict());
            table_nodes_original_file_paths[id] = record.attr("get")("original_file_path");
        }
        qm::graphs::DiGraph table_dag_with_parents =
            selection.whole ? model_graph : model_graph.induced(selection.full_node_list_with_parents);
        py::dict no_renames;
        py::object col_graph_out = qm::graphs::DiGraph().reverse_node_link(no_renames);
        py::object table_graph_out = table_dag_with_parents.reverse_node_link(no_renames);
        return py::make_tuple(col_graph_out, table_graph_out, errors, table_nodes_original_file_paths);
    });

    // ------------------------------------------------------------ helpers

    qm::def(m, "get_parents(tpl: Tuple[Any, ...]) -> Tuple[Any, ...]", [](qm::Args& a) -> py::object {
        py::tuple tpl = a["tpl"];
        py::object parent = tpl[py::len(tpl) - 1].attr("parent");
        if (parent.is_none()) return tpl;
        py::list chain(tpl);
        while (!parent.is_none()) {
            chain.append(parent);
            parent = parent.attr("parent");
        }
        return py::tuple(chain);
    });

    qm::def(m, "get_lowest_cte(tpl: Tuple[Any, ...]) -> Optional[str]", [](qm::Args& a) -> py::object {
        py::object CTE = exp_class("CTE");
        for (auto node : own("get_parents")(a["tpl"])) {
            if (py::isinstance(node, CTE)) return node.attr("alias");
        }
        return py::none();
    });

    qm::def(m, "revert_names(names: List[str], find_replace: Dict[str, str], lookup: Dict[str, str], "
               "lower: bool = True) -> List[str]",
            [](qm::Args& a) -> py::object {
        py::object find_replace = a["find_replace"], lookup = a["lookup"];
        bool lower = qm::truthy(a["lower"]);
        py::str dot(".");
        py::list out;
        for (auto name : a["names"]) {
            py::list parts = name.attr("split")(dot);
            py::object first = parts[0];
            if (contains(find_replace, first)) {
                py::object relation = find_replace[first];
                if (contains(lookup, relation)) parts[0] = lookup[relation];
            }
            if (lower) {
                size_t last = py::len(parts) - 1;
                parts[last] = parts[last].attr("lower")();
            }
            out.append(dot.attr("join")(parts));
        }
        return out;
    });

    qm::def(m, "unquote_identifier(node)", [](qm::Args& a) -> py::object {
        py::object node = a["node"];
        py::object Identifier = exp_class("Identifier");
        if (!py::isinstance(node, Identifier)) return node;
        return Identifier("this"_a = node.attr("name"), "quoted"_a = false);
    });

    qm::def(m, "unquote_table_identifier(node)", [](qm::Args& a) -> py::object {
        py::object node = a["node"];
        py::object Identifier = exp_class("Identifier");
        if (!py::isinstance(node, Identifier) || !py::isinstance(node.attr("parent"), exp_class("Table"))) return node;
        return Identifier("this"_a = node.attr("name"), "quoted"_a = false);
    });

    qm::def(m, "remove_comments(node)", [](qm::Args& a) -> py::object {
        py::object node = a["node"];
        node.attr("comments") = py::none();
        return node;
    });

    qm::def(m, "adj_sqlglot_transform(ast_, transform_func) -> None", [](qm::Args& a) -> py::object {
        if (!a.none("ast_")) a["ast_"].attr("transform")(a["transform_func"], "copy"_a = false);
        return py::none();
    });
    qm::lineage::original_remove_comments = py::object(m.attr("remove_comments")).release();
    qm::lineage::original_adj_sqlglot_transform = py::object(m.attr("adj_sqlglot_transform")).release();

    // The entries of `schema` whose tables (internal table names) the SQL
    // references, in the order of `schema`.  A table whose entry lists no
    // columns tells nothing and is left out (sqlglot cannot take it).
    qm::def(m, "filter_schema(parsed_sql, schema: Dict[str, Dict[str, str]]) -> Dict[str, Dict[str, str]]",
            [](qm::Args& a) -> py::object { return schema_entries(a["schema"], tables_read(a["parsed_sql"]).names); });
    qm::lineage::original_filter_schema = py::object(m.attr("filter_schema")).release();

    // ------------------------------------------------------------ qualification

    qm::def(m, "validate_qualify_columns_errors(expression)", [](qm::Args& a) -> py::object {
        py::object Select = exp_class("Select"), Pivot = exp_class("Pivot");
        py::object OptimizeError = own("OptimizeError");
        py::object get_lowest_cte = own("get_lowest_cte");
        py::list errors;
        auto message = [&](py::handle column, const char* prefix, const char* middle, const char* main_clause) {
            py::object text = column.attr("sql")("comments"_a = false);
            py::object cte = get_lowest_cte(py::make_tuple(column));
            py::str location = qm::truthy(cte) ? py::str(" in cte: '") + py::str(cte) + py::str("'")
                                               : py::str(main_clause);
            py::object error = OptimizeError(py::str(prefix) + py::str(text) + py::str(middle) + location +
                                             py::str(". Please qualify this column."));
            error.attr(UNPLACED_COLUMN) = replace(text, "\"", "");
            return error;
        };
        for (auto scope : own("traverse_scope")(a["expression"])) {
            if (!py::isinstance(scope.attr("expression"), Select)) continue;
            py::object external = scope.attr("external_columns");
            if (qm::truthy(external) && !qm::truthy(scope.attr("is_correlated_subquery")) &&
                !qm::truthy(scope.attr("pivots"))) {
                for (auto column : external) {
                    errors.append(message(column, UNRESOLVED_COLUMN, UNRESOLVED_AFTER,
                                          " in main clause"));
                }
            }
            for (auto column : scope.attr("unqualified_columns")) {
                // The value and name columns of an UNPIVOT are new names, not references.
                py::object pivot = column.attr("find_ancestor")(Pivot);
                if (!pivot.is_none() && qm::truthy(pivot.attr("args").attr("get")("unpivot"))) continue;
                errors.append(message(column, AMBIGUOUS_COLUMN, AMBIGUOUS_AFTER,
                                      "in main clause"));
            }
        }
        return errors;
    });

    // Qualifies against the catalog.  Columns left unresolved send the tree
    // through a second qualification by inference alone.  A catalog that
    // lacks a column the SQL names (a stale catalog) makes the first attempt
    // fail: the model is then qualified by inference alone from a copy taken
    // beforehand, and that failure leads the returned errors.
    qm::def(m, "qualify_sql_item(ast_, filtered_schema, dialect)", [](qm::Args& a) -> py::object {
        py::object ast_ = a["ast_"], filtered_schema = a["filtered_schema"];
        // Qualification changes the tree: the fallback starts from a copy
        // taken before it.
        py::object snapshot = qm::truthy(filtered_schema) ? ast_.attr("copy")() : py::none();
        auto [qualified, errors] =
            qualify_with_fallback(ast_, filtered_schema, a["dialect"], [&] { return snapshot; });
        return py::make_tuple(qualified, errors);
    });

    qm::def(m, "process_qualification_errors(errors, qualification_errors_it, k, v_new, dialect, func_rules, "
               "node_lookup_inv)",
            [](qm::Args& a) -> py::object {
        py::object errors = a["errors"];
        py::object OPTIMIZE_ERROR = own("QuillmereErrorType").attr("OPTIMIZE_ERROR");
        for (auto error : a["qualification_errors_it"]) {
            errors.attr("append")(make_record(OPTIMIZE_ERROR, a["node_lookup_inv"], a["k"], a["v_new"], a["dialect"],
                                              py::str(error), a["func_rules"]));
        }
        return errors;
    });

    qm::def(m, "optimize_sql_item(ast_, filtered_schema, dialect, rules)", [](qm::Args& a) -> py::object {
        py::object rules = a["rules"];
        if (rules.equal(py::tuple())) return a["ast_"];
        return own("optimize")(a["ast_"], "schema"_a = a["filtered_schema"], "dialect"_a = a["dialect"],
                               "rules"_a = rules);
    });
    qm::lineage::original_optimize_sql_item = py::object(m.attr("optimize_sql_item")).release();

    qm::def(m, "build_cli_error(errors, error_type, node_lookup_inv, k, v_new, dialect, e, func_rules) -> None",
            [](qm::Args& a) -> py::object {
        a["errors"].attr("append")(make_record(a["error_type"], a["node_lookup_inv"], a["k"], a["v_new"],
                                               a["dialect"], py::str(a["e"]), a["func_rules"]));
        return py::none();
    });
}
