"""Lineage of nodes without compiled SQL: the manifest's compiled code where it has some, else one dbt
compile for all; the project's manifest left whole."""
import json
import shutil
from pathlib import Path

import pytest

from lineage_fakes import links, records
from quillmere.cli.lineage.lineage import get_lineage
from test_sample_project import ALL_MODELS, _real_project_class, open_project

pytestmark = pytest.mark.skipif(_real_project_class() is None, reason="needs the package's DBTProject")

SNAPSHOT = """{% snapshot snp_customers %}
{{ config(target_schema='main', unique_key='customer_id', strategy='check', check_cols='all') }}
select customer_id, full_name from {{ ref('stg_customers') }}
{% endsnapshot %}
"""


def first_arguments(monkeypatch, method):
    """The first arguments (node lists, command lines) of the project's calls of `method`."""
    project_class = _real_project_class()
    real = getattr(project_class, method)
    calls = []

    def counted(self, first, *args, **kwargs):
        calls.append(list(first))
        return real(self, first, *args, **kwargs)

    monkeypatch.setattr(project_class, method, counted)
    return calls


@pytest.fixture
def compiles(monkeypatch):
    """The node lists of the project's dbt compiles."""
    return first_arguments(monkeypatch, "dbt_compile")


def output(proj, node_ids):
    col, table, errors, paths = get_lineage(proj, node_ids, 0, 0)
    return json.dumps([col, table, [e.to_dict() for e in errors], paths], default=str)


def test_models_without_compiled_files_take_the_manifests_compiled_code(built_sample_project, sample_project,
                                                                       compiles):
    expected = output(open_project(built_sample_project), ALL_MODELS)
    target = Path(sample_project) / "target"
    shutil.rmtree(target / "compiled")
    manifest = (target / "manifest.json").read_bytes()

    assert output(open_project(sample_project), ALL_MODELS) == expected
    assert compiles == []
    assert (target / "manifest.json").read_bytes() == manifest
    assert not (target / "compiled").exists()


@pytest.fixture
def dbt_runs(monkeypatch):
    """The argument lists of the dbt runs made in process."""
    return first_arguments(monkeypatch, "dbt_runner")


def test_a_project_built_with_vars_needs_no_dbt_run_for_its_snapshot(sample_project, dbt, dbt_runs):
    root = Path(sample_project)
    (root / "snapshots").mkdir()
    (root / "snapshots" / "snp_customers.sql").write_text(SNAPSHOT.replace(
        "full_name from", "full_name as {{ var('name_column', 'full_name') }} from"))
    dbt(root, "snapshot", "--vars", "{name_column: customer_name}",
        env={"QUILLMERE_DUCKDB_PATH": str(root / "target" / "duck_shop.duckdb")})
    snapshot = "snapshot.duck_shop.snp_customers"
    requested = ALL_MODELS + [snapshot]

    first = output(open_project(root), requested)
    assert dbt_runs == []
    assert output(open_project(root), requested) == first
    assert dbt_runs == []
    # the snapshot's SQL is the one its build ran, with the vars
    col, _, errors, _ = get_lineage(open_project(root), [snapshot], 0, 0)
    assert records(errors) == []
    assert links(col) == {
        ("model.duck_shop.stg_customers.customer_id", snapshot + ".customer_id", ("as_is",)),
        ("model.duck_shop.stg_customers.full_name", snapshot + ".customer_name", ("as_is",)),
    }
    assert dbt_runs == []


def test_a_snapshot_takes_its_compiled_code_from_the_compile_manifest(sample_project, compiles):
    root = Path(sample_project)
    (root / "snapshots").mkdir()
    (root / "snapshots" / "snp_customers.sql").write_text(SNAPSHOT)
    project_class = _real_project_class()
    from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion

    assert project_class(str(root), DBTDialect.DUCKDB, DBTVersion.v1_8).dbt_parse()[2]
    manifest = (root / "target" / "manifest.json").read_bytes()
    snapshot = "snapshot.duck_shop.snp_customers"

    for _ in range(2):
        col, _, errors, _ = get_lineage(open_project(root), [snapshot], 0, 0)
        assert records(errors) == []
        assert links(col) == {
            ("model.duck_shop.stg_customers.customer_id", snapshot + ".customer_id", ("as_is",)),
            ("model.duck_shop.stg_customers.full_name", snapshot + ".full_name", ("as_is",)),
        }
    assert compiles == [[snapshot]]
    assert (root / "target" / "manifest.json").read_bytes() == manifest


def test_a_node_dbt_cannot_compile_gets_its_record_without_a_second_run(sample_project, compiles):
    root = Path(sample_project)
    shutil.rmtree(root / "target" / "compiled")
    manifest_path = root / "target" / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    del manifest["nodes"]["model.duck_shop.fct_orders"]["compiled_code"]
    manifest_path.write_text(json.dumps(manifest))
    broken = root / "models" / "marts" / "fct_orders.sql"
    broken.write_text("select {{ this_macro_does_not_exist() }}")
    _, _, errors, _ = get_lineage(open_project(root), ["model.duck_shop.fct_orders"], 0, 0)
    assert records(errors) == [("model.duck_shop.fct_orders", "FileNotFoundError",
                                "Compiled SQL not found for fct_orders")]
    assert len(compiles) == 1


def test_compiling_missing_sql_still_compiles_a_node_the_manifest_has_code_for(sample_project, compiles):
    # The lineage alone reads the manifest's code; the project's compile of
    # missing SQL (which preview and validate use too) compiles every node it is given.
    target = Path(sample_project) / "target"
    shutil.rmtree(target / "compiled")
    proj = open_project(sample_project)
    assert proj.compile_missing_sql(["model.duck_shop.fct_orders"]) == ["model.duck_shop.fct_orders"]
    assert len(compiles) == 1
    assert (target / "compiled" / "duck_shop" / "models" / "marts" / "fct_orders.sql").is_file()
