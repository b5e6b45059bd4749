"""Logger: bare lines on standard output, records shipped to the log service
(a loopback stand-in here) with the organisation id, and no failure of the
caller whatever the service does."""
import logging
import os
import subprocess
import sys
import time

import logtail
import pytest

from quillmere.cli.lib.logger import Logger
from quillmere.cli.utils.functions import suppress_stdout
from standins.log_receiver import LogReceiver, SilentLogHost

TOKEN = "AbCdEf0123456789ghIJklMN"


@pytest.fixture
def shared_logger():
    shared = logging.getLogger("quillmere.cli.lib.logger")
    yield shared
    for handler in shared.handlers:
        if isinstance(handler, logtail.LogtailHandler) and handler.flush_thread:
            handler.flush_thread.should_run = False
            handler.flush_thread.join(timeout=10)
    shared.handlers = []


@pytest.fixture
def receiver(monkeypatch):
    with LogReceiver() as running:
        monkeypatch.setenv("QUILLMERE_LOG_TOKEN", TOKEN)
        monkeypatch.setenv("QUILLMERE_LOG_HOST", running.url)
        yield running


def _flush(shared):
    for handler in shared.handlers:
        handler.flush()


def test_messages_are_bare_lines(shared_logger, capsys):
    log = Logger(org="acme")
    assert log.org == "acme" and log.logger is shared_logger
    assert shared_logger.level == logging.INFO
    log.info(message="hello")
    log.error("bad")
    log.logger.debug("dropped")
    try:
        raise ValueError("boom")
    except ValueError:
        log.exception(message="failed")
    out = capsys.readouterr().out
    assert out.startswith("hello\nbad\nfailed\nTraceback (most recent call last):\n")
    assert out.endswith('    raise ValueError("boom")\nValueError: boom\n')


@pytest.mark.parametrize("token, kinds", [(None, ["StreamHandler"]), ("", ["StreamHandler"]),
                                         (TOKEN, ["LogtailHandler", "StreamHandler"])])
def test_each_instance_replaces_the_handlers(shared_logger, receiver, capsys, monkeypatch, token, kinds):
    monkeypatch.delenv("QUILLMERE_LOG_TOKEN")
    if token is not None:
        monkeypatch.setenv("QUILLMERE_LOG_TOKEN", token)
    first = Logger(org="a")
    stray = logging.StreamHandler(sys.stderr)
    shared_logger.addHandler(stray)
    second = Logger(org="b")
    assert [type(h).__name__ for h in shared_logger.handlers] == kinds
    assert stray not in shared_logger.handlers
    first.info("once")
    _flush(shared_logger)
    assert capsys.readouterr().out == "once\n"
    assert (first.org, second.org) == ("a", "b")
    # The first instance's record goes through the second's handlers, with
    # its own organisation.
    assert [(r["message"], r["context"]["org"]) for r in receiver.records()] == (
        [("once", {"id": "a"})] if token else [])


def test_stream_is_the_stdout_of_construction_time(shared_logger, capsys):
    log = Logger(org="acme")
    with suppress_stdout():
        log.info("still shown")
        quiet = Logger(org="acme")
        quiet.info("lost")
    # The null device of the block is closed now: the logging facility
    # reports that on stderr, and the caller goes on.
    quiet.info("into a closed stream")
    captured = capsys.readouterr()
    assert captured.out == "still shown\n"
    assert "Logging error" in captured.err


def test_records_are_shipped_with_the_organisation(shared_logger, receiver, capsys):
    first = Logger(org="acme")
    second = Logger(org="")
    first.info("one")
    second.error("two")
    try:
        {}["key"]
    except KeyError:
        second.exception("three")
    _flush(shared_logger)

    records = receiver.records()
    assert [(r["message"].splitlines()[0], r["level"]) for r in records] == [
        ("one", "info"), ("two", "error"), ("three", "error")]
    assert [r["context"]["org"] for r in records] == [{"id": "acme"}, {"id": ""}, {"id": ""}]
    assert records[0]["context"]["runtime"]["logger_name"] == "quillmere.cli.lib.logger"
    assert "KeyError: 'key'" in records[2]["message"]
    assert {(r["path"], r["authorization"]) for r in receiver.requests} == {("/", f"Bearer {TOKEN}")}
    assert capsys.readouterr().out.startswith("one\ntwo\nthree\nTraceback")
    # The context is left again after every message.
    assert not logtail.context.exists()


def test_a_refusing_service_does_not_stop_the_caller(shared_logger, monkeypatch, capsys):
    with LogReceiver(status=401) as refusing:
        monkeypatch.setenv("QUILLMERE_LOG_TOKEN", TOKEN)
        monkeypatch.setenv("QUILLMERE_LOG_HOST", refusing.url)
        log = Logger(org="acme")
        log.info("refused")
        _flush(shared_logger)
        assert [r["message"] for r in refusing.records()] == ["refused"]
    assert capsys.readouterr().out == "refused\n"


def test_a_log_service_that_cannot_be_set_up_is_left_out(shared_logger, monkeypatch, capsys):
    monkeypatch.setenv("QUILLMERE_LOG_TOKEN", TOKEN)
    monkeypatch.setenv("QUILLMERE_LOG_HOST", "http://[not-a-host")
    log = Logger(org="acme")
    assert [type(h).__name__ for h in shared_logger.handlers] == ["StreamHandler"]
    log.info("printed anyway")
    captured = capsys.readouterr()
    assert captured.out == "printed anyway\n"
    assert "not shipping logs" in captured.err


LOG_AND_EXIT = """\
import time
from quillmere.cli.lib.logger import Logger
log = Logger(org="acme")
started = time.monotonic()
log.info("shipped nowhere")
log.error("nor this")
print("logging took", round(time.monotonic() - started, 1))
"""


def test_an_unanswering_log_host_never_holds_the_process():
    """Logging returns at once, and the exit waits a few seconds at most for
    the log host, then says on stderr that logs were dropped."""
    with SilentLogHost() as host:
        env = dict(os.environ, QUILLMERE_LOG_TOKEN=TOKEN, QUILLMERE_LOG_HOST=host.url)
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-c", LOG_AND_EXIT], env=env, capture_output=True, text=True,
                              timeout=120)
        elapsed = time.monotonic() - started
    assert done.returncode == 0, done.stderr
    shipped, nor_this, took = done.stdout.splitlines()
    assert (shipped, nor_this) == ("shipped nowhere", "nor this")
    assert took.startswith("logging took ") and float(took.split()[-1]) < 1
    assert "Log service did not take the logs within 3.0 s; logs not yet shipped are dropped" in done.stderr
    assert elapsed < 15
