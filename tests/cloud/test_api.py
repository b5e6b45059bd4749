"""The cloud client: its addresses, the exact requests it sends to the
stand-in service, and transport failures that never show the token."""
import contextlib
import io
import shutil
import socket
import ssl
import subprocess
import threading
import time
import traceback
from urllib.parse import quote, quote_plus

import pytest
import requests

import quillmere.cloud.api as api
from quillmere.cloud.api import QuillmereCloudAPI
from standins.trickle import TrickleServer

# A token that URL encoding changes: "&" and "+" and "/" are encoded, and a
# leak in any form would show.
ODD_TOKEN = "s3&cr+t/Tok"


def token_forms(token):
    return {token, quote(token, safe=""), quote_plus(token)}


@pytest.mark.parametrize(
    "setting, artifacts_url, workflow_run_url",
    [
        (None, api.DEFAULT_API_URL + "/ci/job/artifacts", api.DEFAULT_API_URL + "/workflow/run"),
        ("", "/ci/job/artifacts", "/workflow/run"),
        ("http://svc:8080/", "http://svc:8080//ci/job/artifacts", "http://svc:8080//workflow/run"),
    ],
)
def test_addresses_follow_the_setting(monkeypatch, setting, artifacts_url, workflow_run_url):
    if setting is not None:
        monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", setting)
    client = QuillmereCloudAPI(org="o", token="t")
    assert list(vars(client).items()) == [
        ("api_url", artifacts_url[: -len("/ci/job/artifacts")]),
        ("artifacts_url", artifacts_url),
        ("workflow_run_url", workflow_run_url),
        ("org", "o"),
        ("token", "t"),
    ]


def test_default_address_is_an_https_origin_that_never_resolves():
    scheme, _, host = api.DEFAULT_API_URL.partition("://")
    assert scheme == "https" and "/" not in host and host.endswith(".invalid")


def test_each_client_reads_the_setting_when_made(monkeypatch):
    monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", "http://first")
    first = QuillmereCloudAPI(org="o", token="t")
    monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", "http://second")
    second = QuillmereCloudAPI(org="o", token="t")
    assert (first.workflow_run_url, second.workflow_run_url) == ("http://first/workflow/run", "http://second/workflow/run")


@pytest.mark.parametrize(
    "token, call, path, query",
    [
        ("t", lambda c: c.get_artifacts("abc"), "/ci/job/artifacts/abc", "token=t"),
        ("t", lambda c: c.get_artifacts(artifact_id="x/y z"), "/ci/job/artifacts/x%2Fy%20z", "token=t"),
        ("t", lambda c: c.get_latest_artifacts(), "/ci/job/artifacts/latest", "token=t&org_id=o+rg"),
        (ODD_TOKEN, lambda c: c.get_artifacts("7"), "/ci/job/artifacts/7", "token=s3%26cr%2Bt%2FTok"),
        (ODD_TOKEN, lambda c: c.get_latest_artifacts(), "/ci/job/artifacts/latest",
         "token=s3%26cr%2Bt%2FTok&org_id=o+rg"),
    ],
)
def test_downloads_send_exactly_this_address(cloud_service, token, call, path, query):
    reply = call(QuillmereCloudAPI(org="o rg", token=token))
    # Nothing is stored: the service's 404 comes back as a reply, not an error.
    assert (reply.status_code, reply.ok, reply.text) == (404, False, "No artifacts found")
    [sent] = cloud_service.requests
    assert (sent["method"], sent["path"], sent["query"]) == ("GET", path, query)


def test_upload_sends_the_form_fields_in_order_then_the_zip(cloud_service, tmp_path):
    zip_file = tmp_path / "whatever-name.bin"
    zip_file.write_bytes(bytes(range(256)) * 4 + b"\r\n--\r\n")
    with open(zip_file, "rb") as buffer:
        reply = QuillmereCloudAPI(org="o", token=ODD_TOKEN).upload_artifacts(ref="refs/heads/main", file_buffer=buffer)
    assert reply.status_code == 200 and reply.json() == {"id": "1", "ref": "refs/heads/main"}
    [sent] = cloud_service.requests
    assert (sent["method"], sent["path"], sent["query"]) == ("POST", "/ci/job/artifacts", "")
    assert sent["fields"] == [("org_id", "o"), ("ref", "refs/heads/main"), ("token", ODD_TOKEN)]
    assert sent["file"] == ("artifacts_zip_file", "artifacts.zip", zip_file.read_bytes())


def test_workflow_run_posts_three_keys_in_order(cloud_service):
    cloud_service.reply("workflow_run", status=401, body="no")
    reply = QuillmereCloudAPI(org="o", token="t").create_workflow_run(job_key="SOME_JOB")
    assert (reply.status_code, reply.ok) == (401, False)
    [sent] = cloud_service.requests
    assert (sent["method"], sent["path"]) == ("POST", "/workflow/run")
    assert sent["json"] == [("org_id", "o"), ("token", "t"), ("job_key", "SOME_JOB")]


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def upload(client):
    return client.upload_artifacts(ref="r", file_buffer=io.BytesIO(b"zip"))


@pytest.mark.parametrize(
    "where, call, error",
    [
        ("unset", lambda c: c.get_latest_artifacts(), requests.ConnectionError),
        ("empty", lambda c: c.get_artifacts(artifact_id="1"), requests.exceptions.MissingSchema),
        ("empty", lambda c: c.create_workflow_run(job_key="K"), requests.exceptions.MissingSchema),
        ("closed port", lambda c: c.get_latest_artifacts(), requests.ConnectionError),
        ("closed port", lambda c: c.get_artifacts(artifact_id="1"), requests.ConnectionError),
        ("closed port", upload, requests.ConnectionError),
        # A slow service: each request waits only as long as its own time-out,
        # read when the request is sent.
        ("slow: TIMEOUT", lambda c: c.get_latest_artifacts(), requests.exceptions.ReadTimeout),
        ("slow: TIMEOUT", lambda c: c.get_artifacts(artifact_id="1"), requests.exceptions.ReadTimeout),
        ("slow: TIMEOUT", upload, requests.exceptions.ReadTimeout),
        ("slow: REGISTRATION_TIMEOUT", lambda c: c.create_workflow_run(job_key="K"), requests.exceptions.ReadTimeout),
    ],
)
def test_transport_failures_raise_without_the_token(monkeypatch, cloud_service, where, call, error):
    if where == "unset":
        monkeypatch.delenv("QUILLMERE_CLOUD_API_URL")
    elif where == "empty":
        monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", "")
    elif where == "closed port":
        monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", closed_port_url())
    else:
        for route in ("download", "workflow_run", "upload"):
            cloud_service.reply(route, body="late", delay=3)
        monkeypatch.setattr(api, where.removeprefix("slow: "), (5, 0.5))
    with pytest.raises(error) as caught:
        call(QuillmereCloudAPI(org="o", token=ODD_TOKEN))
    shown = "".join(traceback.format_exception(caught.value))
    assert str(caught.value) and not any(form in shown for form in token_forms(ODD_TOKEN))
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    if where == "closed port" and call is not upload:
        # The address is still shown, with the token hidden.
        assert "token=***" in str(caught.value)


# ---------------------------------------------------------------- deadlines

STATUS_LINE = b"HTTP/1.1 201 Created\r\n"
# The status line, then header bytes one by one: each arrives well within
# any read time-out.
HEADERS_TRICKLE = dict(head=STATUS_LINE, rest=b"X-Slow: " + b"a" * 10_000, pace=0.1)
# The whole head, then the body byte by byte.
BODY_TRICKLE = dict(head=STATUS_LINE + b"Content-Length: 10000\r\n\r\n", rest=b"x" * 10_000, pace=0.1)


@contextlib.contextmanager
def no_thread_started():
    """Fails when the code inside starts a thread from the main thread: the
    deadlines are kept with socket time-outs alone."""
    real_start = threading.Thread.start

    def start(thread):
        assert threading.current_thread() is not threading.main_thread(), "a thread was started"
        real_start(thread)

    threading.Thread.start = start
    try:
        yield
    finally:
        threading.Thread.start = real_start


@pytest.mark.parametrize(
    "deadline, call, server",
    [
        ("REGISTRATION_DEADLINE", lambda c: c.create_workflow_run(job_key="K"), HEADERS_TRICKLE),
        ("DOWNLOAD_DEADLINE", lambda c: c.get_latest_artifacts(), HEADERS_TRICKLE),
        ("DOWNLOAD_DEADLINE", lambda c: c.get_artifacts(artifact_id="1"), HEADERS_TRICKLE),
        ("DOWNLOAD_DEADLINE", upload, HEADERS_TRICKLE),
        # The upload's reply is read whole before it is returned.
        ("DOWNLOAD_DEADLINE", upload, BODY_TRICKLE),
        # A service that never reads the upload: the send itself waits.
        ("DOWNLOAD_DEADLINE", lambda c: c.upload_artifacts(ref="r", file_buffer=io.BytesIO(b"z" * (16 << 20))),
         dict(read_request=False)),
    ],
)
def test_no_server_stretches_a_request_past_its_deadline(monkeypatch, deadline, call, server):
    monkeypatch.setattr(api, deadline, 1.5)
    with TrickleServer(**server) as trickle:
        monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", trickle.url)
        client = QuillmereCloudAPI(org="o", token=ODD_TOKEN)
        started = time.monotonic()
        with pytest.raises(requests.Timeout) as caught, no_thread_started():
            call(client)
        took = time.monotonic() - started
    assert 1.5 <= took < 5
    assert str(caught.value) == "The request to the cloud service did not end within 1.5 seconds"
    shown = "".join(traceback.format_exception(caught.value))
    assert not any(form in shown for form in token_forms(ODD_TOKEN))


@pytest.fixture(scope="module")
def loopback_tls(tmp_path_factory):
    """A server context whose certificate names 127.0.0.1, made for these
    tests, and the file clients trust it through (REQUESTS_CA_BUNDLE)."""
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("no openssl to make a certificate with")
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context, cert


@pytest.mark.parametrize(
    "deadline, call",
    [("REGISTRATION_DEADLINE", lambda c: c.create_workflow_run(job_key="K")),
     ("DOWNLOAD_DEADLINE", lambda c: c.get_latest_artifacts())],
)
def test_the_deadline_holds_over_tls(monkeypatch, loopback_tls, deadline, call):
    context, cert = loopback_tls
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(cert))
    monkeypatch.setattr(api, deadline, 1.5)
    with TrickleServer(**HEADERS_TRICKLE, tls=context) as trickle:
        monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", trickle.url)
        started = time.monotonic()
        with pytest.raises(requests.Timeout, match="^The request to the cloud service did not end within 1.5 seconds$"):
            call(QuillmereCloudAPI(org="o", token=ODD_TOKEN))
    assert 1.5 <= time.monotonic() - started < 5
