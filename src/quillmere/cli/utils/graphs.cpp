// Operations on networkx graphs whose nodes are text ids: the model graph
// (dbt node unique ids) and the column lineage graph (column node ids).
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::eq;
using qm::less;
using qm::contains;

// Adds `item` to `seen`; true when it was not there yet.
bool add_new(py::set& seen, py::handle item) {
    int r = PySet_Contains(seen.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return false;
    if (PySet_Add(seen.ptr(), item.ptr()) < 0) throw py::error_already_set();
    return true;
}

bool is_source_or_seed(py::handle id) {
    py::object starts = id.attr("startswith");
    return qm::truthy(starts("source.")) || qm::truthy(starts("seed."));
}

// `node` and every node reachable from it within `limit` edges (None: no
// limit), in breadth-first order, the node first.  Unlike a depth-limited
// depth-first tree this reaches every node that some path of at most
// `limit` edges leads to, whatever the order of the edges.
py::list reachable_within(py::handle dag, py::handle node, py::handle limit) {
    py::object adj = dag.attr("adj");
    py::set seen;
    py::list order;
    add_new(seen, node);
    order.append(node);
    std::vector<py::object> frontier{py::reinterpret_borrow<py::object>(node)};
    long level = 0;
    while (!frontier.empty() && (limit.is_none() || less(py::int_(level), limit))) {
        std::vector<py::object> next;
        for (auto& u : frontier) {
            for (auto v : adj[u]) {
                if (add_new(seen, v)) {
                    order.append(v);
                    next.push_back(py::reinterpret_borrow<py::object>(v));
                }
            }
        }
        frontier.swap(next);
        ++level;
    }
    return order;
}
}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.graphs") {
    qm::import(m, "copy");
    qm::import(m, "itertools");
    qm::from_import(m, "typing", {"List", "Optional"});
    qm::import(m, "networkx", "nx");
    qm::from_import(m, "networkx", {"DiGraph"});

    // The induced subgraph view of `G` over its nodes in ascending order.
    qm::def(m, "sort_graph_alphabetically(G: DiGraph) -> DiGraph", [](qm::Args& a) -> py::object {
        py::object G = a["G"];
        py::object sorted_nodes = qm::builtin("sorted")(G.attr("nodes")());
        return G.attr("subgraph")(sorted_nodes);
    });

    // The distinct members of both lists, in first-seen order.
    qm::def(m, "list_union(l1: list, l2: list) -> list", [](qm::Args& a) -> py::object {
        py::set seen;
        py::list out;
        for (const char* name : {"l1", "l2"}) {
            for (auto item : a[name]) {
                if (add_new(seen, item)) out.append(item);
            }
        }
        return out;
    });

    // Takes `node` out of `g`, joining each of its predecessors to each of its
    // successors; with `preserve_ntype` the new edge's `ntype` unites the
    // kinds of the two bypassed edges and of an edge already there.
    qm::def(m, "remove_node_and_reconnect(g: DiGraph, node: str, preserve_ntype: bool = False) -> DiGraph",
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
    qm::def(m, "add_parents(dag: DiGraph, cur_outs: List[List[str]], node_list: List[str], "
               "depth_increases: List[Optional[int]], exclude_sources: List[bool]) -> List[List[str]]",
            [](qm::Args& a) -> py::object {
        py::object dag = a["dag"], cur_outs = a["cur_outs"];
        py::object node_list = a["node_list"], depth_increases = a["depth_increases"];
        py::object exclude_sources = a["exclude_sources"];
        py::int_ zero(0), one(1);
        Py_ssize_t groups = py::len(cur_outs);
        for (Py_ssize_t i = 0; i < groups; ++i) {
            py::object out = cur_outs[py::int_(i)];
            py::object depth;
            for (auto node : node_list) {
                out.attr("append")(node);
                if (!depth) depth = depth_increases[py::int_(i)];
                if (eq(depth, zero)) continue;
                if (!contains(dag, node)) {
                    // networkx's own error for a missing start node
                    qm::late("quillmere.cli.utils.graphs", "nx").attr("dfs_tree")(dag, "source"_a = node,
                                                                                 "depth_limit"_a = depth);
                }
                py::object limit = depth;
                if (!depth.is_none() && less(depth, one)) limit = one;
                out.attr("extend")(reachable_within(dag, node, limit));
            }
            bool exclude = qm::truthy(exclude_sources[py::int_(i)]);
            py::set seen;
            py::list kept;
            for (auto id : out) {
                if (exclude && is_source_or_seed(id)) continue;
                if (add_new(seen, id)) kept.append(id);
            }
            cur_outs[py::int_(i)] = kept;
        }
        return cur_outs;
    });
}
