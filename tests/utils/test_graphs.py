"""Graph helpers: depth selection, node bypass with kind merging, labelling."""
import networkx as nx
import pytest

from quillmere.cli.utils.graphs import (
    add_parents,
    filter_and_apply_label_to_descendants,
    list_union,
    remove_node_and_reconnect,
    sort_graph_alphabetically,
)


def _graph(edges):
    g = nx.DiGraph()
    g.add_edges_from(edges)
    return g


# Edge order matters to a depth-limited depth-first walk: from A it reaches C
# through X first (depth 2) and then never expands C, so D is missed.
DIAMOND = [("A", "X"), ("X", "C"), ("A", "C"), ("C", "D"), ("D", "E")]


@pytest.mark.parametrize(
    "depth, expected",
    [
        (0, ["A"]),
        (1, ["A", "X", "C"]),
        (2, ["A", "X", "C", "D"]),  # D is two edges away through A->C
        (3, ["A", "X", "C", "D", "E"]),
        (None, ["A", "X", "C", "D", "E"]),
        (-1, ["A", "X", "C"]),  # below 1 acts as 1
        (-7, ["A", "X", "C"]),
        (False, ["A"]),  # equality with 0
    ],
)
def test_add_parents_takes_every_node_within_depth(depth, expected):
    out = add_parents(_graph(DIAMOND), cur_outs=[[]], node_list=["A"], depth_increases=[depth], exclude_sources=[False])
    assert out == [expected]


def test_add_parents_reaches_nodes_whatever_the_edge_order():
    edges = DIAMOND[:]
    for _ in range(len(edges)):
        edges = edges[1:] + edges[:1]
        (got,) = add_parents(_graph(edges), cur_outs=[[]], node_list=["A"], depth_increases=[2], exclude_sources=[False])
        assert sorted(got) == ["A", "C", "D", "X"]


def test_add_parents_groups_identity_order_and_exclusion():
    g = _graph([("model.a", "source.s.t"), ("model.a", "model.b"), ("model.b", "seed.x"), ("model.c", "model.a")])
    first, second = ["model.old", "model.a"], []
    cur_outs = [first, second]
    result = add_parents(
        g,
        cur_outs=cur_outs,
        node_list=["model.a", "seed.x", "model.a"],
        depth_increases=[None, 0],
        exclude_sources=[True, False],
    )
    assert result is cur_outs
    assert result[0] is not first and result[1] is not second
    # first-seen order; sources and seeds dropped, requested ones included
    assert result == [["model.old", "model.a", "model.b"], ["model.a", "seed.x"]]
    # the lists given grew by the raw ids, duplicates kept, before replacement
    walk = ["model.a", "source.s.t", "model.b", "seed.x"]
    assert first == ["model.old", "model.a", "model.a", *walk, "seed.x", "seed.x", "model.a", *walk]
    assert second == ["model.a", "seed.x", "model.a"]


def test_add_parents_depth_zero_keeps_unknown_nodes_other_depths_raise():
    g = _graph([("a", "b")])
    assert add_parents(g, cur_outs=[[]], node_list=["zz", "zz"], depth_increases=[0], exclude_sources=[True]) == [["zz"]]
    with pytest.raises(nx.NetworkXError, match="The node zz is not in the digraph."):
        add_parents(g, cur_outs=[[]], node_list=["zz"], depth_increases=[1], exclude_sources=[False])
    with pytest.raises(IndexError):
        add_parents(g, cur_outs=[[], []], node_list=["a"], depth_increases=[1], exclude_sources=[False, False])


def test_add_parents_on_a_reverse_graph_walks_children():
    g = _graph([("child", "parent"), ("grandchild", "child")])
    (out,) = add_parents(g.reverse(), cur_outs=[[]], node_list=["parent"], depth_increases=[1], exclude_sources=[False])
    assert out == ["parent", "child"]


def test_remove_node_and_reconnect_joins_every_pair_but_self_pairs():
    g = _graph([("a", "b"), ("c", "b"), ("b", "a"), ("b", "d")])
    g["a"]["b"]["w"] = 1
    out = remove_node_and_reconnect(g, "b")
    assert out is g
    assert set(g.edges) == {("a", "d"), ("c", "a"), ("c", "d")}  # no a->a
    assert all(d == {} for _, _, d in g.edges(data=True))


def test_remove_node_and_reconnect_unites_kinds():
    g = nx.DiGraph()
    g.add_edge("A", "B", ntype=["as_is", "filter"])
    g.add_edge("B", "C", ntype=["filter", "transform"])
    g.add_edge("B", "D", ntype=["join_key"])
    g.add_edge("A", "D", ntype=["group_by"], extra=True)
    remove_node_and_reconnect(g, "B", preserve_ntype=True)
    assert g["A"]["C"] == {"ntype": ["as_is", "filter", "transform"]}
    assert g["A"]["D"] == {"ntype": ["group_by", "as_is", "filter", "join_key"], "extra": True}
    assert "B" not in g


def test_remove_node_and_reconnect_without_preserving_keeps_existing_attributes():
    g = nx.DiGraph()
    g.add_edge("A", "B", ntype=["as_is"])
    g.add_edge("B", "C", ntype=["filter"])
    g.add_edge("A", "C", ntype=["transform"])
    remove_node_and_reconnect(g, "B")
    assert g["A"]["C"] == {"ntype": ["transform"]}


def test_remove_node_and_reconnect_failures():
    g = nx.DiGraph()
    g.add_edge("A", "B", ntype=["as_is"])
    g.add_edge("B", "C")
    with pytest.raises(KeyError):
        remove_node_and_reconnect(g, "B", preserve_ntype=True)
    assert "B" in g
    with pytest.raises(nx.NetworkXError):
        remove_node_and_reconnect(g, "nowhere")


def test_remove_node_and_reconnect_undirected():
    g = nx.Graph()
    g.add_edge("a", "m", ntype=["x"])
    g.add_edge("m", "b", ntype=["y"])
    remove_node_and_reconnect(g, "m", preserve_ntype=True)
    assert list(g.edges(data=True)) == [("a", "b", {"ntype": ["x", "y"]})]


@pytest.mark.parametrize(
    "l1, l2, expected",
    [
        (["b", "a", "b"], [], ["b", "a"]),
        (["x"], ["y", "x", "z"], ["x", "y", "z"]),
        ([], [], []),
    ],
)
def test_list_union(l1, l2, expected):
    assert list_union(l1, l2) == expected


def test_list_union_needs_hashable_members():
    with pytest.raises(TypeError):
        list_union([[1]], [])


def test_filter_and_apply_label_to_descendants():
    g = nx.DiGraph()
    g.add_edge("A", "B", label="pii")
    g.add_edge("B", "C")
    g.add_edge("C", "D")
    g.add_edge("Z", "A")
    g.add_edge("A", "N", label=None)
    out = filter_and_apply_label_to_descendants(g, ["A"], "label")
    assert "Z" not in out and "Z" in g
    assert out["B"]["C"]["label"] == out["C"]["D"]["label"] == "pii"
    assert [out.nodes[n].get("label") for n in "BCD"] == ["pii"] * 3
    assert "label" in out.nodes["N"] and out.nodes["N"]["label"] is None
    assert "label" not in g["B"]["C"]


def test_sort_graph_alphabetically_is_a_view():
    g = _graph([("b", "a"), ("c", "b")])
    h = sort_graph_alphabetically(g)
    assert set(h.nodes) == {"a", "b", "c"}
    assert set(h.edges) == set(g.edges)
    g.add_edge("c", "a")
    assert ("c", "a") in h.edges
