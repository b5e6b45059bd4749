"""The GitHub Actions event model: event payloads, the pull request they name, check-run texts."""
import json
import os
import subprocess
import sys

import pydantic
import pytest

from quillmere.cli.ci import github_models
from quillmere.cli.ci.github_models import (
    GithubCheckConclusion,
    GithubCheckStatus,
    GithubEvent,
    MergeStateStatus,
    PullRequestInfo,
)

from github_support import event_payload, write_event

PR_URL = "https://api.github.com/repos/my-org/web.app/pulls/7"


# ---------------------------------------------------------------- PullRequestInfo


def test_pull_request_info_is_a_pydantic_model_with_three_required_fields():
    assert issubclass(PullRequestInfo, pydantic.BaseModel)
    assert PullRequestInfo.__doc__ == (
        "Contains information related to a pull request that can be used to construct other objects/URLs"
    )
    assert list(PullRequestInfo.model_fields) == ["owner", "repo", "pr_number"]
    assert all(field.is_required() for field in PullRequestInfo.model_fields.values())
    with pytest.raises(pydantic.ValidationError):
        PullRequestInfo(owner="o", repo="r", pr_number="seven")


@pytest.mark.parametrize(
    "url, owner, repo, number",
    [
        (PR_URL, "my-org", "web.app", 7),
        ("https://api.github.com/repos/My-Org/Web.App/pulls/0042", "My-Org", "Web.App", 42),
        ("https://api.github.com/repos/o/r/pulls/ 12\n", "o", "r", 12),
        # Parts 0 to 3 and 6 are not read.
        ("x:/y/z/w/o/r/anything/3", "o", "r", 3),
        # An enterprise server's API address has a longer path.
        ("https://ghe.example/api/v3/repos/my-org/web.app/pulls/7", "my-org", "web.app", 7),
        ("https://ghe.example/x/repos/o/r/pulls/9", "o", "r", 9),
    ],
)
def test_create_from_pull_request_url(url, owner, repo, number):
    info = PullRequestInfo.create_from_pull_request_url(url)
    assert (info.owner, info.repo, info.pr_number) == (owner, repo, number)
    assert info.full_repo_path == f"{owner}/{repo}"
    assert info.pr_id == f"{owner}_{repo}_{number}"


@pytest.mark.parametrize(
    "url, message",
    [
        (PR_URL + "/", "too many values to unpack (expected 8)"),
        (PR_URL + "/files", "too many values to unpack (expected 8)"),
        ("https://ghe.example/api/v3/repos/o/r/pulls/", "too many values to unpack (expected 8)"),
        ("https://ghe.example/api/v3/repos//r/pulls/7", "too many values to unpack (expected 8)"),
        ("https://ghe.example/api/v3/repos/o/r/issues/7", "too many values to unpack (expected 8)"),
        ("https://api.github.com/repos/o/r/pulls", "not enough values to unpack (expected 8, got 7)"),
        ("", "not enough values to unpack (expected 8, got 1)"),
        ("https://api.github.com/repos/o/r/pulls/seven", "invalid literal for int() with base 10: 'seven'"),
    ],
)
def test_create_from_pull_request_url_rejects(url, message):
    with pytest.raises(ValueError) as excinfo:
        PullRequestInfo.create_from_pull_request_url(url)
    assert str(excinfo.value) == message


def test_create_from_pull_request_url_builds_the_class_it_is_called_on():
    class Info(PullRequestInfo):
        pass

    assert type(Info.create_from_pull_request_url(PR_URL)) is Info


# ---------------------------------------------------------------- enumerations


@pytest.mark.parametrize(
    "enum, names",
    [
        (GithubCheckStatus, ["QUEUED", "IN_PROGRESS", "COMPLETED"]),
        (
            GithubCheckConclusion,
            ["SUCCESS", "FAILURE", "NEUTRAL", "CANCELLED", "TIMED_OUT", "ACTION_REQUIRED", "SKIPPED"],
        ),
        (MergeStateStatus, ["BEHIND", "BLOCKED", "CLEAN", "DIRTY", "DRAFT", "HAS_HOOKS", "UNKNOWN", "UNSTABLE"]),
    ],
)
def test_text_enumerations(enum, names):
    assert enum.__mro__[1:3] == (str, __import__("enum").Enum)
    assert [m.name for m in enum] == names
    for member in enum:
        assert member.value == member.name.lower()
        assert member == member.value and isinstance(member, str)
        assert str(member) == f"{enum.__name__}.{member.name}"
        assert json.dumps(member) == json.dumps(member.value)
        flags = {other.value: getattr(member, f"is_{other.value}") for other in enum}
        assert flags == {other.value: other is member for other in enum}
        assert all(type(flag) is bool for flag in flags.values())
    assert isinstance(vars(enum)[f"is_{names[0].lower()}"], property)


def test_skipped_conclusion():
    assert GithubCheckConclusion.SKIPPED == "skipped"
    assert GithubCheckConclusion.SKIPPED.is_skipped and not GithubCheckConclusion.SKIPPED.is_success


def test_merge_state_status_documents_itself_and_test_failure_is_an_exception():
    assert "merge state" in MergeStateStatus.__doc__
    assert issubclass(github_models.TestFailure, Exception)
    assert github_models.TestFailure.__doc__ is None


# ---------------------------------------------------------------- GithubEvent

FLAGS = ("is_review", "is_comment", "is_comment_added", "is_pull_request", "is_pull_request_closed")


@pytest.mark.parametrize(
    "name, flags, body",
    [
        ("pull_request_opened", (False, False, False, True, False), None),
        ("pull_request_closed", (False, False, False, True, True), None),
        ("issue_comment_created", (False, True, True, False, False), "Looks good \U0001F680 please run CI again \U0001FAB6"),
        ("issue_comment_deleted", (False, True, False, False, False), None),
        ("issue_comment_empty_body", (False, False, False, False, False), None),
        ("pull_request_review_submitted", (True, False, False, True, False), None),
    ],
)
def test_event_files(name, flags, body):
    event = GithubEvent.from_obj(event_payload(name))
    assert tuple(getattr(event, flag) for flag in FLAGS) == flags
    assert event.pull_request_comment_body == body
    if name == "issue_comment_empty_body":
        # Not a comment, and not a pull-request event either.
        with pytest.raises(Exception, match="^Unable to determine pull request url$"):
            event.pull_request_url
    else:
        assert event.pull_request_url == PR_URL
        assert event.pull_request_info.pr_id == "my-org_web.app_7"


_LINKED_PR = {"_links": {"self": {"href": PR_URL}}}


@pytest.mark.parametrize(
    "payload, flags, url",
    [
        # The review's address wins over the comment's.
        (
            {"review": {"pull_request_url": "R"}, "comment": {"body": "b"}, "issue": {"pull_request": {"url": "C"}}},
            (True, True, True, False, False),
            "R",
        ),
        # A comment without body is no comment: the pull request's own address.
        ({"comment": {"body": ""}, "pull_request": _LINKED_PR}, (False, False, False, True, False), PR_URL),
        ({"comment": {}, "pull_request": _LINKED_PR, "action": "closed"}, (False, False, False, True, True), PR_URL),
        # A comment without action counts as added.
        ({"comment": {"body": "hi"}, "issue": {"pull_request": {"url": "C"}}}, (False, True, True, False, False), "C"),
        ({"pull_request": _LINKED_PR, "action": "reopened"}, (False, False, False, True, False), PR_URL),
        ({"action": "closed"}, (False, False, False, False, False), None),
        ({}, (False, False, False, False, False), None),
    ],
)
def test_event_properties(payload, flags, url):
    event = GithubEvent(payload)
    assert tuple(getattr(event, flag) for flag in FLAGS) == flags
    if url is None:
        assert event.pull_request_comment_body is None
        for name in ("pull_request_url", "pull_request_info"):
            with pytest.raises(Exception) as excinfo:
                getattr(event, name)
            assert type(excinfo.value) is Exception
            assert str(excinfo.value) == "Unable to determine pull request url"
    else:
        assert event.pull_request_url == url


@pytest.mark.parametrize(
    "payload, key",
    [
        ({"comment": {"body": "hi"}, "issue": {}, "pull_request": _LINKED_PR}, "pull_request"),
        ({"review": {"id": 1}}, "pull_request_url"),
        ({"pull_request": {"url": PR_URL}}, "_links"),
    ],
)
def test_pull_request_url_reads_the_chosen_path_strictly(payload, key):
    with pytest.raises(KeyError) as excinfo:
        GithubEvent(payload).pull_request_url
    assert excinfo.value.args == (key,)


def test_pull_request_info_is_parsed_once_after_a_success(monkeypatch):
    parsed = []

    class CountingInfo(PullRequestInfo):
        @classmethod
        def create_from_pull_request_url(cls, pull_request_url):
            parsed.append(pull_request_url)
            return super().create_from_pull_request_url(pull_request_url)

    monkeypatch.setattr(github_models, "PullRequestInfo", CountingInfo)
    payload = {"review": {"pull_request_url": "https://api.github.com/repos/o/r/pulls/x"}}
    event = GithubEvent(payload)
    with pytest.raises(ValueError):
        event.pull_request_info
    assert event._pull_request_info is None
    payload["review"]["pull_request_url"] = PR_URL
    first = event.pull_request_info
    payload["review"]["pull_request_url"] = "https://api.github.com/repos/o/r/pulls/8"
    assert event.pull_request_info is first and first.pr_number == 7
    assert len(parsed) == 2


def test_class_methods_build_the_class_they_are_called_on(tmp_path, monkeypatch):
    class Event(GithubEvent):
        pass

    path = write_event(tmp_path, "pull_request_opened", "https://api.github.com")
    payload = {"pull_request": _LINKED_PR}
    assert type(Event.from_obj(payload)) is Event and Event.from_obj(payload).payload is payload
    assert type(Event.from_path(str(path))) is Event
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    event = Event.from_env()
    assert type(event) is Event and event.pull_request_url == PR_URL


def test_from_env_without_the_setting():
    with pytest.raises(KeyError) as excinfo:
        GithubEvent.from_env()
    assert excinfo.value.args == ("GITHUB_EVENT_PATH",)


@pytest.mark.parametrize(
    "content, error",
    [(None, FileNotFoundError), ("{not json", json.JSONDecodeError), ("", json.JSONDecodeError)],
)
def test_from_path_failures(tmp_path, content, error):
    path = tmp_path / "event.json"
    if content is not None:
        path.write_text(content, encoding="utf-8")
    with pytest.raises(error):
        GithubEvent.from_path(path)


def test_from_path_reads_utf8_whatever_the_locale(tmp_path):
    # Under the C locale without UTF-8 mode the interpreter's default text
    # encoding is ASCII; the emoji of the comment must still come through.
    path = write_event(tmp_path, "issue_comment_created", "https://api.github.com")
    code = (
        "import sys; from quillmere.cli.ci.github_models import GithubEvent\n"
        "body = GithubEvent.from_path(sys.argv[1]).pull_request_comment_body\n"
        "print(ascii(body), open(sys.argv[1]).encoding, sep='|')\n"
    )
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    out = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.rstrip("\n").split("|") == [ascii("Looks good \U0001F680 please run CI again \U0001FAB6"), "ANSI_X3.4-1968"]
