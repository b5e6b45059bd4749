"""The CI step base and the placeholder steps, editing real check runs on the GitHub stand-in."""
import pytest
from github import GithubException

from quillmere.cli.ci.github_models import GithubCheckConclusion
from quillmere.cli.ci.steps.base import BaseCIStep
from quillmere.cli.ci.steps.breaking_changes import BreakingChangesCheck
from quillmere.cli.ci.steps.cost_optimization import CostOptimizationCheck


def _step(check_run=None):
    step = BaseCIStep(id="lint", name="Lint")
    if check_run is not None:
        step.register_check_run(check_run)
    return step


def _edits(github):
    return [r["body"] for r in github.requests_to("PATCH", "/check-runs/")]


def test_new_step():
    step = BaseCIStep("lint", "Lint")
    assert (step.id, step.name) == ("lint", "Lint")
    assert (step.title, step.summary, step.text, step.check_run) == (None, None, None, None)
    with pytest.raises(NotImplementedError) as excinfo:
        step.run()
    assert excinfo.value.args == ()


@pytest.mark.parametrize(
    "operation, sent, state",
    [
        (lambda s: s.on_start(), {"status": "in_progress"}, ("in_progress", None)),
        (lambda s: s.on_success(), {"status": "completed", "conclusion": "success"}, ("completed", "success")),
        (lambda s: s.on_fail(), {"status": "completed", "conclusion": "failure"}, ("completed", "failure")),
        (
            lambda s: s.on_complete(GithubCheckConclusion.SKIPPED),
            {"status": "completed", "conclusion": "skipped"},
            ("completed", "skipped"),
        ),
        (
            lambda s: s.update_github_check_output("T", "S"),
            {"output": {"title": "T", "summary": "S"}},
            ("queued", None),
        ),
        (
            lambda s: s.update_github_check_output("T", "S", ""),
            {"output": {"title": "T", "summary": "S"}},
            ("queued", None),
        ),
        (
            lambda s: s.update_github_check_output(title="T", summary="S", text="X \U0001FAB6"),
            {"output": {"title": "T", "summary": "S", "text": "X \U0001FAB6"}},
            ("queued", None),
        ),
    ],
)
def test_each_operation_is_one_edit(github, check_run, operation, sent, state):
    operation(_step(check_run))
    assert _edits(github) == [sent]
    stored = github.check_runs[check_run.id]
    assert (stored["status"], stored["conclusion"]) == state


def test_output_updates_keep_the_last_text_and_the_completed_status(github, check_run):
    step = _step(check_run)
    step.on_success()
    step.update_github_check_output("First", "one", "details")
    step.update_github_check_output("Second", "two")
    assert (step.title, step.summary, step.text) == ("Second", "two", "details")
    assert _edits(github)[1:] == [
        {"output": {"title": "First", "summary": "one", "text": "details"}},
        {"output": {"title": "Second", "summary": "two"}},
    ]
    stored = github.check_runs[check_run.id]
    assert (stored["status"], stored["conclusion"], stored["output"]) == (
        "completed",
        "success",
        {"title": "Second", "summary": "two"},
    )


def test_fields_are_set_before_the_request(github, check_run):
    step = _step(check_run)
    github.fail_next("PATCH", "/check-runs/", 422)
    with pytest.raises(GithubException) as excinfo:
        step.update_github_check_output("T", "S", "X")
    assert excinfo.value.status == 422
    assert (step.title, step.summary, step.text) == ("T", "S", "X")

    unregistered = _step()
    with pytest.raises(AttributeError):
        unregistered.update_github_check_output("T2", "S2")
    assert (unregistered.title, unregistered.summary) == ("T2", "S2")
    for operation in (unregistered.on_start, unregistered.on_success, unregistered.on_fail):
        with pytest.raises(AttributeError):
            operation()


def test_python_subclass(github, check_run):
    class Lint(BaseCIStep):
        def __init__(self):
            super().__init__(id="lint", name="Lint")

        def run(self, ci_schema):
            self.on_start()
            self.update_github_check_output("Lint", f"schema {ci_schema}")
            self.on_success()

    step = Lint()
    step.register_check_run(check_run)
    step.run("s")
    assert [list(body) for body in _edits(github)] == [["status"], ["output"], ["status", "conclusion"]]
    assert github.check_runs[check_run.id]["output"] == {"title": "Lint", "summary": "schema s"}


@pytest.mark.parametrize(
    "step_class, id, name, running, wait, final",
    [
        (
            BreakingChangesCheck,
            "breaking_changes",
            "Breaking Changes",
            "Running check for breaking changes...",
            5,
            "Enable Breaking Changes in the Quillmere Cloud dashboard",
        ),
        (
            CostOptimizationCheck,
            "cost_optimization",
            "Cost Optimization",
            "Analyzing for cost improvements",
            30,
            "Enable cost optimization in the Quillmere Cloud dashboard",
        ),
    ],
)
def test_placeholder_steps(github, check_run, sleeps, step_class, id, name, running, wait, final):
    step = step_class()
    assert isinstance(step, BaseCIStep) and (step.id, step.name) == (id, name)
    step.register_check_run(check_run)
    assert step.run() is None
    assert sleeps == [wait]
    assert _edits(github) == [
        {"status": "in_progress"},
        {"output": {"title": name, "summary": running}},
        {"output": {"title": name, "summary": final}},
        {"status": "completed", "conclusion": "skipped"},
    ]
    assert step.text is None and (step.title, step.summary) == (name, final)


def test_placeholder_stops_at_a_failed_edit(github, check_run, sleeps):
    step = BreakingChangesCheck()
    step.register_check_run(check_run)
    github.fail_next("PATCH", "/check-runs/", 404)
    with pytest.raises(GithubException):
        step.run()
    assert sleeps == [] and len(_edits(github)) == 1
