"""`python -m quillmere slim-ci`: one slim CI build without GitHub."""
import json

from ci_projects import B_CHANGED, B_NULL_IDS, run_quillmere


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
