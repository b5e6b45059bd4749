// Operations on networkx graphs whose nodes are text ids: the model graph
// (dbt node unique ids) and the column lineage graph (column node ids).
#include "quillmere/cli/utils/digraph.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::eq;
using qm::contains;
}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.graphs") {
    qm::import(m, "copy");
    qm::import(m, "itertools");
    qm::from_import(m, "typing", {"List", "Optional"});
    // networkx is loaded when first asked for: the lineage walks its graphs
    // without it.
    qm::lazy_import(m, "networkx", "nx");
    qm::lazy_from_import(m, "networkx", {"DiGraph"});

    // The induced subgraph view of `G` over its nodes in ascending order.
    qm::def(m, "sort_graph_alphabetically(G: 'DiGraph') -> 'DiGraph'", [](qm::Args& a) -> py::object {
        py::object G = a["G"];
        py::object sorted_nodes = qm::builtin("sorted")(G.attr("nodes")());
        return G.attr("subgraph")(sorted_nodes);
    });

    // The distinct members of both lists, in first-seen order.
    qm::def(m, "list_union(l1: list, l2: list) -> list",
            [](qm::Args& a) -> py::object { return qm::graphs::list_union(a["l1"], a["l2"]); });

    // Takes `node` out of `g`, joining each of its predecessors to each of its
    // successors; with `preserve_ntype` the new edge's `ntype` unites the
    // kinds of the two bypassed edges and of an edge already there.
    qm::def(m, "remove_node_and_reconnect(g: 'DiGraph', node: str, preserve_ntype: bool = False) -> 'DiGraph'",
            [](qm::Args& a) -> py::object {
        py::object g = a["g"], node = a["node"];
        py::list sources, targets;
        if (qm::truthy(g.attr("is_directed")())) {
            for (auto edge : g.attr("in_edges")(node)) sources.append(edge[py::int_(0)]);
            for (auto edge : g.attr("out_edges")(node)) targets.append(edge[py::int_(1)]);
        } else {
            for (auto n : g.attr("neighbors")(node)) sources.append(n);
            for (auto n : g.attr("neighbors")(node)) targets.append(n);
        }
        py::list new_edges;
        for (auto s : sources) {
            for (auto t : targets) {
                if (!eq(s, t)) new_edges.append(py::make_tuple(s, t));
            }
        }
        if (!qm::truthy(a["preserve_ntype"])) {
            g.attr("add_edges_from")(new_edges);
        } else {
            py::object list_union = qm::late("quillmere.cli.utils.graphs", "list_union");
            py::object adj = g.attr("adj");
            py::str ntype("ntype");
            for (auto pair : new_edges) {
                py::object s = pair[py::int_(0)], t = pair[py::int_(1)];
                py::object ntype_A_B = adj[s][node][ntype];
                py::object ntype_B_C = adj[node][t][ntype];
                py::object ntype_A_C = list_union(ntype_A_B, ntype_B_C);
                if (qm::truthy(g.attr("has_edge")(s, t))) {
                    ntype_A_C = list_union(adj[s][t][ntype], ntype_A_C);
                } else {
                    g.attr("add_edge")(s, t);
                }
                adj[s][t][ntype] = ntype_A_C;
            }
        }
        g.attr("remove_node")(node);
        return g;
    });

    // A copy of `g_orig` cut down to `nodes` and their descendants, in which
    // each labelled edge passes its label to the edges and nodes below it.
    qm::def(m, "filter_and_apply_label_to_descendants(g_orig, nodes, label)", [](qm::Args& a) -> py::object {
        py::object nx = qm::late("quillmere.cli.utils.graphs", "nx");
        py::object g = qm::late("quillmere.cli.utils.graphs", "copy").attr("deepcopy")(a["g_orig"]);
        py::object label = a["label"];
        py::set nodes_to_include;
        for (auto n : a["nodes"]) {
            nodes_to_include.add(n);
            for (auto d : nx.attr("descendants")(g, n)) nodes_to_include.add(d);
        }
        py::list nodes_to_remove;
        for (auto n : g.attr("nodes")) {
            if (!nodes_to_include.contains(n)) nodes_to_remove.append(n);
        }
        g.attr("remove_nodes_from")(nodes_to_remove);

        py::object edges = g.attr("edges");
        py::set visited_edges;
        for (auto node : nx.attr("topological_sort")(g)) {
            for (auto edge : g.attr("out_edges")(node)) {
                if (visited_edges.contains(edge)) continue;
                py::object label_val = edges[edge].attr("get")(label);
                if (label_val.is_none()) continue;
                for (auto below : nx.attr("dfs_edges")(g, edge[py::int_(1)])) {
                    visited_edges.add(below);
                    edges[below][label] = label_val;
                }
            }
        }
        py::object node_data = g.attr("nodes");
        for (auto item : g.attr("edges")("data"_a = true)) {
            py::tuple triple = py::reinterpret_borrow<py::tuple>(item);
            py::object data = triple[2];
            if (contains(data, label)) node_data[triple[1]][label] = data[label];
        }
        return g;
    });

    // For each selection group i: the nodes of `node_list` together with
    // every node reachable from them in `dag` within `depth_increases[i]`
    // edges (0: none; None: no limit; below 1: one), each once, in first-seen
    // order; sources and seeds left out where `exclude_sources[i]` is set.
    qm::def(m, "add_parents(dag: 'DiGraph', cur_outs: List[List[str]], node_list: List[str], "
               "depth_increases: List[Optional[int]], exclude_sources: List[bool]) -> List[List[str]]",
            [](qm::Args& a) -> py::object {
        py::object dag = a["dag"];
        auto has = [&](py::handle node) { return qm::contains(dag, node); };
        // networkx's own error for a missing start node
        auto missing = [&](py::handle node, py::handle depth) {
            qm::late("quillmere.cli.utils.graphs", "nx").attr("dfs_tree")(dag, "source"_a = node, "depth_limit"_a = depth);
        };
        return qm::graphs::add_parents(dag.attr("adj"), has, missing, a["cur_outs"], a["node_list"],
                                       a["depth_increases"], a["exclude_sources"]);
    });
}
