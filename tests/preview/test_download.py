"""Source download from BigQuery through the fake client: what is read how, and which rows are counted."""
import math

import pandas as pd
import pytest
from fake_bigquery import FakeBigQueryClient, FakeTable, bigquery_project, field, source_node

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.preview.download import download
from quillmere.cli.project import DBTProject

ROWS = pd.DataFrame({"id": [1, 2, 3]})
QUERIED = pd.DataFrame({"id": [7]})


def storage(*rows):
    """A table-storage answer: (dataset, table, total_rows) rows."""
    return pd.DataFrame(rows, columns=["dataset_id", "table_id", "total_rows"])


def client_for(table_type="TABLE", us=(), eu=(), other_us=()):
    return FakeBigQueryClient(
        tables={"p.d.t": FakeTable([field("id", "INTEGER")], rows=ROWS, table_type=table_type)},
        results=[
            ("`p`.`region-us`", storage(*us)),
            ("`p`.`region-eu`", storage(*eu)),
            ("`other`.`region-us`", storage(*other_us)),
            ("`other`.`region-eu`", storage()),
            ("SELECT * FROM", QUERIED),
        ],
    )


def reads(client):
    """The calls that fetched rows (storage queries and metadata left out)."""
    return [call[:3] if call[0] == "list_rows" else call[:2] for call in client.calls
            if call[0] == "list_rows" or (call[0] == "query" and "INFORMATION_SCHEMA" not in call[1])]


LISTED = ("list_rows", "p.d.t")
SELECT = "SELECT * FROM `p`.`d`.`t` "


@pytest.mark.parametrize(
    "limit, max_sampling, table_type, us, eu, other_us, expected",
    [
        # whole tables are listed, views queried, and nothing is counted
        (None, 0.2, "TABLE", [], [], [], [(*LISTED, None)]),
        (0, 0.2, "TABLE", [], [], [], [(*LISTED, None)]),
        (None, 0.2, "VIEW", [], [], [], [("query", SELECT)]),
        # a small share of a table is sampled
        (50, 0.2, "TABLE", [("d", "t", 1000)], [], [], [("query", SELECT + "TABLESAMPLE SYSTEM (5.0 PERCENT)")]),
        (1, 0.2, "TABLE", [], [("d", "t", 10_000_000)], [], [("query", SELECT + "TABLESAMPLE SYSTEM (1e-05 PERCENT)")]),
        # a share that rounds to no percent at all reads the first rows
        (1, 0.2, "TABLE", [("d", "t", 10**12)], [], [], [(*LISTED, 1)]),
        # a large share, no sampling wanted, or more rows than the table has: the first rows
        (500, 0.2, "TABLE", [("d", "t", 1000)], [], [], [(*LISTED, 500)]),
        (50, 0, "TABLE", [("d", "t", 1000)], [], [], [(*LISTED, 50)]),
        (50, None, "TABLE", [("d", "t", 1000)], [], [], [(*LISTED, 50)]),
        (2000, 0.2, "TABLE", [("d", "t", 1000)], [], [], [(*LISTED, 2000)]),
        # the whole table wanted is never a sample, whatever the maximum share
        (2000, 3, "TABLE", [("d", "t", 1000)], [], [], [(*LISTED, 2000)]),
        (1000, 3, "TABLE", [("d", "t", 1000)], [], [], [(*LISTED, 1000)]),
        # counts that settle nothing still read with the limit: a count of 0,
        # a table in no listed region, two rows, a missing count, a count of
        # another project's table of the same name
        (50, 0.2, "TABLE", [("d", "t", 0)], [], [], [(*LISTED, 50)]),
        (50, 0.2, "TABLE", [("d", "other", 1000)], [], [], [(*LISTED, 50)]),
        (50, 0.2, "TABLE", [("d", "t", 1000)], [("d", "t", 1000)], [], [(*LISTED, 50)]),
        (50, 0.2, "TABLE", [("d", "t", math.nan)], [], [], [(*LISTED, 50)]),
        (50, 0.2, "TABLE", [], [], [("d", "t", 1000)], [(*LISTED, 50)]),
        # views and other non-tables are never listed or sampled: a limited query
        (50, 0.2, "VIEW", [], [], [], [("query", SELECT + "limit 50")]),
        (50, 0.2, "MATERIALIZED_VIEW", [("d", "t", 1000)], [], [], [("query", SELECT + "limit 50")]),
        (2000, 0.2, "EXTERNAL", [("d", "t", 1000)], [], [], [("query", SELECT + "limit 2000")]),
    ],
)
def test_read_rules(tmp_path, limit, max_sampling, table_type, us, eu, other_us, expected):
    client = client_for(table_type, us, eu, other_us)
    proj = bigquery_project(tmp_path, client, sources=[source_node("shop", "t")])
    dfs, relations = download(proj, limit=limit, max_sampling_percent=max_sampling)
    assert reads(client) == expected
    assert relations == [("p", "d", "t")]
    [frame] = dfs
    if expected[0][0] == "query":
        assert frame.equals(QUERIED)
    else:
        assert frame.equals(ROWS.head(expected[0][2]) if expected[0][2] is not None else ROWS)


def test_counts_come_from_every_source_project_and_region(tmp_path):
    """Sources of two projects with the same dataset and table names each get
    their own project's count; the storage view is read once per region and project."""
    client = client_for(us=[("d", "t", 1000)], other_us=[("d", "t", 10)])
    other = client.tables["other.d.t"] = FakeTable([field("id", "INTEGER")], rows=ROWS)
    other.project, other.dataset_id, other.table_id = "other", "d", "t"
    sources = [source_node("shop", "t"), source_node("elsewhere", "t", database="other")]
    proj = bigquery_project(tmp_path, client, sources=sources)

    dfs, relations = download(proj, limit=50)

    storage_queries = [call[1] for call in client.calls if call[0] == "query" and "INFORMATION_SCHEMA" in call[1]]
    assert storage_queries == [
        "SELECT table_schema AS dataset_id, table_name AS table_id, total_rows FROM `p`.`region-us`.INFORMATION_SCHEMA.TABLE_STORAGE",
        "SELECT table_schema AS dataset_id, table_name AS table_id, total_rows FROM `p`.`region-eu`.INFORMATION_SCHEMA.TABLE_STORAGE",
        "SELECT table_schema AS dataset_id, table_name AS table_id, total_rows FROM `other`.`region-us`.INFORMATION_SCHEMA.TABLE_STORAGE",
        "SELECT table_schema AS dataset_id, table_name AS table_id, total_rows FROM `other`.`region-eu`.INFORMATION_SCHEMA.TABLE_STORAGE",
    ]
    assert reads(client) == [("query", SELECT + "TABLESAMPLE SYSTEM (5.0 PERCENT)"), ("list_rows", "other.d.t", 50)]
    assert relations == [("p", "d", "t"), ("other", "d", "t")] and len(dfs) == 2


def test_ids_relation_names_and_quoting(tmp_path):
    """Given ids are read in their order; a domain-scoped project id stays
    whole and is quoted in the query."""
    client = FakeBigQueryClient(results=[("SELECT * FROM", QUERIED)])
    # the fake keys its tables by splitting at ".": the parts are set by hand
    table = FakeTable([field("id", "INTEGER")], table_type="VIEW")
    table.project, table.dataset_id, table.table_id = "example.com:shop", "d", "v"
    client.tables["example.com:shop.d.v"] = table
    view = source_node("shop", "v", database="example.com:shop")
    proj = bigquery_project(tmp_path, client, sources=[source_node("shop", "t"), view])

    dfs, relations = download(proj, source_ids=[view["unique_id"]])

    assert reads(client) == [("query", "SELECT * FROM `example.com:shop`.`d`.`v` ")]
    assert relations == [("example.com:shop", "d", "v")] and len(dfs) == 1


@pytest.mark.parametrize(
    "source_ids, limit, error",
    [
        (["source.bq_shop.shop.missing"], None, "^Could not get relation name for node source.bq_shop.shop.missing$"),
        (None, -1, "limit must not be negative"),
    ],
)
def test_refused_calls_read_nothing(tmp_path, source_ids, limit, error):
    client = client_for()
    proj = bigquery_project(tmp_path, client, sources=[source_node("shop", "t")])
    with pytest.raises(ValueError, match=error):
        download(proj, source_ids=source_ids, limit=limit)
    assert client.calls == []


def test_other_dialects_read_nothing(tmp_path):
    (tmp_path / "dbt_project.yml").write_text("name: shop\nversion: '1.0'\nconfig-version: 2\nprofile: shop\n")
    proj = DBTProject(dbt_root_path=str(tmp_path), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8,
                      dbt_profiles_dir=str(tmp_path))
    proj.manifest = {"nodes": {}, "sources": {"source.shop.s.t": {}}}
    proj.get_dbt_connection = lambda: pytest.fail("no connection for another dialect")
    assert download(proj, limit=10) == ([], [])


def test_an_empty_table_gives_an_empty_frame(tmp_path):
    client = client_for(us=[("d", "t", 0)])
    client.tables["p.d.t"].rows = ROWS.head(0)
    proj = bigquery_project(tmp_path, client, sources=[source_node("shop", "t")])
    [frame], relations = download(proj, limit=50)
    assert frame.empty and list(frame.columns) == ["id"] and relations == [("p", "d", "t")]
