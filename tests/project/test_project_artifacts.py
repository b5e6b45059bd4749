"""Loading manifest, catalog and run results: when dbt runs, what is cached, what a failed run does."""
import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import orjson
import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject

from project_model_helpers import Recorder, make_project, write_manifest


@pytest.fixture
def project(tmp_path):
    """A bare project whose dbt runs are recorders that write the artifact."""
    project = make_project(tmp_path)

    def write(path, document):
        os.makedirs(project.target_path, exist_ok=True)
        Path(path).write_text(json.dumps(document))

    project.parses = Recorder(on_call=lambda: write(project.manifest_path, {"from": "parse"}))
    project.docs = Recorder(on_call=lambda: write(project.catalog_path, {"from": "docs"}))
    project.dbt_parse = project.parses
    project.dbt_docs_generate = project.docs
    return project


MOUNTS = [("mount_manifest", "manifest", "manifest_path", "parses"),
          ("mount_catalog", "catalog", "catalog_path", "docs")]


@pytest.mark.parametrize("mount, attr, path_attr, runs", MOUNTS)
class TestMount:
    def test_missing_file_runs_dbt_then_reads(self, project, mount, attr, path_attr, runs):
        getattr(project, mount)()
        assert len(getattr(project, runs).calls) == 1
        assert getattr(project, attr) == {"from": "parse" if runs == "parses" else "docs"}

    def test_existing_file_is_read_once_and_cached(self, project, mount, attr, path_attr, runs):
        path = Path(getattr(project, path_attr))
        path.parent.mkdir(parents=True)
        path.write_text('{"v": 1}')
        getattr(project, mount)()
        path.write_text('{"v": 2}')
        getattr(project, mount)()
        assert getattr(project, attr) == {"v": 1}
        getattr(project, mount)(force_read=True)
        assert getattr(project, attr) == {"v": 2}
        assert getattr(project, runs).calls == []

    def test_forced_run_without_read_drops_the_loaded_document(self, project, mount, attr, path_attr, runs):
        getattr(project, mount)()
        getattr(project, mount)(read=False, force_run=True)
        assert len(getattr(project, runs).calls) == 2
        assert not hasattr(project, attr)

    def test_no_read_no_force_does_nothing_with_an_existing_file(self, project, mount, attr, path_attr, runs):
        path = Path(getattr(project, path_attr))
        path.parent.mkdir(parents=True)
        path.write_text("{}")
        getattr(project, mount)(read=False)
        assert not hasattr(project, attr) and getattr(project, runs).calls == []

    def test_forced_run_and_read_reloads(self, project, mount, attr, path_attr, runs):
        setattr(project, attr, {"stale": True})
        getattr(project, mount)(force_run=True, force_read=True)
        assert len(getattr(project, runs).calls) == 1
        assert "stale" not in getattr(project, attr)


def test_positional_force_flags_follow_each_methods_order(project):
    project.mount_manifest()
    project.mount_catalog()
    project.mount_manifest(True, True, False)  # force_read
    project.mount_catalog(True, True, False)  # force_run
    assert len(project.parses.calls) == 1 and len(project.docs.calls) == 2


@pytest.mark.parametrize(
    "mount, triple, message",
    [
        ("mount_manifest", ("12:00  Encountered an error:\nCompilation Error in model m\n  bad jinja\n", "", False),
         "in model m\n  bad jinja"),
        ("mount_manifest", ("", "dbt crashed\n", False), "dbt crashed"),
        ("mount_manifest", ("", "", False), "dbt parse failed"),
        ("mount_catalog", ("", "  \n", False), "dbt docs generate failed"),
    ],
)
def test_failed_run_raises_dbts_error_instead_of_loading_an_older_file(project, mount, triple, message):
    os.makedirs(project.target_path)
    for path in (project.manifest_path, project.catalog_path):
        Path(path).write_text('{"older": true}')
    project.dbt_parse = project.dbt_docs_generate = Recorder(result=triple)
    with pytest.raises(Exception) as caught:
        getattr(project, mount)(force_run=True)
    assert type(caught.value) is Exception and str(caught.value) == message
    assert not hasattr(project, "manifest") and not hasattr(project, "catalog")


def test_failed_run_for_a_missing_file_raises_dbts_error(project):
    project.dbt_parse = Recorder(result=("", "no profile", False))
    with pytest.raises(Exception, match="^no profile$"):
        project.mount_manifest()


def test_save_catalog_writes_the_changed_document_in_place_of_the_file(project, tmp_path):
    project.mount_catalog()
    real = tmp_path / "real_catalog.json"
    shutil.move(project.catalog_path, real)
    os.chmod(real, 0o640)
    os.symlink(real, project.catalog_path)
    project.catalog["nodes"] = {"model.p.a": {"columns": {"id": {"type": "INTEGER"}}}}
    project.save_catalog()
    assert os.path.islink(project.catalog_path)
    assert real.read_text() == '{"from":"docs","nodes":{"model.p.a":{"columns":{"id":{"type":"INTEGER"}}}}}'
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert [p.name for p in real.parent.iterdir() if p.name.endswith(".tmp")] == []
    assert len(project.docs.calls) == 1


def test_save_catalog_that_cannot_be_serialised_leaves_the_file(project):
    project.mount_catalog()
    project.catalog["bad"] = object()
    with pytest.raises(TypeError):
        project.save_catalog()
    assert json.loads(Path(project.catalog_path).read_text()) == {"from": "docs"}
    assert [p for p in os.listdir(project.target_path) if p.endswith(".tmp")] == []


def test_run_results(project, tmp_path):
    assert project.get_run_results() is None and project.run_results is None
    source = tmp_path / "prior"
    source.mkdir()
    (source / "run_results.json").write_text('{\n  "results": [ {"status": "success"} ],\n  "elapsed_time": 1.5\n}')
    with pytest.raises(FileNotFoundError):
        project.dump_run_results_from_dir(str(tmp_path))
    assert project.run_results is None
    os.makedirs(project.target_path, exist_ok=True)
    project.dump_run_results_from_dir(str(source))
    expected = {"results": [{"status": "success"}], "elapsed_time": 1.5}
    assert project.run_results == expected
    assert Path(project.run_results_path).read_text() == '{"results":[{"status":"success"}],"elapsed_time":1.5}'
    assert project.get_run_results() == expected


# ------------------------------------------------------------------ real dbt


def open_sample(root, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8, **kwargs)


def test_construction_runs_dbt_only_for_missing_artifacts(sample_project, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("dbt must not run: the artifacts are there")

    with monkeypatch.context() as patch:
        patch.setattr(DBTProject, "dbt_runner", refuse)
        patch.setattr(DBTProject, "dbt_cli", refuse)
        project = open_sample(sample_project, manifest_req=True, catalog_req=True)
    assert "model.duck_shop.fct_orders" in project.manifest["nodes"]
    assert "model.duck_shop.fct_orders" in project.catalog["nodes"]

    os.remove(project.manifest_path)
    project = open_sample(sample_project, manifest_req=True)
    assert "model.duck_shop.fct_orders" in project.manifest["nodes"]
    assert type(project.manifest_obj).__name__ == "Manifest"


CATALOG_IN_A_FRESH_PROCESS = """
import sys
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject
try:
    project = DBTProject(dbt_root_path=sys.argv[1], dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                         catalog_req=True)
    print("loaded", len(project.catalog["nodes"]))
except Exception as exc:
    print(type(exc).__name__, exc)
"""


def test_missing_catalog_is_generated_on_duckdb_in_a_fresh_process(sample_project):
    # dbt-duckdb cannot build a catalog without compiling (its connection
    # environment does not exist yet in a fresh process), so the project
    # generates it with a compile there.
    os.remove(sample_project / "target" / "catalog.json")
    child = subprocess.run([sys.executable, "-c", CATALOG_IN_A_FRESH_PROCESS, str(sample_project)],
                           capture_output=True, text=True)
    assert child.stdout.startswith("loaded "), child.stdout + child.stderr
    assert int(child.stdout.split()[1]) > 5


FORCED_CATALOG_IN_A_FRESH_PROCESS = CATALOG_IN_A_FRESH_PROCESS.replace(
    'print("loaded"', 'project.mount_catalog(force_run=True)\n    print("loaded"')


def test_failed_docs_generation_is_raised_instead_of_loading_an_older_catalog(sample_project):
    (sample_project / "target" / "catalog.json").write_text('{"nodes": {"stale": {}}, "sources": {}}')
    (sample_project / "models" / "marts" / "fct_orders.sql").write_text("select * from {{ ref('nowhere_at_all') }}")
    child = subprocess.run([sys.executable, "-c", FORCED_CATALOG_IN_A_FRESH_PROCESS, str(sample_project)],
                           capture_output=True, text=True)
    assert child.stdout.startswith("Exception "), child.stdout + child.stderr
    assert "nowhere_at_all" in child.stdout


def test_broken_project_parse_failure_is_raised_with_dbts_error(sample_project):
    (sample_project / "models" / "marts" / "broken.sql").write_text("select {{ ref('fct_orders' }}")
    project = open_sample(sample_project, manifest_req=True)  # the built manifest: no dbt run
    before = Path(project.manifest_path).read_text()
    with pytest.raises(Exception) as caught:
        project.mount_manifest(force_run=True, force_read=True)
    assert type(caught.value) is Exception
    assert str(caught.value).startswith("in model broken (models/marts/broken.sql)")
    assert "unexpected '}'" in str(caught.value)
    assert Path(project.manifest_path).read_text() == before


@pytest.mark.parametrize(
    "load, name, text, error, detail",
    [
        ("mount_manifest", "manifest.json", '{"nodes": {"model.p.a": {', orjson.JSONDecodeError, "unexpected end of data"),
        ("mount_catalog", "catalog.json", "", orjson.JSONDecodeError, "line 1 column 1"),
        ("get_run_results", "run_results.json", '{"results": [}', orjson.JSONDecodeError, "line 1 column 14"),
        ("mount_catalog", "catalog.json", "[]", TypeError, "expected a JSON object, found list"),
        ("mount_manifest", "manifest.json", '{"nodes": [], "sources": {}}', TypeError,
         '"nodes" should be a JSON object, found list'),
        ("get_run_results", "run_results.json", '{"results": {}}', TypeError, '"results" should be a JSON array'),
    ],
)
def test_corrupt_artifacts_are_named(project, load, name, text, error, detail):
    path = Path(project.target_path) / name
    path.parent.mkdir(parents=True)
    path.write_text(text)
    with pytest.raises(error) as caught:
        getattr(project, load)()
    message = str(caught.value)
    assert message.startswith(f"Corrupt {name} at {path}: ") and detail in message
    assert project.parses.calls == [] and project.docs.calls == []


@pytest.mark.parametrize(
    "call, section",
    [
        (lambda p: p.build_model_graph(), "parent_map"),
        (lambda p: p.get_node_list(None, 0, 0), "nodes"),
        (lambda p: p.get_relation_name("source.p.raw.orders"), "sources"),
        (lambda p: p.get_compiled_sql_path("model.p.a"), "nodes"),
    ],
)
def test_a_manifest_without_a_section_is_named(project, call, section):
    write_manifest(project, {"metadata": {}, "nodes": {}, "sources": {}, "parent_map": {}})
    path = Path(project.manifest_path)
    document = json.loads(path.read_text())
    del document[section]
    path.write_text(json.dumps(document))
    with pytest.raises(KeyError) as caught:
        call(project)
    assert caught.value.args == (f'Corrupt manifest.json at {path}: no "{section}" section',)
