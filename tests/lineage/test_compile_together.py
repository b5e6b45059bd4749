"""Lineage of a project without compiled SQL: one dbt compile for every model,
the project's manifest left as it was."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from lineage_fakes import links, records
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.lineage.lineage import get_lineage
from quillmere.cli.project import DBTProject

SNAPSHOT = """{% snapshot snp_orders %}
{{ config(target_schema='main', unique_key='order_id', strategy='check', check_cols='all') }}
select order_id, customer_id, status from {{ ref('stg_orders') }}
{% endsnapshot %}
"""


@pytest.fixture
def dbt_runs(monkeypatch):
    """The argument lists of the dbt runs made in process, in order."""
    runs = []
    real = DBTProject.dbt_runner

    def spy(self, command, use_manifest_obj=False):
        runs.append(list(command))
        return real(self, command, use_manifest_obj=use_manifest_obj)

    monkeypatch.setattr(DBTProject, "dbt_runner", spy)
    return runs


@pytest.fixture
def uncompiled_project(sample_project):
    """The sample project with a snapshot, parsed, and without any compiled SQL."""
    (sample_project / "snapshots").mkdir()
    (sample_project / "snapshots" / "snp_orders.sql").write_text(SNAPSHOT)
    dbt = str(Path(sys.executable).with_name("dbt"))
    env = dict(os.environ, DBT_PROFILES_DIR=str(sample_project))
    subprocess.run([dbt, "parse"], cwd=sample_project, env=env, capture_output=True, check=True)
    shutil.rmtree(sample_project / "target" / "compiled")
    return sample_project


def open_project(root):
    return DBTProject(str(root), DBTDialect.DUCKDB, DBTVersion.v1_8, manifest_req=True, catalog_req=True)


def test_one_compile_for_all_models_and_the_manifest_kept(uncompiled_project, built_sample_project, dbt_runs):
    manifest = uncompiled_project / "target" / "manifest.json"
    manifest_before = manifest.read_bytes()
    col, table, errors, paths = get_lineage(open_project(uncompiled_project), None, 0, 0)

    assert len(dbt_runs) == 1 and dbt_runs[0][2:5] == ["compile", "-f", "-s"]
    assert dbt_runs[0][dbt_runs[0].index("--target-path") + 1] != str(manifest.parent)
    assert manifest.read_bytes() == manifest_before
    assert errors == []
    # the snapshot's compiled code came from the manifest of that compile
    snapshot_links = {l for l in links(col) if l[1].startswith("snapshot.")}
    assert snapshot_links == {(f"model.duck_shop.stg_orders.{c}", f"snapshot.duck_shop.snp_orders.{c}", ("as_is",))
                              for c in ("order_id", "customer_id", "status")}
    # every model gets the lineage it has where dbt had compiled it before
    compiled_before = get_lineage(open_project(built_sample_project), None, 0, 0)[0]
    assert links(col) - snapshot_links == links(compiled_before)

    # the compiled SQL is in the target now: the next request runs no dbt
    dbt_runs.clear()
    again = get_lineage(open_project(uncompiled_project), None, 0, 0)
    assert dbt_runs == []
    assert again == (col, table, errors, paths)
    assert manifest.read_bytes() == manifest_before


def test_a_model_dbt_cannot_compile_keeps_its_record_and_its_dependents_their_lineage(uncompiled_project, dbt_runs):
    model = uncompiled_project / "models" / "staging" / "stg_orders.sql"
    model.write_text(model.read_text() + '{% if execute %}{{ exceptions.raise_compiler_error("broken") }}{% endif %}')
    col, _, errors, _ = get_lineage(open_project(uncompiled_project), None, 0, 0)

    assert records(errors) == [("model.duck_shop.stg_orders", "FileNotFoundError",
                                "Compiled SQL not found for stg_orders")]
    # dbt's compile stops at the failing node: those it did not reach are compiled in a second run
    selected = [run[run.index("-s") + 1:run.index("--target-path")] for run in dbt_runs]
    assert len(selected) == 2 and "stg_orders" in selected[0] and "stg_orders" not in selected[1]
    assert "fct_orders" in selected[1] and set(selected[1]) < set(selected[0])
    targets = {t.rsplit(".", 1)[0] for _, t, _ in links(col)}
    assert {"model.duck_shop.fct_orders", "snapshot.duck_shop.snp_orders"} <= targets
    assert "model.duck_shop.stg_orders" not in targets
