"""Describe, preview and validate on PostgreSQL, in spawned pool workers."""
import json
import os
import subprocess
import sys
import mpire
import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.preview.describe import describe, describe_parallel
from quillmere.cli.preview.query import query_preview_parallel
from quillmere.cli.preview.validate import get_validation_parallel
from quillmere.cli.project import DBTProject

# Three models beside the fixture project's two: one in a schema with
# capitals, one whose name holds a quote, one with columns out of
# alphabetical order.
PG_MORE_FILES = {
    "models/regions.sql": "{{ config(materialized='table', schema='Sales') }}\nselect 1 as \"RegionId\", 'north' as region_name\n",
    "models/quoted.sql": "{{ config(materialized='table', alias=\"it's\") }}\nselect 'a' as x\n",
    "models/wide.sql": "{{ config(materialized='view') }}\nselect 3 as zeta, 1 as alpha, 2 as mid\n",
}
NODES = [
    "model.pg_shop.orders",
    "model.pg_shop.order_totals",
    "model.pg_shop.regions",
    "model.pg_shop.quoted",
    "model.pg_shop.wide",
]
COLUMNS = [
    [("order_id", "integer"), ("CustomerName", "text"), ("amount", "numeric")],
    [("orders", "bigint"), ("total", "numeric")],
    [("RegionId", "integer"), ("region_name", "text")],
    [("x", "text")],
    [("zeta", "integer"), ("alpha", "integer"), ("mid", "integer")],
]


@pytest.fixture
def pg_shop(built_postgres_project):
    return built_postgres_project


def open_project(root):
    return DBTProject(str(root), DBTDialect.POSTGRES, DBTVersion.v1_8, dbt_profiles_dir=str(root))


@pytest.fixture
def spy_pool(monkeypatch):
    """The real pool class, recording how each pool is opened."""
    opened = []

    class SpyPool(mpire.WorkerPool):
        def __init__(self, *args, **kwargs):
            opened.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(mpire, "WorkerPool", SpyPool)
    return opened


def column_pairs(entry):
    return [(column["name"], column["type"]) for column in entry["column_dict"]]


def test_describe_one_node_per_quoting_case(pg_shop):
    proj = open_project(pg_shop.root)
    for node_id, expected in zip(NODES, COLUMNS):
        record = describe(proj, node_id)
        assert record.errors is None, record.errors[0].msg
        assert column_pairs(record.to_dict()) == expected
    assert proj.get_relation_name("model.pg_shop.regions").endswith(f'."{pg_shop.schema}_Sales"."regions"')


def test_five_nodes_in_four_spawned_workers(pg_shop, spy_pool):
    proj = open_project(pg_shop.root)
    for _ in range(3):
        order = NODES[::-1] if _ == 1 else NODES
        result = describe_parallel(proj, order)
        assert result["success"] is True and result["stderr"] == ""
        expected = COLUMNS[::-1] if _ == 1 else COLUMNS
        assert [column_pairs(entry) for entry in result["stdout"]] == expected
    assert len(spy_pool) == 3
    for kwargs in spy_pool:
        assert kwargs["n_jobs"] == 4
        assert kwargs["start_method"] == "spawn"
        assert kwargs["shared_objects"] is proj
    # The caller's project keeps no mark of the pool.
    assert not hasattr(proj, "_resolved_relation_names")
    assert "DBT_PARTIAL_PARSE" not in os.environ


def test_explain_and_preview_in_workers(pg_shop, spy_pool):
    proj = open_project(pg_shop.root)
    validated = get_validation_parallel(proj, NODES[:3], compiled_sql_list=["select 1", "select nope from nowhere", None])
    first, second, third = validated["stdout"]
    assert first == third == {"errors": [], "bytes_processed": None, "cost": None}
    (error,) = second["errors"]
    assert (error["type"], error["dialect"]) == ("DatabaseError", "postgres")
    assert 'relation "nowhere" does not exist' in error["msg"]
    assert error["context"]["sql"] == "select nope from nowhere"

    previewed = query_preview_parallel(proj, NODES[:2], limit=1, recompile=True)
    assert [json.loads(entry["preview"]) for entry in previewed["stdout"]] == [
        [{"order_id": 1, "CustomerName": "Ann", "amount": 12.5}],
        [{"orders": 2, "total": 19.75}],
    ]
    assert [kwargs["n_jobs"] for kwargs in spy_pool] == [3, 2]


def test_an_exception_in_a_worker_ends_the_call_with_its_type(pg_shop, spy_pool):
    proj = open_project(pg_shop.root)
    proj.mount_manifest()
    # Each worker's copy carries the manifest, and with it this relation name.
    proj.manifest["nodes"]["model.pg_shop.wide"]["relation_name"] = '"only"."two"'
    with pytest.raises(ValueError):
        describe_parallel(proj, NODES[3:], update=True)
    assert len(spy_pool) == 1


def artifacts(root):
    """manifest.json and run_results.json of the project's target, as bytes."""
    return {name: (root / "target" / name).read_bytes() for name in ("manifest.json", "run_results.json")}


def test_reading_commands_in_workers_leave_the_artifacts_alone(pg_shop, spy_pool):
    """Recompiles before a pool, and the re-parse for a node the manifest
    lacks, write into a temporary target; the workers take that manifest."""
    root = pg_shop.root
    before = artifacts(root)
    proj = open_project(root)
    previewed = query_preview_parallel(proj, [NODES[4], NODES[2]], limit=1, recompile=True)
    assert [json.loads(entry["preview"]) for entry in previewed["stdout"]] == [
        [{"zeta": 3, "alpha": 1, "mid": 2}],
        [{"RegionId": 1, "region_name": "north"}],
    ]
    validated = get_validation_parallel(proj, NODES[:3], recompile=True)
    assert [entry["errors"] for entry in validated["stdout"]] == [[], [], []]

    proj = open_project(root)
    proj.mount_manifest()
    del proj.manifest["nodes"][NODES[4]]
    described = describe_parallel(proj, [NODES[4], NODES[0]])
    assert [column_pairs(entry) for entry in described["stdout"]] == [COLUMNS[4], COLUMNS[0]]
    assert NODES[4] in proj.manifest["nodes"]
    assert [kwargs["n_jobs"] for kwargs in spy_pool] == [2, 3, 2]
    assert artifacts(root) == before


def run_command(root, name, *args):
    env = dict(os.environ, DBT_PROFILES_DIR=str(root))
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    done = subprocess.run(
        [sys.executable, "-m", "quillmere", name, *args, "--project-dir", str(root), "--target-dir",
         str(root / "target"), "--dialect", "postgres", "--version", "1.8"],
        capture_output=True, text=True, env=env,
    )
    assert done.returncode == 0, done.stderr
    (line,) = done.stdout.splitlines()
    return json.loads(line)


def test_commands_end_to_end(pg_shop):
    root = pg_shop.root
    before = artifacts(root)
    described = run_command(root, "describe", NODES[2], NODES[4])
    assert [column_pairs(entry) for entry in described["stdout"]] == [COLUMNS[2], COLUMNS[4]]
    catalog = json.loads((root / "target" / "catalog.json").read_text())
    assert list(catalog["nodes"][NODES[4]]["columns"]) == ["zeta", "alpha", "mid"]

    previewed = run_command(root, "preview", NODES[3], "--limit", "5")
    assert json.loads(previewed["stdout"][0]["preview"]) == [{"x": "a"}]

    validated = run_command(root, "validate", NODES[0], NODES[1])
    assert validated == {"success": True, "stdout": [{"errors": [], "bytes_processed": None, "cost": None}] * 2, "stderr": ""}
    assert artifacts(root) == before


def test_sql_of_more_than_one_statement_is_not_sent(postgres_project, spy_pool):
    """A source identifier that closes the wrappers early, read by a model:
    nothing of it reaches the server, in the pool's workers as in this process."""
    pg = postgres_project
    schema = pg.schema
    (pg.root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: raw\n    schema: \"{{ target.schema }}\"\n    tables:\n      - name: hostile\n"
        f"        identifier: 'orders\"); DROP TABLE \"{schema}\".victim; select (1 --'\n"
    )
    (pg.root / "models" / "reader.sql").write_text("select * from {{ source('raw', 'hostile') }}\n")
    (pg.root / "models" / "semicolons.sql").write_text(
        "-- a comment; with a semicolon\nselect ';' as \"semi;colon\", $a$;$a$ as dollars, E'\\';' as escaped /* ; */\n"
    )
    pg.query(f'create schema "{schema}"')
    pg.query(f'create table "{schema}".victim as select 1 as a')
    # The relation the identifier names, so the statement before the DROP plans.
    pg.query(f'create table "{schema}".orders as select 1 as a')
    reader, semicolons = "model.pg_shop.reader", "model.pg_shop.semicolons"
    refusal = f"Compiled SQL of {reader} holds more than one statement; nothing was sent"
    proj = open_project(pg.root)

    previewed = query_preview_parallel(proj, [reader, semicolons], recompile=True)
    first, second = previewed["stdout"]
    assert first["errors"] == [{"node_id": reader, "type": "MiscellaneousError", "msg": refusal, "dialect": "postgres", "context": None}]
    assert json.loads(second["preview"]) == [{"semi;colon": ";", "dollars": ";", "escaped": "';"}]

    validated = get_validation_parallel(proj, [reader, semicolons], recompile=True)
    first, second = validated["stdout"]
    (error,) = first["errors"]
    assert (error["node_id"], error["type"], error["msg"]) == (reader, "DatabaseError", refusal)
    assert "DROP TABLE" in error["context"]["sql"]
    assert second["errors"] == []
    assert [kwargs["n_jobs"] for kwargs in spy_pool] == [2, 2]
    assert pg.query(f'select a from "{schema}".victim') == [(1,)]

    # PostgreSQL reads x$a$ as one name, so this would drop the table; the
    # tokenizer cannot read it, and it is not sent.
    unreadable = f'select x$a$ ; drop table "{schema}".victim; select $a$'
    (entry,) = get_validation_parallel(proj, [semicolons], compiled_sql_list=[unreadable])["stdout"]
    assert entry["errors"][0]["msg"] == refusal.replace(reader, semicolons)
    assert pg.query(f'select a from "{schema}".victim') == [(1,)]
