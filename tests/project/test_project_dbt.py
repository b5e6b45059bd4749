"""dbt command lines, the two runners and the parse/compile/docs commands they carry."""
import io
import os
import sys
import textwrap
import types
from pathlib import Path

import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion

from project_model_helpers import Recorder, make_project, write_manifest

V = DBTVersion


@pytest.fixture
def project(tmp_path):
    return make_project(tmp_path / "proj", deferral_target_path=str(tmp_path / "state"))


# ------------------------------------------------------------------ command lines


@pytest.mark.parametrize(
    "version, command, options, expected",
    [
        (V.v1_7, ["deps"], {}, ["--no-write-json", "--no-use-colors", "--no-populate-cache", "deps"]),
        (V.v1_7, ["build", "-s", "state:modified+"], {"write_json": True, "defer": True},
         ["--no-use-colors", "--no-populate-cache", "build", "-s", "state:modified+", "--defer", "--state", "D",
          "--target-path", "T"]),
        (V.v1_4, ["parse"], {"write_json": True},
         ["--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only", "parse", "--target-path", "T"]),
        (V.v1_3, ["debug"], {"dbt_cache": True}, ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats",
                                                 "debug"]),
        (V.v1_5, ["docs", "generate"], {"dbt_cache": True, "write_json": True, "defer": True},
         ["--no-use-colors", "docs", "generate", "--target-path", "T"]),
        (V.v1_8, ["run-operation", "m"], {"cli_args": ["--args", "{a: 1}"], "write_json": True},
         ["--no-use-colors", "--no-populate-cache", "run-operation", "m", "--args", "{a: 1}", "--target-path", "T"]),
        # options before the subcommand are skipped when the command word is sought ...
        (V.v1_8, ["--debug", "init"], {"dbt_cache": True, "write_json": True}, ["--no-use-colors", "--debug", "init"]),
        # ... but an option's value standing there is taken for it ("debug": no target, no deferral)
        (V.v1_8, ["--log-level", "debug", "run"], {"dbt_cache": True, "write_json": True, "defer": True},
         ["--no-use-colors", "--log-level", "debug", "run"]),
        (V.v1_8, ["retry"], {"write_json": True, "defer": True}, ["--no-use-colors", "--no-populate-cache", "retry",
                                                                "--target-path", "T"]),
    ],
)
def test_command_lines(tmp_path, version, command, options, expected):
    project = make_project(tmp_path / "proj", version=version, target_path=str(tmp_path / "t"),
                           deferral_target_path=str(tmp_path / "d"))
    expected = [{"T": project.target_path, "D": project.deferral_target_path}.get(x, x) for x in expected]
    assert project.generate_run_dbt_command(command, **options) == expected


def test_deferral_without_a_deferral_target(tmp_path):
    project = make_project(tmp_path)
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        project.generate_run_dbt_command(["run"], defer=True)
    project.deferral_target_path = ""
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        project.generate_run_dbt_command(["compile", "-f"], defer=True)
    assert "--defer" not in project.generate_run_dbt_command(["docs", "generate"], defer=True)


def test_options_only_have_no_command_word(project):
    with pytest.raises(IndexError):
        project.generate_run_dbt_command(["--version"])


def test_empty_target_path_adds_no_target_flag(project):
    project.target_path = ""
    assert project.generate_run_dbt_command(["parse"], dbt_cache=True, write_json=True) == ["--no-use-colors", "parse"]


# ------------------------------------------------------------------ run_dbt_command


class TestRunDbtCommand:
    def test_in_process_from_1_5_with_stdout_muted(self, project, capsys):
        project.dbt_runner = Recorder(on_call=lambda *a, **k: print("dbt chatter"),
                                      result=("out", "warning: deprecated\n", True, object()))
        project.dbt_cli = Recorder()
        before = sys.stdout
        result = project.run_dbt_command(["run", "-s", "a"], use_manifest_obj=True, write_json=True)
        # a library warning on stderr does not fail a successful run
        assert result == ("out", "warning: deprecated\n", True)
        assert sys.stdout is before and capsys.readouterr().out == ""
        (args, kwargs), = project.dbt_runner.calls
        assert args == (["--no-use-colors", "--no-populate-cache", "run", "-s", "a", "--target-path",
                         project.target_path],)
        assert kwargs == {"use_manifest_obj": True}
        assert project.dbt_cli.calls == []

    @pytest.mark.parametrize("version, force_terminal", [(V.v1_8, True), (V.v1_4, False), (V.v1_3, True)])
    def test_executable_when_forced_or_before_1_5(self, tmp_path, version, force_terminal):
        project = make_project(tmp_path, version=version)
        project.dbt_runner = Recorder()
        project.dbt_cli = Recorder(result=("o", "e", False))
        assert project.run_dbt_command(["debug"], force_terminal=force_terminal) == ("o", "e", False)
        (args, _), = project.dbt_cli.calls
        assert ("--no-anonymous-usage-stats" in args[0]) is (version in (V.v1_3, V.v1_4))
        assert project.dbt_runner.calls == []

    def test_stdout_comes_back_when_the_runner_raises(self, project):
        def boom(*args, **kwargs):
            print("lost")
            raise RuntimeError("boom")

        project.dbt_runner = boom
        before = sys.stdout
        with pytest.raises(RuntimeError, match="boom"):
            project.run_dbt_command(["run"])
        assert sys.stdout is before


# ------------------------------------------------------------------ the in-process runner


class FakeResult:
    def __init__(self, success, result=None, exception=None):
        self.success, self.result, self.exception = success, result, exception


class FakeRunner:
    """Stands in for dbt's dbtRunner; records what the run saw of the process."""

    seen = []
    behaviour = None

    def __init__(self, manifest=None):
        self.manifest = manifest

    def invoke(self, args, **kwargs):
        FakeRunner.seen.append({
            "args": args, "kwargs": kwargs, "manifest": self.manifest, "cwd": os.getcwd(),
            "profiles_dir": os.environ.get("DBT_PROFILES_DIR"), "argv": list(sys.argv),
        })
        return FakeRunner.behaviour()


@pytest.fixture
def fake_dbt(monkeypatch):
    import dbt.cli.main

    FakeRunner.seen = []

    def speak():
        print("12:00  Running with dbt")
        print("careful", file=sys.stderr)
        return FakeResult(True, result="the result")

    FakeRunner.behaviour = speak
    monkeypatch.setattr(dbt.cli.main, "dbtRunner", FakeRunner)
    return FakeRunner


class TestDbtRunner:
    def test_run_sees_project_root_profiles_dir_own_command_line_and_captured_streams(self, project, fake_dbt,
                                                                                       monkeypatch, tmp_path):
        monkeypatch.chdir(tmp_path)
        monkeypatch.setattr(sys, "argv", ["quillmere", "ci", "--token", "secret"])
        stdout, stderr = sys.stdout, sys.stderr
        result = project.dbt_runner(["--no-use-colors", "parse"])
        assert result == ("12:00  Running with dbt\n", "careful\n", True, "the result")
        assert fake_dbt.seen == [{"args": ["--no-use-colors", "parse"],
                                  "kwargs": {"send_anonymous_usage_stats": False}, "manifest": None,
                                  "cwd": project.dbt_root_path, "profiles_dir": project.dbt_profiles_dir,
                                  "argv": ["dbt", "--no-use-colors", "parse"]}]
        assert (sys.stdout, sys.stderr, os.getcwd()) == (stdout, stderr, str(tmp_path))
        assert sys.argv == ["quillmere", "ci", "--token", "secret"]

    @pytest.mark.parametrize("before, after", [(None, None), ("", None), ("/elsewhere", "/elsewhere")])
    def test_dbt_profiles_dir_is_put_back(self, project, fake_dbt, monkeypatch, before, after):
        if before is None:
            monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
        else:
            monkeypatch.setenv("DBT_PROFILES_DIR", before)
        project.dbt_runner(["parse"])
        assert os.environ.get("DBT_PROFILES_DIR") == after

    def test_relative_profiles_dir_is_handed_over_unchanged(self, project, fake_dbt):
        project.dbt_profiles_dir = "."
        project.dbt_runner(["debug"])
        assert fake_dbt.seen[0]["profiles_dir"] == "."

    def test_manifest_obj_is_handed_to_dbt_only_when_asked_and_present(self, project, fake_dbt):
        project.dbt_runner(["run"], use_manifest_obj=True)  # none yet: a plain runner, no error
        project.manifest_obj = manifest = object()
        project.dbt_runner(["run"])
        project.dbt_runner(["run"], use_manifest_obj=True)
        assert [seen["manifest"] for seen in fake_dbt.seen] == [None, None, manifest]

    def test_everything_is_put_back_when_dbt_raises(self, project, fake_dbt, monkeypatch, tmp_path):
        def explode():
            print("half a line")
            raise KeyboardInterrupt

        fake_dbt.behaviour = explode
        monkeypatch.chdir(tmp_path)
        monkeypatch.setenv("DBT_PROFILES_DIR", "/mine")
        argv = sys.argv
        stdout, stderr = sys.stdout, sys.stderr
        with pytest.raises(KeyboardInterrupt):
            project.dbt_runner(["run"])
        assert fake_dbt.seen[0]["argv"] == ["dbt", "run"]
        assert (sys.stdout, sys.stderr, os.getcwd(), os.environ["DBT_PROFILES_DIR"], sys.argv) == (
            stdout, stderr, str(tmp_path), "/mine", argv)

    @pytest.mark.parametrize(
        "printed, exception, expected_stderr",
        [
            ("", ValueError("Path '/x' does not exist."), "Path '/x' does not exist."),
            ("", None, ""),
            ("Runtime Error\n  x\n", ValueError("x"), ""),
        ],
    )
    def test_silent_failure_reports_its_exception(self, project, fake_dbt, printed, exception, expected_stderr):
        def fail():
            print(printed, end="")
            return FakeResult(False, exception=exception)

        fake_dbt.behaviour = fail
        assert project.dbt_runner(["run"]) == (printed, expected_stderr, False, None)

    @pytest.mark.parametrize("names", [None, [], ["dbtRunner"], ["dbtRunnerResult"]])
    def test_dbt_without_its_runner(self, project, monkeypatch, tmp_path, names):
        """No dbt.cli.main at all, or one that lacks either runner name."""
        module = None
        if names is not None:
            module = types.ModuleType("dbt.cli.main")
            for name in names:
                setattr(module, name, object)
        monkeypatch.setitem(sys.modules, "dbt.cli.main", module)
        monkeypatch.chdir(tmp_path)
        with pytest.raises(Exception, match="^dbt 1.5 runner not installed$") as caught:
            project.dbt_runner(["parse"])
        assert type(caught.value) is Exception and os.getcwd() == str(tmp_path)

    def test_real_dbt_stopped_before_logging_reports_its_exception(self, project):
        project.dbt_profiles_dir = str(Path(project.dbt_root_path) / "no_such_dir")
        stdout, stderr, success, result = project.dbt_runner(["--no-use-colors", "parse"])
        assert (stdout, success, result) == ("", False, None)
        assert stderr == f"Path '{project.dbt_profiles_dir}' does not exist."


# ------------------------------------------------------------------ the dbt executable


@pytest.fixture
def fake_executable(tmp_path, monkeypatch):
    """Puts a `dbt` script of the test's making first on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()

    def make(script):
        path = bin_dir / "dbt"
        path.write_text("#!/bin/sh\n" + textwrap.dedent(script))
        path.chmod(0o755)

    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return make


class TestDbtCli:
    def test_child_runs_in_the_project_with_dbt_settings(self, project, fake_executable, monkeypatch):
        fake_executable("""
            echo "cwd=$(pwd)"; echo "args=$*"; echo "profiles=$DBT_PROFILES_DIR"; echo "target=$DBT_TARGET_PATH"
            echo "extra=$EXTRA"; echo "home=$HOME"
        """)
        monkeypatch.setenv("EXTRA", "inherited")
        project.env_vars = {"EXTRA": "mine", "DBT_TARGET_PATH": "overridden"}
        stdout, stderr, success = project.dbt_cli(["parse", "--target-path", "x y"])
        assert success is True and stderr == ""
        assert stdout.splitlines() == [
            f"cwd={project.dbt_root_path}", "args=parse --target-path x y", f"profiles={project.dbt_profiles_dir}",
            "target=overridden", "extra=mine", f"home={os.environ['HOME']}"]

    @pytest.mark.parametrize(
        "script, success",
        [
            ("echo 'Done.'; echo 'DeprecationWarning: old' >&2", True),  # stderr alone decides nothing
            ("echo 'Done.'; exit 1", False),  # an error status is a failure
            ("echo 'Done.'; kill -9 $$", False),  # so is a killed dbt
            ("echo 'Compilation Error in model m'", False),  # and dbt's error heading
        ],
    )
    def test_success_is_exit_status_and_no_error_heading(self, project, fake_executable, script, success):
        fake_executable(script)
        assert project.dbt_cli(["run"])[2] is success

    def test_stderr_is_returned(self, project, fake_executable):
        fake_executable("echo 'Usage: dbt' >&2; exit 2")
        assert project.run_dbt_command(["nonsense"], force_terminal=True) == ("", "Usage: dbt\n", False)

    def test_missing_executable(self, project, monkeypatch, tmp_path):
        monkeypatch.setenv("PATH", str(tmp_path))
        monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
        with pytest.raises(FileNotFoundError):
            project.dbt_cli(["parse"])


# ------------------------------------------------------------------ parse, compile, docs generate


class TestParse:
    def test_in_process_parse_keeps_the_manifest_object_on_success_only(self, project):
        answers = iter([("o", "warning\n", True, "manifest-1"), ("o", "", False, None), ("o", "", True, "manifest-2")])
        calls = []

        def runner(command, use_manifest_obj=False):
            calls.append((command, use_manifest_obj))
            return next(answers)

        project.dbt_runner = runner
        assert project.dbt_parse() == ("o", "warning\n", True)
        assert project.manifest_obj == "manifest-1"
        assert project.dbt_parse() == ("o", "", False)
        assert project.manifest_obj == "manifest-1"
        project.dbt_parse()
        assert project.manifest_obj == "manifest-2"
        assert calls[0] == (["--no-use-colors", "--no-populate-cache", "parse", "--target-path", project.target_path],
                            False)

    def test_parse_before_1_5_goes_through_the_executable(self, tmp_path):
        project = make_project(tmp_path, version=V.v1_4)
        project.dbt_cli = Recorder(result=("o", "", True))
        assert project.dbt_parse() == ("o", "", True)
        assert project.dbt_cli.calls == [((["--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only",
                                            "parse", "--write-manifest", "--target-path", project.target_path],), {})]
        assert not hasattr(project, "manifest_obj")


MANIFEST = {
    "parent_map": {"model.p.a": [], "model.q.a": [], "model.p.b": ["model.p.a"],
                   "model.p.dim.v2": ["model.p.b"], "test.p.not_null_b_id.5d8b2ad1": ["model.p.b"]},
    "nodes": {"model.p.a": {"name": "a"}, "model.q.a": {"name": "a"}, "model.p.b": {"name": "b"},
              "model.p.dim.v2": {"name": "dim", "version": 2},
              "test.p.not_null_b_id.5d8b2ad1": {"name": "not_null_b_id"}},
    "sources": {},
}


class TestCompile:
    @pytest.fixture
    def runs(self, project):
        write_manifest(project, MANIFEST)
        project.dbt_runner = Recorder(result=("o", "", True, None))
        return project.dbt_runner.calls

    def selection(self, calls):
        (command,), _ = calls[-1]
        if "-s" not in command:
            return None
        return command[command.index("-s") + 1:command.index("--target-path")]

    def test_whole_project(self, project, runs):
        for node_ids in (None, []):
            assert project.dbt_compile(node_ids) == ("o", "", True)
            (command,), kwargs = runs[-1]
            assert command == ["--no-use-colors", "--no-populate-cache", "compile", "-f", "--target-path",
                               project.target_path]
            assert kwargs == {"use_manifest_obj": False}

    def test_one_plain_node_needs_no_manifest(self, project, runs):
        project.dbt_compile(["model.p.b"], prevent_recursion=False, predecessor_depth=2, successor_depth=2)
        (command,), _ = runs[-1]
        assert command[2:5] == ["compile", "-s", "b"]
        assert not hasattr(project, "manifest")

    @pytest.mark.parametrize(
        "node_id, selector",
        [("model.p.dim.v2", "dim.v2"), ("test.p.not_null_b_id.5d8b2ad1", "not_null_b_id"),
         ("model.p.gone.v3", "v3")],
    )
    def test_ids_whose_last_part_is_not_the_name(self, project, runs, node_id, selector):
        project.dbt_compile([node_id])
        assert self.selection(runs) == [selector]

    def test_several_nodes_by_depth(self, project, runs):
        project.dbt_compile(["model.p.a", "model.q.a"], predecessor_depth=0, successor_depth=None)
        assert sorted(self.selection(runs)) == ["a", "a", "b", "dim.v2"]

    def test_deferral_and_manifest_update(self, project, runs):
        project.manifest = {"stale": True}
        project.dbt_compile(["model.p.a"], defer=True, update_manifest=True, write_json=False, dbt_cache=True)
        (command,), _ = runs[-1]
        assert command == ["--no-write-json", "--no-use-colors", "compile", "-f", "-s", "a", "--defer", "--state",
                           project.deferral_target_path, "--target-path", project.target_path]
        assert project.manifest == MANIFEST

    def test_manifest_is_reloaded_even_after_a_failed_compile(self, project, runs):
        project.dbt_runner.result = ("Compilation Error", "", False, None)
        project.manifest = {"stale": True}
        assert project.dbt_compile(["model.p.a"], update_manifest=True)[2] is False
        assert project.manifest == MANIFEST


@pytest.mark.parametrize("dialect, compile, expected", [
    ("postgres", False, ["docs", "generate", "--no-compile"]),
    ("postgres", True, ["docs", "generate"]),
    # dbt-duckdb can only read its catalog after a compile has opened it
    ("duckdb", False, ["docs", "generate"]),
])
def test_docs_generate_command(project, dialect, compile, expected):
    project.dialect = DBTDialect(dialect)
    project.dbt_runner = Recorder(result=("o", "", True, None))
    assert project.dbt_docs_generate(compile=compile) == ("o", "", True)
    (command,), _ = project.dbt_runner.calls[0]
    assert command == ["--no-use-colors", *expected, "--target-path", project.target_path]


TARGETS = """\
shop:
  target: dev
  outputs:
    dev: {type: duckdb}
    prod: {type: postgres}
    rendered: {type: "{{ env_var('ADAPTER') }}"}
chosen:
  target: "{{ env_var('QM_CHOSEN_TARGET', 'prod') }}"
  outputs:
    dev: {type: duckdb}
    prod: {type: postgres}
broken:
  target: "{{ env_var('QM_NO_SUCH_VARIABLE') }}"
  outputs:
    dev: {type: duckdb}
"""


@pytest.mark.parametrize("dialect, command, environment, refused", [
    ("duckdb", ["ls"], {}, None),
    ("postgres", ["ls"], {}, "type duckdb of target dev of profile shop"),
    ("postgres", ["ls", "--target", "prod"], {}, None),
    ("duckdb", ["ls", "-t", "prod"], {}, "type postgres of target prod of profile shop"),
    ("duckdb", ["ls"], {"DBT_TARGET": "prod"}, "type postgres of target prod of profile shop"),
    # an empty DBT_TARGET is no choice, for dbt as here
    ("postgres", ["ls"], {"DBT_TARGET": ""}, "type duckdb of target dev of profile shop"),
    ("duckdb", ["ls"], {"DBT_PROFILE": "chosen"}, "type postgres of target prod of profile chosen"),
    # the profile's own target is rendered as dbt renders it
    ("duckdb", ["ls", "--profile", "chosen"], {}, "type postgres of target prod of profile chosen"),
    ("postgres", ["ls", "--profile", "chosen"], {"QM_CHOSEN_TARGET": "dev"}, "type duckdb of target dev of profile chosen"),
    # what only dbt can know is left to dbt
    ("postgres", ["ls", "--target=rendered"], {}, None),
    ("postgres", ["ls", "--profile", "elsewhere"], {}, None),
    ("postgres", ["ls", "--profile", "broken"], {}, None),
])
def test_a_dialect_that_differs_from_the_profile_target_is_refused_before_dbt_runs(
        tmp_path, monkeypatch, dialect, command, environment, refused):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "dbt_project.yml").write_text("name: shop\nprofile: shop\n")
    (root / "profiles.yml").write_text(TARGETS)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    project = make_project(root, dialect=DBTDialect(dialect))
    project.dbt_runner = Recorder(result=("o", "", True, None))
    if refused is None:
        assert project.run_dbt_command(command) == ("o", "", True)
        return
    message = f"The dialect {dialect} does not match the {refused} in {root / 'profiles.yml'}"
    assert project.run_dbt_command(command) == ("", message, False)
    if command == ["ls"]:
        assert project.dbt_parse() == ("", message, False)
    assert project.dbt_runner.calls == []
