"""BigQuery dry runs and table metadata, through the fake client of the dbt connection."""
import pytest
from google.api_core import exceptions as api_exceptions
from google.cloud import bigquery

from fake_bigquery import (
    FakeBigQueryClient,
    FakeTable,
    bad_request,
    bigquery_project,
    field,
    model_node,
)
from quillmere.cli.preview import _bq_helper
from quillmere.cli.preview.describe import describe, describe_parallel
from quillmere.cli.preview.validate import get_validation_dialect, get_validation_parallel

ORDERS = "model.bq_shop.orders"
BROKEN = "model.bq_shop.broken"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("POST https://x/q?prettyPrint=false: Syntax error at [1:8]\n\nLocation: US\nJob ID: 1", "Syntax error at [1:8]"),
        ("a prettyPrint=false: b prettyPrint=false: c: d", "c: d"),
        ("no marker, one paragraph", "no marker, one paragraph"),
        ("first\n\nsecond prettyPrint=false: x", "first"),
        ("", ""),
    ],
)
def test_error_text_is_the_first_paragraph_after_the_request(text, expected):
    assert _bq_helper.bq_error_parse(Exception(text)) == expected


@pytest.mark.parametrize(
    "reported, expected",
    [
        (2 * 10**12, (None, 2 * 10**12, 10.0)),
        (123456789, (None, 123456789, 0.000617283945)),
        (0, (None, 0, 0.0)),
        # A dry run without a byte count was still accepted.
        (None, (None, None, None)),
        (bad_request("Syntax error: Unexpected keyword FROM at [1:8]"), ("Syntax error: Unexpected keyword FROM at [1:8]", None, None)),
    ],
)
def test_dry_run_bytes_cost_and_errors(tmp_path, reported, expected):
    client = FakeBigQueryClient(dry_runs=[("select", reported)])
    proj = bigquery_project(tmp_path, client)
    assert _bq_helper.bq_dry_run(proj, "select 1") == expected
    (kind, sql, config), = client.calls
    assert (kind, sql) == ("query", "select 1")
    assert isinstance(config, bigquery.QueryJobConfig)
    assert config.dry_run is True and config.use_query_cache is False


@pytest.mark.parametrize("query", [None, ""])
def test_dry_run_without_sql_submits_nothing_but_opens_the_connection(tmp_path, query):
    client = FakeBigQueryClient()
    proj = bigquery_project(tmp_path, client)
    assert _bq_helper.bq_dry_run(proj, query) == ("No compiled sql found.", None, None)
    assert proj.connections_opened == 1
    assert client.calls == []


def test_describe_lists_top_level_fields_in_schema_order(tmp_path):
    schema = [field("id", "INTEGER"), field("address", "RECORD", [field("city", "STRING")]), field("at", "TIMESTAMP")]
    client = FakeBigQueryClient(tables={"p.d.orders": FakeTable(schema), "p.d.empty": FakeTable([])})
    proj = bigquery_project(tmp_path, client)
    assert _bq_helper.bq_describe(proj, "`p`.`d`.`orders`") == (
        "",
        [{"name": "id", "type": "INTEGER"}, {"name": "address", "type": "RECORD"}, {"name": "at", "type": "TIMESTAMP"}],
    )
    assert _bq_helper.bq_describe(proj, "p.d.empty") == ("", [])
    assert _bq_helper.bq_describe(proj, "`p`.`d`.`missing`") == ("Not found: Table p.d.missing", None)
    assert [call[1] for call in client.calls] == ["p.d.orders", "p.d.empty", "p.d.missing"]


def test_describe_records_for_a_bigquery_node(tmp_path):
    client = FakeBigQueryClient(tables={"p.d.orders": FakeTable([field("id", "INTEGER")]), "p.d.empty": FakeTable([])})
    proj = bigquery_project(tmp_path, client, nodes=[model_node("orders"), model_node("empty"), model_node("gone")])
    assert describe(proj, ORDERS).to_dict() == {"errors": [], "column_dict": [{"name": "id", "type": "INTEGER"}]}
    empty = describe(proj, "model.bq_shop.empty").to_dict()["errors"]
    assert [(e["type"], e["msg"]) for e in empty] == [("DatabaseError", "No columns found for model.bq_shop.empty in database.")]
    gone = describe(proj, "model.bq_shop.gone").to_dict()["errors"]
    assert [(e["type"], e["msg"], e["dialect"]) for e in gone] == [("FileNotFoundError", "Not found: Table p.d.gone", "bigquery")]


def test_validation_of_bigquery_nodes(tmp_path):
    client = FakeBigQueryClient(dry_runs=[("boom", bad_request("Unrecognized name: boom at [1:8]"))], default_bytes=10**12)
    proj = bigquery_project(tmp_path, client, nodes=[model_node("orders", "select 1"), model_node("broken", "select boom")])
    assert get_validation_dialect(proj, ORDERS).to_dict() == {"errors": [], "bytes_processed": 10**12, "cost": 5.0}
    broken = get_validation_dialect(proj, BROKEN).to_dict()
    assert broken["bytes_processed"] is None and broken["cost"] is None
    (error,) = broken["errors"]
    assert error["type"] == "DatabaseError"
    assert error["msg"] == "Unrecognized name: boom at [1:8]"
    assert error["context"] == {"sql": "select boom", "adj_rules": "[]"}
    # A given SQL text is dry-run in place of the node's own.
    assert get_validation_dialect(proj, BROKEN, "select fine").to_dict()["errors"] == []
    assert client.calls[-1][1] == "select fine"


def test_two_bigquery_nodes_run_in_spawned_workers(tmp_path):
    """The fake client travels with each worker's copy of the project."""
    client = FakeBigQueryClient(
        tables={"p.d.orders": FakeTable([field("id", "INTEGER")])},
        dry_runs=[("boom", bad_request("Syntax error: boom")), ("orders", 2 * 10**12)],
    )
    proj = bigquery_project(tmp_path, client, nodes=[model_node("orders", "select * from orders"), model_node("broken", "select boom")])
    validated = get_validation_parallel(proj, [BROKEN, ORDERS])
    assert validated["success"] is True and validated["stderr"] == ""
    first, second = validated["stdout"]
    assert [e["msg"] for e in first["errors"]] == ["Syntax error: boom"]
    assert second == {"errors": [], "bytes_processed": 2 * 10**12, "cost": 10.0}
    described = describe_parallel(proj, [ORDERS, BROKEN])
    assert described["stdout"][0]["column_dict"] == [{"name": "id", "type": "INTEGER"}]
    assert described["stdout"][1]["errors"][0]["msg"] == "Not found: Table p.d.broken"
    # The workers' calls stayed in the workers.
    assert client.calls == []


def test_fake_errors_are_the_client_library_errors():
    assert isinstance(bad_request("x"), api_exceptions.BadRequest)
    assert str(bad_request("x")).startswith("400 POST ")
