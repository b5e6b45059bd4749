"""Start-up: the command application loads a heavy dependency only for a command that uses it."""
import os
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
                                  "create_ci_workflow_run", "create_refresh_artifacts_workflow_run",
                                  "run_slim_ci", "CIConfig", "GithubCIBot", "BreakingChangesCheck",
                                  "CostOptimizationCheck", "SlimCICheck", "DBTTransition"])
def test_every_name_stays_reachable(name):
    value = getattr(main, name)
    assert value is vars(main)[name] and name in dir(main)
    assert value.__name__ == name


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="^module 'quillmere.cli.main' has no attribute 'nothing_here'$"):
        main.nothing_here


@pytest.mark.parametrize("blocked, argv", [
    ("sqlglot", ["lineage", "model.a"]),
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


# A plain lineage command line runs its command without the application; any
# other one goes to the application.  Either way the same envelope, errors and
# exit status come out.
APPLICATION = "import sys\nsys.argv[0] = 'python -m quillmere'\nfrom quillmere.cli.main import app\napp()\n"


@pytest.mark.parametrize("argv", [
    ["lineage", "model.duck_shop.fct_orders", "model.duck_shop.stg_orders", "{project}", "--successor-depth", "0"],
    ["lineage", "--dialect=duckdb", "model.duck_shop.fct_orders", "--project-dir={root}", "--target-dir",
     "{root}/target", "--version=1.8", "--predecessor-depth=3", "--filter", "as_is", "--filter=transform",
     "--no-table-only"],
    ["lineage", "model.duck_shop.fct_orders", "{project}", "--table-only", "--predecessor-depth", "2"],
    ["lineage", "model.duck_shop.fct_orders", "{project}", "--successor-depth", "-1"],
    ["lineage", "model.duck_shop.fct_orders", "{project}", "--filter", "joins"],
    ["lineage", "model.duck_shop.fct_orders", "{project}", "--dialect", "DuckDB"],
    ["lineage", "model.duck_shop.fct_orders", "{project}", "--successor-depth", "1", "--successor-depth", "0"],
    ["lineage", "{project}"],
    ["lineage", "model.duck_shop.fct_orders", "{project}", "--help"],
    ["lineage", "model.nowhere.x", "--project-dir", "{root}/nowhere", "--target-dir", "{root}/target",
     "--dialect", "duckdb", "--version", "1.8"],
])
def test_a_lineage_command_line_gives_what_the_application_gives(built_sample_project, argv):
    root = str(built_sample_project)
    words = []
    for word in argv:
        if word == "{project}":
            words += ["--project-dir", root, "--target-dir", root + "/target", "--dialect", "duckdb", "--version", "1.8"]
        else:
            words.append(word.replace("{root}", root))
    env = dict(os.environ, COLUMNS="100", TERM="dumb", NO_COLOR="1", DBT_PROFILES_DIR=root)
    direct = subprocess.run([sys.executable, "-m", "quillmere", *words], capture_output=True, text=True, env=env)
    through_app = run(APPLICATION, *words, env=env)
    assert (direct.returncode, direct.stdout) == (through_app.returncode, through_app.stdout)
    assert direct.stderr.splitlines()[-1:] == through_app.stderr.splitlines()[-1:]


def test_a_plain_lineage_run_loads_neither_the_application_nor_unused_libraries(built_sample_project):
    root = str(built_sample_project)
    done = subprocess.run(
        [sys.executable, "-X", "importtime", "-m", "quillmere", "lineage", "model.duck_shop.fct_orders",
         "--project-dir", root, "--target-dir", root + "/target", "--dialect", "duckdb", "--version", "1.8"],
        capture_output=True, text=True, env=dict(os.environ, DBT_PROFILES_DIR=root))
    assert done.returncode == 0 and '"success": true' in done.stdout
    loaded = {line.rsplit("|", 1)[-1].strip() for line in done.stderr.splitlines() if line.startswith("import time:")}
    assert "sqlglot.parsers.duckdb" in loaded
    assert not loaded & {"typer", "pydantic", "networkx", "sqlglot.dialects.athena", "sqlglot.dialects.presto",
                         "multiprocessing", "subprocess", "argparse", "importlib.metadata", "email", "zipfile",
                         "shutil"}


def test_sqlglot_loads_without_package_metadata_which_comes_when_first_used():
    code = """
import sys
import quillmere.cli.lineage.custom_qualify
assert "importlib.metadata" not in sys.modules
from sqlglot.dialects.dialect import Dialect
try:
    Dialect.get_or_raise("no_such_dialect")  # looks for dialect plugins
except ValueError as error:
    print(error)
import importlib.metadata
assert importlib.metadata.__spec__ is not None and sys.modules["importlib.metadata"] is importlib.metadata
print(importlib.metadata.version("sqlglot") == __import__("sqlglot").__version__)
"""
    out = run(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["Unknown dialect 'no_such_dialect'.", "True"]


@pytest.mark.parametrize("runner", ["-m", "application"])
def test_a_lineage_run_whose_reader_went_away_ends_with_status_1_quietly(built_sample_project, runner):
    root = str(built_sample_project)
    words = ["lineage", "model.duck_shop.fct_orders", "--project-dir", root, "--target-dir", root + "/target",
             "--dialect", "duckdb", "--version", "1.8"]
    start = ["-m", "quillmere"] if runner == "-m" else ["-c", APPLICATION]
    child = subprocess.Popen([sys.executable, *start, *words], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, DBT_PROFILES_DIR=root))
    child.stdout.close()  # before anything is written
    assert (child.wait(), child.stderr.read()) == (1, b"")
    child.stderr.close()
