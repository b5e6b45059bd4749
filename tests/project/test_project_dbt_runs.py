"""Real dbt runs on a copy of the sample project: parse, compile, docs, both runners, copies for workers."""
import multiprocessing
import os
import shutil
import sys
import threading
from pathlib import Path

import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject


@pytest.fixture(scope="module")
def parsed_root(built_sample_project, tmp_path_factory):
    """One copy of the built sample project for this module's runs, parsed in process once."""
    root = tmp_path_factory.mktemp("runs") / "duck_shop"
    shutil.copytree(built_sample_project, root, ignore=shutil.ignore_patterns("logs"))
    return root


@pytest.fixture(scope="module")
def parsed_state(parsed_root, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        for name in ("DBT_PROFILES_DIR", "DBT_TARGET_PATH"):
            patch.delenv(name, raising=False)
        patch.setenv("HOME", str(tmp_path_factory.mktemp("home")))
        patch.setenv("QUILLMERE_DUCKDB_PATH", str(parsed_root / "target" / "duck_shop.duckdb"))
        project = open_project(parsed_root)
        mtime = os.stat(project.manifest_path).st_mtime_ns
        triple = project.dbt_parse()
    return {"triple": triple, "manifest_obj": project.manifest_obj, "old_mtime": mtime}


@pytest.fixture
def project(parsed_root, parsed_state, monkeypatch):
    monkeypatch.setenv("QUILLMERE_DUCKDB_PATH", str(parsed_root / "target" / "duck_shop.duckdb"))
    project = open_project(parsed_root)
    project.manifest_obj = parsed_state["manifest_obj"]
    return project


def open_project(root, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8, **kwargs)


def compiled(project):
    """Names of the compiled files: models, and tests (under their schema file's name or "tests")."""
    base = Path(project.compiled_sql_path) / "duck_shop"
    return sorted(p.relative_to(base) for p in base.rglob("*.sql")) if base.exists() else []


def compiled_models(project):
    return sorted(p.stem for p in compiled(project)
                  if p.parts[0] == "models" and not any(part.endswith(".yml") for part in p.parts))


def fresh_compiled_dir(project):
    shutil.rmtree(project.compiled_sql_path, ignore_errors=True)


def test_parse_writes_the_manifest_and_keeps_dbts_manifest(project, parsed_state):
    stdout, stderr, success = parsed_state["triple"]
    assert success is True and "Running with dbt" in stdout
    assert type(parsed_state["manifest_obj"]).__name__ == "Manifest"
    assert os.stat(project.manifest_path).st_mtime_ns > parsed_state["old_mtime"]


def test_compile_whole_project(project):
    fresh_compiled_dir(project)
    stdout, stderr, success = project.dbt_compile(None)
    assert success is True, stdout + stderr
    assert {"fct_orders", "stg_orders", "dim_customers_v1", "dim_customers_v2", "product_performance"} <= set(
        compiled_models(project))


@pytest.mark.parametrize(
    "node_id, selected, not_selected",
    [
        # a versioned model: its sibling version stays out (ephemeral parents are compiled along)
        ("model.duck_shop.dim_customers.v2", "dim_customers_v2", "dim_customers_v1"),
        # a generic test, whose id ends in a hash: only that test
        ("test.duck_shop.unique_fct_orders_order_id.{hash}", "unique_fct_orders_order_id", "fct_orders"),
    ],
)
def test_compile_one_node_selects_exactly_that_node(project, node_id, selected, not_selected):
    if "{hash}" in node_id:
        project.mount_manifest()
        node_id = next(n for n in project.manifest["nodes"] if n.startswith(node_id.split("{")[0]))
    fresh_compiled_dir(project)
    stdout, stderr, success = project.dbt_compile([node_id])
    assert success is True, stdout + stderr
    names = [p.stem for p in compiled(project)]
    assert selected in names and not_selected not in names


def test_compile_several_nodes_by_depth(project):
    fresh_compiled_dir(project)
    node_ids = ["model.duck_shop.fct_orders", "model.duck_shop.stg_customers"]
    selected = project.get_node_list(node_ids, 1, 0)
    stdout, stderr, success = project.dbt_compile(node_ids, predecessor_depth=1, successor_depth=0,
                                                  update_manifest=True)
    assert success is True, stdout + stderr
    names = sorted(project.manifest["nodes"][n]["name"] for n in selected)
    assert names == ["fct_orders", "int_order_payments", "stg_customers", "stg_orders", "stg_products"]
    assert compiled_models(project) == names


def test_in_process_runner_with_and_without_dbts_manifest(project):
    new_model = Path(project.dbt_root_path) / "models" / "marts" / "late_arrival.sql"
    new_model.write_text("select 1 as x\n")
    try:
        # the kept manifest predates the new model: dbt works from it and does not parse again
        stdout, stderr, success = project.run_dbt_command(["compile", "-s", "late_arrival"], use_manifest_obj=True)
        assert "does not match any enabled nodes" in stdout
        stdout, stderr, success = project.run_dbt_command(["compile", "-s", "late_arrival"])
        assert success is True and "late_arrival" in compiled_models(project)
    finally:
        new_model.unlink()


def test_docs_generate_with_compile(project):
    stdout, stderr, success = project.dbt_docs_generate(compile=True)
    assert success is True, stdout + stderr
    project.mount_catalog()
    assert "model.duck_shop.fct_orders" in project.catalog["nodes"]


def test_executable_runner(project, monkeypatch):
    # No dbt on the search path (an environment that is not activated): the
    # one installed beside the interpreter runs.
    monkeypatch.setenv("PATH", os.pathsep.join(["/usr/bin", "/bin"]))
    fresh_compiled_dir(project)
    stdout, stderr, success = project.run_dbt_command(["compile", "-s", "stg_orders"], force_terminal=True)
    assert success is True, stdout + stderr
    assert compiled_models(project) == ["stg_orders"]
    stdout, stderr, success = project.run_dbt_command(["compile", "--bogus"], force_terminal=True)
    assert success is False and "No such option" in stderr


def test_copy_for_a_spawned_worker_leaves_out_connection_and_dbts_manifest(project):
    project.mount_manifest()
    project.build_model_graph()
    project.connection = threading.Lock()  # cannot be pickled: must stay behind
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:
        state = pool.apply(vars, (project,))
        relation = pool.apply(project.get_relation_name, ("model.duck_shop.dim_customers.v2",))
        selection = pool.apply(project.get_node_list, (["model.duck_shop.fct_orders", "model.duck_shop.stg_orders"],
                                                       0, 1))
    assert "connection" not in state and "manifest_obj" not in state
    assert state["manifest"] == project.manifest and state["target_path"] == project.target_path
    assert relation == '"duck_shop"."main"."dim_customers_v2"'
    assert sorted(selection) == sorted(project.get_node_list(["model.duck_shop.fct_orders",
                                                              "model.duck_shop.stg_orders"], 0, 1))
    # the project itself keeps both
    assert isinstance(project.connection, type(threading.Lock())) and hasattr(project, "manifest_obj")
