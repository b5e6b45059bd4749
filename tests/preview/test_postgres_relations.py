"""Describe and preview on PostgreSQL with unquoted names, a materialized view,
an ephemeral model and a source whose identifier is SQL; and a describe that
is killed while its pool runs."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from root_conftest import kill_when_ready

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.preview.describe import describe, describe_parallel
from quillmere.cli.preview.query import query_preview_parallel
from quillmere.cli.project import DBTProject

# Unquoted schema and model names: PostgreSQL folds them to lower case.
PG_MORE_FILES = {
    "dbt_project.yml": 'name: pg_shop\nversion: "1.0.0"\nconfig-version: 2\nprofile: pg_shop\n'
    'model-paths: ["models"]\nmacro-paths: ["macros"]\n'
    "quoting:\n  identifier: false\n  schema: false\n",
    "models/RegionSales.sql": "{{ config(materialized='table', schema='EastSales') }}\n"
    "select 1 as \"RegionId\", 'north'::varchar(20) as region_name\n",
    "models/order_snapshot.sql": "{{ config(materialized='materialized_view') }}\n"
    "select order_id, amount::numeric(10,2) as amount, \"CustomerName\" from {{ ref('orders') }}\n",
    "models/inlined.sql": "{{ config(materialized='ephemeral') }}\nselect 1 as a\n",
    "models/sources.yml": "version: 2\nsources:\n  - name: raw\n    schema: \"{{ target.schema }}\"\n    tables:\n"
    "      - name: sneaky\n"
    "        identifier: 'orders\"; DROP TABLE \"{{ target.schema }}\".\"orders\"; --'\n",
}
REGION = "model.pg_shop.RegionSales"
SNAPSHOT = "model.pg_shop.order_snapshot"
INLINED = "model.pg_shop.inlined"
SNEAKY = "source.pg_shop.raw.sneaky"
ORDERS = "model.pg_shop.orders"
TOTALS = "model.pg_shop.order_totals"


@pytest.fixture
def pg_shop(built_postgres_project):
    return built_postgres_project


def open_project(root):
    return DBTProject(str(root), DBTDialect.POSTGRES, DBTVersion.v1_8, dbt_profiles_dir=str(root))


def columns(entry):
    return [(column["name"], column["type"]) for column in entry["column_dict"] or []]


def test_describe_folds_unquoted_names_reads_materialized_views_and_refuses_sql(pg_shop):
    proj = open_project(pg_shop.root)
    # The names really are unquoted in mixed case.
    assert proj.get_relation_name(REGION).endswith(f".{pg_shop.schema}_EastSales.RegionSales")
    result = describe_parallel(proj, [REGION, SNAPSHOT, INLINED, SNEAKY, ORDERS], update=False)
    assert result["success"] is True and result["stderr"] == ""
    region, snapshot, inlined, sneaky, orders = result["stdout"]

    # information_schema's type texts where it lists the relation ...
    assert columns(region) == [("RegionId", "integer"), ("region_name", "character varying")]
    assert columns(orders) == [("order_id", "integer"), ("CustomerName", "text"), ("amount", "numeric")]
    # ... the system catalog's for a materialized view, which it does not list.
    assert columns(snapshot) == [("order_id", "integer"), ("amount", "numeric(10,2)"), ("CustomerName", "text")]

    (error,) = inlined["errors"]
    assert (error["node_id"], error["type"]) == (INLINED, "FileNotFoundError")
    assert error["msg"] == f"{INLINED} is an ephemeral model: it has no relation in the database to describe."

    (error,) = sneaky["errors"]
    assert (error["node_id"], error["type"], error["dialect"]) == (SNEAKY, "FileNotFoundError", "postgres")
    assert error["msg"].startswith(f"The relation name of {SNEAKY} is not one identifier of one to three parts")
    assert sneaky["column_dict"] is None
    # Nothing was sent: the table the identifier would drop is still there.
    assert pg_shop.query(f'select count(*) from "{pg_shop.schema}".orders') == [(2,)]


# One row of each kind of value, and the exact preview text it gives.
TYPED_SQL = (
    "select 9007199254740993::bigint as big, 1.5::float8 as f, 1e16::float8 as f16, 'NaN'::float8 as nan_f, "
    "'Infinity'::float8 as inf_f, '-Infinity'::float8 as ninf_f, "
    "12345678901234567890123456789012345.678::numeric(38,3) as dec, 12.50::numeric(10,2) as dec2, "
    "'NaN'::numeric as nan_dec, '\\x61620063'::bytea as b, 'é\"x'::text as t, true as flag, "
    "date '2024-01-02' as d, timestamp '2024-01-02 03:04:05' as ts, null::int as n"
)
TYPED_PREVIEW = (
    '[{"big": 9007199254740993, "f": 1.5, "f16": 1e+16, "nan_f": null, "inf_f": null, "ninf_f": null, '
    '"dec": 12345678901234567890123456789012345.678, "dec2": 12.50, "nan_dec": null, "b": "YWIAYw==", '
    '"t": "é\\"x", "flag": true, "d": "2024-01-02", "ts": "2024-01-02T03:04:05", "n": null}]'
)


def test_preview_is_strict_json_with_exact_values(pg_shop):
    proj = open_project(pg_shop.root)
    result = query_preview_parallel(proj, [ORDERS], compiled_sql_list=[TYPED_SQL])
    (entry,) = result["stdout"]
    assert entry["errors"] == []
    assert entry["preview"] == TYPED_PREVIEW
    json.loads(entry["preview"], parse_constant=pytest.fail)


def test_preview_shows_infinite_timestamps_and_dates_as_the_server_sent_them(pg_shop):
    proj = open_project(pg_shop.root)
    finite = "select '9999-12-31 23:59:59.999999'::timestamp as ts, '9999-12-31'::date as d, " \
             "'2024-01-02 03:04:05+00'::timestamptz as tz, null::date as n"
    infinite = "select 'infinity'::timestamp, '-infinity'::date, 'infinity'::timestamptz, 'infinity'::date"
    negative = "select '-infinity'::timestamp, 'infinity'::date, '-infinity'::timestamptz, null"

    def preview(sql):
        (entry,) = query_preview_parallel(proj, [ORDERS], compiled_sql_list=[sql])["stdout"]
        assert entry["errors"] == []
        return entry["preview"]

    alone = preview(finite)
    assert alone == '[{"ts": "9999-12-31T23:59:59.999999", "d": "9999-12-31", "tz": "2024-01-02T03:04:05+00:00", "n": null}]'
    together = preview(f"{finite} union all {infinite} union all {negative}")
    # The finite row keeps its bytes; only what the server sent as infinite reads so.
    assert together == (
        alone[:-1] + ', {"ts": "infinity", "d": "-infinity", "tz": "infinity", "n": "infinity"}, '
        '{"ts": "-infinity", "d": "infinity", "tz": "-infinity", "n": null}]'
    )


# ---------------------------------------------------------------- killed command


def children(pid):
    """Ids of the processes whose parent is `pid`, from /proc."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry.name))
    return found


def ended(pid):
    """Gone, or a zombie that nothing will run again."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def generated_files(root):
    """Generated macro and result files of the project, by name."""
    found = [p.name for p in (root / "macros").iterdir() if ".quillmere.sql" in p.name]
    return found + [p.name for p in (root / "target").iterdir() if p.name.startswith("test_")]


def test_a_killed_describe_leaves_no_worker_and_the_next_run_removes_its_files(pg_shop):
    root = pg_shop.root
    env = dict(os.environ, DBT_PROFILES_DIR=str(root))
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    nodes = [ORDERS, TOTALS, REGION, SNAPSHOT, ORDERS, TOTALS]
    command = subprocess.Popen(
        [sys.executable, "-m", "quillmere", "describe", *nodes, "--no-update", "--project-dir", str(root),
         "--target-dir", str(root / "target"), "--dialect", "postgres", "--version", "1.8"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
    )

    def pool_running():
        """The command's children and theirs, once its workers run macros."""
        workers = children(command.pid)
        if len(workers) >= 4 and generated_files(root):
            return workers + [grandchild for pid in workers for grandchild in children(pid)]

    started = kill_when_ready(command, pool_running, timeout=120)
    try:
        deadline = time.monotonic() + 30
        while not all(ended(pid) for pid in started):
            assert time.monotonic() < deadline, f"still running: {[pid for pid in started if not ended(pid)]}"
            time.sleep(0.1)
    finally:
        for pid in started:
            if not ended(pid):
                os.kill(pid, signal.SIGKILL)

    # Besides what the killed run left: a macro, its temporary and a result
    # file of a process that has ended, and a macro of a process that still
    # runs (this one), which stays.
    gone = subprocess.Popen(["true"])
    gone.wait()
    stamp = time.time_ns()
    name = f"describe_{stamp}_{gone.pid}.quillmere.sql"
    (root / "macros" / name).write_text("{% macro stale_one() %}{% endmacro %}\n")
    (root / "macros" / f".{name}.tmp").write_text("{% macro")
    (root / "target" / f"test_{stamp}_{gone.pid}.json").write_text("[]")
    live = root / "macros" / f"describe_{stamp}_{os.getpid()}.quillmere.sql"
    live.write_text("{% macro live_one() %}{% endmacro %}\n")
    try:
        record = describe(open_project(root), TOTALS)
        assert record.errors is None, record.errors[0].msg
        assert generated_files(root) == [live.name]
    finally:
        live.unlink()
