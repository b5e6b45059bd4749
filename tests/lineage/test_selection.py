"""Selecting the nodes of a request, and table-level lineage."""
import networkx as nx
import pytest

from lineage_fakes import build_shop, node_ids, records, table_links
from quillmere.cli.lineage.parse import filter_model_graph, get_node_list, get_table_lineage_only

# Edges run from a node to its parent, as on the model graph.
MODEL_GRAPH = [
    ("model.c", "model.b"),
    ("model.b", "model.a"),
    ("model.a", "seed.s"),
    ("model.a", "source.x.y"),
    ("model.d", "model.b"),
    ("model.e", "model.c"),
    ("model.c", "model.f"),
]


@pytest.fixture
def graph():
    g = nx.DiGraph()
    g.add_edges_from(MODEL_GRAPH)
    return g


def test_get_node_list(graph):
    assert get_node_list(None, graph) is None
    ids = ["model.b", "model.zz", "model.b"]
    out = get_node_list(ids, graph)
    assert out == ["model.b", "model.b"] and out is not ids


@pytest.mark.parametrize(
    "ids, predecessors, successors, full, with_parents",
    [
        ([], 0, 0, [], []),
        (["model.zz"], 3, 3, [], []),
        (["model.b", "model.b", "model.zz"], 0, 0, ["model.b"], ["model.b", "model.a"]),
        (["model.a"], 0, 0, ["model.a"], ["model.a", "seed.s", "source.x.y"]),
        # descendants come from the requested nodes only: not model.e (two
        # levels down), not model.f (another parent of a child)
        (["model.b"], 1, 1, ["model.b", "model.a", "model.c", "model.d"],
         ["model.b", "model.a", "seed.s", "source.x.y", "model.c", "model.d"]),
        (["model.b"], 0, None, ["model.b", "model.c", "model.d", "model.e"],
         ["model.b", "model.a", "model.c", "model.d", "model.e"]),
        # a depth below 1 still takes one level; only 0 takes none
        (["model.b"], -1, 0, ["model.b", "model.a"], ["model.b"]),
        (["seed.s"], 0, 1, ["model.a"], ["seed.s", "model.a"]),
    ],
)
def test_filter_model_graph(graph, ids, predecessors, successors, full, with_parents):
    table_dag, table_dag_with_parents, full_list, with_parents_list = filter_model_graph(
        graph, ids, predecessors, successors)
    assert full_list == full and with_parents_list == with_parents
    assert set(table_dag.nodes) == set(full) and set(table_dag_with_parents.nodes) == set(with_parents)
    assert set(table_dag.edges) == {e for e in MODEL_GRAPH if set(e) <= set(full)}
    assert table_dag is not graph and set(graph.edges) == set(MODEL_GRAPH)


def test_filter_model_graph_without_request_takes_the_whole_graph(graph):
    table_dag, table_dag_with_parents, full, with_parents = filter_model_graph(graph, None, 0, 0)
    assert table_dag is graph and table_dag_with_parents is graph
    assert with_parents == list(graph.nodes)
    # the SQL of sources and seeds is never read
    assert full == [n for n in graph.nodes if n.split(".")[0] == "model"]


def test_filter_model_graph_needs_an_integer_predecessor_depth(graph):
    with pytest.raises(TypeError):
        filter_model_graph(graph, ["model.b"], None, 0)


def test_table_lineage_only_defaults():
    proj = build_shop().build()
    col, table, errors, paths = get_table_lineage_only(proj, ["model.shop.stg_orders"])
    assert col == {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}
    assert set(node_ids(table)) == {"model.shop.stg_orders", "seed.shop.raw_orders", "model.shop.fct_customers"}
    # links run from parent to child
    assert table_links(table) == {("seed.shop.raw_orders", "model.shop.stg_orders"),
                                  ("model.shop.stg_orders", "model.shop.fct_customers")}
    assert errors == []
    assert paths == {"model.shop.stg_orders": "models/stg_orders.sql", "seed.shop.raw_orders": "seeds/raw_orders.csv",
                     "model.shop.fct_customers": "models/fct_customers.sql"}
    assert proj.compile_requests == []


def test_table_lineage_only_sources_get_their_file_and_unknown_ids_a_record():
    proj = build_shop().build()
    _, table, errors, paths = get_table_lineage_only(
        proj, ["model.shop.nope", "model.shop.fct_customers", "model.shop.nope", "seed.shop.gone"], 0, 0)
    assert records(errors) == [
        ("model.shop.nope", "FileNotFoundError", "Node not found: model.shop.nope"),
        ("seed.shop.gone", "FileNotFoundError", "Node not found: seed.shop.gone"),
    ]
    assert errors[0].dialect == "duckdb" and errors[0].context is None
    assert paths["source.shop.crm.customers"] == "models/sources.yml"
    assert set(node_ids(table)) == {"model.shop.fct_customers", "model.shop.stg_orders", "source.shop.crm.customers"}


def test_table_lineage_only_depths():
    proj = build_shop().build()
    # the lineage command's predecessor depth 0 arrives as -1: no ancestors
    _, table, _, _ = get_table_lineage_only(proj, ["model.shop.stg_orders"], -1, 1)
    assert set(node_ids(table)) == {"model.shop.stg_orders", "model.shop.fct_customers"}
    _, table, _, paths = get_table_lineage_only(proj, None)
    assert set(node_ids(table)) == set(proj.model_graph.nodes) and len(paths) == len(proj.model_graph)
    assert len(table_links(table)) == proj.model_graph.number_of_edges()
    _, table, errors, paths = get_table_lineage_only(proj, [])
    assert (table["nodes"], table["links"], errors, paths) == ([], [], [], {})
    assert proj.graph_builds == 1
