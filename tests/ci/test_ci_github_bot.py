"""The CI bot against the GitHub stand-in, through real PyGithub."""
import inspect
import os
import signal
import subprocess
import sys
import time

import pytest
from github import GithubException

from quillmere.cli.ci import github_bot
from quillmere.cli.ci.github_bot import CIConfig, GithubCIBot
from quillmere.cli.ci.github_models import GithubEvent
from quillmere.cli.ci.steps.base import BaseCIStep
from quillmere.cli.ci.steps.breaking_changes import BreakingChangesCheck
from quillmere.cli.ci.steps.cost_optimization import CostOptimizationCheck

from github_support import NUMBER, OWNER, REPO, TOKEN, event_payload, write_event
from standins.github import GithubStandIn

HEADER = "# Quillmere CI \U0001FAB6\n\n"


def _event(owner=OWNER, repo=REPO, number=NUMBER, api="https://api.github.com"):
    url = f"{api}/repos/{owner}/{repo}/pulls/{number}"
    return GithubEvent({"pull_request": {"_links": {"self": {"href": url}}}})


def _bot(github, client, steps=(), name="pull_request_opened"):
    return GithubCIBot(TOKEN, CIConfig(list(steps)), event=GithubEvent(event_payload(name, github.url)), client=client)


def _check_runs(github):
    return [(run["name"], run["status"], run["conclusion"]) for run in github.check_runs.values()]


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "api_url, expected",
    [
        (None, {"login_or_token": TOKEN}),
        ("", {"login_or_token": TOKEN}),
        ("https://ghe.example/api/v3", {"login_or_token": TOKEN, "base_url": "https://ghe.example/api/v3"}),
    ],
)
def test_client_is_built_with_the_api_url_only_when_given(monkeypatch, api_url, expected):
    built = []

    class Client:
        def __init__(self, **kwargs):
            built.append(kwargs)

        def get_repo(self, full_name, lazy):
            assert (full_name, lazy) == (f"{OWNER}/{REPO}", True)
            return Repo()

    class Repo:
        def get_pull(self, number):
            return ("pull", number)

        def get_issue(self, number):
            return ("issue", number)

    monkeypatch.setattr(github_bot, "Github", Client)
    bot = GithubCIBot(TOKEN, CIConfig([]), event=_event(), github_api_url=api_url)
    assert built == [expected]
    assert (bot._token, bot._pull_request, bot._issue) == (TOKEN, ("pull", 7), ("issue", 7))
    assert bot.queued_ci_steps == [] and bot.config.steps == []


def test_a_given_client_is_used_and_the_token_kept(monkeypatch, github, client):
    monkeypatch.setattr(github_bot, "Github", None)
    bot = _bot(github, client)
    assert bot._client is client and bot._token == TOKEN
    assert bot._event.pull_request_info.full_repo_path == f"{OWNER}/{REPO}"


@pytest.mark.parametrize(
    "token, position",
    [("ghs_a\nb", 5), ("ghs_\rab", 4), ("ghs_ab\x00", 6), ("\x7fghs", 0), ("ghs_\u20ac1", 4), ("g\u2028", 1)],
)
def test_a_token_a_header_cannot_carry_is_refused_by_its_position(monkeypatch, token, position):
    monkeypatch.setattr(github_bot, "Github", None)  # never reached
    with pytest.raises(ValueError) as caught:
        GithubCIBot(token, CIConfig([]), event=_event())
    assert str(caught.value) == (
        f"the GitHub token holds a character that a request header cannot carry (position {position})")


@pytest.mark.parametrize("token", ["ghs_tab\tinside", "ghs_space inside", "ghs_caf\u00e9~"])
def test_a_token_a_header_carries_reaches_github(github, token):
    github.token = token
    bot = GithubCIBot(token, CIConfig([]), event=GithubEvent(event_payload("pull_request_opened", github.url)),
                      github_api_url=github.url)
    assert bot._pull_request.number == NUMBER


def test_event_from_the_environment(monkeypatch, tmp_path, github, client):
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(write_event(tmp_path, "issue_comment_created", github.url)))
    bot = GithubCIBot(token=TOKEN, config=CIConfig([]), client=client)
    assert bot._event.pull_request_comment_body.endswith("\U0001FAB6")
    assert bot.ci_schema == "quillmere_ci_my_org_web_app_7"


def test_signatures():
    params = lambda f: [(p.name, p.default) for p in inspect.signature(f).parameters.values()]
    assert params(GithubCIBot) == [
        ("token", inspect.Parameter.empty),
        ("config", inspect.Parameter.empty),
        ("event", None),
        ("github_api_url", None),
        ("client", None),
    ]
    assert params(CIConfig) == [("steps", inspect.Parameter.empty)]
    assert params(GithubCIBot.create_or_update_comment)[1:] == [("contents", inspect.Parameter.empty)]
    assert isinstance(vars(GithubCIBot)["ci_schema"], property)


# ---------------------------------------------------------------- CI schema


@pytest.mark.parametrize(
    "owner, repo, number, schema",
    [
        ("my-org", "web.app", 7, "quillmere_ci_my_org_web_app_7"),
        ("My-Org", "Web.App.v2", 12, "quillmere_ci_My_Org_Web_App_v2_12"),
        ("o", "r" * 46, 1, "quillmere_ci_o_" + "r" * 46 + "_1"),  # exactly 63 bytes: kept
    ],
)
def test_ci_schema(owner, repo, number, schema):
    bot = GithubCIBot(TOKEN, CIConfig([]), event=_event(owner, repo, number), client=_LazyClient())
    assert bot.ci_schema == schema


def test_long_repositories_get_distinct_schemas_within_postgres_identifiers():
    repo = "analytics-warehouse.transformations-" + "x" * 40
    schemas = [
        GithubCIBot(TOKEN, CIConfig([]), event=_event("data-team", repo, n), client=_LazyClient()).ci_schema
        for n in (101, 102)
    ]
    full = "quillmere_ci_data_team_" + repo.replace("-", "_").replace(".", "_")
    assert schemas[0] != schemas[1]
    for schema, n in zip(schemas, (101, 102)):
        assert len(schema.encode("utf-8")) == 63
        assert schema[:54] == f"{full}_{n}"[:54] and schema[54] == "_"
        assert all(c in "0123456789abcdef" for c in schema[55:])


class _LazyClient:
    def get_repo(self, full_name, lazy):
        return self

    def get_pull(self, number):
        return None

    get_issue = get_pull


# ---------------------------------------------------------------- the comment


@pytest.mark.parametrize(
    "existing, page_size, fail, expected",
    [
        ([], None, None, ["NEW"]),
        (
            [("plain remark", True), (HEADER + "old one", True), (HEADER + "old two", True)],
            None,
            None,
            ["plain remark", "NEW", HEADER + "old two"],
        ),
        # Found on the third page of the listing.
        ([("a", True), ("b", True), (HEADER + "old", True), (HEADER, True)], 1, None, ["a", "b", "NEW", HEADER]),
        ([("# Quillmere CI \U0001FAB6\nold", True)], None, None, ["# Quillmere CI \U0001FAB6\nold", "NEW"]),
        # A person's copy of the header cannot be edited by the bot's token.
        ([(HEADER + "quoted by a person", False)], None, None, [HEADER + "quoted by a person", "NEW"]),
        ([(HEADER + "gone", True)], None, 404, [HEADER + "gone", "NEW"]),
        # The bot's own comment after one it may not edit: that one is used.
        (
            [(HEADER + "quoted by a person", False), ("plain", True), (HEADER + "the bot's", True)],
            None,
            None,
            [HEADER + "quoted by a person", "plain", "NEW"],
        ),
        ([(HEADER + "gone", True), (HEADER + "the bot's", True)], None, 404, [HEADER + "gone", "NEW"]),
    ],
)
def test_create_or_update_comment(github, client, existing, page_size, fail, expected):
    for body, editable in existing:
        github.add_comment(OWNER, REPO, NUMBER, body, editable=editable)
    github.page_size = page_size
    if fail:
        github.fail_next("PATCH", "/issues/comments/", fail)
    contents = "Slim CI Results:\n\u2705 all good"
    assert _bot(github, client).create_or_update_comment(contents) is None
    new = HEADER + contents
    assert github.comment_bodies(OWNER, REPO, NUMBER) == [new if b == "NEW" else b for b in expected]
    writes = github.requests_to("POST", "/comments") + github.requests_to("PATCH", "/comments")
    assert all(r["body"] == {"body": new} for r in writes)


def test_repeated_runs_keep_one_comment_beside_one_they_may_not_edit(github, client):
    github.add_comment(OWNER, REPO, NUMBER, HEADER + "quoted by a person", editable=False)
    for run in range(3):
        _bot(github, client).create_or_update_comment(f"run {run}")
    assert github.comment_bodies(OWNER, REPO, NUMBER) == [HEADER + "quoted by a person", HEADER + "run 2"]


def test_comment_failures_reach_the_caller(github, client):
    github.add_comment(OWNER, REPO, NUMBER, HEADER + "old")
    bot = _bot(github, client)
    github.fail_next("PATCH", "/issues/comments/", 422)
    with pytest.raises(GithubException) as excinfo:
        bot.create_or_update_comment("x")
    assert excinfo.value.status == 422
    github.fail_next("GET", "/issues/7/comments", 403)
    with pytest.raises(GithubException):
        bot.create_or_update_comment("y")
    assert github.comment_bodies(OWNER, REPO, NUMBER) == [HEADER + "old"]


# ---------------------------------------------------------------- running steps


def _recording_step(name, calls, github=None, raises=None, reports=True):
    class Step(BaseCIStep):
        def __init__(self):
            super().__init__(id=name.lower(), name=name)

        def run(self, transition, ci_schema, *args, retry="unset", **kwargs):
            calls.append((name, {"transition": transition, "ci_schema": ci_schema, "retry": retry, "kwargs": kwargs}))
            if github is not None:
                calls.append(("check runs when run", len(github.check_runs)))
            if reports:
                self.on_start()
            if raises is not None:
                raise raises
            self.on_success()

    Step.__name__ = Step.__qualname__ = name
    return Step


def test_run_steps_queues_all_then_passes_only_declared_names(github, client):
    calls = []

    class OnlyTransition(BaseCIStep):
        def __init__(self):
            super().__init__("only", "Only transition")

        def run(self, transition):
            calls.append(("Only transition", transition))

    steps = [_recording_step("First", calls, github), OnlyTransition]
    bot = _bot(github, client, steps)
    assert bot.run_steps(transition="T", retry=False, ci_schema="mine", unknown=1) is None
    assert calls == [
        ("First", {"transition": "T", "ci_schema": "quillmere_ci_my_org_web_app_7", "retry": "unset", "kwargs": {}}),
        ("check runs when run", 2),
        ("Only transition", "T"),
    ]
    creations = [r["body"] for r in github.requests_to("POST", "/check-runs$")]
    assert creations == [
        {"name": "First", "head_sha": github.pulls[(OWNER, REPO, NUMBER)]["head_sha"], "status": "queued"},
        {"name": "Only transition", "head_sha": github.pulls[(OWNER, REPO, NUMBER)]["head_sha"], "status": "queued"},
    ]
    assert [type(s).__name__ for s in bot.queued_ci_steps] == ["First", "OnlyTransition"]
    assert [s.check_run.id for s in bot.queued_ci_steps] == list(github.check_runs)
    # The second step never reported: the bot closes its check run.
    assert _check_runs(github) == [("First", "completed", "success"), ("Only transition", "completed", "failure")]
    assert all(r["authorization"] == f"token {TOKEN}" for r in github.requests)


def test_no_steps_no_check_runs(github, client):
    assert _bot(github, client).run_steps(transition="T") is None
    assert github.requests_to("POST") == [] and github.requests_to("PATCH") == []


_BOOM = RuntimeError("dbt exploded")


class _Unbuildable(BaseCIStep):
    def __init__(self):
        raise _BOOM


class _NeedsMore(BaseCIStep):
    def __init__(self):
        super().__init__("needs", "Needs more")

    def run(self, transition, manifest):
        pass


def test_a_step_that_raises_while_in_progress_is_completed_failed(github, client):
    # The first step raises after starting and after reporting its progress:
    # its check run is completed as failed with the output it last sent, and
    # the other two, never started, are cancelled.
    class Reporting(BaseCIStep):
        def __init__(self):
            super().__init__("a", "A")

        def run(self):
            self.on_start()
            self.update_github_check_output(title="A", summary="Checking...")
            raise _BOOM

    calls = []
    bot = _bot(github, client, [Reporting, _recording_step("B", calls), _recording_step("C", calls)])
    with pytest.raises(RuntimeError) as excinfo:
        bot.run_steps(transition="T")
    assert excinfo.value is _BOOM and calls == []
    assert _check_runs(github) == [("A", "completed", "failure"), ("B", "completed", "cancelled"),
                                   ("C", "completed", "cancelled")]
    assert next(iter(github.check_runs.values()))["output"] == {"title": "A", "summary": "Checking..."}


@pytest.mark.parametrize(
    "steps, fail_creation, error, runs",
    [
        # The second step raises before it reports anything: marked failed.
        (
            lambda calls: [
                _recording_step("A", calls),
                _recording_step("B", calls, raises=_BOOM, reports=False),
                _recording_step("C", calls),
            ],
            False,
            _BOOM,
            [("A", "completed", "success"), ("B", "completed", "failure"), ("C", "completed", "cancelled")],
        ),
        # A run that wants a value the bot does not offer never starts.
        (
            lambda calls: [_recording_step("A", calls), _NeedsMore, _recording_step("C", calls)],
            False,
            TypeError,
            [("A", "completed", "success"), ("Needs more", "completed", "cancelled"), ("C", "completed", "cancelled")],
        ),
        # Building the second step fails while queueing.
        (
            lambda calls: [_recording_step("A", calls), _Unbuildable, _recording_step("C", calls)],
            False,
            _BOOM,
            [("A", "completed", "cancelled")],
        ),
        # GitHub refuses the second check run.
        (
            lambda calls: [_recording_step("A", calls), _recording_step("B", calls)],
            True,
            GithubException,
            [("A", "completed", "cancelled")],
        ),
    ],
)
def test_a_failing_run_leaves_no_check_run_queued_that_will_not_run(github, client, steps, fail_creation, error, runs):
    calls = []
    bot = _bot(github, client, steps(calls))
    if fail_creation:
        github.fail_next("POST", "/check-runs$", 422, after=1)
    with pytest.raises(BaseException) as excinfo:
        bot.run_steps(transition="T")
    if isinstance(error, BaseException):
        assert excinfo.value is error
    else:
        assert isinstance(excinfo.value, error)
    assert _check_runs(github) == runs
    closing = [r["body"] for r in github.requests_to("PATCH", "/check-runs/") if {"conclusion", "output"} <= set(r["body"])]
    texts = {
        "cancelled": ("{} cancelled", "Not run: the CI run stopped before this step."),
        "failure": ("{} failed", "The step stopped with an error before it reported."),
    }
    assert closing == [
        {
            "status": "completed",
            "conclusion": conclusion,
            "output": {"title": texts[conclusion][0].format(name), "summary": texts[conclusion][1]},
        }
        for name, status, conclusion in runs
        if conclusion in texts
    ]


def test_a_failed_cancel_never_hides_the_error(github, client):
    calls = []
    steps = [_recording_step("A", calls, raises=_BOOM), _recording_step("B", calls), _recording_step("C", calls)]
    bot = _bot(github, client, steps)
    # A's own start and its closing edit pass, B's cancel fails.
    github.fail_next("PATCH", "/check-runs/", 403, after=2)
    with pytest.raises(RuntimeError) as excinfo:
        bot.run_steps(transition="T")
    assert excinfo.value is _BOOM
    assert _check_runs(github) == [("A", "completed", "failure"), ("B", "queued", None),
                                   ("C", "completed", "cancelled")]


@pytest.mark.parametrize(
    "reported, expected_output",
    [
        # Never touched its check run.
        ([], {"title": "Quiet failed", "summary": "The step ended without reporting a result."}),
        # Started and showed progress, but never concluded.
        (["start", "output"], {"title": "Quiet failed", "summary": "The step ended without reporting a result."}),
        # Concluded itself: left as it is.
        (["start", "skip"], {}),
    ],
)
def test_a_step_that_returns_with_its_check_run_open_is_closed_failed(github, client, reported, expected_output):
    calls = []

    class Quiet(BaseCIStep):
        def __init__(self):
            super().__init__("quiet", "Quiet")

        def run(self):
            for action in reported:
                if action == "start":
                    self.on_start()
                elif action == "output":
                    self.update_github_check_output(title="Quiet", summary="Looking...")
                else:
                    self.on_complete("skipped")

    bot = _bot(github, client, [Quiet, _recording_step("Next", calls)])
    assert bot.run_steps(transition="T") is None
    conclusion = "skipped" if "skip" in reported else "failure"
    assert _check_runs(github) == [("Quiet", "completed", conclusion), ("Next", "completed", "success")]
    assert next(iter(github.check_runs.values()))["output"] == expected_output
    assert [name for name, _ in calls] == ["Next"]


@pytest.fixture
def backoff(monkeypatch, sleeps):
    """Closing edits try again at once; the waits asked for are in ``sleeps``."""
    monkeypatch.setattr(github_bot, "CLOSE_BACKOFF", 0.25)
    return sleeps


CLOSED = [("A", "completed", "failure"), ("B", "completed", "cancelled"), ("C", "completed", "cancelled")]


@pytest.mark.parametrize(
    "failures, runs, waits",
    [
        # Check-run edits in order: A's start (0), then the closing edits of
        # A, B and C with their tries.  One transient failure on each: every
        # one is sent again.
        ({1: 503, 3: 502, 5: "drop"}, CLOSED, [0.25, 0.25, 0.25]),
        # Two in a row on A's: the third try passes, after a longer wait.
        ({1: 500, 2: 503}, CLOSED, [0.25, 0.5]),
        # Three in a row: given up, and the other check runs still closed.
        ({1: 503, 2: 503, 3: 503}, [("A", "in_progress", None)] + CLOSED[1:], [0.25, 0.5]),
    ],
)
def test_closing_check_runs_survives_transient_failures(github, client, backoff, failures, runs, waits):
    calls = []
    steps = [_recording_step("A", calls, raises=_BOOM), _recording_step("B", calls), _recording_step("C", calls)]
    bot = _bot(github, client, steps)
    # A pending failure counts the edits it sees; those that failed before it
    # never reach it.
    for earlier, (position, status) in enumerate(sorted(failures.items())):
        github.fail_next("PATCH", "/check-runs/", status, after=position - earlier)
    with pytest.raises(RuntimeError) as excinfo:
        bot.run_steps(transition="T")
    assert excinfo.value is _BOOM
    assert _check_runs(github) == runs
    assert backoff == waits


def test_a_refused_close_is_not_tried_again(github, client, backoff):
    steps = [_recording_step("A", [], raises=_BOOM), _recording_step("B", [])]
    bot = _bot(github, client, steps)
    github.fail_next("PATCH", "/check-runs/", 422, after=1)
    with pytest.raises(RuntimeError):
        bot.run_steps(transition="T")
    assert _check_runs(github) == [("A", "in_progress", None), ("B", "completed", "cancelled")]
    assert backoff == []


def test_placeholders_through_the_bot(github, client, sleeps):
    bot = _bot(github, client, [BreakingChangesCheck, CostOptimizationCheck])
    bot.run_steps(transition=object(), retry=False, create_comment=bot.create_or_update_comment)
    assert sleeps == [5, 30]
    assert _check_runs(github) == [
        ("Breaking Changes", "completed", "skipped"),
        ("Cost Optimization", "completed", "skipped"),
    ]
    assert len(github.requests_to("PATCH", "/check-runs/")) == 8


# ---------------------------------------------------------------- the bot's own client


@pytest.mark.parametrize(
    "prefix, event_name, parts",
    [("", "pull_request_review_submitted", 8), ("/api/v3", "issue_comment_created", 10)],
)
def test_bot_builds_its_client_from_the_api_url(monkeypatch, tmp_path, prefix, event_name, parts):
    with GithubStandIn(prefix=prefix, token=TOKEN) as github:
        github.add_pull_request(OWNER, REPO, NUMBER, head_sha="a" * 40)
        path = write_event(tmp_path, event_name, github.url)
        event = GithubEvent.from_path(path)
        assert len(event.pull_request_url.split("/")) == parts
        calls = []
        bot = GithubCIBot(TOKEN, CIConfig([_recording_step("Build", calls)]), event=event, github_api_url=github.url)
        bot.run_steps(transition="T")
        bot.create_or_update_comment("done")
        assert calls[0][1]["ci_schema"] == "quillmere_ci_my_org_web_app_7"
        assert _check_runs(github) == [("Build", "completed", "success")]
        assert github.comment_bodies(OWNER, REPO, NUMBER) == [HEADER + "done"]
        assert github.requests[0]["path"] == f"/repos/{OWNER}/{REPO}/pulls/{NUMBER}"
        assert {r["authorization"] for r in github.requests} == {f"token {TOKEN}"}


# ---------------------------------------------------------------- stopped runs

# A CI run in a process of its own, stopped the way GitHub Actions stops a
# cancelled run.  "swallowing" is a first step that catches every exception
# of its work, as dbt's in-process runner does.
_STOPPED_RUN = """
import sys, time
from github import Github
from quillmere.cli.ci.github_bot import CIConfig, GithubCIBot
from quillmere.cli.ci.github_models import GithubEvent
from quillmere.cli.ci.steps.base import BaseCIStep
from quillmere.cli.ci.steps.breaking_changes import BreakingChangesCheck
from quillmere.cli.ci.steps.cost_optimization import CostOptimizationCheck

class Swallowing(BaseCIStep):
    def __init__(self):
        super().__init__("swallowing", "Swallowing")

    def run(self):
        self.on_start()
        try:
            time.sleep(60)
        except BaseException:
            pass
        self.on_fail()

api, event, token, first = sys.argv[1:]
client = Github(login_or_token=token, base_url=api, seconds_between_requests=None, seconds_between_writes=None,
                retry=None)
steps = [{"placeholder": BreakingChangesCheck, "swallowing": Swallowing}[first], CostOptimizationCheck]
GithubCIBot(token, CIConfig(steps), event=GithubEvent.from_path(event), client=client).run_steps()
"""


@pytest.mark.parametrize(
    "first, stop, status",
    [
        ("placeholder", signal.SIGTERM, 128 + signal.SIGTERM),
        ("placeholder", signal.SIGINT, -signal.SIGINT),
        ("swallowing", signal.SIGTERM, 128 + signal.SIGTERM),
        ("swallowing", signal.SIGINT, -signal.SIGINT),
    ],
)
def test_a_stopped_run_closes_its_check_runs(github, tmp_path, first, stop, status):
    import quillmere

    event = write_event(tmp_path, "pull_request_opened", github.url)
    package_root = os.path.dirname(os.path.dirname(quillmere.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, "-c", _STOPPED_RUN, github.url, str(event), TOKEN, first], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Stopped while the first step waits: after its start (and, for the
        # placeholder, its first output).
        edits_before_wait = 2 if first == "placeholder" else 1
        give_up = time.monotonic() + 60
        while len(github.requests_to("PATCH", "/check-runs/")) < edits_before_wait:
            assert child.poll() is None and time.monotonic() < give_up, child.communicate()
            time.sleep(0.05)
        child.send_signal(stop)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == status, err
    first_name = "Breaking Changes" if first == "placeholder" else "Swallowing"
    assert _check_runs(github) == [(first_name, "completed", "failure"), ("Cost Optimization", "completed", "cancelled")]


def test_signal_handlers_are_put_back(github, client, sleeps):
    before = (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM))
    _bot(github, client, [BreakingChangesCheck]).run_steps()
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before
