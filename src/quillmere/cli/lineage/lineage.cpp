// Column-level lineage: walks each selected model's optimised tree source by
// source, links every output column to the columns it is made from or
// depends on, bypasses the model's CTE columns, and returns the column and
// table graphs as node-link data.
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

// The output names of the UNION that `query` is a branch of: the names of
// its leftmost SELECT.  None when `query` is no UNION branch, or when the
// branch cannot be matched column for column (other count, a star left).
py::object union_output_names(py::handle query) {
    py::object Union = exp_class("Union");
    py::object top;
    py::object parent = query.attr("parent");
    while (!parent.is_none() && (py::isinstance(parent, Union) || is_parenthesis(parent))) {
        if (py::isinstance(parent, Union)) top = parent;
        parent = parent.attr("parent");
    }
    if (!top || !py::hasattr(query, "selects")) return py::none();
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

struct Source {
    py::object name, query, output_names;
};

// Step by step, one model's column graph: edges from each output column to
// the columns it depends on, CTE columns still in place.
py::object model_column_graph(py::handle model_name, py::handle model_ast, const py::set& table_nodes,
                              py::handle lineage_filters, py::handle dialect) {
    py::object CTE = exp_class("CTE"), Column = exp_class("Column"), Table = exp_class("Table");
    py::object Window = exp_class("Window"), Join = exp_class("Join");
    py::object union_helper = own("union_helper"), lineage_select = own("lineage_select");
    py::object add_sel_edge = own("add_sel_edge"), find_classes = own("find_characters_between_equal_and_parenthesis");

    // Sources: the CTEs in the order found, then the body.
    std::vector<Source> sources;
    auto add_sources = [&](py::object pairs) {
        for (auto pair : pairs) sources.push_back({pair[py::int_(0)], pair[py::int_(1)], py::none()});
    };
    for (auto cte : model_ast.attr("find_all")(CTE)) {
        add_sources(union_helper(cte));
        cte.attr("pop")();
    }
    for (auto with : model_ast.attr("find_all")(exp_class("With"))) with.attr("pop")();
    add_sources(union_helper(model_ast, model_name));
    // Before anything narrows a projection list.
    for (auto& source : sources) source.output_names = union_output_names(source.query);

    // Qualifiers: a column qualified by a table alias takes the table's name.
    for (size_t i = 0; i < sources.size(); ++i) {
        py::object name = sources[i].name, query = sources[i].query;
        py::set earlier;
        for (size_t j = 0; j < i; ++j) {
            if (differs(sources[j].name, name)) earlier.add(sources[j].name);
        }
        py::dict by_qualifier;
        for (auto column : query.attr("find_all")(Column)) {
            py::object q = column.attr("table");
            if (!qm::truthy(q)) continue;
            by_qualifier.attr("setdefault")(q, py::list()).attr("append")(column);
        }
        for (auto table : query.attr("find_all")(Table)) {
            py::object alias = table.attr("alias"), table_name = table.attr("name");
            if (qm::truthy(alias) && by_qualifier.contains(alias) && !table_nodes.contains(alias) &&
                !earlier.contains(alias)) {
                py::list moved = by_qualifier.attr("pop")(alias);
                for (auto column : moved) column.attr("set")("table", table_name);
                if (qm::truthy(table_name)) {
                    by_qualifier.attr("setdefault")(table_name, py::list()).attr("extend")(moved);
                }
            }
            if (qm::truthy(alias) && differs(alias, table_name)) table.attr("set")("alias", table_name);
        }
    }

    bool every_kind = !qm::truthy(lineage_filters);
    auto wanted = [&](const char* kind) { return every_kind || contains(lineage_filters, py::str(kind)); };
    py::object g = own("nx").attr("DiGraph")();
    py::object build_scope = own("build_scope");
    py::object repr = qm::builtin("repr");
    for (auto& source : sources) {
        py::object k = source.name;
        py::object scope = build_scope(source.query);
        if (scope.is_none()) continue;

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
            if (qm::truthy(sel.attr("is_star"))) continue;
            auto edge = [&](py::object to_, py::object kind) {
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

    // Unqualified column texts cannot be placed.
    py::list nodes_to_remove;
    for (auto node : g.attr("nodes")) {
        if (!contains(node, py::str("."))) nodes_to_remove.append(node);
    }
    g.attr("remove_nodes_from")(nodes_to_remove);
    return g;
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
        py::object Union = exp_class("Union"), Select = exp_class("Select");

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
        py::set table_nodes(table_graph.attr("nodes"));

        py::object col_graph = nx.attr("DiGraph")();
        py::object remove_node_and_reconnect = own("remove_node_and_reconnect");
        py::str marker("_____");
        for (auto model_name : order) {
            if (!contains(compiled_ast_replaced, model_name)) continue;
            try {
                py::object g = model_column_graph(model_name, compiled_ast_replaced[model_name], table_nodes,
                                                  lineage_filters, dialect);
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
                    py::object cycle = nx.attr("find_cycle")(subgraph_to_remove);
                    errors.attr("append")(
                        cycle_record(model_name, cycle, compiled_sql_replaced[model_name], dialect));
                    continue;
                }
                for (auto node : bypass_order) g = remove_node_and_reconnect(g, node, "preserve_ntype"_a = true);
                col_graph.attr("add_nodes_from")(g.attr("nodes"));
                col_graph.attr("add_edges_from")(g.attr("edges")("data"_a = true));
            } catch (py::error_already_set& e) {
                // One model's failure is that model's record.
                if (!e.matches(PyExc_Exception)) throw;
                py::object record = own("QuillmereCliError")(
                    "node_id"_a = get_or(unique_id_of, model_name, py::reinterpret_borrow<py::object>(model_name)),
                    "type"_a = own("QuillmereErrorType").attr("MISCELLANEOUS_ERROR"), "msg"_a = py::str(e.value()),
                    "dialect"_a = dialect);
                record.attr("attach_context")("sql"_a = compiled_sql_replaced.attr("get")(model_name, ""),
                                              "func_rules"_a = py::list());
                errors.attr("append")(record);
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
