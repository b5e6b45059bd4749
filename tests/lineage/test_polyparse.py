"""The parse pipeline: relation names, schema, compiled SQL and per-model results."""
import pytest
from sqlglot import exp

from lineage_fakes import FakeProject, ProjectBuilder, build_shop
from quillmere.cli.lineage.parse import SUPPORTED_RESOURCE_TYPES, polyparse


def test_supported_resource_types():
    assert SUPPORTED_RESOURCE_TYPES == ["source", "seed", "model", "analysis", "snapshot"]


@pytest.mark.parametrize(
    "dialect, relation, internal",
    [
        ("postgres", '"analytics"."public"."orders"', "analytics_____public_____orders"),
        ("duckdb", '"Shop"."Main"."Orders"', "shop_____main_____orders"),
        ("redshift", '"dev"."public"."orders"', "dev_____public_____orders"),
        ("snowflake", "ANALYTICS.PUBLIC.orders", "ANALYTICS_____PUBLIC_____ORDERS"),
        ("snowflake", '"analytics"."public"."orders"', "ANALYTICS_____PUBLIC_____ORDERS"),
        ("bigquery", "`my-project`.`sales`.`orders`", "sales_____orders"),
        ("bigquery", "`my-project`.`raw-data`.`orders`", "rawdata_____orders"),
        ("databricks", "`main`.`sales`.`orders`", "sales_____orders"),
        ("databricks", "`sales`.`orders`", "sales_____orders"),
    ],
)
def test_internal_table_names(dialect, relation, internal):
    b = ProjectBuilder(dialect)
    uid = b.model("orders", "select 1 as id", relation=relation)
    find_replace, node_lookup = polyparse(b.build(), [])[6:8]
    assert node_lookup == {uid: relation}
    assert find_replace == {relation: internal}


def test_results_of_a_request():
    proj = build_shop().build()
    (sql, trees, schema, table_dag, table_dag_with_parents, errors, find_replace, node_lookup,
     paths) = polyparse(proj, ["model.shop.fct_customers"], 0, 0)
    internal = "analytics_____main_____fct_customers"
    assert list(sql) == list(trees) == [internal]
    assert isinstance(trees[internal], exp.Select) and 'FROM "analytics_____main_____stg_orders"' in sql[internal]
    assert errors == []
    # the test node gets no relation name; every catalog table is in the schema
    assert list(node_lookup) == ["seed.shop.raw_orders", "model.shop.stg_orders", "model.shop.fct_customers",
                                 "source.shop.crm.customers"]
    assert list(find_replace.values()) == ["analytics_____main_____" + n for n in
                                           ["raw_orders", "stg_orders", "fct_customers", "customers"]]
    assert schema["analytics_____main_____customers"] == {"id": "integer", "name": "text", "tags.first": "text"}
    assert set(table_dag.nodes) == {"model.shop.fct_customers"}
    assert set(table_dag_with_parents.nodes) == {"model.shop.fct_customers", "model.shop.stg_orders",
                                                 "source.shop.crm.customers"}
    assert paths == {"model.shop.stg_orders": "models/stg_orders.sql",
                     "model.shop.fct_customers": "models/fct_customers.sql",
                     "source.shop.crm.customers": "models/sources.yml"}
    assert proj.compile_requests == ["model.shop.fct_customers"]


def test_without_node_ids_sources_and_seeds_are_not_compiled():
    proj = build_shop().build()
    sql, trees, *_, errors, _, _, paths = polyparse(proj, None, 0, 0)
    assert proj.compile_requests == ["model.shop.stg_orders", "model.shop.fct_customers"]
    assert errors == [] and len(trees) == 2
    assert set(paths) == {"seed.shop.raw_orders", "model.shop.stg_orders", "model.shop.fct_customers",
                          "source.shop.crm.customers"}


def test_empty_request_still_maps_the_whole_project():
    proj = build_shop().build()
    sql, trees, schema, table_dag, with_parents, errors, find_replace, node_lookup, paths = polyparse(proj, [])
    assert (sql, trees, paths, errors) == ({}, {}, {}, [])
    assert len(table_dag) == len(with_parents) == 0
    assert len(schema) == 4 and len(find_replace) == 4 and len(node_lookup) == 4
    assert proj.compile_requests == []


def test_schema_case_follows_the_dialect():
    b = ProjectBuilder("snowflake")
    b.model("orders", "select id from x", columns={"Id": "Number(38,0)"})
    schema = polyparse(b.build(), [])[2]
    assert schema == {"ANALYTICS_____MAIN_____ORDERS": {"ID": "NUMBER(38,0)"}}
    b = ProjectBuilder("postgres")
    b.model("orders", "select id from x", columns={"Id": "Character Varying"})
    assert polyparse(b.build(), [])[2] == {"analytics_____main_____orders": {"id": "character varying"}}


def test_two_nodes_on_one_relation():
    b = ProjectBuilder("duckdb")
    first = b.model("first", "select 1 as a", relation='"db"."s"."shared"')
    second = b.model("second", "select 2 as b", relation='"db"."s"."shared"')
    proj = b.build()
    sql, trees, _, _, _, errors, find_replace, node_lookup, _ = polyparse(proj, [first, second])
    assert find_replace == {'"db"."s"."shared"': "db_____s_____shared"}
    assert proj.compile_requests == [first, second]
    assert list(sql) == ["db_____s_____shared"] and '"b"' in sql["db_____s_____shared"]


def test_two_relations_with_one_internal_name():
    b = ProjectBuilder("bigquery")
    one = b.model("orders", "select 1 as a", relation="`proj-a`.`sales`.`orders`")
    two = b.model("orders_b", "select 2 as b", relation="`proj-b`.`sales`.`orders`")
    sql, _, _, _, _, _, find_replace, _, _ = polyparse(b.build(), [one, two])
    assert find_replace == {"`proj-a`.`sales`.`orders`": "sales_____orders",
                            "`proj-b`.`sales`.`orders`": "sales_____orders"}
    assert sql == {"sales_____orders": "SELECT 2 AS b"}


def test_records_come_in_order():
    b = ProjectBuilder("duckdb")
    bad = b.model("bad", "select (1 from x")
    missing = b.model("missing", None)
    empty = b.model("empty", "")
    good = b.model("good", "select 1 as a")
    proj = b.build()
    sql, trees, *_, errors, _, _, _ = polyparse(proj, [good, empty, missing, bad])
    assert [(e.node_id, e.type.value) for e in errors] == [
        (missing, "FileNotFoundError"),  # the project's lookups first
        (bad, "ParseError"),  # then each model in turn
    ]
    assert errors[0].msg == "Compiled SQL not found for missing"
    assert list(trees) == ["analytics_____main_____good"]


def test_catalog_entries_without_relation_and_models_without_catalog():
    b = ProjectBuilder("duckdb")
    model = b.model("orders", "select 1 as a")
    b.catalog_nodes["model.other.ghost"] = {"unique_id": "model.other.ghost", "columns": {"x": {"type": "int"}}}
    sql, trees, schema, *_ = polyparse(b.build(), [model])
    assert schema == {} and list(trees) == ["analytics_____main_____orders"]


def test_validation_qualifies_without_optimising():
    b = ProjectBuilder("duckdb")
    model = b.model("orders", "with c as (select 1 as a) select a from c")
    sql, *_ = polyparse(b.build(), [model], 0, 0, False)
    assert sql == {"analytics_____main_____orders": "WITH c AS (SELECT 1 AS a) SELECT c.a AS a FROM c AS c"}


def test_an_existing_model_graph_is_reused():
    proj = build_shop().build()
    proj.build_model_graph(include_sources=False)
    # sources were left out of that graph, and it stays as it is
    _, _, _, _, with_parents, *_ = polyparse(proj, ["model.shop.stg_orders"], 0, 0)
    assert set(with_parents.nodes) == {"model.shop.stg_orders"} and proj.graph_builds == 1


def test_project_failures_propagate():
    proj = build_shop().build()
    del proj.catalog
    with pytest.raises(AttributeError):
        polyparse(proj, ["model.shop.stg_orders"])
    broken = FakeProject("duckdb", {"nodes": {}, "sources": {}}, {"nodes": {}, "sources": {}})
    with pytest.raises(KeyError):
        polyparse(broken, [])
