"""Fixtures of the front-end tests."""
import pytest
from typer.testing import CliRunner

import quillmere.cli.main as main
from cli_support import FakeProject


@pytest.fixture
def fake_project(monkeypatch):
    fake = FakeProject()
    monkeypatch.setattr(main, "DBTProject", fake, raising=False)
    return fake


@pytest.fixture
def cli():
    """Runs one command line in this process; returns the click result."""
    runner = CliRunner()

    def invoke(*args):
        return runner.invoke(main.app, [str(a) for a in args])

    return invoke


