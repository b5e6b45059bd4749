"""Registering workflow runs: the job key sent, and the service's answer as a flag."""
import time

import pytest
import requests

from quillmere.cloud.workflows import create_ci_workflow_run, create_refresh_artifacts_workflow_run
from standins.trickle import TrickleServer


@pytest.mark.parametrize(
    "register, job_key",
    [(create_ci_workflow_run, "CI_JOB"), (create_refresh_artifacts_workflow_run, "REFRESH_ARTIFACTS")],
)
@pytest.mark.parametrize("status, accepted", [(201, True), (200, True), (500, False), (401, False)])
def test_registration_sends_the_job_key_and_returns_ok(cloud_service, register, job_key, status, accepted):
    cloud_service.reply("workflow_run", status=status, body="anything, not read")
    assert register(org="o", token="t") is accepted
    [sent] = cloud_service.requests
    assert sent["json"] == [("org_id", "o"), ("token", "t"), ("job_key", job_key)]


def test_a_dropped_connection_raises(cloud_service):
    cloud_service.reply("workflow_run", drop=True)
    with pytest.raises(requests.ConnectionError):
        create_refresh_artifacts_workflow_run(org="o", token="t")


def test_the_status_line_decides_and_the_connection_closes(monkeypatch):
    """A 201 whose body would take 100 s: the answer comes at once, and the
    service sees the connection closed."""
    head = b"HTTP/1.1 201 Created\r\nContent-Length: 200\r\n\r\n"
    with TrickleServer(head=head, rest=b"x" * 200, pace=0.5) as service:
        monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", service.url)
        started = time.monotonic()
        assert create_ci_workflow_run(org="o", token="t") is True
        assert time.monotonic() - started < 5
        assert service.closed.wait(5)
