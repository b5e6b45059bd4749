import pytest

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
