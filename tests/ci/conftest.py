"""Fixtures of the pull-request CI tests: the GitHub stand-in with one pull
request, and a three-model duckdb project whose main branch is built once
per session."""
import os
import shutil
import subprocess

import pytest

from ci_projects import DBT, SHOP_FILES, CiWorkspace
from github_support import NUMBER, OWNER, REPO, client_for
from standins.github import GithubStandIn


@pytest.fixture
def github():
    """The GitHub stand-in with the pull request my-org/web.app#7."""
    with GithubStandIn() as server:
        server.add_pull_request(OWNER, REPO, NUMBER)
        yield server


@pytest.fixture
def client(github):
    return client_for(github)


@pytest.fixture
def check_run(client):
    """A queued check run on the stand-in, as the bot would create it."""
    repo = client.get_repo(f"{OWNER}/{REPO}")
    return repo.create_check_run(name="Step", head_sha="0" * 40, status="queued")


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep replaced by a recorder of the seconds asked for."""
    import time

    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked


@pytest.fixture(scope="session")
def built_ci_main(tmp_path_factory):
    """The project built on its main branch: models in schema main, the
    target moved to artifacts/root/target.  Read-only; copy it to change it."""
    root = tmp_path_factory.mktemp("ci_main")
    for name, text in SHOP_FILES.items():
        path = root / "shop" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    env = dict(os.environ, DBT_PROFILES_DIR=str(root / "shop"), QUILLMERE_DUCKDB_PATH=str(root / "warehouse.duckdb"))
    subprocess.run([DBT, "build"], cwd=root / "shop", env=env, capture_output=True, text=True, check=True)
    artifacts = root / "artifacts" / "root" / "target"
    artifacts.parent.mkdir(parents=True)
    shutil.move(str(root / "shop" / "target"), str(artifacts))
    shutil.rmtree(root / "shop" / "logs", ignore_errors=True)
    return root


@pytest.fixture
def ci_workspace(built_ci_main, tmp_path, monkeypatch):
    """A private copy of the main build, with the settings of a CI run."""
    root = tmp_path / "ws"
    shutil.copytree(built_ci_main, root)
    monkeypatch.setenv("QUILLMERE_DUCKDB_PATH", str(root / "warehouse.duckdb"))
    monkeypatch.setenv("DBT_PROFILES_DIR", str(root / "shop"))
    return CiWorkspace(root)
