// A directed graph kept as networkx keeps a DiGraph: a map of node data, and
// per node a map of its successors and one of its predecessors, each in
// first-added order, with one data map per edge that both sides share.  The
// lineage builds, cuts and walks its graphs with it without loading networkx
// (whose import costs more than a small project's whole lineage), and gets
// networkx's orders and results: the same steps on the same maps.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace qm::graphs {

namespace py = pybind11;
using namespace pybind11::literals;

// Adds `item` to `seen`; true when it was not there yet.
inline bool add_new(py::set& seen, py::handle item) {
    int r = PySet_Contains(seen.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return false;
    if (PySet_Add(seen.ptr(), item.ptr()) < 0) throw py::error_already_set();
    return true;
}

// The distinct members of both lists, in first-seen order.
inline py::list list_union(py::handle l1, py::handle l2) {
    py::set seen;
    py::list out;
    for (py::handle list : {l1, l2}) {
        for (auto item : list) {
            if (add_new(seen, item)) out.append(item);
        }
    }
    return out;
}

// `node` and every node reachable from it within `limit` edges (None: no
// limit), in breadth-first order, the node first.  `adj` maps a node to its
// successors (a graph's `adj`, or a successor map).  Unlike a depth-limited
// depth-first tree this reaches every node that some path of at most
// `limit` edges leads to, whatever the order of the edges.
inline py::list reachable_within(py::handle adj, py::handle node, py::handle limit) {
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

// For each selection group i: the nodes of `node_list` together with every
// node reachable from them through `adj` within `depth_increases[i]` edges
// (0: none; None: no limit; below 1: one), each once, in first-seen order;
// sources and seeds left out where `exclude_sources[i]` is set.  `has`
// tells whether a node is in the graph; `missing` raises for a start node
// that is not.  Returns `cur_outs`, its groups replaced.
inline py::object add_parents(py::handle adj, const std::function<bool(py::handle)>& has,
                              const std::function<void(py::handle node, py::handle depth)>& missing,
                              py::object cur_outs, py::handle node_list, py::handle depth_increases,
                              py::handle exclude_sources) {
    py::int_ zero(0), one(1);
    auto source_or_seed = [](py::handle id) {
        py::object starts = id.attr("startswith");
        return truthy(starts("source.")) || truthy(starts("seed."));
    };
    Py_ssize_t groups = py::len(cur_outs);
    for (Py_ssize_t i = 0; i < groups; ++i) {
        py::object out = cur_outs[py::int_(i)];
        py::object depth;
        for (auto node : node_list) {
            out.attr("append")(node);
            if (!depth) depth = depth_increases[py::int_(i)];
            if (eq(depth, zero)) continue;
            if (!has(node)) missing(node, depth);
            py::object limit = depth;
            if (!depth.is_none() && less(depth, one)) limit = one;
            out.attr("extend")(reachable_within(adj, node, limit));
        }
        bool exclude = truthy(exclude_sources[py::int_(i)]);
        py::set seen;
        py::list kept;
        for (auto id : out) {
            if (exclude && source_or_seed(id)) continue;
            if (add_new(seen, id)) kept.append(id);
        }
        cur_outs[py::int_(i)] = kept;
    }
    return cur_outs;
}

class DiGraph {
public:
    py::dict node;  // node -> its data
    py::dict succ;  // node -> {successor -> edge data}
    py::dict pred;  // node -> {predecessor -> the same edge data}

    DiGraph() = default;
    DiGraph(py::dict node_, py::dict succ_, py::dict pred_)
        : node(std::move(node_)), succ(std::move(succ_)), pred(std::move(pred_)) {}

    // The maps of a networkx DiGraph, read in place (so the result is only
    // read, never changed); any other graph (a view, say) copied through its
    // node and edge lists.
    static DiGraph of(py::handle graph) {
        py::dict attrs = py::getattr(graph, "__dict__", py::dict());
        if (attrs.contains("_node") && attrs.contains("_succ") && attrs.contains("_pred") &&
            PyDict_CheckExact(attrs["_node"].ptr()) && PyDict_CheckExact(attrs["_succ"].ptr()) &&
            PyDict_CheckExact(attrs["_pred"].ptr())) {
            return DiGraph(attrs["_node"], attrs["_succ"], attrs["_pred"]);
        }
        DiGraph g;
        for (auto item : graph.attr("nodes").attr("items")()) {
            py::object n = item[py::int_(0)];
            g.add_node(n);
            g.node[n] = py::dict(item[py::int_(1)]);
        }
        for (auto edge : graph.attr("edges")("data"_a = true)) {
            g.add_edge(edge[py::int_(0)], edge[py::int_(1)]).attr("update")(edge[py::int_(2)]);
        }
        return g;
    }

    size_t size() const { return py::len(succ); }
    bool has(py::handle n) const { return succ.contains(n); }
    bool has_edge(py::handle u, py::handle v) const {
        return succ.contains(u) && py::reinterpret_borrow<py::dict>(succ[u]).contains(v);
    }
    py::dict edge(py::handle u, py::handle v) const { return py::reinterpret_borrow<py::dict>(succ[u])[v]; }

    void add_node(py::handle n) {
        if (succ.contains(n)) return;
        succ[n] = py::dict();
        pred[n] = py::dict();
        node[n] = py::dict();
    }
    // The data map of the edge u -> v, made (with its ends) when missing.
    py::dict add_edge(py::handle u, py::handle v) {
        add_node(u);
        add_node(v);
        py::dict targets = succ[u];
        if (targets.contains(v)) return targets[v];
        py::dict data, sources = pred[v];
        targets[v] = data;
        sources[u] = data;
        return data;
    }
    void remove_edge(py::handle u, py::handle v) {
        del(succ[u], v);
        del(pred[v], u);
    }
    void remove_node(py::handle n) {
        py::dict nbrs = succ[n];
        del(node, n);
        for (auto u : nbrs) del(pred[u.first], n);
        del(succ, n);
        py::dict sources = pred[n];
        for (auto u : sources) del(succ[u.first], n);
        del(pred, n);
    }
    // Nodes that are not in the graph are passed over.
    void remove_nodes_from(py::handle nodes) {
        for (auto n : nodes) {
            if (succ.contains(n)) remove_node(n);
        }
    }
    // Takes `n` out, joining each of its predecessors to each of its
    // successors; with `preserve_ntype` the new edge's "ntype" unites the
    // kinds of the two bypassed edges and of an edge already there.
    void reconnect(py::handle n, bool preserve_ntype) {
        py::list sources(py::dict(pred[n]).attr("keys")()), targets(py::dict(succ[n]).attr("keys")());
        py::str ntype("ntype");
        for (auto s : sources) {
            for (auto t : targets) {
                if (eq(s, t)) continue;
                if (!preserve_ntype) {
                    add_edge(s, t);
                    continue;
                }
                py::object kinds = list_union(edge(s, n)[ntype], edge(n, t)[ntype]);
                if (has_edge(s, t)) kinds = list_union(edge(s, t)[ntype], kinds);
                add_edge(s, t)[ntype] = kinds;
            }
        }
        remove_node(n);
    }

    py::list nodes() const { return py::list(succ.attr("keys")()); }
    // (u, v, data) per edge, in networkx's order.
    py::list edges() const {
        py::list out;
        for (auto item : succ) {
            for (auto target : py::reinterpret_borrow<py::dict>(item.second)) {
                out.append(py::make_tuple(item.first, target.first, target.second));
            }
        }
        return out;
    }

    // The graph on the given nodes, in this graph's order, as networkx's
    // induced subgraph view lists it; nodes and edges keep their data maps.
    DiGraph induced(py::handle nodes_) const {
        py::set kept(py::reinterpret_borrow<py::object>(nodes_));
        DiGraph g;
        for (auto item : succ) {
            if (!kept.contains(item.first)) continue;
            g.node[item.first] = node[item.first];
            g.succ[item.first] = py::dict();
            g.pred[item.first] = py::dict();
        }
        for (auto item : succ) {
            if (!kept.contains(item.first)) continue;
            py::dict targets = g.succ[item.first];
            for (auto target : py::reinterpret_borrow<py::dict>(item.second)) {
                if (!kept.contains(target.first)) continue;
                targets[target.first] = target.second;
                py::dict sources = g.pred[target.first];
                sources[item.first] = target.second;
            }
        }
        return g;
    }

    // Per node, its successors in the reverse: the nodes with an edge to it,
    // in the order networkx's reverse() lists them (this graph's edge order).
    py::dict reverse_successors() const {
        py::dict out;
        for (auto item : succ) out[item.first] = py::list();
        for (auto item : succ) {
            for (auto target : py::reinterpret_borrow<py::dict>(item.second)) {
                py::list sources = out[target.first];
                sources.append(item.first);
            }
        }
        return out;
    }

    // Drops every edge from a node to itself.
    void remove_self_loops() {
        for (auto n : nodes()) {
            if (has_edge(n, n)) remove_edge(n, n);
        }
    }

    // networkx's relabel_nodes(G, mapping) (a copy): nodes renamed through
    // `mapping` (a name it lacks stays), edges that meet merged, the later
    // data over the earlier.
    DiGraph relabeled(py::handle mapping) const {
        DiGraph g;
        for (auto item : node) {
            py::object n = renamed(mapping, item.first);
            g.add_node(n);
            g.node[n] = py::dict(py::reinterpret_borrow<py::dict>(item.second));
        }
        for (auto item : succ) {
            py::object u = renamed(mapping, item.first);
            for (auto target : py::reinterpret_borrow<py::dict>(item.second)) {
                g.add_edge(u, renamed(mapping, target.first)).attr("update")(target.second);
            }
        }
        return g;
    }

    // networkx's lexicographical_topological_sort: of the nodes whose
    // predecessors have all been taken, always the least next.  None when
    // the graph has a cycle.
    std::optional<py::list> topological_order() const {
        std::vector<py::object> ready;
        py::dict indegree;
        for (auto item : pred) {
            size_t d = py::len(item.second);
            if (d) {
                indegree[item.first] = py::int_(d);
            } else {
                ready.push_back(py::reinterpret_borrow<py::object>(item.first));
            }
        }
        // A min-heap on the node names.
        auto later = [](const py::object& a, const py::object& b) { return less(b, a); };
        std::make_heap(ready.begin(), ready.end(), later);
        py::list order;
        while (!ready.empty()) {
            std::pop_heap(ready.begin(), ready.end(), later);
            py::object n = std::move(ready.back());
            ready.pop_back();
            py::dict children = succ[n];
            for (auto item : children) {
                py::handle child = item.first;
                long left = indegree[child].cast<long>() - 1;
                if (left) {
                    indegree[child] = py::int_(left);
                    continue;
                }
                del(indegree, child);
                ready.push_back(py::reinterpret_borrow<py::object>(child));
                std::push_heap(ready.begin(), ready.end(), later);
            }
            order.append(n);
        }
        if (py::len(indegree)) return std::nullopt;
        return order;
    }

    // networkx's node_link_data(relabel_nodes(G, mapping).reverse(),
    // edges="links") without the two graph copies: links run from what a
    // node depends on to the node.
    py::dict reverse_node_link(py::handle mapping) const {
        py::dict relabeled;  // new name -> {new name -> data}, merged as relabel_nodes merges
        for (auto item : succ) {
            py::object n = renamed(mapping, item.first);
            if (!relabeled.contains(n)) relabeled[n] = py::dict();
        }
        for (auto item : succ) {
            py::dict targets = relabeled[renamed(mapping, item.first)];
            for (auto target : py::reinterpret_borrow<py::dict>(item.second)) {
                py::object v = renamed(mapping, target.first);
                py::dict data = targets.contains(v) ? py::dict(targets[v]) : py::dict();
                data.attr("update")(target.second);
                targets[v] = data;
            }
        }
        py::dict reversed;
        py::list nodes_out;
        for (auto item : relabeled) {
            reversed[item.first] = py::dict();
            py::dict entry;
            entry["id"] = item.first;
            nodes_out.append(entry);
        }
        for (auto item : relabeled) {
            for (auto target : py::reinterpret_borrow<py::dict>(item.second)) {
                py::dict sources = reversed[target.first];
                sources[item.first] = copied(target.second);
            }
        }
        py::list links;
        for (auto item : reversed) {
            for (auto target : py::reinterpret_borrow<py::dict>(item.second)) {
                py::dict link(py::reinterpret_borrow<py::dict>(target.second));
                link["source"] = item.first;
                link["target"] = target.first;
                links.append(link);
            }
        }
        py::dict data;
        data["directed"] = py::bool_(true);
        data["multigraph"] = py::bool_(false);
        data["graph"] = py::dict();
        data["nodes"] = nodes_out;
        data["links"] = links;
        return data;
    }

    // A networkx DiGraph holding these maps' contents (networkx is loaded).
    py::object to_networkx() const {
        py::object g = late("networkx", "DiGraph")();
        g.attr("_node").attr("update")(node);
        g.attr("_succ").attr("update")(succ);
        g.attr("_pred").attr("update")(pred);
        return g;
    }

private:
    static void del(py::handle mapping, py::handle key) {
        if (PyDict_DelItem(mapping.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }
    static py::object renamed(py::handle mapping, py::handle n) {
        if (PyDict_Check(mapping.ptr())) {
            PyObject* found = PyDict_GetItemWithError(mapping.ptr(), n.ptr());
            if (found) return py::reinterpret_borrow<py::object>(found);
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(n);
        }
        return contains(mapping, n) ? py::object(mapping[n]) : py::reinterpret_borrow<py::object>(n);
    }
    // A data map's copy with its lists copied too, as a deep copy of the
    // maps the lineage keeps (texts and lists of texts) makes it.
    static py::dict copied(py::handle data) {
        py::dict out;
        for (auto entry : py::reinterpret_borrow<py::dict>(data)) {
            out[entry.first] = PyList_Check(entry.second.ptr()) ? py::list(py::reinterpret_borrow<py::object>(entry.second))
                                                                : py::reinterpret_borrow<py::object>(entry.second);
        }
        return out;
    }
};

// Where a project keeps its model graph's maps (node, successors,
// predecessors) until the networkx graph is first asked for.
constexpr const char* MODEL_GRAPH_MAPS = "_model_graph_maps";

// The model graph of a project whose build_model_graph has run: the maps it
// holds, or those of the graph its `model_graph` gives.  Only read.
inline DiGraph model_graph_of(py::handle proj) {
    py::object attrs = py::getattr(proj, "__dict__", py::none());
    if (!attrs.is_none() && !contains(attrs, py::str("model_graph")) && contains(attrs, py::str(MODEL_GRAPH_MAPS))) {
        py::tuple maps = attrs[py::str(MODEL_GRAPH_MAPS)];
        return DiGraph(maps[0], maps[1], maps[2]);
    }
    return DiGraph::of(proj.attr("model_graph"));
}

}  // namespace qm::graphs
