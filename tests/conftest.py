import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SAMPLE_PROJECT = REPO / "examples" / "duck_shop"
DBT = str(Path(sys.executable).with_name("dbt"))

# Settings that would leak the machine's (or the developer's) configuration
# into a test.
_MACHINE_SETTINGS = [
    "DBT_PROFILES_DIR",
    "DBT_TARGET_PATH",
    "DBT_PROJECT_DIR",
    "QUILLMERE_DUCKDB_PATH",
    "QUILLMERE_KEY",
    "QUILLMERE_LOG_TOKEN",
    "QUILLMERE_LOG_HOST",
    "QUILLMERE_ANALYTICS_KEY",
    "QUILLMERE_ANALYTICS_HOST",
    "QUILLMERE_CLOUD_API_URL",
    "QUILLMERE_VARS",
]


@pytest.fixture(autouse=True)
def isolated_machine(monkeypatch, tmp_path_factory):
    """Keeps each test away from the machine's dbt settings and ~/.dbt."""
    for name in _MACHINE_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("DBT_SEND_ANONYMOUS_USAGE_STATS", "false")
    yield


def run_dbt(project_dir, *args, env=None):
    full_env = dict(os.environ, DBT_PROFILES_DIR=str(project_dir), DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    full_env.update(env or {})
    return subprocess.run(
        [DBT, *args], cwd=project_dir, env=full_env, capture_output=True, text=True, check=True
    )


@pytest.fixture(scope="session")
def built_sample_project(tmp_path_factory):
    """The sample project, seeded, run and documented once per session.

    Treat it as read-only: copy it (``sample_project``) to change anything.
    """
    root = tmp_path_factory.mktemp("built") / "duck_shop"
    shutil.copytree(SAMPLE_PROJECT, root, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*"))
    env = {"QUILLMERE_DUCKDB_PATH": str(root / "target" / "duck_shop.duckdb")}
    for command in (["seed"], ["run"], ["docs", "generate"]):
        run_dbt(root, *command, env=env)
    return root


@pytest.fixture
def sample_project(built_sample_project, tmp_path, monkeypatch):
    """A private copy of the built sample project with its own duckdb file."""
    root = tmp_path / "duck_shop"
    shutil.copytree(built_sample_project, root, ignore=shutil.ignore_patterns("logs"))
    monkeypatch.setenv("QUILLMERE_DUCKDB_PATH", str(root / "target" / "duck_shop.duckdb"))
    return root
