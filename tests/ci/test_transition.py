"""The before-and-after pair of a pull request."""
import os

import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject
from quillmere.cli.transition import DBTTransition


class Recorder:
    """A project that records the work the pair asks of it."""

    def __init__(self, name, log, root):
        self.name = name
        self.log = log
        self.target_path = str(root / name / "target")
        self.manifest_path = os.path.join(self.target_path, "manifest.json")
        self.deps_ok = False

    def run_dbt_command(self, command, **kwargs):
        assert kwargs == {}
        self.log.append((self.name, " ".join(command)))
        return ("", "deps failed", self.deps_ok)

    def mount_manifest(self, *args, **kwargs):
        assert (args, kwargs) == ((), {})
        self.log.append((self.name, "mount_manifest"))

    def dump_run_results_from_dir(self, *args, **kwargs):
        self.log.append((self.name, "dump_run_results_from_dir", args, kwargs))


@pytest.mark.parametrize(
    "deps, defer, manifest, work",
    [
        (False, False, True, []),
        (True, False, False, [("after", "deps")]),
        (False, True, True, [("before", "mount_manifest")]),
        (False, True, False, [("before", "mount_manifest")]),
        (True, True, True, [("after", "deps"), ("before", "mount_manifest")]),
        (True, True, False, [("after", "deps"), ("before", "deps"), ("before", "mount_manifest")]),
    ],
)
def test_constructor_does_the_work_of_its_flags_in_order(tmp_path, deps, defer, manifest, work):
    log = []
    before, after = Recorder("before", log, tmp_path), Recorder("after", log, tmp_path)
    if manifest:
        os.makedirs(before.target_path)
        open(before.manifest_path, "w").close()
    # The file that decides is the main branch's: a manifest of the pull
    # request's own target changes nothing.
    os.makedirs(after.target_path)
    open(after.manifest_path, "w").close()

    pair = DBTTransition(before, after, defer=defer, deps=deps)

    assert log == work
    assert (pair.before, pair.after, pair.defer) == (before, after, defer)
    if defer:
        assert after.deferral_target_path == before.target_path
    else:
        assert not hasattr(after, "deferral_target_path")


def test_constructor_defaults_run_no_deps_and_copy_prior_results_whatever_defer(tmp_path):
    log = []
    before, after = Recorder("before", log, tmp_path), Recorder("after", log, tmp_path)
    DBTTransition(before, after)
    assert log == [("before", "mount_manifest")]

    log.clear()
    DBTTransition(before, after, defer=False, prior_run_results_dir="last/run")
    assert log == [("after", "dump_run_results_from_dir", ("last/run",), {})]

    log.clear()
    DBTTransition(before, after, defer=False, prior_run_results_dir="")
    assert log == []


def test_create_for_ci_pairs_the_main_artifacts_with_the_working_tree(ci_workspace, monkeypatch):
    ran = []
    monkeypatch.setattr(DBTProject, "run_dbt_command", lambda self, command, **kw: ran.append(
        (self.dbt_root_path, command, kw)) or ("", "", False))
    monkeypatch.chdir(ci_workspace.root)

    pair = DBTTransition.create_for_ci(
        project_dir="shop", target_dir="shop/quillmere-target", artifacts_dir_main="artifacts/root/target",
        dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
    )

    artifacts = str(ci_workspace.artifacts)
    assert type(pair) is DBTTransition
    assert pair.before.dbt_root_path == str(ci_workspace.root / "artifacts" / "root")
    assert pair.before.target_path == artifacts
    assert pair.after.dbt_root_path == str(ci_workspace.shop)
    assert pair.after.target_path == str(ci_workspace.target)
    assert pair.after.deferral_target_path == artifacts
    assert "model.ci_shop.b" in pair.before.manifest["nodes"]
    # deps defaults to true here: it ran on the pull request's project only
    # (the main manifest was there), and its failure stopped nothing.
    assert ran == [(str(ci_workspace.shop), ["deps"], {})]


def test_create_for_ci_through_a_subclass_copies_the_last_run(ci_workspace, tmp_path):
    class Pair(DBTTransition):
        pass

    last_run = tmp_path / "last"
    last_run.mkdir()
    (last_run / "run_results.json").write_text('{"results": [], "metadata": {"invocation_id": "x"}}')

    pair = Pair.create_for_ci(
        project_dir=str(ci_workspace.shop), target_dir=str(ci_workspace.target),
        artifacts_dir_main=str(ci_workspace.artifacts), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
        deps=False, defer=False, artifacts_dir_last_run=str(last_run),
    )

    assert type(pair) is Pair
    assert pair.after.run_results["metadata"]["invocation_id"] == "x"
    assert ci_workspace.run_results()["metadata"]["invocation_id"] == "x"
    assert not hasattr(pair.after, "deferral_target_path")
    assert not hasattr(pair.before, "manifest")


def test_create_for_ci_fails_on_a_missing_main_root_before_the_after_project(ci_workspace, tmp_path):
    with pytest.raises(Exception, match="Project path do not exist: "):
        DBTTransition.create_for_ci(
            project_dir=str(tmp_path / "nowhere"), target_dir="t",
            artifacts_dir_main=str(tmp_path / "missing" / "target"), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
        )


def test_downloaded_main_artifacts_use_the_pull_request_s_profiles(ci_workspace, monkeypatch):
    """Without DBT_PROFILES_DIR, a main root that holds only artifacts takes
    the profiles directory of the pull request's project; one with its own
    profiles.yml keeps it."""
    monkeypatch.delenv("DBT_PROFILES_DIR")
    kwargs = dict(project_dir=str(ci_workspace.shop), target_dir=str(ci_workspace.target),
                  artifacts_dir_main=str(ci_workspace.artifacts), dialect=DBTDialect.DUCKDB,
                  version=DBTVersion.v1_8, deps=False)

    pair = DBTTransition.create_for_ci(**kwargs)
    assert pair.before.dbt_profiles_dir == pair.after.dbt_profiles_dir == str(ci_workspace.shop)
    assert "model.ci_shop.b" in pair.before.manifest["nodes"]

    (ci_workspace.artifacts.parent / "profiles.yml").write_text((ci_workspace.shop / "profiles.yml").read_text())
    pair = DBTTransition.create_for_ci(**kwargs)
    assert pair.before.dbt_profiles_dir == str(ci_workspace.artifacts.parent)
