"""The model graph, depth selection, node lists and relation names."""
import networkx as nx
import pytest

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.utils.graphs import remove_node_and_reconnect

from project_model_helpers import Recorder, make_project, write_manifest

# seed.p.s -> model.p.a -> model.p.b -> model.p.d ; model.p.b also reads source.p.src.t
# model.p.c reads a metric that reads model.p.a ; test.p.t tests a and b.
PARENT_MAP = {
    "seed.p.s": [],
    "source.p.src.t": [],
    "model.p.a": ["seed.p.s"],
    "model.p.b": ["model.p.a", "source.p.src.t"],
    "metric.p.m": ["model.p.a"],
    "model.p.c": ["metric.p.m"],
    "model.p.d": ["model.p.b"],
    "snapshot.p.snap": ["model.p.d"],
    "analysis.p.an": ["model.p.c"],
    "test.p.t": ["model.p.a", "model.p.b"],
    "exposure.p.e": ["model.p.d"],
}


@pytest.fixture
def project(tmp_path):
    project = make_project(tmp_path)
    write_manifest(project, {"parent_map": PARENT_MAP, "nodes": {k: {} for k in PARENT_MAP if not k.startswith("source.")},
                             "sources": {"source.p.src.t": {}}})
    project.dbt_parse = Recorder(result=("", "", False))  # never needed: the manifest is there
    return project


def edges(graph):
    return sorted(graph.edges)


def test_graph_keeps_models_snapshots_analyses_and_reconnects_through_the_rest(project):
    project.build_model_graph()
    graph = project.model_graph
    assert isinstance(graph, nx.DiGraph)
    assert sorted(graph.nodes) == ["analysis.p.an", "model.p.a", "model.p.b", "model.p.c", "model.p.d",
                                   "snapshot.p.snap"]
    assert edges(graph) == [("analysis.p.an", "model.p.c"), ("model.p.b", "model.p.a"), ("model.p.c", "model.p.a"),
                            ("model.p.d", "model.p.b"), ("snapshot.p.snap", "model.p.d")]
    assert all(not data for _, data in graph.nodes(data=True))
    assert all(not data for *_, data in graph.edges(data=True))


def test_graph_orders_are_those_networkx_builds(tmp_path):
    # Removed nodes in chains and a test between two models: each reconnection
    # adds edges late, so the graph's successor and predecessor orders differ
    # from the parent map's.
    parent_map = {
        "model.p.z": ["metric.p.m1", "model.p.a"],
        "metric.p.m1": ["metric.p.m2", "model.p.b"],
        "metric.p.m2": ["model.p.a", "model.p.c"],
        "model.p.a": [], "model.p.b": ["model.p.c"], "model.p.c": [],
        "test.p.t": ["model.p.z", "model.p.c"],
        "model.p.y": ["test.p.t", "model.p.b"],
        "snapshot.p.s": ["metric.p.m2"],
    }
    project = make_project(tmp_path)
    write_manifest(project, {"parent_map": parent_map, "nodes": {k: {} for k in parent_map}, "sources": {}})
    expected = nx.DiGraph()
    for node, parents in parent_map.items():
        expected.add_node(node)
        for parent in parents:
            expected.add_edge(node, parent)
    for node in [n for n in expected if n.split(".")[0] not in ("model", "analysis", "snapshot")]:
        remove_node_and_reconnect(expected, node)
    project.build_model_graph()
    shape = lambda g: [(n, list(g.succ[n]), list(g.pred[n])) for n in g]
    assert shape(project.model_graph) == shape(expected)


def test_graph_with_sources(project):
    project.build_model_graph(include_sources=True)
    assert {"seed.p.s", "source.p.src.t"} <= set(project.model_graph)
    assert ("model.p.a", "seed.p.s") in project.model_graph.edges
    assert ("model.p.b", "source.p.src.t") in project.model_graph.edges


def test_graph_is_kept_and_upgraded_to_sources_but_never_downgraded(project):
    project.build_model_graph()
    first = project.model_graph
    project.build_model_graph()
    assert project.model_graph is first
    # asking for sources replaces a graph that lacks them
    project.build_model_graph(include_sources=True)
    with_sources = project.model_graph
    assert with_sources is not first and "seed.p.s" in with_sources
    # ... and a graph with sources serves the callers that do not need them
    project.build_model_graph()
    project.get_ancestors_and_descendants(["model.p.a", "model.p.b"], 1, 1)
    assert project.model_graph is with_sources
    project.build_model_graph(rebuild=True)
    assert project.model_graph is not with_sources and "seed.p.s" in project.model_graph


@pytest.mark.parametrize(
    "node_ids, up, down, expected",
    [
        (["model.p.a", "model.p.b"], 0, 0, ["model.p.a", "model.p.b"]),
        (["model.p.d", "model.p.c"], 1, 0, ["model.p.a", "model.p.b", "model.p.c", "model.p.d"]),
        (["model.p.a", "model.p.c"], 0, 1, ["analysis.p.an", "model.p.a", "model.p.b", "model.p.c"]),
        (["model.p.a", "model.p.c"], 0, None,
         ["analysis.p.an", "model.p.a", "model.p.b", "model.p.c", "model.p.d", "snapshot.p.snap"]),
        (["snapshot.p.snap", "model.p.c"], None, 0,
         ["model.p.a", "model.p.b", "model.p.c", "model.p.d", "snapshot.p.snap"]),
        # sources and seeds never come back, even when asked for
        (["seed.p.s", "model.p.a", "source.p.src.t"], 0, 0, ["model.p.a"]),
        # an unknown id passes through at depth 0
        (["model.p.x", "model.p.a"], 0, 0, ["model.p.a", "model.p.x"]),
    ],
)
def test_ancestors_and_descendants(project, node_ids, up, down, expected):
    assert sorted(project.get_ancestors_and_descendants(node_ids, up, down)) == expected
    assert sorted(project.get_node_list(node_ids=node_ids, predecessor_depth=up, successor_depth=down)) == expected


def test_unknown_id_with_a_depth_raises_the_graph_error(project):
    with pytest.raises(nx.NetworkXError):
        project.get_ancestors_and_descendants(["model.p.x", "model.p.a"], 1, 0)


def test_node_list_single_id_is_not_expanded_and_needs_no_graph(project):
    assert project.get_node_list(["source.p.src.t"], 2, 2) == ["source.p.src.t"]
    assert not hasattr(project, "model_graph") and not hasattr(project, "manifest")


@pytest.mark.parametrize("node_ids", [None, []])
def test_node_list_of_nothing_is_every_manifest_node(project, node_ids):
    assert project.get_node_list(node_ids, 1, 1) == [k for k in PARENT_MAP if not k.startswith("source.")]


NODES = {
    "model.p.named": {"relation_name": '"db"."main"."named"', "database": "x", "schema": "y", "name": "z"},
    "model.p.empty_name": {"relation_name": ""},
    "model.p.aliased": {"relation_name": None, "database": "proj", "schema": "ds", "name": "orders", "alias": "o"},
    "model.p.plain": {"relation_name": None, "database": "proj", "schema": "ds", "name": "orders", "alias": None},
    "model.p.no_schema": {"relation_name": None, "database": "proj", "schema": None, "name": "orders"},
    "model.p.nothing": {},
    "model.p.numbers": {"database": 1, "schema": 2, "name": 3},
}


@pytest.mark.parametrize(
    "node_id, duckdb, bigquery",
    [
        ("model.p.named", '"db"."main"."named"', '"db"."main"."named"'),
        ("model.p.empty_name", "", ""),
        ("model.p.aliased", "proj.ds.o", "`proj`.`ds`.`o`"),
        ("model.p.plain", "proj.ds.orders", "`proj`.`ds`.`orders`"),
        ("model.p.numbers", "1.2.3", "`1`.`2`.`3`"),
        ("model.p.no_schema", None, None),
        ("model.p.nothing", None, None),
        ("model.p.missing", None, None),
        # a source id is looked up among the sources only
        ("source.p.named", None, None),
        ("source.p.src.t", "proj.raw.t", "`proj`.`raw`.`t`"),
    ],
)
def test_relation_names(tmp_path, node_id, duckdb, bigquery):
    for dialect, expected in ((DBTDialect.DUCKDB, duckdb), (DBTDialect.BIGQUERY, bigquery),
                              (DBTDialect.DATABRICKS, bigquery), (DBTDialect.SNOWFLAKE, duckdb)):
        project = make_project(tmp_path, dialect=dialect)
        project.manifest = {"nodes": NODES, "sources": {
            "source.p.src.t": {"database": "proj", "schema": "raw", "name": "t"},
            "source.p.named": None}}
        assert project.get_relation_name(node_id) == expected


def test_relation_name_loads_the_manifest(project):
    assert project.get_relation_name("model.p.a") is None
    assert "parent_map" in project.manifest
