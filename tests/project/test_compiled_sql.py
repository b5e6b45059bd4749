"""Compiled and run SQL of a node: lookup, compile or run on demand, run-SQL children."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.lib.errors import QuillmereErrorType
from quillmere.cli.project import DBTProject

FCT = "model.duck_shop.fct_orders"
STG = "model.duck_shop.stg_orders"


def open_project(root, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8, **kwargs)


def messages(errors):
    return [(e.node_id, e.type, e.msg, e.dialect) for e in errors]


def forbid(project, *names):
    """Makes the named methods of this project object fail the test when called."""

    def refuse(*args, **kwargs):
        pytest.fail("no dbt run expected")

    for name in names:
        setattr(project, name, refuse)


def fake_manifest(project, nodes, disabled=None):
    """Puts a small manifest on the project; mount_manifest then keeps it."""
    project.manifest = {"nodes": nodes, "disabled": disabled or {}}


# ---------------------------------------------------------------- paths


def test_paths_of_compiled_and_run_sql(sample_project):
    project = open_project(sample_project)
    errors = []
    compiled = project.get_compiled_sql_path(FCT, errors=errors)
    run = project.get_compiled_sql_path(FCT, errors=errors, get_run_sql=True)
    target = sample_project / "target"
    assert compiled == str(target / "compiled" / "duck_shop" / "models" / "marts" / "fct_orders.sql")
    assert run == str(target / "run" / "duck_shop" / "models" / "marts" / "fct_orders.sql")
    assert Path(compiled).is_file() and errors == []


def test_disabled_node_and_unknown_node(sample_project):
    project = open_project(sample_project)
    fake_manifest(
        project,
        {},
        disabled={
            "model.shop.orders": [{"original_file_path": "models/orders.sql"}, {"original_file_path": "models/other.sql"}],
            "model.shop.empty": [],
        },
    )
    errors = []
    assert project.get_compiled_sql_path("model.shop.orders", errors=errors) == os.path.join(
        project.compiled_sql_path, "shop", "models/orders.sql"
    )
    assert project.get_compiled_sql_path("model.shop.empty", errors=errors) is None
    assert project.get_compiled_sql_path("model.shop.missing", errors=errors) is None
    assert messages(errors) == [
        ("model.shop.empty", QuillmereErrorType.FILE_NOT_FOUND, "Node not found: empty", DBTDialect.DUCKDB),
        ("model.shop.missing", QuillmereErrorType.FILE_NOT_FOUND, "Node not found: missing", DBTDialect.DUCKDB),
    ]


@pytest.mark.parametrize(
    "node_id, original_file_path",
    [
        ("model.shop.up", "../../outside.sql"),
        ("model.shop.deep", "models/../../../../outside.sql"),
        ("model.shop.absolute", "/etc/hostname"),
        ("model./.rooted", "etc/hostname"),
    ],
)
def test_manifest_paths_cannot_leave_the_sql_directory(sample_project, node_id, original_file_path):
    """A path from the manifest that leaves "compiled" or "run" counts as a missing file:
    nothing outside is read, compiled for or deleted."""
    project = open_project(sample_project)
    outside = sample_project / "target" / "outside.sql"
    outside.write_text("select 'secret'")
    fake_manifest(project, {node_id: {"original_file_path": original_file_path}})
    forbid(project, "dbt_compile", "generate_run_sql_files", "dbt_parse")
    name = node_id.split(".")[-1]
    errors = []
    assert project.get_compiled_sql_path(node_id, errors=errors) is None
    assert project.get_compiled_sql(node_id, errors=errors) is None
    assert project.get_compiled_sql(node_id, errors=errors, get_run_sql=True) is None
    assert [e.msg for e in errors] == [f"Compiled SQL not found for {name}"] * 2 + [f"Run SQL not found for {name}"]

    del project.generate_run_sql_files
    project.mount_manifest = lambda **kwargs: None
    assert project.generate_run_sql_files([node_id]) == (json.dumps({node_id: False}), "", False)
    assert outside.read_text() == "select 'secret'"


# ---------------------------------------------------------------- reading SQL


def test_existing_file_is_read_without_dbt(sample_project):
    project = open_project(sample_project)
    forbid(project, "dbt_compile", "generate_run_sql_files")
    compiled = project.get_compiled_sql(FCT)
    assert compiled == (sample_project / "target/compiled/duck_shop/models/marts/fct_orders.sql").read_text()
    run = project.get_compiled_sql(FCT, get_run_sql=True)
    assert run == (sample_project / "target/run/duck_shop/models/marts/fct_orders.sql").read_text()


def test_missing_file_without_run_if_necessary(sample_project):
    project = open_project(sample_project)
    os.remove(project.get_compiled_sql_path(FCT))
    forbid(project, "dbt_compile")
    errors = []
    assert project.get_compiled_sql(FCT, errors=errors, run_if_necessary=False) is None
    assert messages(errors) == [
        (FCT, QuillmereErrorType.FILE_NOT_FOUND, "Compiled SQL not found for fct_orders", DBTDialect.DUCKDB)
    ]


def test_missing_file_is_compiled(sample_project):
    project = open_project(sample_project)
    path = Path(project.get_compiled_sql_path(FCT))
    expected = path.read_text()
    path.unlink()
    manifest = Path(project.manifest_path).read_bytes()
    errors = []
    assert project.get_compiled_sql(FCT, errors=errors) == expected
    assert errors == []
    # compiled aside: the manifest still holds the compiled code of every node
    assert Path(project.manifest_path).read_bytes() == manifest


def _target_files(target):
    return {p.relative_to(target): p.read_bytes() for p in target.rglob("*")
            if p.is_file() and p.suffix != ".duckdb" and "compiled" not in p.parts}


def test_missing_files_are_compiled_in_one_run_leaving_the_artifacts(sample_project, monkeypatch):
    project = open_project(sample_project)
    target = sample_project / "target"
    removed = [FCT, STG, "model.duck_shop.dim_customers.v2"]
    expected = {}
    for node_id in removed:
        path = Path(project.get_compiled_sql_path(node_id))
        expected[path] = path.read_bytes()
        path.unlink()
    artifacts = _target_files(target)
    runs = []
    real = DBTProject.run_dbt_command

    def spy(self, command, **kwargs):
        runs.append((list(command), self.target_path))
        return real(self, command, **kwargs)

    monkeypatch.setattr(DBTProject, "run_dbt_command", spy)
    asked = [STG, "model.duck_shop.stg_customers", FCT, "model.duck_shop.dim_customers.v2", STG,
             "model.duck_shop.nope"]
    assert project.compile_missing_sql(asked) == removed[1::-1] + removed[2:]
    assert [command for command, _ in runs] == [
        ["compile", "-f", "-s", "stg_orders", "fct_orders", "dim_customers.v2"]]
    assert runs[0][1] != str(target) and project.target_path == str(target)
    assert {path: path.read_bytes() for path in expected} == expected
    assert _target_files(target) == artifacts
    assert project.compile_missing_sql(asked) == [] and len(runs) == 1


def test_defer_compiles_even_when_the_file_exists(sample_project, built_sample_project):
    project = open_project(sample_project, deferral_target_path=str(built_sample_project / "target"))
    project.mount_manifest()
    calls = []
    real_compile = project.dbt_compile

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real_compile(*args, **kwargs)

    project.dbt_compile = spy
    first_manifest = project.manifest
    assert "balance_due" in project.get_compiled_sql(FCT, defer=True)
    assert calls == [(([FCT],), {"write_json": True, "dbt_cache": False, "update_manifest": True, "defer": True})]
    assert project.manifest is not first_manifest  # read again after the compile


def test_missing_run_sql_is_made_for_that_node_only(sample_project):
    project = open_project(sample_project)
    path = Path(project.get_compiled_sql_path(STG, get_run_sql=True))
    path.unlink()
    other = Path(project.get_compiled_sql_path(FCT, get_run_sql=True))
    other_before = other.stat().st_mtime_ns
    calls = []
    real = project.generate_run_sql_files

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    project.generate_run_sql_files = spy
    sql = project.get_compiled_sql(STG, get_run_sql=True)
    assert calls == [((), {"node_ids": [STG]})]
    assert "create view" in sql.lower() and "raw_orders" in sql
    assert other.stat().st_mtime_ns == other_before


def test_run_sql_still_missing_is_reported(sample_project):
    project = open_project(sample_project)
    Path(project.get_compiled_sql_path(STG, get_run_sql=True)).unlink()
    project.generate_run_sql_files = lambda **kwargs: ("{}", "", True)
    errors = []
    assert project.get_compiled_sql(STG, errors=errors, get_run_sql=True) is None
    assert [e.msg for e in errors] == ["Run SQL not found for stg_orders"]


def test_calls_without_an_error_list_share_nothing(sample_project):
    project = open_project(sample_project)
    assert project.get_compiled_sql("model.duck_shop.nope") is None
    assert project.get_compiled_sql_path("model.duck_shop.nope") is None
    import inspect

    for method in (DBTProject.get_compiled_sql, DBTProject.get_compiled_sql_path):
        assert inspect.signature(method).parameters["errors"].default == []


# ---------------------------------------------------------------- run-SQL generation


@pytest.mark.parametrize(
    "node_id, upstream",
    # a versioned model's id ends in its version, which selects nothing by itself
    [(STG, "raw_orders"), ("model.duck_shop.dim_customers.v2", "stg_customers")],
)
def test_run_sql_of_one_node_is_made_afresh(sample_project, node_id, upstream):
    project = open_project(sample_project)
    path = Path(project.get_compiled_sql_path(node_id, get_run_sql=True))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("stale")
    assert project.generate_run_sql_files([node_id]) == (json.dumps({node_id: True}), "", True)
    assert upstream in path.read_text()


def test_node_that_dbt_run_does_not_build_fails_at_once(sample_project, monkeypatch):
    project = open_project(sample_project)
    seed = "seed.duck_shop.raw_orders"
    sleeps = []
    monkeypatch.setattr(time, "sleep", lambda seconds: sleeps.append(seconds))
    assert project.generate_run_sql_files([seed]) == (json.dumps({seed: False}), "", False)
    assert sleeps == []


def _alive(pid):
    """Whether a process runs (a zombie does not count)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _wait_gone(pids, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(_alive(pid) for pid in pids):
        time.sleep(0.05)
    return [pid for pid in pids if _alive(pid)]


def _quiet_project(root, nodes):
    """A project whose parse is skipped and whose manifest is `nodes`."""
    project = open_project(root)
    fake_manifest(project, nodes)
    project.mount_manifest = lambda **kwargs: None
    return project


GRANDCHILD = (
    "import os, sys, time\n"
    "open(sys.argv[1], 'w').write(str(os.getpid()))\n"
    "while True:\n"
    "    open(sys.argv[2], 'a').write('x')\n"
    "    time.sleep(0.05)\n"
)


def _slow_run(tmp_path, write_after=None):
    """A stand-in for dbt's run: starts a grandchild that keeps writing, maybe
    writes the node's run SQL after a while, and never ends by itself."""

    def run_dbt_command(self, command, **kwargs):
        (tmp_path / "child.pid").write_text(str(os.getpid()))
        subprocess.Popen([sys.executable, "-c", GRANDCHILD, str(tmp_path / "grandchild.pid"), str(tmp_path / "ticks")])
        if write_after is not None:
            time.sleep(write_after)
            target = Path(self.get_compiled_sql_path("model.shop.slow", get_run_sql=True))
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("create table slow as select 1")
        time.sleep(600)

    return run_dbt_command


@pytest.mark.parametrize("write_after, outcome", [(None, False), (1.0, True)])
def test_slow_child_is_stopped_with_its_process_group(sample_project, tmp_path, monkeypatch, write_after, outcome):
    """A child past its time, or whose file has appeared, is stopped together with
    everything it started; nothing keeps running or writing afterwards."""
    nodes = {"model.shop.slow": {"original_file_path": "models/slow.sql"}}
    project = _quiet_project(sample_project, nodes)
    monkeypatch.setattr(DBTProject, "run_dbt_command", _slow_run(tmp_path, write_after))
    started = time.monotonic()
    result = project.generate_run_sql_files(["model.shop.slow"], time_limit=0.5, time_increment=0.1)
    elapsed = time.monotonic() - started
    assert result == (json.dumps({"model.shop.slow": outcome}), "", outcome)
    assert elapsed < 8
    pids = [int((tmp_path / name).read_text()) for name in ("child.pid", "grandchild.pid")]
    assert _wait_gone(pids) == []
    ticks = (tmp_path / "ticks").stat().st_size
    time.sleep(0.3)
    assert (tmp_path / "ticks").stat().st_size == ticks


@pytest.mark.parametrize(
    "nodes, written, expected",
    [
        ({}, [], ({}, True)),
        (
            {"model.shop.a": {"original_file_path": "models/a.sql"}, "test.shop.t": {"original_file_path": "tests/t.sql"}},
            ["model.shop.a"],
            ({"model.shop.a": True, "test.shop.t": False}, False),
        ),
    ],
)
@pytest.mark.parametrize("node_ids", [None, []])
def test_every_manifest_node_when_none_are_given(sample_project, monkeypatch, nodes, written, expected, node_ids):
    project = _quiet_project(sample_project, nodes)

    def run_dbt_command(self, command, **kwargs):
        assert kwargs == {"write_json": True, "dbt_cache": False, "use_manifest_obj": True}
        node_id = next(n for n in nodes if n.endswith("." + command[-1]))
        if node_id in written:
            path = Path(self.get_compiled_sql_path(node_id, get_run_sql=True))
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("select 1")
        return "", "", True

    monkeypatch.setattr(DBTProject, "run_dbt_command", run_dbt_command)
    outcomes, stderr, success = project.generate_run_sql_files(node_ids)
    assert (json.loads(outcomes), success) == expected and stderr == ""
    assert list(json.loads(outcomes)) == list(nodes)


NAMED = "Compilation Error in model stg_orders (models/staging/stg_orders.sql)"


@pytest.mark.parametrize(
    "results, compiled_for, selections",
    [
        # dbt wrote nothing for them: they stay without SQL
        ([("", True)], [STG, FCT], [["stg_orders", "fct_orders"]]),
        # the failing node named, the others run again without it
        ([(NAMED, False), ("", True)], [STG, FCT], [["stg_orders", "fct_orders"], ["fct_orders"]]),
        ([(NAMED, False), ("Runtime Error", False)], [STG], [["stg_orders", "fct_orders"], ["fct_orders"]]),
        # a failure naming no node leaves them to compiling one by one
        ([("Encountered an error: could not connect", False)], [], [["stg_orders", "fct_orders"]]),
    ],
)
def test_compile_that_writes_nothing(sample_project, monkeypatch, results, compiled_for, selections):
    project = open_project(sample_project)
    for node_id in (STG, FCT):
        os.remove(project.get_compiled_sql_path(node_id))
    runs = []

    def run_dbt_command(self, command, **kwargs):
        runs.append(command[command.index("-s") + 1:])
        output, success = results[len(runs) - 1]
        return output, "", success

    monkeypatch.setattr(DBTProject, "run_dbt_command", run_dbt_command)
    assert project.compile_missing_sql([STG, FCT]) == compiled_for
    assert runs == selections
    assert not os.path.exists(project.get_compiled_sql_path(FCT))
