"""Start-up: the command application loads a heavy dependency only for a command that uses it."""
import subprocess
import sys

import pytest

import quillmere.cli.main as main

HEAVY = ("posthog", "dbt", "networkx", "sqlglot", "requests")


def run(code, *argv, env=None):
    return subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True, env=env)


def loaded_after(code):
    probe = code + "\nimport sys\nprint(sorted(m for m in %r if m in sys.modules))" % (HEAVY,)
    out = run(probe)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()[-1]


def test_importing_the_application_loads_no_heavy_dependency():
    assert loaded_after("import quillmere.cli.main") == "[]"


def test_a_lineage_run_without_an_analytics_key_loads_no_analytics_client(monkeypatch):
    code = """
import os
os.environ.pop("QUILLMERE_ANALYTICS_KEY", None)
import quillmere.cli.main as main
from typer.testing import CliRunner
class Project:
    def __init__(self, **kwargs):
        self.dialect = "duckdb"
main.DBTProject = Project
main.get_lineage = lambda *args: ({}, {}, [], {})
done = CliRunner().invoke(main.app, ["lineage", "model.a", "--project-dir", "p", "--target-dir", "t",
                                     "--dialect", "duckdb", "--version", "1.8"])
assert done.exit_code == 0 and '"success": true' in done.stdout, done.stdout
"""
    assert "posthog" not in loaded_after(code)


@pytest.mark.parametrize("name", ["Posthog", "DBTProject", "DBTError", "delete_schema", "setup_dbt", "Logger",
                                  "get_lineage", "get_table_lineage_only", "modify_yaml", "query_preview_parallel",
                                  "get_validation_parallel", "get_artifacts", "save_artifacts",
                                  "create_ci_workflow_run", "create_refresh_artifacts_workflow_run"])
def test_every_name_stays_reachable(name):
    value = getattr(main, name)
    assert value is vars(main)[name] and name in dir(main)
    assert value.__name__ == name


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="^module 'quillmere.cli.main' has no attribute 'nothing_here'$"):
        main.nothing_here


@pytest.mark.parametrize("blocked, argv", [
    ("networkx", ["lineage", "model.a"]),
    ("posthog", ["lineage", "model.a"]),
    ("sqlglot", ["lineage", "model.a", "--table-only"]),
])
def test_a_dependency_that_cannot_be_imported_ends_the_run(blocked, argv, tmp_path):
    code = """
import os, sys
sys.modules[sys.argv[1]] = None  # `import <name>` now fails
os.environ["QUILLMERE_ANALYTICS_KEY"] = "phc_test"
os.environ["QUILLMERE_ANALYTICS_HOST"] = "http://127.0.0.1:9"
sys.argv = ["quillmere", *sys.argv[2:]]
from quillmere.cli.main import app
app()
"""
    out = run(code, blocked, *argv, "--project-dir", str(tmp_path), "--target-dir", str(tmp_path / "target"),
              "--dialect", "duckdb", "--version", "1.8")
    assert out.returncode == 1
    assert "Traceback (most recent call last)" in out.stderr
    assert f"import of {blocked} halted" in out.stderr
    assert '"success"' not in out.stdout
