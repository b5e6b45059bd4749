"""`python -m quillmere slim-ci`: one slim CI build without GitHub."""
import json

from ci_projects import B_CHANGED, B_NULL_IDS, SNAPSHOT, run_quillmere, two_output_profile


def slim_ci(workspace, *extra):
    return run_quillmere(
        "slim-ci", "--project-dir", workspace.shop, "--target-dir", workspace.target,
        "--artifacts-dir-main", workspace.artifacts, "--dialect", "duckdb", "--version", "1.8", *extra,
    )


def test_build_in_the_named_schema_prints_its_envelope(ci_workspace):
    ci_workspace.edit_b(B_CHANGED)
    done = slim_ci(ci_workspace, "--pr-id", "acme-shop.pr_12")

    assert done.returncode == 0, done.stderr
    [line] = done.stdout.splitlines()
    result = json.loads(line)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is True
    # The name is used as it is: no prefix, no replaced characters.
    assert ci_workspace.tables("acme-shop.pr_12") == ["b", "c"]


def test_failed_build_asked_to_retry_without_a_last_run_builds_and_exits_0(ci_workspace):
    ci_workspace.edit_b(B_NULL_IDS)
    done = slim_ci(ci_workspace, "--pr-id", "pr_13", "--retry")

    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["success"] is False
    assert ci_workspace.executed() == ["b", "c", "not_null_c_id"]


def test_unsafe_pr_id_is_refused_with_nothing_printed(ci_workspace):
    done = slim_ci(ci_workspace, "--pr-id", "pr_1; drop schema main")

    assert done.returncode == 1
    assert done.stdout == ""
    assert "ValueError: pr_id 'pr_1; drop schema main' may hold only ASCII letters" in done.stderr
    assert not ci_workspace.target.exists()


def test_nodes_left_out_are_named_in_stderr(ci_workspace):
    ci_workspace.edit_b(B_CHANGED)
    (ci_workspace.shop / "snapshots" / "snap.sql").write_text(SNAPSHOT % "20")
    done = slim_ci(ci_workspace, "--pr-id", "pr_14")

    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["success"] is True
    assert result["stderr"].splitlines()[0] == (
        "Not built: snapshot.ci_shop.snap would be written to schema snapshots, outside pr_14 and pr_14_*")
    assert ci_workspace.query("select count(*), count(dbt_valid_to) from snapshots.snap") == [(2, 0)]


def test_another_output_s_schema_is_refused(ci_workspace):
    """The default output builds into dev_s; production's output "prod"
    into main: a pr id of main is refused, and main.b is left alone."""
    (ci_workspace.shop / "profiles.yml").write_text(two_output_profile("main"))
    ci_workspace.edit_b(B_CHANGED)
    before = ci_workspace.relations(mark=True)
    done = slim_ci(ci_workspace, "--pr-id", "main")

    assert done.returncode == 1 and done.stdout == ""
    assert "ValueError: ci_schema main is the schema of the profile's output 'prod'" in done.stderr
    assert ci_workspace.relations() == before
