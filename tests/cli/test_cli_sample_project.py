"""The commands as ``python -m quillmere`` runs them on a copy of the sample project."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from cli_support import run_quillmere

DBT = str(Path(sys.executable).with_name("dbt"))


def project_options(root, dialect="duckdb", version="1.8"):
    return ["--project-dir", root, "--target-dir", root / "target", "--dialect", dialect, "--version", version]


def printed(done):
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 1, done.stdout
    return json.loads(lines[0])


def test_parse_and_compile_run_dbt(sample_project):
    target = sample_project / "target"
    (target / "manifest.json").unlink()
    parsed = printed(run_quillmere("parse", *project_options(sample_project)))
    assert parsed["success"] is True and parsed["stderr"] == ""
    assert (target / "manifest.json").exists()

    compiled_sql = target / "compiled" / "duck_shop" / "models" / "marts" / "fct_orders.sql"
    compiled_sql.unlink()
    compiled = printed(run_quillmere("compile", "model.duck_shop.fct_orders", *project_options(sample_project)))
    assert compiled["success"] is True
    assert compiled_sql.exists()


def test_docs_generate_writes_the_catalog(postgres_project):
    root = postgres_project.root
    env = dict(os.environ, DBT_PROFILES_DIR=str(root))
    subprocess.run([DBT, "run"], cwd=root, env=env, capture_output=True, check=True)
    documented = printed(run_quillmere("docs-generate", *project_options(root, dialect="postgres")))
    assert documented["success"] is True and documented["stderr"] == ""
    catalog = json.loads((root / "target" / "catalog.json").read_text())
    assert set(catalog["nodes"]) == {"model.pg_shop.orders", "model.pg_shop.order_totals"}


def test_a_failed_dbt_run_is_reported_in_the_envelope(sample_project):
    # dbt's own failure comes back as success false with dbt's output, and status 0.
    (sample_project / "models" / "marts" / "fct_orders.sql").write_text("select * from {{ ref('nowhere_at_all') }}")
    done = run_quillmere("docs-generate", *project_options(sample_project))
    documented = printed(done)
    assert done.returncode == 0 and documented["success"] is False
    assert "nowhere_at_all" in documented["stdout"] + documented["stderr"]


@pytest.mark.parametrize(
    "typed, reasons",
    [
        # A type the profile states plainly is compared before dbt starts.
        ("duckdb", ["The dialect postgres does not match the type duckdb of target dev of profile duck_shop in "]),
        # A templated one only dbt knows; its failed run wrote an empty catalog.
        ("\"{{ 'duck' ~ 'db' }}\"", ["DuckDBConnectionManager environment requested before creation",
                                      "catalog.json was left as it was before the run."]),
    ],
)
def test_a_failed_docs_generation_keeps_the_catalog(sample_project, typed, reasons):
    profiles = sample_project / "profiles.yml"
    profiles.write_text(profiles.read_text().replace("type: duckdb", f"type: {typed}"))
    target = sample_project / "target"
    before = (target / "catalog.json").read_bytes()
    documented = printed(run_quillmere("docs-generate", *project_options(sample_project, dialect="postgres")))
    assert documented["success"] is False
    assert all(reason in documented["stderr"] for reason in reasons), documented["stderr"]
    assert (target / "catalog.json").read_bytes() == before
    assert [p.name for p in target.iterdir() if p.name.startswith(".catalog.")] == []


def test_docs_generate_on_duckdb_writes_the_catalog(sample_project):
    (sample_project / "target" / "catalog.json").unlink()
    documented = printed(run_quillmere("docs-generate", *project_options(sample_project)))
    assert documented["success"] is True
    catalog = json.loads((sample_project / "target" / "catalog.json").read_text())
    assert "model.duck_shop.fct_orders" in catalog["nodes"]


def test_get_answers_from_the_opened_project(sample_project):
    for key, answer in (("dialect", "duckdb"), ("version", "1.7")):
        done = run_quillmere("get", key, *project_options(sample_project, version="1.7"))
        assert done.stdout == json.dumps({"success": True, "stdout": answer, "stderr": ""}) + "\n"


def test_dbt_runs_the_extra_arguments_as_a_dbt_command_line(sample_project):
    listed = printed(
        run_quillmere("dbt", "ls", "--select", "fct_orders", *project_options(sample_project), "--output", "name")
    )
    assert listed["success"] is True
    assert "fct_orders" in listed["stdout"] and "stg_orders" not in listed["stdout"]

    in_process = printed(
        run_quillmere("dbt", "ls", *project_options(sample_project), "--select", "stg_orders", "--no-force-terminal")
    )
    assert in_process["success"] is True and "stg_orders" in in_process["stdout"]

    failed = printed(run_quillmere("dbt", "run-operation", "no_such_macro", *project_options(sample_project)))
    assert failed["success"] is False


def test_a_missing_profile_ends_with_a_traceback(sample_project, tmp_path):
    (sample_project / "profiles.yml").unlink()
    for command in (["dbt", "ls"], ["lineage", "model.duck_shop.fct_orders"]):
        done = run_quillmere(*command, *project_options(sample_project))
        assert (done.returncode, done.stdout) == (1, "")
        assert "Traceback" in done.stderr


def _parents(table_lineage, node):
    return sorted(link["source"] for link in table_lineage["links"] if link["target"] == node)


def test_column_lineage_of_a_mart_model(sample_project):
    answer = printed(run_quillmere("lineage", "model.duck_shop.fct_orders", *project_options(sample_project)))
    assert answer["success"] is True and answer["stderr"] == ""
    lineage = answer["stdout"]
    assert list(lineage) == ["original_file_paths", "lineage", "table_lineage", "errors"]
    assert lineage["errors"] == []
    assert lineage["original_file_paths"]["model.duck_shop.fct_orders"] == "models/marts/fct_orders.sql"
    assert "model.duck_shop.stg_orders" in _parents(lineage["table_lineage"], "model.duck_shop.fct_orders")
    columns = {node["id"] for node in lineage["lineage"]["nodes"]}
    assert "model.duck_shop.fct_orders.order_id" in columns
    assert any(
        link["source"] == "model.duck_shop.stg_orders.order_id" and link["target"] == "model.duck_shop.fct_orders.order_id"
        for link in lineage["lineage"]["links"]
    )


@pytest.mark.parametrize("depth, has_parents", [("0", False), ("1", True)])
def test_table_only_lineage_follows_the_predecessor_depth(sample_project, depth, has_parents):
    answer = printed(
        run_quillmere(
            "lineage", "model.duck_shop.fct_orders", *project_options(sample_project),
            "--table-only", "--predecessor-depth", depth, "--successor-depth", "0",
        )
    )
    lineage = answer["stdout"]
    assert lineage["errors"] == []
    assert lineage["lineage"] == {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}
    assert bool(_parents(lineage["table_lineage"], "model.duck_shop.fct_orders")) is has_parents
