"""The slim CI build: its three forms, its schema, and the pass test."""
import json
import os
import shutil
from types import SimpleNamespace

import pytest
import yaml

from ci_projects import B_BROKEN, B_CHANGED, B_NULL_IDS, SNAPSHOT, two_output_profile
from quillmere.cli.ci.checks.slim_ci import get_slim_ci_success, run_slim_ci
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject


# ---------------------------------------------------------------- real builds on duckdb


def test_deferred_build_runs_the_change_and_its_children_in_the_ci_schema(ci_workspace):
    profile = (ci_workspace.shop / "profiles.yml").read_bytes()
    ci_workspace.edit_b(B_CHANGED)
    pair = ci_workspace.transition()

    stdout, stderr, success = run_slim_ci(pair, ci_schema="pr_7")

    assert success, stdout + stderr
    assert ci_workspace.executed() == ["b", "c", "not_null_c_id"]
    assert ci_workspace.tables("pr_7") == ["b", "c"]
    assert ci_workspace.tables("main") == ["a", "b", "c"]
    assert (ci_workspace.shop / "profiles.yml").read_bytes() == profile
    pair.after.get_run_results()
    assert get_slim_ci_success(pair) is True


def test_failing_test_then_retry_reruns_only_the_failures(ci_workspace, tmp_path):
    ci_workspace.edit_b(B_NULL_IDS)
    stdout, stderr, success = run_slim_ci(ci_workspace.transition(), ci_schema="pr_8")
    assert not success
    statuses = {r["unique_id"].split(".")[2]: r["status"] for r in ci_workspace.run_results()["results"]}
    assert statuses == {"b": "success", "c": "success", "not_null_c_id": "fail"}

    last_run = tmp_path / "last_run"
    last_run.mkdir()
    shutil.copy(ci_workspace.target / "run_results.json", last_run)
    pair = ci_workspace.transition(artifacts_dir_last_run=str(last_run))
    run_slim_ci(pair, ci_schema="pr_8", retry=True)

    assert ci_workspace.executed() == ["not_null_c_id"]
    pair.after.get_run_results()
    assert get_slim_ci_success(pair) is False


def test_build_that_dies_at_parse_leaves_no_run_results_of_its_own(ci_workspace):
    ci_workspace.target.mkdir()
    shutil.copy(ci_workspace.artifacts / "run_results.json", ci_workspace.target)
    old = (ci_workspace.target / "run_results.json").read_text()
    ci_workspace.edit_b(B_BROKEN)

    stdout, stderr, success = run_slim_ci(ci_workspace.transition(), ci_schema="pr_9")

    assert not success
    assert not (ci_workspace.target / "run_results.json").exists()
    assert (ci_workspace.target / "run_results.previous.json").read_text() == old


def outside(relations, schema):
    return [relation for relation in relations if relation[0] != schema]


@pytest.mark.parametrize(
    "prod_schema, ci_schema, refusal",
    [
        ("\"{{ env_var('QM_PROD_SCHEMA', 'main') }}\"", "pr_10", None),
        # The guard compares with the schema dbt renders, not the template.
        ("\"{{ env_var('QM_PROD_SCHEMA', 'main') }}\"", "Main", "^ci_schema Main is the profile target's own schema$"),
        # A schema that cannot be rendered (a secret the job lacks) is
        # passed over: the patch replaces it, and the manifest covers it.
        ("\"{{ env_var('QM_PROD_SCHEMA') }}\"", "pr_10", None),
        ("\"{{ env_var('QM_PROD_SCHEMA') }}\"", "MAIN",
         "^ci_schema MAIN is the schema of model.ci_shop.[abc] in the main branch's manifest$"),
    ],
)
def test_only_the_ci_schema_changes_in_the_output_dbt_uses(ci_workspace, monkeypatch, prod_schema, ci_schema, refusal):
    """DBT_TARGET picks the second output, whose templated schema renders to
    the main build's own: the patch, the guard and the build all follow it."""
    (ci_workspace.shop / "profiles.yml").write_text(two_output_profile(prod_schema))
    monkeypatch.setenv("DBT_TARGET", "prod")
    monkeypatch.delenv("QM_PROD_SCHEMA", raising=False)
    ci_workspace.edit_b(B_CHANGED)
    before = ci_workspace.relations(mark=True)

    if refusal:
        with pytest.raises(ValueError, match=refusal):
            run_slim_ci(ci_workspace.transition(), ci_schema=ci_schema)
        assert not ci_workspace.target.exists()
    else:
        stdout, stderr, success = run_slim_ci(ci_workspace.transition(), ci_schema=ci_schema)
        assert success, stdout + stderr
        assert ci_workspace.tables(ci_schema) == ["b", "c"]

    after = ci_workspace.relations()
    assert outside(after, ci_schema) == outside(before, ci_schema)
    assert {schema for schema, *_ in before} == {"main", "snapshots"}


@pytest.mark.parametrize(
    "prod_schema, ci_schema, refusal",
    [
        # The schema of another output of the profile, in any case.
        ("prod_x", "PROD_X", "ci_schema PROD_X is the schema of the profile's output 'prod'"),
        # The output dbt uses.
        ("prod_x", "Dev_S", "ci_schema Dev_S is the profile target's own schema"),
        # Where the main branch's nodes live, named by no output.
        ("prod_x", "main", "ci_schema main is the schema of model.ci_shop.[abc] in the main branch's manifest"),
        ("prod_x", "snapshots", "ci_schema snapshots is the schema of snapshot.ci_shop.snap in the main branch's manifest"),
        # Custom schemas of the build ("<ci_schema>_<name>") would land on one.
        ("prod_x", "dev", r"ci_schema dev: its custom schemas \(dev_<name>\) would include dev_s, the profile target's own schema"),
        ("PROD_x_y", "prod_X", r"ci_schema prod_X: its custom schemas \(prod_X_<name>\) would include PROD_x_y, the schema of the profile's output 'prod'"),
    ],
)
def test_production_schemas_are_refused_before_dbt_runs(ci_workspace, prod_schema, ci_schema, refusal):
    (ci_workspace.shop / "profiles.yml").write_text(two_output_profile(prod_schema))
    ci_workspace.edit_b(B_CHANGED)
    with pytest.raises(ValueError, match=f"^{refusal}$"):
        run_slim_ci(ci_workspace.transition(), ci_schema=ci_schema)
    assert not ci_workspace.target.exists()


SNAP_LINE = "Not built: snapshot.ci_shop.snap would be written to schema snapshots, outside pr_20 and pr_20_*"


@pytest.mark.parametrize("last_run", [False, True])
def test_a_snapshot_with_its_own_schema_is_left_out_of_the_build(ci_workspace, last_run):
    """The pull request edits production's snapshot (target_schema
    'snapshots') and model b: b and its children are built in the CI schema,
    the snapshot is not, and production's snapshot keeps its two current
    rows.  With an earlier run to retry, the build still runs: a retry
    cannot leave nodes out."""
    ci_workspace.edit_b(B_CHANGED)
    (ci_workspace.shop / "snapshots" / "snap.sql").write_text(SNAPSHOT % "20")
    pair = ci_workspace.transition(**({"artifacts_dir_last_run": str(ci_workspace.artifacts)} if last_run else {}))

    stdout, stderr, success = run_slim_ci(pair, ci_schema="pr_20", retry=True)

    assert success, stdout + stderr
    assert stderr.splitlines()[0] == SNAP_LINE
    assert pair.after.slim_ci_excluded == [SNAP_LINE]
    assert ci_workspace.executed() == ["b", "c", "not_null_c_id"]
    assert ci_workspace.query("select count(*), count(dbt_valid_to) from snapshots.snap") == [(2, 0)]
    assert ci_workspace.tables("pr_20") == ["b", "c"]


# ---------------------------------------------------------------- the form and the schema, without dbt


@pytest.fixture
def recording_project(ci_workspace):
    """The pull request's project whose dbt runs are recorded with the
    schema the profile held at that moment."""
    project = DBTProject(dbt_root_path=str(ci_workspace.shop), target_path=str(ci_workspace.target),
                         dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    project.deferral_target_path = str(ci_workspace.artifacts)
    project.ran = []

    def run_dbt_command(command, **kwargs):
        profiles = os.path.join(os.environ["DBT_PROFILES_DIR"], "profiles.yml")
        with open(profiles) as f:
            schema = yaml.safe_load(f)["ci_shop"]["outputs"]["dev"]["schema"]
        project.ran.append((command, kwargs, schema))
        return ("out", "", True, "dbt's result object")

    project.run_dbt_command = run_dbt_command
    return project


RETRY = (["retry"], {"write_json": True})
DEFERRED = (["build", "-s", "state:modified+"], {"write_json": True, "defer": True})
FULL = (["build"], {"write_json": True})
ABSENT = object()


@pytest.mark.parametrize(
    "run_results, dbt1_6, retry, defer, form",
    [
        ({"results": []}, True, True, True, RETRY),
        ({"results": []}, True, True, False, RETRY),
        # No document to retry from: a build, whatever the flags say.
        (None, True, True, True, DEFERRED),
        ({"results": []}, False, True, True, DEFERRED),
        ({"results": []}, True, False, True, DEFERRED),
        ({"results": []}, True, False, False, FULL),
        (ABSENT, True, True, False, FULL),
        (ABSENT, True, True, True, DEFERRED),
    ],
)
def test_form_of_the_build(recording_project, run_results, dbt1_6, retry, defer, form):
    if run_results is not ABSENT:
        recording_project.run_results = run_results
    recording_project.dbt1_6 = dbt1_6
    pair = SimpleNamespace(after=recording_project, defer=defer)

    result = run_slim_ci(pair, "Pr_1", retry=retry)

    assert result == ("out", "", True)
    # The build is listed first, with the CI schema in place.
    listing, *built = recording_project.ran
    assert listing[0][0] == "ls" and listing[2] == "Pr_1"
    assert ("state:modified+" in listing[0]) == defer
    assert built == [(*form, "Pr_1")]


@pytest.mark.parametrize(
    "ci_schema, error",
    [
        (None, "ci_schema argument is required"),
        ("", "ci_schema must not be empty"),
        ("main", "ci_schema main is the profile target's own schema"),
        ("MAIN", "ci_schema MAIN is the profile target's own schema"),
    ],
)
def test_unsafe_schemas_are_refused_before_dbt_runs(recording_project, ci_workspace, ci_schema, error):
    profile = (ci_workspace.shop / "profiles.yml").read_bytes()
    with pytest.raises(ValueError) as raised:
        run_slim_ci(SimpleNamespace(after=recording_project, defer=True), ci_schema)
    assert str(raised.value) == error
    assert recording_project.ran == []
    assert (ci_workspace.shop / "profiles.yml").read_bytes() == profile


def test_inner_run_carries_the_schema_as_its_default(recording_project, monkeypatch):
    seen = {}
    real = DBTProject.set_schema_temporarily

    def spy(name):
        decorator = real(name)

        def capture(func):
            seen["name"], seen["func"] = name, func
            return decorator(func)

        return capture

    monkeypatch.setattr(DBTProject, "set_schema_temporarily", staticmethod(spy))
    run_slim_ci(SimpleNamespace(after=recording_project, defer=True), "pr_3")

    import inspect

    params = inspect.signature(seen["func"]).parameters
    assert seen["name"] == "ci_schema"
    assert list(params) == ["after_project", "ci_schema"]
    assert params["ci_schema"].default == "pr_3"
    assert params["after_project"].annotation is DBTProject
    assert seen["func"].__qualname__ == "run_slim_ci.<locals>.run"


@pytest.mark.parametrize(
    "statuses, passed",
    [
        (["success", "pass", "pass"], True),
        ([], True),
        (["success", "error"], False),
        (["fail", "success"], False),
        (["success", "warn"], False),
        (["skipped"], False),
        (["SUCCESS"], False),
    ],
)
def test_pass_test(statuses, passed):
    after = SimpleNamespace(run_results={"results": [{"status": s} for s in statuses]})
    assert get_slim_ci_success(SimpleNamespace(after=after)) is passed
