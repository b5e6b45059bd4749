// Column-level lineage: walks each selected model's optimised tree source by
// source, links every output column to the columns it is made from or
// depends on, bypasses the model's CTE columns, and returns the column and
// table graphs as node-link data.
#include <functional>

#include "quillmere/cli/lineage/records.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::contains;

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

// Class names of a projection's tree dump that leave its value unchanged.
const char* AS_IS_CLASSES[] = {"Select", "Alias", "Column", "Identifier", "DataType"};

constexpr qm::Namespace own{MODULE};
py::object exp_class(const char* name) { return own("exp").attr(name); }

bool differs(py::handle a, py::handle b) { return qm::compare(a, b, Py_NE); }

py::object unquoted(py::object text) { return text.attr("replace")("\"", ""); }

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

// Texts of the columns inside every `kind` clause of the scope.
void collect_columns(py::handle scope, const char* kind, py::list& out) {
    py::object Column = exp_class("Column");
    for (auto clause : scope.attr("find_all")(exp_class(kind))) {
        for (auto column : clause.attr("find_all")(Column)) {
            if (qm::truthy(column.attr("is_star"))) continue;
            out.append(py::str(column));
        }
    }
}

py::object column_text(py::handle column, py::handle dialect) {
    return unquoted(column.attr("sql")("dialect"_a = dialect, "comments"_a = false));
}

// What each name a scope selects from stands for: the Table, a (Table,
// Pivot) pair for the alias of a pivot, or None for a derived table or a
// table function, whose columns are not followed.
py::dict scope_names(py::handle scope) {
    py::dict names;
    for (auto table : scope.attr("tables")) {
        py::object name = table.attr("alias_or_name");
        if (!names.contains(name)) names[name] = table;
        py::object pivots = table.attr("args").attr("get")("pivots");
        if (!qm::truthy(pivots)) continue;
        for (auto pivot : pivots) {
            py::object alias = pivot.attr("alias");
            if (qm::truthy(alias) && !names.contains(alias)) names[alias] = py::make_tuple(table, pivot);
        }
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

struct Source {
    py::object name, query, output_names, scope;
    bool recursive = false;  // a branch of a recursive CTE
    bool removes = false;    // the right operand of an EXCEPT
};

// One model's column graph, and why its columns may fail to reach any
// relation (None when nothing was lost on the way).
struct ModelGraph {
    py::object g, why;
};

// How a record names a table: by the node that owns its relation, else as
// the SQL wrote it.
py::object table_text(py::handle table, py::handle display) {
    py::object name = table.attr("name");
    if (contains(display, name)) return display[name];
    py::list parts;
    for (auto part : table.attr("parts")) parts.append(part.attr("name"));
    return py::str(".").attr("join")(parts);
}

void add_once(py::list& texts, py::handle text) {
    if (!contains(texts, text)) texts.append(text);
}

// Step by step, one model's column graph: edges from each output column to
// the columns it depends on, CTE columns still in place.  `display` maps
// internal table names to the node ids that records name them by.
ModelGraph model_column_graph(py::handle model_name, py::handle model_ast, py::handle lineage_filters,
                              py::handle dialect, py::handle display) {
    py::object CTE = exp_class("CTE"), Column = exp_class("Column");
    py::object Window = exp_class("Window"), Join = exp_class("Join");
    py::object union_helper = own("union_helper"), lineage_select = own("lineage_select");
    py::object add_sel_edge = own("add_sel_edge"), find_classes = own("find_characters_between_equal_and_parenthesis");

    // Sources: the CTEs in the order found, then the body.
    std::vector<Source> sources;
    auto add_sources = [&](py::object pairs, bool recursive) {
        for (auto pair : pairs) sources.push_back({pair[py::int_(0)], pair[py::int_(1)], py::none(), py::none(), recursive});
    };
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
    py::list unexpanded;  // the tables under a star the catalog could not expand
    bool any_star = false;

    bool every_kind = !qm::truthy(lineage_filters);
    auto wanted = [&](const char* kind) { return every_kind || contains(lineage_filters, py::str(kind)); };
    py::object g = own("nx").attr("DiGraph")();
    py::object repr = qm::builtin("repr");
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
                py::object text = column_text(column, dialect);
                for (auto name : names) {
                    py::list ntype;
                    ntype.append(py::str("filter"));
                    add_sel_edge(g, k, column, text, ntype, dialect, name);
                }
            }
            continue;
        }

        py::list wheres, havings, qualifies, groupbys, joins;
        if (wanted("filter")) {
            collect_columns(scope, "Where", wheres);
            collect_columns(scope, "Having", havings);
            collect_columns(scope, "Qualify", qualifies);
        }
        if (wanted("group_by")) collect_columns(scope, "Group", groupbys);
        if (wanted("join_key")) {
            for (auto join : scope.attr("find_all")(Join)) {
                py::object on = join.attr("args").attr("get")("on");
                if (!qm::truthy(on)) continue;
                for (auto column : on.attr("find_all")(Column)) {
                    if (!qm::truthy(column.attr("is_star"))) joins.append(py::str(column));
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
        for (auto window : scope.attr("find_all")(Window)) {
            py::object window_name = window.attr("text")("this");
            if (!qm::truthy(window_name)) continue;
            py::list texts;
            for (auto column : window.attr("find_all")(Column)) texts.append(column_text(column, dialect));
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
                    if (!source_names.contains(qualifier)) add_once(unexpanded, get_or(display, qualifier, qualifier));
                } else {
                    for (auto table : scope.attr("tables")) {
                        if (!source_names.contains(table.attr("name"))) add_once(unexpanded, table_text(table, display));
                    }
                }
                continue;
            }
            auto edge = [&](py::object to_, py::object kind) {
                // A recursive CTE's references to itself add nothing.
                if (source.recursive && qm::truthy(to_.attr("startswith")(py::str(k) + py::str(".")))) return;
                py::list ntype;
                ntype.append(kind);
                if (output_name.is_none()) {
                    add_sel_edge(g, k, sel, to_, ntype, dialect);
                } else {
                    add_sel_edge(g, k, sel, to_, ntype, dialect, output_name);
                }
            };
            py::object select_helper = lineage_select(expression, sel);
            if (select_helper.is_none() || !py::hasattr(select_helper, "selects")) continue;
            py::list selects_(select_helper.attr("selects"));
            if (!py::len(selects_)) continue;
            py::object select_ = selects_[0];

            py::str select_type("as_is");
            for (auto name : find_classes(repr(select_))) {
                bool plain = false;
                for (const char* cls : AS_IS_CLASSES) plain = plain || !differs(name, py::str(cls));
                if (!plain) {
                    select_type = py::str("transform");
                    break;
                }
            }
            if (every_kind || contains(lineage_filters, select_type)) {
                for (auto column : select_.attr("find_all")(Column)) {
                    if (qm::truthy(column.attr("is_star"))) continue;
                    edge(column_text(column, dialect), select_type);
                }
            }
            if (wanted("transform")) {
                for (auto window : select_.attr("find_all")(Window)) {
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
    // that are neither relations of the project nor sources of the model.
    py::list nodes_to_remove, untraced;
    py::str dot("."), marker("_____");
    for (auto node : g.attr("nodes")) {
        if (!contains(node, dot)) {
            nodes_to_remove.append(node);
        } else if (!contains(node, marker) && !source_names.contains(node.attr("split")(dot)[py::int_(0)])) {
            add_once(untraced, node.attr("rsplit")(dot, 1)[py::int_(0)]);
        }
    }
    g.attr("remove_nodes_from")(nodes_to_remove);

    py::object why = py::none();
    py::str comma(", ");
    if (py::len(unexpanded)) {
        why = py::str("the catalog has no columns for ") + py::str(comma.attr("join")(unexpanded)) +
              py::str(", which it selects with *");
    } else if (any_star) {
        why = py::str("it selects * where the columns are not known");
    } else if (py::len(untraced)) {
        why = py::str("columns of ") + py::str(comma.attr("join")(untraced)) +
              py::str(" cannot be traced to a relation of the project");
    } else if (py::len(nodes_to_remove)) {
        why = py::str("columns ") + py::str(comma.attr("join")(nodes_to_remove)) + py::str(" could not be qualified");
    }
    return {g, why};
}

// Whether any output column of the model links to something.
bool has_output_links(py::handle g, py::handle model_name) {
    py::str prefix = py::str(model_name) + py::str(".");
    for (auto edge : g.attr("edges")) {
        if (qm::truthy(edge[py::int_(0)].attr("startswith")(prefix))) return true;
    }
    return false;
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
    qm::import(m, "networkx", "nx");
    qm::import(m, "sqlglot");
    qm::from_import(m, "sqlglot", {"exp"});
    qm::from_import(m, "sqlglot.optimizer.scope", {"build_scope"});
    qm::from_import(m, "quillmere.cli.lineage.parse", {"polyparse", "revert_names"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});
    qm::from_import(m, "quillmere.cli.utils.graphs", {"remove_node_and_reconnect"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect"});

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
    qm::def(m, "add_sel_edge(g: nx.DiGraph, tbl_name: str, sel, to_: str, ntype: List[str], dialect: DBTDialect, "
               "output_name: Optional[str] = None) -> None",
            [](qm::Args& a) -> py::object {
        py::object g = a["g"], to_ = a["to_"];
        py::object name = a.none("output_name") ? a["sel"].attr("alias_or_name") : a["output_name"];
        py::object from_ = unquoted(py::str(a["tbl_name"]) + py::str(".") + py::str(name));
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
        py::object nx = own("nx");
        py::tuple parsed = own("polyparse")(proj, a["node_ids"], a["predecessor_depth"], a["successor_depth"], true,
                                            "recompile_if_necessary"_a = a["recompile_if_necessary"]);
        py::object compiled_sql_replaced = parsed[0], compiled_ast_replaced = parsed[1];
        py::object schema_replaced = parsed[2], table_dag = parsed[3], table_dag_with_parents = parsed[4];
        py::object errors = parsed[5], find_replace_dict = parsed[6], node_lookup = parsed[7];
        py::object table_nodes_original_file_paths = parsed[8];
        py::object dialect = proj.attr("dialect");

        // Requested ids the model graph does not know lead the records.
        py::list missing = qm::lineage::missing_node_records(proj, a["node_ids"], proj.attr("model_graph"));
        if (py::len(missing)) errors.attr("__setitem__")(py::slice(0, 0, 1), missing);

        // The table graph on internal table names.  Nodes that share a
        // relation become one node, and an edge between them no loop.
        py::dict mapping, unique_id_of;
        for (auto node : table_dag.attr("nodes")) {
            py::object relation = get_or(node_lookup, node, py::reinterpret_borrow<py::object>(node));
            py::object internal = get_or(find_replace_dict, relation, py::reinterpret_borrow<py::object>(node));
            mapping[node] = internal;
            if (!unique_id_of.contains(internal)) unique_id_of[internal] = node;
        }
        py::object table_graph = nx.attr("relabel_nodes")(table_dag, mapping);
        table_graph.attr("remove_edges_from")(py::list(nx.attr("selfloop_edges")(table_graph)));
        py::list order;
        try {
            order = py::list(nx.attr("lexicographical_topological_sort")(table_graph));
        } catch (py::error_already_set& e) {
            if (!e.matches(nx.attr("NetworkXUnfeasible"))) throw;
            py::object cycle = nx.attr("find_cycle")(table_graph);
            py::object first = cycle[py::int_(0)][py::int_(0)];
            errors.attr("append")(cycle_record(first, cycle, compiled_sql_replaced.attr("get")(first, ""), dialect));
            order = qm::builtin("sorted")(table_graph.attr("nodes"));
        }

        // Records name a table by the node that owns its relation.
        py::dict display;
        for (auto item : node_lookup.attr("items")()) {
            py::object relation = item[py::int_(1)];
            if (contains(find_replace_dict, relation)) display[find_replace_dict[relation]] = item[py::int_(0)];
        }

        py::object col_graph = nx.attr("DiGraph")();
        py::object remove_node_and_reconnect = own("remove_node_and_reconnect");
        py::str marker("_____");
        // Bypasses the CTE columns of `g`; the cycle among them when there is one.
        auto bypass = [&](py::object& g) -> py::object {
            py::list to_bypass;
            for (auto node : g.attr("nodes")) {
                if (!contains(node, marker)) to_bypass.append(node);
            }
            py::object subgraph_to_remove = qm::lineage::induced_subgraph(MODULE, g, to_bypass);
            py::list bypass_order;
            try {
                bypass_order = py::list(nx.attr("lexicographical_topological_sort")(subgraph_to_remove));
            } catch (py::error_already_set& e) {
                if (!e.matches(nx.attr("NetworkXUnfeasible"))) throw;
                return nx.attr("find_cycle")(subgraph_to_remove);
            }
            for (auto node : bypass_order) g = remove_node_and_reconnect(g, node, "preserve_ntype"_a = true);
            return py::none();
        };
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
            if (!contains(compiled_ast_replaced, model_name)) continue;
            try {
                ModelGraph model = model_column_graph(model_name, compiled_ast_replaced[model_name], lineage_filters,
                                                      dialect, display);
                py::object g = model.g;
                py::object cycle = bypass(g);
                if (!cycle.is_none()) {
                    errors.attr("append")(
                        cycle_record(model_name, cycle, compiled_sql_replaced[model_name], dialect));
                    continue;
                }
                if (!has_output_links(g, model_name)) {
                    // Not a single column made it through.  With filters the
                    // model may have links of other kinds: its SQL is walked
                    // again, unfiltered, to tell.
                    py::object why = model.why;
                    if (qm::truthy(lineage_filters)) {
                        py::object tree = own("sqlglot").attr("parse_one")(compiled_sql_replaced[model_name],
                                                                           "dialect"_a = dialect);
                        ModelGraph unfiltered = model_column_graph(model_name, tree, py::list(), dialect, display);
                        bool lost = bypass(unfiltered.g).is_none() && !has_output_links(unfiltered.g, model_name);
                        why = lost ? unfiltered.why : py::none();
                    }
                    if (!why.is_none()) {
                        py::object id = get_or(unique_id_of, model_name, py::reinterpret_borrow<py::object>(model_name));
                        model_record(model_name,
                                     py::str("No column lineage for ") + py::str(id) + py::str(": ") + py::str(why));
                    }
                }
                col_graph.attr("add_nodes_from")(g.attr("nodes"));
                col_graph.attr("add_edges_from")(g.attr("edges")("data"_a = true));
            } catch (py::error_already_set& e) {
                // One model's failure is that model's record.
                if (!e.matches(PyExc_Exception)) throw;
                model_record(model_name, py::str(e.value()));
            }
        }

        // Catalog columns of the request's tables and their parents.
        py::set eligible_nodes;
        for (auto node : table_dag_with_parents.attr("nodes")) {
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
                if (!contains(col_graph, name)) col_graph.attr("add_node")(name);
            }
        }

        // Back to node unique ids.
        py::dict find_replace_inv, lookup_node_inv;
        for (auto item : find_replace_dict.attr("items")()) find_replace_inv[item[py::int_(1)]] = item[py::int_(0)];
        for (auto item : node_lookup.attr("items")()) {
            py::object unique_id = item[py::int_(0)];
            if (contains(table_dag_with_parents, unique_id) ||
                !qm::truthy(unique_id.attr("startswith")("source."))) {
                lookup_node_inv[item[py::int_(1)]] = unique_id;
            }
        }
        py::list current(col_graph.attr("nodes"));
        py::object renamed = own("revert_names")(current, find_replace_inv, lookup_node_inv);
        py::dict relabel;
        size_t i = 0;
        for (auto name : renamed) relabel[current[i++]] = name;
        py::object col_graph_renamed = nx.attr("relabel_nodes")(col_graph, relabel);

        py::object col_graph_out = qm::lineage::node_link(MODULE, col_graph_renamed.attr("reverse")());
        py::object table_graph_out = qm::lineage::node_link(MODULE, table_dag_with_parents.attr("reverse")());
        return py::make_tuple(col_graph_out, table_graph_out, errors, table_nodes_original_file_paths);
    });
}
