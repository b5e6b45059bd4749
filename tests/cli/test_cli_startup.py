"""Start-up: a command imports the dependencies it uses, when it runs; every name
of the command module stays reachable; a dependency that cannot be imported
still ends the run with a traceback and exit status 1."""
import importlib
import os
import subprocess
import sys

import pytest

import quillmere.cli.main as main
from cli_support import envelope, run_quillmere

HEAVY = ["posthog", "networkx", "sqlglot", "dbt", "requests", "ruamel", "pandas", "github", "google"]


def test_importing_the_command_module_imports_no_heavy_dependency():
    code = ("import sys, quillmere.cli.main\n"
            "print(sorted({name.split('.')[0] for name in sys.modules} & set(sys.argv[1:])))")
    result = subprocess.run([sys.executable, "-c", code, *HEAVY], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


@pytest.mark.parametrize("name, module", [
    ("Posthog", "posthog"),
    ("get_lineage", "quillmere.cli.lineage.lineage"),
    ("get_table_lineage_only", "quillmere.cli.lineage.parse"),
    ("DBTProject", "quillmere.cli.project"),
    ("DBTError", "quillmere.cli.dbt.errors"),
    ("modify_yaml", "quillmere.cli.modify_yaml"),
    ("save_artifacts", "quillmere.cloud.artifacts"),
])
def test_names_are_reachable_on_the_command_module(name, module):
    assert name in dir(main)
    assert getattr(main, name) is getattr(importlib.import_module(module), name)


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="^module 'quillmere.cli.main' has no attribute 'no_such_name'$"):
        main.no_such_name
    assert not hasattr(main, "no_such_name")


def _blocked(tmp_path, module):
    """A path entry on which `module` cannot be imported."""
    blocker = tmp_path / "blocked"
    (blocker / module).mkdir(parents=True)
    (blocker / module / "__init__.py").write_text(f"raise ImportError('{module} cannot be imported here')\n")
    return {"PYTHONPATH": os.pathsep.join([str(blocker), os.environ.get("PYTHONPATH", "")])}


@pytest.mark.parametrize("module, env", [
    ("sqlglot", {}),
    ("networkx", {}),
    ("posthog", {"QUILLMERE_ANALYTICS_KEY": "phc_test", "QUILLMERE_ANALYTICS_HOST": "http://127.0.0.1:9"}),
])
def test_a_dependency_that_cannot_be_imported_ends_the_run(built_sample_project, tmp_path, module, env):
    env = dict(_blocked(tmp_path, module), **env)
    version = run_quillmere("--version", env=env)
    assert version.returncode == 0 and version.stdout.startswith("Quillmere CLI Version: ")

    root = built_sample_project
    result = run_quillmere("lineage", "model.duck_shop.stg_orders", "--project-dir", root, "--target-dir",
                           root / "target", "--dialect", "duckdb", "--version", "1.8", env=env)
    assert result.returncode == 1
    assert "Traceback" in result.stderr and f"{module} cannot be imported here" in result.stderr
    assert result.stdout == ""


def test_lineage_without_an_analytics_key_needs_no_analytics_client(built_sample_project, tmp_path):
    root = built_sample_project
    result = run_quillmere("lineage", "model.duck_shop.stg_orders", "--project-dir", root, "--target-dir",
                           root / "target", "--dialect", "duckdb", "--version", "1.8",
                           env=_blocked(tmp_path, "posthog"))
    assert envelope(result)["success"] is True
