// Column-level lineage: walks each selected model's optimised tree source by
// source, links every output column to the columns it is made from or
// depends on, bypasses the model's CTE columns, and returns the column and
// table graphs as node-link data.
#include "quillmere/cli/lineage/pipeline.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::contains;
using qm::eq;

constexpr const char* MODULE = "quillmere.cli.lineage.lineage";

const char* DOC =
    "Important note\n"
    "\n"
    "Our current lineage implementation is not fully compatible with deferral. Specifically, if a model is "
    "deferred, it may not receive the catalog/column info from the correct place, or else the catalog may not be "
    "available. Ideally, for deferral to work, we would leverage deferred catalogs for the first layer of "
    "dependencies, and then cascade those down directly, leveraging the deferred catalog for other layers only as "
    "a fallback. This would also have the benefit of allowing lineage changes without running dbt docs generate. "
    "But the tradeoff is lower reliability of lineage in cases where we can't fully parse the model.\n"
    "\n"
    "Would recommend avoiding deferral with lineage for now, which may require keeping a dedicated target folder "
    "for lineage.\n"
    "\n"
    "This is only really an issue for unmaterialized changes, so we should be good for CI/breaking changes.\n";

// The clauses of a scope whose columns the lineage reads.
const char* CLAUSE_KINDS[] = {"Where", "Having", "Qualify", "Group", "Join", "Window"};

// Class names of a projection's tree dump that leave its value unchanged.
const char* AS_IS_CLASSES[] = {"Select", "Alias", "Column", "Identifier", "DataType"};

constexpr qm::Namespace own{MODULE};
py::object exp_class(const char* name) { return own("exp").attr(name); }

bool differs(py::handle a, py::handle b) { return qm::compare(a, b, Py_NE); }

py::object unquoted(py::object text) { return text.attr("replace")("\"", ""); }

// The node of the output column an edge of the projection `sel` leaves
// from: `output_name`, when given (not None), names the column in place of
// the projection's own name.
py::object sel_edge_source(py::handle tbl_name, py::handle sel, py::handle output_name) {
    py::object name = output_name.is_none() ? py::object(sel.attr("alias_or_name")) : py::reinterpret_borrow<py::object>(output_name);
    return unquoted(py::str(tbl_name) + py::str(".") + py::str(name));
}

// The cycle networkx finds in `g`, a graph that has one: rare enough to
// load networkx for.
py::object find_cycle(const qm::graphs::DiGraph& g) { return own("nx").attr("find_cycle")(g.to_networkx()); }

// add_sel_edge on the lineage's own graph.
void add_sel_edge(qm::graphs::DiGraph& g, py::handle tbl_name, py::handle sel, py::object to_, py::handle ntype,
                  py::handle output_name = py::none()) {
    py::object from_ = sel_edge_source(tbl_name, sel, output_name);
    if (g.has_edge(from_, to_)) {
        py::dict data = g.edge(from_, to_);
        data["ntype"] = qm::graphs::list_union(data["ntype"], ntype);
    } else if (differs(from_, to_)) {
        g.add_edge(from_, to_)["ntype"] = ntype;
    }
}

py::object get_or(py::handle mapping, py::handle key, py::object fallback) {
    if (contains(mapping, key)) return mapping[key];
    return fallback;
}

// Parentheses around a query, as UNION operands are often written.
bool is_parenthesis(py::handle node) {
    return py::isinstance(node, exp_class("Subquery")) || py::isinstance(node, exp_class("Paren"));
}

// The class of UNION, EXCEPT and INTERSECT alike.
py::object set_operation_class() {
    py::object exp = own("exp");
    return py::hasattr(exp, "SetOperation") ? exp.attr("SetOperation") : exp.attr("Union");
}

// The outermost UNION (EXCEPT, INTERSECT) that `query` is a branch of, or
// None.
py::object set_operation_of(py::handle query) {
    py::object SetOperation = set_operation_class();
    py::object top = py::none();
    py::object parent = query.attr("parent");
    while (!parent.is_none() && (py::isinstance(parent, SetOperation) || is_parenthesis(parent))) {
        if (py::isinstance(parent, SetOperation)) top = parent;
        parent = parent.attr("parent");
    }
    return top;
}

// Whether `query` is (within) the right operand of an EXCEPT: its rows are
// taken away, so it supplies no values.
bool removes_rows(py::handle query) {
    py::object SetOperation = set_operation_class(), Except = exp_class("Except");
    py::object node = py::reinterpret_borrow<py::object>(query);
    py::object parent = node.attr("parent");
    while (!parent.is_none() && (py::isinstance(parent, SetOperation) || is_parenthesis(parent))) {
        if (py::isinstance(parent, Except) && qm::eq(node.attr("arg_key"), "expression")) return true;
        node = parent;
        parent = parent.attr("parent");
    }
    return false;
}

// The output names of the UNION that `query` is a branch of: the names of
// its leftmost SELECT.  None when `query` is no UNION branch, or when the
// branch cannot be matched column for column (other count, a star left).
py::object union_output_names(py::handle query) {
    py::object top = set_operation_of(query);
    if (top.is_none() || !py::hasattr(query, "selects")) return py::none();
    py::list names(top.attr("named_selects"));
    py::list selects(query.attr("selects"));
    if (py::len(names) != py::len(selects)) return py::none();
    if (contains(names, py::str("*"))) return py::none();
    for (auto sel : selects) {
        if (qm::truthy(sel.attr("is_star"))) return py::none();
    }
    return names;
}

// The texts of the models' columns: as str() gives them (plain), and as
// the dialect renders them without comments and double quotes.  Each comes
// from one generator made for the call, not from a dialect instance and a
// generator made for every column: a column holds no table alias, the one
// thing a generator names by a counter of its own, so a generator used
// again renders a column as a new one does.
class ColumnTexts {
public:
    // `dialect`: sqlglot's instance of the call's dialect.
    explicit ColumnTexts(py::handle dialect)
        : dialect(py::reinterpret_borrow<py::object>(dialect)),
          dialect_(dialect.attr("generator")("comments"_a = false).attr("generate")),
          plain_(qm::late("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(py::none()).attr("generator")().attr(
              "generate")) {}
    // node.sql(copy=False): without the copy str() renders from.
    py::object plain(py::handle column) { return plain_(column, "copy"_a = false); }
    py::object of(py::handle column) { return unquoted(dialect_(column, "copy"_a = false)); }

    py::object dialect;

private:
    py::object dialect_, plain_;  // the generators' generate
};

// Whether every name that find_characters_between_equal_and_parenthesis
// finds in sqlglot's tree dump of `root` (its repr) is one of AS_IS_CLASSES,
// read from the tree instead of from the dump's text.  The dump starts with
// the root's class name and shows every other node's class after a "=",
// unless the node is an item of a list (which starts a line); any other
// value prints as its text, in which a "=" may still precede a "(".
class DumpNames {
public:
    bool as_is(py::handle root) {
        plain_ = true;
        name(py::type::handle_of(root).attr("__name__"));
        if (plain_) visit(root);
        return plain_;
    }

private:
    py::object Expr_ = exp_class("Expr"), Identifier_ = exp_class("Identifier");
    py::object pattern_ = own("re").attr("compile")(R"((?<==)([^\s]*?)(?=\())");
    bool plain_ = true;

    void name(py::handle found) {
        bool known = false;
        for (const char* cls : AS_IS_CLASSES) known = known || !differs(found, py::str(cls));
        plain_ = plain_ && known;
    }
    void visit(py::handle node) {
        bool repr_str = qm::truthy(node.attr("is_string")) ||
                        (py::isinstance(node, Identifier_) && qm::truthy(node.attr("quoted")));
        for (auto item : py::reinterpret_borrow<py::dict>(node.attr("args"))) {
            if (!plain_) return;
            py::handle v = item.second;
            if (v.is_none() || (PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) == 0)) continue;
            value(v, repr_str, false);
        }
        py::object type = node.attr("type");
        if (plain_ && qm::truthy(type) && !qm::truthy(node.attr("is_data_type"))) value(type, repr_str, false);
        py::object comments = node.attr("comments");
        if (plain_ && qm::truthy(comments)) value(comments, repr_str, false);
    }
    void value(py::handle v, bool repr_str, bool in_list) {
        if (py::isinstance(v, Expr_)) {
            if (!in_list) name(py::type::handle_of(v).attr("__name__"));
            if (plain_) visit(v);
        } else if (PyList_Check(v.ptr())) {
            for (auto item : py::reinterpret_borrow<py::list>(v)) {
                if (!plain_) return;
                value(item, false, true);
            }
        } else {
            py::str text = repr_str && PyUnicode_Check(v.ptr()) ? py::repr(v) : py::str(v);
            if (!contains(text, py::str("("))) return;
            // As the dump prints it: dedented, its lines joined by an indent.
            py::object dedented = qm::late("textwrap", "dedent")(text.attr("strip")("\n"));
            text = py::str("\n  ").attr("join")(dedented.attr("splitlines")());
            if (!in_list) text = py::str("=") + text;
            for (auto found : pattern_.attr("findall")(text)) name(found);
        }
    }
};

// Texts of the columns inside each of `clauses`.
void collect_columns(const py::list& clauses, ColumnTexts& texts, py::list& out) {
    py::object Column = exp_class("Column");
    for (auto clause : clauses) {
        for (auto column : clause.attr("find_all")(Column)) {
            if (qm::truthy(column.attr("is_star"))) continue;
            out.append(texts.plain(column));
        }
    }
}

// What each name a scope selects from stands for: the Table, a (Table,
// Pivot) pair for the alias of a pivot, or None for a derived table or a
// table function, whose columns are not followed.
py::dict scope_names(py::handle scope) {
    py::dict names;
    for (auto table : scope.attr("tables")) {
        // A pivot's alias names what the FROM clause gives; it may repeat
        // the table's own alias.
        py::object pivots = table.attr("args").attr("get")("pivots");
        if (qm::truthy(pivots)) {
            for (auto pivot : pivots) {
                py::object alias = pivot.attr("alias");
                if (qm::truthy(alias) && !names.contains(alias)) names[alias] = py::make_tuple(table, pivot);
            }
        }
        py::object name = table.attr("alias_or_name");
        if (!names.contains(name)) names[name] = table;
    }
    for (const char* kind : {"derived_tables", "udtfs"}) {
        for (auto derived : scope.attr(kind)) {
            py::object alias = derived.attr("alias");
            if (qm::truthy(alias) && !names.contains(alias)) names[alias] = py::none();
        }
    }
    return names;
}

// The FOR clauses of a pivot (one "field", or a list of "fields").
py::list pivot_fields(py::handle pivot) {
    py::object args = pivot.attr("args");
    py::list fields;
    py::object many = args.attr("get")("fields");
    if (qm::truthy(many)) {
        for (auto field : many) fields.append(field);
    } else if (!args.attr("get")("field").is_none()) {
        fields.append(args.attr("get")("field"));
    }
    return fields;
}

// What a column of a pivot's output stands for: the aggregation that fills
// a pivoted column, the columns an unpivoted value column gathers, NULL for
// the column that names them, or None for a column passed through from the
// pivoted relation.
py::object pivot_value(py::handle column, py::handle pivot) {
    py::object name = column.attr("name").attr("lower")();
    py::object Column = exp_class("Column");
    py::list fields = pivot_fields(pivot);
    if (qm::truthy(pivot.attr("args").attr("get")("unpivot"))) {
        for (auto field : fields) {
            py::object this_ = field.attr("this");
            if (!this_.is_none() && qm::eq(this_.attr("name").attr("lower")(), name)) return exp_class("Null")();
        }
        for (auto value : pivot.attr("expressions")) {
            if (!qm::eq(value.attr("alias_or_name").attr("lower")(), name)) continue;
            py::list gathered;
            for (auto field : fields) {
                for (auto in : field.attr("expressions")) {
                    for (auto c : in.attr("find_all")(Column)) gathered.append(c.attr("copy")());
                }
            }
            return exp_class("Tuple")("expressions"_a = gathered);
        }
        return py::none();
    }
    // The pivoted columns: as the qualification named them, else after the
    // values of the FOR clauses.
    py::list pivoted;
    py::object listed = pivot.attr("args").attr("get")("columns");
    if (qm::truthy(listed)) {
        for (auto c : listed) pivoted.append(c.attr("name").attr("lower")());
    } else {
        for (auto field : fields) {
            for (auto in : field.attr("expressions")) pivoted.append(in.attr("alias_or_name").attr("lower")());
        }
    }
    py::list aggregations(pivot.attr("expressions"));
    bool is_pivoted = contains(pivoted, name);
    if (!is_pivoted && py::len(aggregations) > 1) {
        for (auto value : pivoted) {
            for (auto aggregation : aggregations) {
                py::object alias = aggregation.attr("alias").attr("lower")();
                if (!qm::truthy(alias)) continue;
                py::str sep("_");
                if (qm::eq(py::str(value) + sep + py::str(alias), name) ||
                    qm::eq(py::str(alias) + sep + py::str(value), name)) {
                    is_pivoted = true;
                }
            }
        }
    }
    if (!is_pivoted || !py::len(aggregations)) return py::none();
    // Several aggregations: the one whose alias the column's name carries.
    for (auto aggregation : aggregations) {
        py::object alias = aggregation.attr("alias").attr("lower")();
        if (py::len(aggregations) == 1 ||
            (qm::truthy(alias) && (qm::truthy(name.attr("endswith")(py::str("_") + py::str(alias))) ||
                                   qm::truthy(name.attr("startswith")(py::str(alias) + py::str("_")))))) {
            return aggregation.attr("unalias")().attr("copy")();
        }
    }
    py::list all;
    for (auto aggregation : aggregations) all.append(aggregation.attr("unalias")().attr("copy")());
    return exp_class("Tuple")("expressions"_a = all);
}

// Gives every qualified column of `query` the name of the table it reads,
// in place of the alias it was qualified by.  A qualifier means what it
// means in SQL: the source of that name in the column's own scope, else in
// the nearest enclosing one, so that equal aliases in different scopes (and
// an alias equal to a CTE's name) stay apart.  A column of a pivot's output
// becomes what fills it (see `pivot_value`).  Afterwards every table's alias
// equals its name.  Returns the query's scope (None for no query).
py::object qualify_by_table_names(py::handle query) {
    py::object root = own("build_scope")(query);
    if (root.is_none()) return root;
    py::object Column = exp_class("Column"), Table = exp_class("Table");
    std::vector<std::pair<py::object, py::dict>> known;  // scope, its names
    auto names_of = [&](py::handle scope) -> py::dict {
        for (auto& [s, names] : known) {
            if (s.is(scope)) return names;
        }
        known.emplace_back(py::reinterpret_borrow<py::object>(scope), scope_names(scope));
        return known.back().second;
    };
    std::function<void(py::handle, py::handle)> requalify = [&](py::handle column, py::handle scope) {
        py::object q = column.attr("table");
        if (!qm::truthy(q)) return;
        py::object entry;
        for (py::object s = py::reinterpret_borrow<py::object>(scope); !s.is_none(); s = s.attr("parent")) {
            py::dict names = names_of(s);
            if (names.contains(q)) {
                entry = names[q];
                break;
            }
        }
        if (!entry || entry.is_none()) return;
        py::object table = entry;
        if (py::isinstance<py::tuple>(entry)) {
            table = entry[py::int_(0)];
            py::object value = pivot_value(column, entry[py::int_(1)]);
            if (!value.is_none()) {
                column.attr("replace")(value);
                py::list inner(value.attr("find_all")(Column));
                for (auto c : inner) requalify(c, scope);
                return;
            }
        }
        py::object table_name = table.attr("name");
        if (qm::truthy(table_name) && differs(q, table_name)) column.attr("set")("table", table_name);
    };
    for (auto scope : root.attr("traverse")()) {
        py::list columns(scope.attr("find_all")(Column));
        for (auto column : columns) requalify(column, scope);
    }
    for (auto table : query.attr("find_all")(Table)) {
        py::object alias = table.attr("alias"), table_name = table.attr("name");
        if (qm::truthy(alias) && differs(alias, table_name)) table.attr("set")("alias", table_name);
    }
    return root;
}

// Takes every LATERAL subquery out of `model_ast` as a source of its own,
// named by its alias (made unique against the CTEs and the other laterals),
// and leaves a table of that name where it stood, so that the query joining
// it reads its columns like a CTE's.  Its references to the tables of the
// queries around it take those tables' names first, while they can still be
// resolved.  `add` takes the (name, query) pairs of each.
template <typename AddFn>
void extract_laterals(py::handle model_ast, AddFn&& add) {
    py::object Lateral = exp_class("Lateral"), Subquery = exp_class("Subquery"), Join = exp_class("Join");
    py::list laterals;
    for (auto lateral : model_ast.attr("find_all")(Lateral)) {
        if (py::isinstance(lateral.attr("this"), Subquery) && qm::truthy(lateral.attr("alias"))) laterals.append(lateral);
    }
    if (!py::len(laterals)) return;
    qualify_by_table_names(model_ast);
    py::set taken;
    for (auto cte : model_ast.attr("find_all")(exp_class("CTE"))) taken.add(cte.attr("alias"));
    py::object to_identifier = exp_class("to_identifier"), Column = exp_class("Column");
    // Innermost first: a lateral within a lateral leaves its query first.
    for (size_t i = py::len(laterals); i-- > 0;) {
        py::object lateral = laterals[i];
        py::object alias = lateral.attr("alias");
        py::object name = alias;
        while (taken.contains(name)) name = name + py::str("_");
        taken.add(name);
        py::object owner = lateral.attr("parent_select");
        py::object query = lateral.attr("this").attr("this");
        py::object table = exp_class("Table")("this"_a = to_identifier(name),
                                              "alias"_a = exp_class("TableAlias")("this"_a = to_identifier(name)));
        if (py::isinstance(lateral.attr("parent"), Join)) {
            lateral.attr("replace")(table);
        } else {
            lateral.attr("pop")();
            if (!owner.is_none()) owner.attr("join")(table, "copy"_a = false);
        }
        if (!eq(name, alias) && !owner.is_none()) {
            for (auto column : owner.attr("find_all")(Column)) {
                if (eq(column.attr("table"), alias)) column.attr("set")("table", to_identifier(name));
            }
        }
        add(own("union_helper")(query, name));
    }
}

struct Source {
    py::object name, query, output_names, scope;
    bool recursive = false;  // a branch of a recursive CTE
    bool removes = false;    // the right operand of an EXCEPT
};

// One model's column graph, and why its columns may fail to reach any
// relation (None when nothing was lost on the way).
struct ModelGraph {
    qm::graphs::DiGraph g;
    // What kept columns from reaching a relation: the tables under a star the
    // catalog could not expand, whether any star stayed, the columns of each
    // table that is no relation of the project, and the columns left
    // unqualified.
    py::list unexpanded;
    bool any_star = false, columns_function = false;
    py::dict untraced;
    py::list unqualified;
};

// How a record names a table: by the node that owns its relation, else as
// the SQL wrote it (a table function as its call).
py::object table_text(py::handle table, py::handle display, py::handle dialect) {
    py::object name = table.attr("name");
    if (contains(display, name)) return display[name];
    py::object source = table.attr("this");
    if (py::isinstance(source, exp_class("Func"))) {
        return unquoted(source.attr("sql")("dialect"_a = dialect, "comments"_a = false));
    }
    py::list parts;
    for (auto part : table.attr("parts")) parts.append(part.attr("name"));
    return py::str(".").attr("join")(parts);
}

// Each name a table is known by in `tree` (its alias, its name) to how
// records name it; the first table wins a name.
py::dict table_texts(py::handle tree, py::handle display, py::handle dialect) {
    py::dict texts;
    for (auto table : tree.attr("find_all")(exp_class("Table"))) {
        py::object text = table_text(table, display, dialect);
        for (const char* key : {"alias", "name"}) {
            py::object name = table.attr(key);
            if (qm::truthy(name) && !texts.contains(name)) texts[name] = text;
        }
    }
    return texts;
}

// Whether `column` is a parameter of a lambda around it, not a column.
bool lambda_variable(py::handle column) {
    if (qm::truthy(column.attr("table"))) return false;
    py::object Lambda = exp_class("Lambda");
    py::object name = column.attr("name");
    for (py::object node = column.attr("parent"); !node.is_none(); node = node.attr("parent")) {
        if (!py::isinstance(node, Lambda)) continue;
        for (auto parameter : node.attr("expressions")) {
            if (eq(parameter.attr("name"), name)) return true;
        }
    }
    return false;
}

void add_once(py::list& texts, py::handle text) {
    if (!contains(texts, text)) texts.append(text);
}

// Step by step, one model's column graph: edges from each output column to
// the columns it depends on, CTE columns still in place.  `display` maps
// internal table names to the node ids that records name them by;
// `column_texts` renders in `dialect_`.
ModelGraph model_column_graph(py::handle model_name, py::handle model_ast, py::handle lineage_filters,
                              py::handle dialect_, ColumnTexts& column_texts, py::handle display) {
    py::handle dialect = column_texts.dialect;
    py::object Expr = exp_class("Expr");
    py::object walk_in_scope = qm::late("sqlglot.optimizer.scope", "walk_in_scope");
    py::object clause_classes[std::size(CLAUSE_KINDS)];
    for (size_t i = 0; i < std::size(CLAUSE_KINDS); ++i) clause_classes[i] = exp_class(CLAUSE_KINDS[i]);
    py::object CTE = exp_class("CTE"), Column = exp_class("Column");
    py::object Window = exp_class("Window"), Columns = exp_class("Columns");
    py::object union_helper = own("union_helper"), lineage_select = own("lineage_select");
    DumpNames dump_names;
    // How records name the tables, by the names the columns qualified by
    // them carry now and after requalification.
    py::dict texts_of_tables = table_texts(model_ast, display, dialect);

    // Sources: the CTEs in the order found, then the body.
    std::vector<Source> sources;
    auto add_sources = [&](py::object pairs, bool recursive) {
        for (auto pair : pairs) sources.push_back({pair[py::int_(0)], pair[py::int_(1)], py::none(), py::none(), recursive});
    };
    extract_laterals(model_ast, [&](py::object pairs) { add_sources(pairs, false); });
    py::object With = exp_class("With");
    for (auto cte : model_ast.attr("find_all")(CTE)) {
        py::object with = cte.attr("parent");
        add_sources(union_helper(cte),
                    py::isinstance(with, With) && qm::truthy(with.attr("args").attr("get")("recursive")));
        cte.attr("pop")();
    }
    for (auto with : model_ast.attr("find_all")(With)) with.attr("pop")();
    add_sources(union_helper(model_ast, model_name), false);
    // Before anything narrows a projection list.
    for (auto& source : sources) {
        source.output_names = union_output_names(source.query);
        source.removes = removes_rows(source.query);
    }

    // Qualifiers: a column qualified by a table alias takes the table's name.
    for (auto& source : sources) source.scope = qualify_by_table_names(source.query);
    py::set source_names;
    for (auto& source : sources) source_names.add(source.name);
    ModelGraph out;
    qm::graphs::DiGraph& g = out.g;
    py::list& unexpanded = out.unexpanded;
    bool& any_star = out.any_star;

    bool every_kind = !qm::truthy(lineage_filters);
    auto wanted = [&](const char* kind) { return every_kind || contains(lineage_filters, py::str(kind)); };
    for (auto& source : sources) {
        py::object k = source.name;
        py::object scope = source.scope;
        if (scope.is_none()) continue;

        if (source.removes) {
            // Every output depends on the rows an EXCEPT takes away: each
            // column of its right operand filters them all.
            if (!wanted("filter")) continue;
            py::object top = set_operation_of(source.query);
            py::list names;
            if (!source.output_names.is_none()) {
                names = source.output_names;
            } else {
                for (auto name : top.attr("named_selects")) {
                    if (differs(name, py::str("*"))) names.append(name);
                }
            }
            for (auto column : source.query.attr("find_all")(Column)) {
                if (qm::truthy(column.attr("is_star"))) continue;
                py::object text = column_texts.of(column);
                for (auto name : names) {
                    py::list ntype;
                    ntype.append(py::str("filter"));
                    add_sel_edge(g, k, column, text, ntype, name);
                }
            }
            continue;
        }

        // The scope's clauses of each kind, in the order of its find_all,
        // from one walk over the scope.
        py::list clauses[std::size(CLAUSE_KINDS)];
        for (auto node : walk_in_scope(scope.attr("expression"))) {
            for (size_t i = 0; i < std::size(CLAUSE_KINDS); ++i) {
                if (py::isinstance(node, clause_classes[i])) clauses[i].append(node);
            }
        }
        auto& [where_clauses, having_clauses, qualify_clauses, group_clauses, join_clauses, window_clauses] = clauses;
        py::list wheres, havings, qualifies, groupbys, joins;
        if (wanted("filter")) {
            collect_columns(where_clauses, column_texts, wheres);
            collect_columns(having_clauses, column_texts, havings);
            collect_columns(qualify_clauses, column_texts, qualifies);
        }
        if (wanted("group_by")) collect_columns(group_clauses, column_texts, groupbys);
        if (wanted("join_key")) {
            for (auto join : join_clauses) {
                py::object on = join.attr("args").attr("get")("on");
                if (!qm::truthy(on)) continue;
                for (auto column : on.attr("find_all")(Column)) {
                    if (!qm::truthy(column.attr("is_star"))) joins.append(column_texts.plain(column));
                }
            }
        }
        std::vector<std::pair<py::object, py::object>> non_select;  // (column text, kind)
        auto add_kind = [&](const py::list& texts, const char* kind) {
            for (auto text : texts) {
                non_select.emplace_back(unquoted(py::reinterpret_borrow<py::object>(text)),
                                        py::object(py::str(kind)));
            }
        };
        add_kind(wheres, "filter");
        add_kind(groupbys, "group_by");
        add_kind(havings, "having");
        add_kind(qualifies, "qualify");
        add_kind(joins, "join_key");

        py::dict named_windows_cols;
        for (auto window : window_clauses) {
            py::object window_name = window.attr("text")("this");
            if (!qm::truthy(window_name)) continue;
            py::list texts;
            for (auto column : window.attr("find_all")(Column)) texts.append(column_texts.of(column));
            named_windows_cols[window_name] = texts;
        }

        py::object expression = scope.attr("expression");
        if (!py::hasattr(expression, "selects")) continue;
        py::list selections(expression.attr("selects"));
        size_t position = 0;
        for (auto sel_handle : selections) {
            py::object sel = py::reinterpret_borrow<py::object>(sel_handle);
            py::object output_name =
                source.output_names.is_none() ? py::none() : py::object(source.output_names[py::int_(position)]);
            ++position;
            // An unexpanded star (over a table the catalog lacks) names no column.
            if (qm::truthy(sel.attr("is_star"))) {
                any_star = true;
                py::object qualifier = sel.attr("text")("table");
                if (qm::truthy(qualifier)) {
                    if (!source_names.contains(qualifier)) {
                        add_once(unexpanded, get_or(display, qualifier, get_or(texts_of_tables, qualifier, qualifier)));
                    }
                } else {
                    for (auto table : scope.attr("tables")) {
                        if (!source_names.contains(table.attr("name"))) {
                            add_once(unexpanded, table_text(table, display, dialect));
                        }
                    }
                }
                continue;
            }
            // Nor does COLUMNS(...): which columns it gives is its pattern's matter.
            if (py::isinstance(sel.attr("unalias")(), Columns)) {
                out.columns_function = true;
                continue;
            }
            auto edge = [&](py::object to_, py::object kind) {
                // A recursive CTE's references to itself add nothing.
                if (source.recursive && qm::truthy(to_.attr("startswith")(py::str(k) + py::str(".")))) return;
                py::list ntype;
                ntype.append(kind);
                add_sel_edge(g, k, sel, to_, ntype, output_name);
            };
            py::object select_helper = lineage_select(expression, sel);
            if (select_helper.is_none() || !py::hasattr(select_helper, "selects")) continue;
            py::list selects_(select_helper.attr("selects"));
            if (!py::len(selects_)) continue;
            py::object select_ = selects_[0];

            py::str select_type(dump_names.as_is(select_) ? "as_is" : "transform");
            // Its columns and windows, in the order of its find_all, from one walk.
            py::list select_columns, select_windows;
            qm::lineage::walk(select_, Expr, [&](py::handle node) {
                if (py::isinstance(node, Column)) select_columns.append(node);
                if (py::isinstance(node, Window)) select_windows.append(node);
            });
            if (every_kind || contains(lineage_filters, select_type)) {
                for (auto column : select_columns) {
                    if (qm::truthy(column.attr("is_star")) || lambda_variable(column)) continue;
                    edge(column_texts.of(column), select_type);
                }
            }
            if (wanted("transform")) {
                for (auto window : select_windows) {
                    py::object alias = window.attr("alias");
                    if (!qm::truthy(alias) || !named_windows_cols.contains(alias)) continue;
                    for (auto text : named_windows_cols[alias]) {
                        edge(py::reinterpret_borrow<py::object>(text), py::str("transform"));
                    }
                }
            }
            for (auto& [text, kind] : non_select) edge(text, kind);
        }
    }

    // Unqualified column texts cannot be placed, nor can columns of tables
    // that are neither relations of the project nor sources of the model
    // (files and table functions that are no node, tables the project does
    // not know): per table as records name it, the names of its columns.
    // Columns of what is no table (VALUES, UNNEST) reach no relation either.
    py::list& nodes_to_remove = out.unqualified;
    py::dict& untraced = out.untraced;
    py::str dot("."), marker("_____");
    for (auto node : g.nodes()) {
        if (!contains(node, dot)) {
            nodes_to_remove.append(node);
        } else if (!contains(node, marker) && !source_names.contains(node.attr("split")(dot)[py::int_(0)])) {
            py::list parts = node.attr("rsplit")(dot, 1);
            if (!texts_of_tables.contains(parts[0])) continue;
            py::object table = texts_of_tables[parts[0]];
            if (!untraced.contains(table)) untraced[table] = py::list();
            py::list columns = untraced[table];
            add_once(columns, parts[1]);
        }
    }
    g.remove_nodes_from(nodes_to_remove);
    return out;
}

// Why columns of a model were left out, every reason in one text (None when
// none was), `unresolved` naming columns that qualification could not place.
py::object lost_columns_text(const ModelGraph& model, py::handle unresolved) {
    py::list reasons;
    py::str comma(", ");
    if (py::len(model.unexpanded)) {
        reasons.append(py::str("the catalog has no columns for ") + py::str(comma.attr("join")(model.unexpanded)) +
                       py::str(", which it selects with *"));
    } else if (model.any_star) {
        reasons.append(py::str("it selects * where the columns are not known"));
    }
    if (model.columns_function) reasons.append(py::str("it selects COLUMNS(...), whose columns are not known"));
    if (py::len(model.untraced)) {
        py::list per_table;
        for (auto item : model.untraced) {
            per_table.append(py::str(comma.attr("join")(item.second)) + py::str(" of ") + py::str(item.first));
        }
        reasons.append(py::str("columns ") + py::str(py::str(" and ").attr("join")(per_table)) +
                       py::str(" cannot be traced to a relation of the project"));
    }
    py::list unqualified(model.unqualified);
    for (auto column : unresolved) add_once(unqualified, column);
    if (py::len(unqualified)) {
        reasons.append(py::str("columns ") + py::str(comma.attr("join")(unqualified)) +
                       py::str(" could not be qualified"));
    }
    return py::len(reasons) ? py::object(py::str("; ").attr("join")(reasons)) : py::none();
}

// Whether any output column of the model links to something.
bool has_output_links(const qm::graphs::DiGraph& g, py::handle model_name) {
    py::str prefix = py::str(model_name) + py::str(".");
    for (auto item : g.succ) {
        if (py::len(item.second) && qm::truthy(item.first.attr("startswith")(prefix))) return true;
    }
    return false;
}

// ---------------------------------------------------------------- per model

// What the models of one call share, in this process.
struct ColumnWork {
    py::object context;
    qm::lineage::ModelContext ctx;
    py::dict display;
    py::object lineage_filters;
    ColumnTexts column_texts;

    // (dialect, find_replace_dict, schema_replaced, node_lookup_inv, display names, lineage_filters)
    explicit ColumnWork(py::handle context_)
        : context(py::reinterpret_borrow<py::object>(context_)),
          ctx(context[py::int_(0)], context[py::int_(1)], context[py::int_(2)], context[py::int_(3)], true),
          display(context[py::int_(4)]), lineage_filters(context[py::int_(5)]), column_texts(ctx.sqlglot_dialect) {}

    // Loads what a first model loads (the dialect's parser and generator,
    // the rules' own imports) and builds what the models share (the
    // relation names, the catalog's schema), so that processes forked now
    // start with them.
    void warm_up() {
        py::list items;
        items.append(py::make_tuple("quillmere_warm_up", "select 1 as a"));
        models(items);
        ctx.prepare_shared();
    }

    // Bypasses the CTE columns of `g`; the cycle among them when there is one.
    static py::object bypass(qm::graphs::DiGraph& g) {
        py::list to_bypass;
        py::str marker("_____");
        for (auto node : g.succ) {
            if (!contains(node.first, marker)) to_bypass.append(node.first);
        }
        qm::graphs::DiGraph subgraph_to_remove = g.induced(to_bypass);
        std::optional<py::list> bypass_order = subgraph_to_remove.topological_order();
        if (!bypass_order) return find_cycle(subgraph_to_remove);
        for (auto node : *bypass_order) g.reconnect(node, true);
        return py::none();
    }

    // One model, as far as it goes without the other models: its optimised
    // SQL under its internal table name, its error records, and its column
    // graph with the CTE columns bypassed (("graph", nodes, edges, why,
    // linked), why telling what kept columns from reaching anything, else
    // None, and linked whether any output column links), or
    // the cycle among its CTE columns (("cycle", cycle)), or the text of the
    // failure (("error", text)).  A model that failed to parse has key None.
    py::tuple model(py::object k, py::object v) {
        py::list unplaced;  // (record, column)
        py::tuple processed = qm::late("quillmere.cli.lineage.parse", "process_sql_item")(
            k, v, ctx.dialect, ctx.find_replace_dict, ctx.schema_replaced, py::list(), ctx.node_lookup_inv,
            "full_optimize"_a = true, "unplaced"_a = unplaced);
        py::dict trees = processed[0], texts = processed[1];
        py::object errors = processed[2];
        if (!py::len(trees)) return py::make_tuple(py::none(), py::none(), errors, py::none());
        py::object key = py::list(trees.attr("keys")())[0];
        py::object tree = trees[key];
        py::object column;
        // The columns that qualification could not place are named in the
        // model's one record of what its lineage lacks, not in records of
        // their own.
        py::list unresolved, other_records;
        std::unordered_set<PyObject*> theirs;
        for (auto pair : unplaced) {
            theirs.insert(pair[py::int_(0)].ptr());
            add_once(unresolved, pair[py::int_(1)]);
        }
        for (auto record : errors) {
            if (!theirs.count(record.ptr())) other_records.append(record);
        }
        try {
            ModelGraph model = model_column_graph(key, tree, lineage_filters, ctx.dialect, column_texts, display);
            qm::graphs::DiGraph& g = model.g;
            py::object cycle = bypass(g);
            if (!cycle.is_none()) {
                column = py::make_tuple("cycle", cycle);
            } else {
                // Why columns were left out: of some columns of a model
                // whose other columns link, or of all.
                py::object why = lost_columns_text(model, unresolved);
                bool linked = has_output_links(g, key);
                if (!linked && qm::truthy(lineage_filters)) {
                    // With filters the model may have links of other kinds:
                    // its SQL is walked again, unfiltered, to tell.
                    py::object again = own("sqlglot").attr("parse_one")(texts[key], "dialect"_a = ctx.sqlglot_dialect);
                    ModelGraph unfiltered = model_column_graph(key, again, py::list(), ctx.dialect, column_texts, display);
                    linked = !bypass(unfiltered.g).is_none() || has_output_links(unfiltered.g, key);
                    why = lost_columns_text(unfiltered, unresolved);
                }
                errors = other_records;
                column = py::make_tuple("graph", g.nodes(), g.edges(), why, py::bool_(linked));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            column = py::make_tuple("error", py::str(e.value()));
        }
        return py::make_tuple(key, texts[key], errors, column);
    }

    py::list models(py::handle items) {
        qm::lineage::ActiveContext active(ctx);
        py::list out;
        for (auto item : items) out.append(model(item[py::int_(0)], item[py::int_(1)]));
        return out;
    }
};

// How many objects the interpreter keeps frozen of its own (CPython 3.12
// starts with some): with no more than these, nobody else froze any.
long interpreter_frozen = 0;

// The work of a worker process, set by its initializer.  Never freed: it
// lives as long as the process.
ColumnWork* worker_work = nullptr;
// The work the calling process has warmed up for the workers it forks,
// while it lives; a forked worker given its context takes it over.
ColumnWork* forked_work = nullptr;

// The processors this process may use.
size_t usable_processors() {
    py::object os = own("os");
    size_t cpus = py::hasattr(os, "sched_getaffinity") ? py::len(os.attr("sched_getaffinity")(0))
                                                       : os.attr("cpu_count")().cast<size_t>();
    return std::max<size_t>(1, cpus);
}

// The most worker processes wanted for `models` models: the setting
// (LINEAGE_WORKERS, else QUILLMERE_LINEAGE_WORKERS) where one is given, else
// the processors this process may use; one (no worker) below the break-even.
size_t wanted_workers(size_t models) {
    py::object setting = own("LINEAGE_WORKERS");
    if (setting.is_none()) {
        py::object environ_value = own("os").attr("environ").attr("get")("QUILLMERE_LINEAGE_WORKERS");
        if (qm::truthy(environ_value)) setting = py::int_(environ_value);
    }
    if (!setting.is_none()) return static_cast<size_t>(std::max<long long>(1, setting.cast<long long>()));
    if (models < own("LINEAGE_MIN_MODELS_FOR_WORKERS").cast<size_t>()) return 1;
    return usable_processors();
}

// How many worker processes for `models` models in chunks of `chunk`: as
// many as wanted, at most one per chunk.
size_t worker_count(size_t models, size_t chunk) {
    size_t chunks = (models + chunk - 1) / std::max<size_t>(chunk, 1);
    return std::max<size_t>(1, std::min(wanted_workers(models), chunks));
}

// Hides the main module's origin from the preparation of new processes
// for as long as it lives.
class HiddenMain {
public:
    HiddenMain() : main_(py::module_::import("sys").attr("modules")["__main__"]) {
        for (const char* name : {"__spec__", "__file__"}) {
            if (py::hasattr(main_, name)) {
                saved_.emplace_back(name, main_.attr(name));
                if (std::string(name) == "__spec__") {
                    main_.attr(name) = py::none();
                } else {
                    py::delattr(main_, name);
                }
            }
        }
    }
    ~HiddenMain() {
        for (auto& [name, value] : saved_) main_.attr(name) = value;
    }

private:
    py::object main_;
    std::vector<std::pair<const char*, py::object>> saved_;
};

// Whether this process runs no thread but the calling one, which no other
// thread can then hold a lock of at a fork (known on Linux only).
bool single_threaded() {
    py::object os = own("os");
    try {
        return py::len(os.attr("listdir")("/proc/self/task")) == 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Runs `body` with interrupts held back from this thread; one that came
// meanwhile is raised at the end.  A process forked meanwhile starts with
// them held, so an interrupt cannot reach it before its initializer has said
// how it ends on one.
template <typename Body>
void with_interrupts_held(Body body) {
    py::object signal = py::module_::import("signal");
    if (!py::hasattr(signal, "pthread_sigmask")) {
        body();
        return;
    }
    py::object mask = signal.attr("pthread_sigmask");
    py::object previous = mask(signal.attr("SIG_BLOCK"), py::make_tuple(signal.attr("SIGINT")));
    qm::finally([&] { body(); return py::none(); }, [&] { mask(signal.attr("SIG_SETMASK"), previous); });
}

// The context of the workers' start method: the setting, else fork while
// this process runs a single thread (the workers start at once, with all
// this process has loaded), else a fork server, which loads this module
// before it forks the workers.
py::object worker_context() {
    py::object method = own("LINEAGE_START_METHOD");
    if (method.is_none()) {
        py::object mp = qm::late("multiprocessing", "get_all_start_methods")();
        method = py::str(contains(mp, py::str("fork")) && single_threaded() ? "fork" : "forkserver");
    }
    py::object mp = qm::late("multiprocessing", "get_context")(method);
    if (eq(mp.attr("get_start_method")(), "forkserver")) {
        py::list preload;
        preload.append(MODULE);
        mp.attr("set_forkserver_preload")(preload);
    }
    return mp;
}

// Starts the fork server, when workers will likely be wanted for `models`
// models, so that it loads while this process still reads the project.
// Any trouble is left for the start of the workers to meet.
void start_fork_server(size_t models) {
    if (wanted_workers(models) <= 1) return;
    try {
        py::object mp = worker_context();
        if (eq(mp.attr("get_start_method")(), "forkserver")) {
            qm::late("multiprocessing.forkserver", "ensure_running")();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Every model's result, in the order of `items`: in worker processes when
// there are enough models, else here.  A chunk whose worker failed is done
// again here, so no model loses its result.
py::list column_work(py::list items, py::tuple context) {
    size_t n = py::len(items);
    py::object chunk_setting = own("LINEAGE_CHUNK_SIZE");
    size_t chunk;
    if (!chunk_setting.is_none()) {
        chunk = std::max<size_t>(1, chunk_setting.cast<size_t>());
    } else {
        // A few chunks per processor, so that the slow models spread out.
        size_t per_round = usable_processors() * 4;
        chunk = std::max<size_t>(4, (n + per_round - 1) / per_round);
    }
    size_t workers = n ? worker_count(n, chunk) : 1;
    std::unique_ptr<ColumnWork> here;
    auto locally = [&](py::handle part) {
        if (!here) here = std::make_unique<ColumnWork>(context);
        return here->models(part);
    };
    if (workers <= 1) return locally(items);

    py::list chunks;
    for (size_t start = 0; start < n; start += chunk) chunks.append(items[py::slice(start, std::min(n, start + chunk), 1)]);
    py::object mp = worker_context();
    // Forked workers inherit the work of this process, warmed up here once
    // (see ColumnWork::warm_up); others get the context pickled once, not
    // once for every worker started.
    py::object given = context;
    struct Forking {
        ~Forking() { forked_work = nullptr; }
    } forking;
    if (eq(mp.attr("get_start_method")(), "fork")) {
        here = std::make_unique<ColumnWork>(context);
        here->warm_up();
        forked_work = here.get();
    } else {
        given = qm::late("pickle", "dumps")(context, "protocol"_a = -1);
    }
    py::object executor = qm::late("concurrent.futures", "ProcessPoolExecutor")(
        "max_workers"_a = workers, "mp_context"_a = mp, "initializer"_a = own("_lineage_worker_init"),
        "initargs"_a = py::make_tuple(given));
    py::list out;
    try {
        std::vector<py::object> futures;
        py::object run = own("_lineage_worker_models");
        {
            // The workers start while submitting.  They need nothing of the
            // caller's main module: hidden, a script without a main guard
            // is not run again in each worker.
            HiddenMain hidden;
            with_interrupts_held([&] {
                for (auto part : chunks) futures.push_back(executor.attr("submit")(run, part));
            });
        }
        // While the workers start, this process takes chunks from the end
        // that no worker has begun.
        std::vector<py::object> done_here(futures.size());
        for (size_t i = futures.size(); i-- > 1;) {
            if (!qm::truthy(futures[i].attr("cancel")())) break;
            done_here[i] = locally(chunks[i]);
        }
        for (size_t i = 0; i < futures.size(); ++i) {
            py::object results = done_here[i];
            if (!results) {
                try {
                    results = futures[i].attr("result")();
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    results = locally(chunks[i]);
                }
            }
            for (auto r : results) out.append(r);
        }
    } catch (...) {
        executor.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
        throw;
    }
    executor.attr("shutdown")("wait"_a = true);
    return out;
}

py::object cycle_record(py::handle node_id, py::object cycle, py::handle sql, py::handle dialect) {
    py::object record = own("QuillmereCliError")(
        "node_id"_a = node_id, "type"_a = own("QuillmereErrorType").attr("CYCLE_ERROR"),
        "msg"_a = py::str("Cycle detected: ") + py::str(cycle), "dialect"_a = dialect);
    record.attr("attach_context")("sql"_a = sql, "func_rules"_a = py::list(), "format_sql"_a = false);
    return record;
}
}  // namespace

QUILLMERE_MODULE("quillmere.cli.lineage.lineage") {
    m.attr("__doc__") = py::str(DOC);
    qm::import(m, "re");
    qm::from_import(m, "typing", {"Dict", "List", "Optional", "Tuple", "Union"});
    qm::lazy_import(m, "networkx", "nx");
    qm::lineage::import_sqlglot();
    qm::import(m, "sqlglot");
    qm::from_import(m, "sqlglot", {"exp"});
    qm::from_import(m, "sqlglot.optimizer.scope", {"build_scope"});
    qm::from_import(m, "quillmere.cli.lineage.parse", {"polyparse", "revert_names"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});
    qm::from_import(m, "quillmere.cli.utils.graphs", {"remove_node_and_reconnect"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect"});

    qm::import(m, "os");
    interpreter_frozen = py::module_::import("gc").attr("get_freeze_count")().cast<long>();

    // Worker processes for many models: how many (None: the processors this
    // process may use; QUILLMERE_LINEAGE_WORKERS overrides), models per
    // call of a worker (None: a few chunks per worker), the fewest models
    // worth starting workers for, and how workers start (None: fork while
    // this process runs a single thread, else a fork server, which is safe
    // with the threads dbt and the analytics client leave running).
    m.attr("LINEAGE_WORKERS") = py::none();
    m.attr("LINEAGE_CHUNK_SIZE") = py::none();
    m.attr("LINEAGE_MIN_MODELS_FOR_WORKERS") = 20;
    m.attr("LINEAGE_START_METHOD") = py::none();

    qm::def(m, "_start_fork_server(models: int) -> None", [](qm::Args& a) -> py::object {
        start_fork_server(a["models"].cast<size_t>());
        return py::none();
    });

    // `context` as column_work gives it, or pickled.  An interrupt (Ctrl-C
    // reaches the whole process group) ends a worker at once and quietly, as
    // it ends a program that does not catch it: the worker holds nothing to
    // clean up, and the calling process, interrupted too, ends the run.
    qm::def(m, "_lineage_worker_init(context)", [](qm::Args& a) -> py::object {
        py::object signal = py::module_::import("signal");
        signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_DFL"));
        // A forked worker starts with interrupts held (with_interrupts_held).
        if (py::hasattr(signal, "pthread_sigmask")) {
            signal.attr("pthread_sigmask")(signal.attr("SIG_UNBLOCK"), py::make_tuple(signal.attr("SIGINT")));
        }
        py::object context = a["context"];
        if (py::isinstance<py::bytes>(context)) context = qm::late("pickle", "loads")(context);
        if (worker_work != forked_work) delete worker_work;
        worker_work = forked_work && forked_work->context.is(context) ? forked_work : new ColumnWork(context);
        qm::late("gc", "freeze")();
        return py::none();
    });

    qm::def(m, "_lineage_worker_models(items)", [](qm::Args& a) -> py::object {
        if (!worker_work) qm::raise(PyExc_RuntimeError, "lineage worker not initialised");
        return worker_work->models(a["items"]);
    });

    // The class names a tree dump writes at its start and after a "=".
    qm::def(m, "find_characters_between_equal_and_parenthesis(text: str) -> List[str]", [](qm::Args& a) -> py::object {
        return own("re").attr("findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", a["text"]);
    });

    // The SELECT narrowed, in place, to the one projection `sel`.
    qm::def(m, "lineage_select(expression, sel)", [](qm::Args& a) -> py::object {
        py::object expression = a["expression"];
        if (!py::isinstance(expression, exp_class("Select"))) return expression.attr("expression");
        expression.attr("select")(a["sel"], "append"_a = false, "copy"_a = false);
        return expression;
    });

    // One edge from the output column of `sel` to `to_`, or the kinds merged
    // into the edge already there.  `output_name`, when given, names the
    // output column in place of the projection's own name (a UNION branch
    // outputs under the names of the UNION's first SELECT).
    qm::def(m, "add_sel_edge(g: 'nx.DiGraph', tbl_name: str, sel, to_: str, ntype: List[str], dialect: DBTDialect, "
               "output_name: Optional[str] = None) -> None",
            [](qm::Args& a) -> py::object {
        py::object g = a["g"], to_ = a["to_"];
        py::object from_ = sel_edge_source(a["tbl_name"], a["sel"], a["output_name"]);
        if (qm::truthy(g.attr("has_edge")(from_, to_))) {
            py::dict data = g.attr("adj")[from_][to_];
            data["ntype"] = qm::late("quillmere.cli.utils.graphs", "list_union")(data["ntype"], a["ntype"]);
        } else if (differs(from_, to_)) {
            g.attr("add_edge")(from_, to_, "ntype"_a = a["ntype"]);
        }
        return py::none();
    });

    // The sources of a CTE or of the model's body: the query itself, or the
    // branches of a UNION written at query level (through UNION operands and
    // parentheses only; a UNION inside a predicate or a scalar subquery does
    // not split the query).
    qm::def(m, "union_helper(ast, name_override: Optional[str] = None) -> List[Tuple[str, exp.Expression]]",
            [](qm::Args& a) -> py::object {
        py::object ast = a["ast"];
        py::object name = a.none("name_override") ? ast.attr("alias") : a["name_override"];
        py::object Union = set_operation_class(), Select = exp_class("Select");

        py::object root = py::isinstance(ast, exp_class("CTE")) ? ast.attr("this") : ast;
        std::vector<py::object> unions;
        std::vector<py::object> queue{root};
        for (size_t i = 0; i < queue.size(); ++i) {
            py::object node = queue[i];
            if (node.is_none()) continue;
            if (py::isinstance(node, Union)) {
                unions.push_back(node);
                queue.push_back(node.attr("this"));
                queue.push_back(node.attr("expression"));
            } else if (is_parenthesis(node)) {
                queue.push_back(node.attr("this"));
            }
        }
        py::list result;
        if (unions.empty()) {
            py::object inner = ast.attr("this");
            result.append(py::make_tuple(name, py::isinstance(inner, Select) ? inner : ast));
            return result;
        }
        for (auto& u : unions) {
            for (const char* side : {"this", "expression"}) {
                py::object operand = u.attr(side);
                while (is_parenthesis(operand)) operand = operand.attr("this");
                if (operand.is_none() || py::isinstance(operand, Union)) continue;
                py::tuple pair = py::make_tuple(name, operand);
                if (contains(result, pair)) continue;
                result.append(pair);
            }
        }
        return result;
    });

    qm::def(m, "get_lineage(proj: DBTProject, node_ids: Optional[List[str]] = None, predecessor_depth: int = 0, "
               "successor_depth: int = 1, lineage_filters: List[str] = [], recompile_if_necessary: bool = True) -> "
               "Tuple[Dict[str, Union[bool, List[Dict[str, str]]]], Dict[str, Union[bool, List[Dict[str, str]]]], "
               "List[QuillmereCliError], Dict[str, str]]",
            [](qm::Args& a) -> py::object {
        py::object proj = a["proj"], lineage_filters = a["lineage_filters"];
        proj.attr("build_model_graph")("include_sources"_a = true);
        // The selection is not known yet: its size is the given ids' (all
        // models when none are given), as the command line counts them.
        py::object node_ids = a["node_ids"];
        start_fork_server(node_ids.is_none() ? qm::graphs::model_graph_of(proj).size() : py::len(node_ids));
        qm::lineage::Prepared p = qm::lineage::prepare(proj, a["node_ids"], a["predecessor_depth"],
                                                       a["successor_depth"], a["recompile_if_necessary"]);
        py::object schema_replaced = p.schema_replaced;
        const qm::graphs::DiGraph& table_dag = p.table_dag;
        const qm::graphs::DiGraph& table_dag_with_parents = p.table_dag_with_parents;
        py::object errors = p.errors, find_replace_dict = p.find_replace_dict, node_lookup = p.node_lookup;
        py::object table_nodes_original_file_paths = p.table_nodes_original_file_paths;
        py::object dialect = proj.attr("dialect");
        // The artifacts stay for the whole call: the collector need not
        // walk them again and again while the models make their garbage.
        py::object gc = py::module_::import("gc");
        bool froze = gc.attr("get_freeze_count")().cast<long>() <= interpreter_frozen;
        if (froze) gc.attr("freeze")();
        struct Unfreeze {
            py::object gc;
            bool active;
            ~Unfreeze() {
                if (active) gc.attr("unfreeze")();
            }
        } unfreeze{gc, froze};

        // Requested ids the model graph does not know lead the records.
        py::list missing = qm::lineage::missing_node_records(proj, a["node_ids"], p.model_graph.succ);
        if (py::len(missing)) errors.attr("__setitem__")(py::slice(0, 0, 1), missing);

        // The table graph on internal table names.  Nodes that share a
        // relation become one node, and an edge between them no loop.
        py::dict mapping, unique_id_of;
        for (auto item : table_dag.succ) {
            py::handle node = item.first;
            py::object relation = get_or(node_lookup, node, py::reinterpret_borrow<py::object>(node));
            py::object internal = get_or(find_replace_dict, relation, py::reinterpret_borrow<py::object>(node));
            mapping[node] = internal;
            if (!unique_id_of.contains(internal)) unique_id_of[internal] = node;
        }
        qm::graphs::DiGraph table_graph = table_dag.relabeled(mapping);
        table_graph.remove_self_loops();
        py::list order;
        py::object table_cycle;
        if (std::optional<py::list> sorted = table_graph.topological_order()) {
            order = *sorted;
        } else {
            table_cycle = find_cycle(table_graph);
            order = qm::builtin("sorted")(table_graph.nodes());
        }
        // Records name a table by the node that owns its relation.
        py::dict display;
        for (auto item : node_lookup.attr("items")()) {
            py::object relation = item[py::int_(1)];
            if (contains(find_replace_dict, relation)) display[find_replace_dict[relation]] = item[py::int_(0)];
        }

        // Every model on its own (in worker processes when there are many),
        // then merged in the order one process takes them.
        py::list items;
        for (auto item : p.compiled_sql) {
            if (qm::truthy(item.second)) items.append(py::make_tuple(item.first, item.second));
        }
        py::tuple context = py::make_tuple(dialect, find_replace_dict, schema_replaced, p.node_lookup_inv, display,
                                           lineage_filters);
        py::dict compiled_sql_replaced, column_of;
        for (auto result : column_work(items, context)) {
            errors.attr("extend")(result[py::int_(2)]);
            py::object key = result[py::int_(0)];
            if (key.is_none()) continue;
            compiled_sql_replaced[key] = result[py::int_(1)];
            column_of[key] = result[py::int_(3)];
        }
        if (table_cycle) {
            py::object first = table_cycle[py::int_(0)][py::int_(0)];
            errors.attr("append")(
                cycle_record(first, table_cycle, compiled_sql_replaced.attr("get")(first, ""), dialect));
        }

        // The column graph of the whole call, merged from the models' graphs.
        qm::graphs::DiGraph col_graph;
        auto model_record = [&](py::handle model_name, py::object msg) {
            py::object record = own("QuillmereCliError")(
                "node_id"_a = get_or(unique_id_of, model_name, py::reinterpret_borrow<py::object>(model_name)),
                "type"_a = own("QuillmereErrorType").attr("MISCELLANEOUS_ERROR"), "msg"_a = msg,
                "dialect"_a = dialect);
            record.attr("attach_context")("sql"_a = compiled_sql_replaced.attr("get")(model_name, ""),
                                          "func_rules"_a = py::list());
            errors.attr("append")(record);
        };
        for (auto model_name : order) {
            if (!column_of.contains(model_name)) continue;
            py::tuple column = column_of[model_name];
            py::object kind = column[0];
            if (eq(kind, "graph")) {
                for (auto node : column[1]) col_graph.add_node(node);
                // A repeated edge takes the new data over the old.
                for (auto edge : column[2]) {
                    col_graph.add_edge(edge[py::int_(0)], edge[py::int_(1)]).attr("update")(edge[py::int_(2)]);
                }
                // Columns of the model that did not make it through: some,
                // or every one.
                py::object why = column[3];
                if (!why.is_none()) {
                    py::object id = get_or(unique_id_of, model_name, py::reinterpret_borrow<py::object>(model_name));
                    const char* lineage = qm::truthy(column[4]) ? "Incomplete column lineage for "
                                                                : "No column lineage for ";
                    model_record(model_name, py::str(lineage) + py::str(id) + py::str(": ") + py::str(why));
                }
            } else if (eq(kind, "cycle")) {
                errors.attr("append")(cycle_record(model_name, column[1], compiled_sql_replaced[model_name], dialect));
            } else {
                // One model's failure is that model's record.
                model_record(model_name, column[1]);
            }
        }

        // Catalog columns of the request's tables and their parents.
        py::set eligible_nodes;
        for (auto item : table_dag_with_parents.succ) {
            py::handle node = item.first;
            if (!contains(node_lookup, node)) continue;
            py::object relation = node_lookup[node];
            eligible_nodes.add(get_or(find_replace_dict, relation, relation));
        }
        py::str dot(".");
        for (auto item : schema_replaced.attr("items")()) {
            py::object table = item[py::int_(0)];
            if (!eligible_nodes.contains(table)) continue;
            for (auto column : item[py::int_(1)]) {
                if (contains(column, dot)) continue;
                py::object name = py::str(table) + dot + py::str(column);
                col_graph.add_node(name);
            }
        }

        // Back to node unique ids.
        py::dict find_replace_inv, lookup_node_inv;
        for (auto item : find_replace_dict.attr("items")()) find_replace_inv[item[py::int_(1)]] = item[py::int_(0)];
        // A file or table function is named by its source wherever it is:
        // its internal table name is no name the project knows.
        for (auto item : node_lookup.attr("items")()) {
            py::object unique_id = item[py::int_(0)];
            if (table_dag_with_parents.has(unique_id) ||
                !qm::truthy(unique_id.attr("startswith")("source.")) ||
                qm::lineage::external_relation(item[py::int_(1)])) {
                lookup_node_inv[item[py::int_(1)]] = unique_id;
            }
        }
        py::list current = col_graph.nodes();
        py::object renamed = own("revert_names")(current, find_replace_inv, lookup_node_inv);
        py::dict relabel;
        size_t i = 0;
        for (auto name : renamed) relabel[current[i++]] = name;
        py::object col_graph_out = col_graph.reverse_node_link(relabel);
        py::object table_graph_out = table_dag_with_parents.reverse_node_link(py::dict());
        return py::make_tuple(col_graph_out, table_graph_out, errors, table_nodes_original_file_paths);
    });
}
