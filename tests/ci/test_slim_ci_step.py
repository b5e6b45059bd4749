"""The slim CI step on a real check run of the GitHub stand-in."""
import json

import pytest
from markdown_it import MarkdownIt

import quillmere.cli.ci.steps.slim_ci as step_module
from ci_projects import B_BROKEN, B_CHANGED, B_NULL_IDS
from github_support import OWNER, REPO
from quillmere.cli.ci.checks.slim_ci import get_slim_ci_summary
from quillmere.cli.ci.steps.slim_ci import SlimCICheck

IN_PROGRESS = ("in_progress",)
SUCCESS = ("completed", "success")
FAILURE = ("completed", "failure")


def edits(github):
    """The check-run edits as the stand-in saw them: a status, or an output's
    title with its summary."""
    seen = []
    for request in github.requests_to("PATCH", "/check-runs/"):
        body = request["body"]
        if "output" in body:
            assert body["output"].get("text", body["output"]["summary"]) == body["output"]["summary"]
            seen.append((body["output"]["title"], body["output"]["summary"]))
        else:
            seen.append(tuple(v for v in (body["status"], body.get("conclusion")) if v))
    return seen


def fenced(text):
    """The failure output of a text that needs neither a cut nor a longer
    fence: the text between fence lines of three backticks."""
    return "```\n" + text + ("" if text == "" or text.endswith("\n") else "\n") + "```"


@pytest.fixture
def slim_ci_check(client):
    repo = client.get_repo(f"{OWNER}/{REPO}")
    step = SlimCICheck()
    step.register_check_run(repo.create_check_run(name="Slim CI", head_sha="0" * 40, status="queued"))
    return step


def run_step(step, transition, comments, ci_schema="pr_5", retry=False):
    return step.run(transition=transition, ci_schema=ci_schema, retry=retry, create_comment=comments.append)


def test_step_identity():
    step = SlimCICheck()
    assert (step.id, step.name) == ("slim_ci", "Slim CI")
    import inspect

    assert list(inspect.signature(step.run).parameters) == ["transition", "ci_schema", "retry", "create_comment"]


# ---------------------------------------------------------------- real builds


def test_passing_build_reports_its_summary_and_succeeds(ci_workspace, github, slim_ci_check):
    ci_workspace.edit_b(B_CHANGED)
    transition = ci_workspace.transition()
    comments = []

    assert run_step(slim_ci_check, transition, comments) is None

    summary = get_slim_ci_summary(transition)
    assert summary.startswith("> [!Note]\n")
    assert edits(github) == [IN_PROGRESS, ("Slim CI", summary), SUCCESS]
    assert comments == ["Slim CI Results:\n" + summary]


def test_failing_test_reports_summary_then_failure(ci_workspace, github, slim_ci_check, monkeypatch):
    ci_workspace.edit_b(B_NULL_IDS)
    transition = ci_workspace.transition()
    stdouts = []
    real = step_module.run_slim_ci
    monkeypatch.setattr(step_module, "run_slim_ci", lambda *a, **k: stdouts.append(real(*a, **k)) or stdouts[-1])
    comments = []

    run_step(slim_ci_check, transition, comments)

    summary = get_slim_ci_summary(transition)
    assert "> [!Warning]\n" in summary and "\u274c" in summary
    assert edits(github) == [IN_PROGRESS, ("Slim CI", summary), ("Slim CI failed", fenced(stdouts[0][0])), FAILURE]
    assert comments == ["Slim CI Results:\n" + summary]


def test_build_dying_at_parse_is_not_judged_by_old_run_results(ci_workspace, github, slim_ci_check):
    ci_workspace.target.mkdir()
    (ci_workspace.target / "run_results.json").write_bytes((ci_workspace.artifacts / "run_results.json").read_bytes())
    ci_workspace.edit_b(B_BROKEN)
    comments = []

    run_step(slim_ci_check, ci_workspace.transition(), comments)

    seen = edits(github)
    assert [seen[0], seen[2]] == [IN_PROGRESS, FAILURE]
    assert seen[1][0] == "Slim CI failed" and seen[1][1].startswith("```")
    assert comments == []


# ---------------------------------------------------------------- outcomes of a stubbed build

DOC = {"metadata": {"invocation_id": "new"}, "args": {}, "elapsed_time": 1.0}
PASSING = dict(DOC, results=[{"status": "success", "unique_id": "model.s.b", "execution_time": 0.1,
                              "timing": [], "thread_id": "T", "adapter_response": {}, "message": None,
                              "failures": None}])


@pytest.mark.parametrize(
    "document, triple, outcome, commented",
    [
        # Nothing executed still passes, and says so.
        (dict(DOC, results=[]), ("done", "", True), "success", True),
        # dbt said it failed although every result passed.
        (PASSING, ("done", "", False), "failure", True),
        # No run results: no document, an empty one, or the earlier run's own.
        (None, ("S", "", False), "failure", False),
        ({}, ("", "", False), "failure", False),
        (dict(PASSING, metadata={"invocation_id": "old"}), ("retried nothing", "", True), "failure", False),
    ],
)
def test_outcome_of_the_build(ci_workspace, github, slim_ci_check, monkeypatch, document, triple, outcome,
                              commented):
    last_run = ci_workspace.root / "last_run"
    last_run.mkdir()
    (last_run / "run_results.json").write_text(json.dumps(dict(PASSING, metadata={"invocation_id": "old"})))
    transition = ci_workspace.transition(artifacts_dir_last_run=str(last_run))

    def build(transition_, ci_schema, retry):
        assert (transition_, ci_schema, retry) == (transition, "pr_5", True)
        path = ci_workspace.target / "run_results.json"
        if document is None:
            path.unlink()
        elif document.get("metadata", {}).get("invocation_id") != "old":
            path.write_text(json.dumps(document))
        return triple

    monkeypatch.setattr(step_module, "run_slim_ci", build)
    comments = []

    run_step(slim_ci_check, transition, comments, retry=True)

    seen = edits(github)
    assert seen[0] == IN_PROGRESS
    assert seen[-1] == ("completed", outcome)
    if commented:
        summary = get_slim_ci_summary(transition)
        assert seen[1] == ("Slim CI", summary)
        assert comments == ["Slim CI Results:\n" + summary]
    else:
        assert comments == []
        assert seen[1:-1] == [("Slim CI failed", fenced(triple[0]))]
    if document is not None and document.get("results") == []:
        assert "No nodes were executed." in comments[0]
    if outcome == "failure" and commented:
        assert seen[2] == ("Slim CI failed", fenced("done"))


def test_exception_in_the_build_is_reported_and_raised_again(ci_workspace, github, slim_ci_check, monkeypatch):
    error = ValueError("ci_schema must not be empty")
    monkeypatch.setattr(step_module, "run_slim_ci", lambda *a, **k: (_ for _ in ()).throw(error))
    comments = []

    with pytest.raises(ValueError) as raised:
        run_step(slim_ci_check, ci_workspace.transition(), comments)

    assert raised.value is error
    assert edits(github) == [IN_PROGRESS, FAILURE, ("Slim CI failed", fenced("ci_schema must not be empty"))]
    assert comments == []


def test_failing_comment_after_the_summary(ci_workspace, github, slim_ci_check, monkeypatch):
    def build(transition, ci_schema, retry):
        (ci_workspace.target).mkdir(exist_ok=True)
        (ci_workspace.target / "run_results.json").write_text(json.dumps(PASSING))
        return ("ok", "", True)

    monkeypatch.setattr(step_module, "run_slim_ci", build)
    error = RuntimeError("comment refused")

    def refuse(body):
        raise error

    transition = ci_workspace.transition()
    with pytest.raises(RuntimeError) as raised:
        slim_ci_check.run(transition=transition, ci_schema="pr_5", retry=False, create_comment=refuse)

    assert raised.value is error
    assert edits(github) == [IN_PROGRESS, ("Slim CI", get_slim_ci_summary(transition)), FAILURE,
                             ("Slim CI failed", fenced("comment refused"))]


CUT = "\u2026 (cut to the last 60000 characters)"
TICKS = "`" * 40000


def dbt_error_output(text):
    """dbt's output of a model that failed with ``text``: the error at the
    node and again in the closing summary."""
    return ("Running with dbt=1.8.10\n1 of 1 START sql table model pr.b\n1 of 1 ERROR creating sql table model pr.b\n"
            f"Runtime Error in model b\n  {text}\n\nCompleted with 1 error:\n\n  {text}\n\nDone. ERROR=1\n")


@pytest.mark.parametrize(
    "stdout, shown",
    [
        ("", "```\n```"),
        ("plain `code` here", "```\nplain `code` here\n```"),
        # dbt's output: its first line is no language tag.
        ("Running with dbt=1.8.10\nDone.\n", "```\nRunning with dbt=1.8.10\nDone.\n```"),
        ("a ```fence``` inside", "````\na ```fence``` inside\n````"),
        ("x" * 60000, "```\n" + "x" * 60000 + "\n```"),
        ("head" + "y" * 199_996, CUT + "\n```\n" + "y" * 60000 + "\n```"),
        ("````" + "z" * 200_000, CUT + "\n```\n" + "z" * 60000 + "\n```"),
        ("z" * 199_995 + "`````", CUT + "\n``````\n" + "z" * 59995 + "`````" + "\n``````"),
        # Fences longer than the room: the block is indented instead.
        (dbt_error_output(TICKS), None),
        ("short\n" + TICKS[:30000] + "\nend", "\n".join("    " + line for line in ["short", TICKS[:30000], "end"])),
        # Three bytes a character: as many characters as fit.
        ("\u20ac" * 30000, None),
        ("\u20ac" * 10000 + "\U0001F600" * 20000 + "`" * 5000, None),
    ],
)
def test_failure_output_is_bounded_and_fenced(ci_workspace, github, slim_ci_check, monkeypatch, stdout, shown):
    monkeypatch.setattr(step_module, "run_slim_ci", lambda *a, **k: (stdout, "", False))
    run_step(slim_ci_check, ci_workspace.transition(), [])
    title, summary = edits(github)[1]
    assert title == "Slim CI failed"
    assert shown is None or summary == shown
    assert len(summary.encode("utf-8")) <= 65535
    # As a CommonMark renderer shows it: the cut notice as a paragraph of its
    # own, then one code block without a language tag that holds the end of
    # the text.
    tokens = MarkdownIt("commonmark").parse(summary)
    [block] = [token for token in tokens if token.type in ("fence", "code_block")]
    before = [token.content for token in tokens[: tokens.index(block)] if token.type == "inline"]
    assert block.info == ""
    assert tokens[-1] is block
    # Fences of many thousand backticks give way to indentation.
    assert (block.type == "code_block") == ("`" * 5000 in stdout)
    kept = block.content.removesuffix("\n")
    if before:
        [notice] = before
        count = int(notice.removeprefix("\u2026 (cut to the last ").removesuffix(" characters)"))
        assert stdout[-count:].removesuffix("\n") == kept
        # Cut to 60000 characters, or to what fits.
        assert count == 60000 or len(summary.encode("utf-8")) > 65535 - 8
    else:
        assert kept == stdout.removesuffix("\n")


def test_subclass_keeps_the_success_title_and_names_its_failure(ci_workspace, github, client, monkeypatch):
    class Renamed(SlimCICheck):
        def __init__(self):
            super().__init__()
            self.name = "Slim CI (nightly)"

    step = Renamed()
    step.register_check_run(client.get_repo(f"{OWNER}/{REPO}").create_check_run(name="n", head_sha="0" * 40))

    def build(transition, ci_schema, retry):
        (ci_workspace.target).mkdir(exist_ok=True)
        (ci_workspace.target / "run_results.json").write_text(
            json.dumps(dict(PASSING, results=[dict(PASSING["results"][0], status="error")])))
        return ("boom", "", False)

    monkeypatch.setattr(step_module, "run_slim_ci", build)
    run_step(step, ci_workspace.transition(), [])
    assert [e[0] for e in edits(github) if len(e) == 2 and e[0].startswith("Slim")] == [
        "Slim CI", "Slim CI (nightly) failed"]


@pytest.mark.parametrize("rows, details", [(150, False), (330, None)])
def test_report_over_github_s_limit_in_bytes_is_shortened_on_the_check_run(ci_workspace, github, slim_ci_check,
                                                                           monkeypatch, rows, details):
    """Names of three-byte characters: the report keeps within its limit in
    characters, not in bytes.  The check run's summary loses the details,
    then the table; the comment keeps the whole report."""
    entry = PASSING["results"][0]
    document = dict(PASSING, results=[dict(entry, unique_id=f"model.s.{'\u20ac' * 60}{n}") for n in range(rows)])

    def build(transition, ci_schema, retry):
        ci_workspace.target.mkdir(exist_ok=True)
        (ci_workspace.target / "run_results.json").write_text(json.dumps(document))
        return ("ok", "", True)

    monkeypatch.setattr(step_module, "run_slim_ci", build)
    comments = []
    transition = ci_workspace.transition()
    run_step(slim_ci_check, transition, comments)

    report = get_slim_ci_summary(transition)
    assert len(report.encode("utf-8")) > 65535 and comments == ["Slim CI Results:\n" + report]
    [(title, summary)] = [e for e in edits(github) if len(e) == 2 and e[0] == "Slim CI"]
    assert len(summary.encode("utf-8")) <= 65535
    if details is False:
        assert summary == get_slim_ci_summary(transition, append_details=False)
    else:
        assert summary == report.partition(" ### Summary\n")[0] + " ### Summary\n> [!IMPORTANT]\n > Not included due to GitHub's character limit.\n"
    assert edits(github)[-1] == SUCCESS
