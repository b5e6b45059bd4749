"""The command application: version option, option parsing, envelopes and guards."""
import json

import pytest

import quillmere.cli.main as main
from cli_support import PROJECT, envelope, run_quillmere
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion


def test_version_before_any_command_prints_the_version_and_runs_nothing():
    for args in (["--version"], ["--version", "parse"]):
        done = run_quillmere(*args)
        assert (done.returncode, done.stdout, done.stderr) == (0, "Quillmere CLI Version: 0.4.9\n", "")


def test_commands_are_registered_in_order_under_their_command_line_names():
    import typer.main

    names = list(typer.main.get_command(main.app).commands)
    # Every command in the order of the full table, whichever have landed.
    order = ["lineage", "validate", "describe", "preview", "parse", "compile", "docs-generate", "get",
             "write-yaml", "dbt", "install-dbt", "ci", "refresh", "slim-ci"]
    assert names == [name for name in order if name in names]
    assert {"lineage", "validate", "describe", "preview", "parse", "compile", "docs-generate", "get", "write-yaml",
            "dbt", "install-dbt", "refresh"} <= set(names)


@pytest.mark.parametrize(
    "args",
    [
        ["lineage", *PROJECT],  # no node id
        ["compile", *PROJECT],
        ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "DuckDB", "--version", "1.8"],
        ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb", "--version", "1.9"],
        ["lineage", "model.a", *PROJECT, "--predecessor-depth", "two"],
        ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb"],
        ["install-dbt", "--dialect", "duckdb"],
        ["no-such-command"],
    ],
)
def test_refused_command_lines_print_usage_and_run_nothing(cli, fake_project, args):
    result = cli(*args)
    assert result.exit_code == 2
    assert result.stdout == ""
    assert fake_project.built == []


def test_project_options_reach_the_project_as_keywords_and_members(cli, fake_project):
    result = cli("parse", *PROJECT)
    assert result.exit_code == 0
    [kwargs] = fake_project.built
    assert kwargs == {"dbt_root_path": "proj", "target_path": "proj/target", "dialect": "duckdb", "version": "1.8"}
    assert kwargs["dialect"] is DBTDialect.DUCKDB and kwargs["version"] is DBTVersion.v1_8


@pytest.mark.parametrize(
    "command, operation",
    [(["parse"], "dbt_parse"), (["docs-generate"], "dbt_docs_generate"), (["compile", "model.a"], "compile")],
)
def test_dbt_runs_print_their_triple_unchanged(cli, fake_project, command, operation):
    # A failed run is not an exception: dbt's texts, success false, status 0.
    fake_project.result = ("Runtime Error\n  boom", "", False)
    result = cli(*command, *PROJECT)
    assert result.exit_code == 0
    assert result.stdout == '{"success": false, "stdout": "Runtime Error\\n  boom", "stderr": ""}\n'
    assert fake_project.calls[0][0].endswith(operation)


def test_the_in_process_runner_s_fourth_member_is_left_out(cli, fake_project):
    fake_project.result = ("out", "err", False, object())
    assert envelope(cli("parse", *PROJECT)) == {"success": False, "stdout": "out", "stderr": "err"}


@pytest.mark.parametrize("command", [["parse"], ["docs-generate"], ["compile", "model.a"], ["get", "dialect"]])
def test_unguarded_commands_fail_with_a_traceback(command, tmp_path):
    done = run_quillmere(*command, "--project-dir", tmp_path / "missing", "--target-dir", tmp_path / "t",
                         "--dialect", "duckdb", "--version", "1.8")
    assert done.returncode == 1
    assert done.stdout == ""
    assert "Traceback (most recent call last)" in done.stderr


@pytest.mark.parametrize(
    "extra, manifest_req, depths",
    [
        ([], False, (0, 0)),
        (["model.b"], True, (0, 0)),
        (["--predecessor-depth", "1"], True, (1, 0)),
        (["--successor-depth", "2"], True, (0, 2)),
        (["--predecessor-depth", "-1"], False, (-1, 0)),
    ],
)
def test_compile_asks_for_the_manifest_only_when_it_selects_on_the_graph(cli, fake_project, extra, manifest_req, depths):
    assert cli("compile", "model.a", *PROJECT, *extra).exit_code == 0
    [kwargs] = fake_project.built
    assert kwargs["manifest_req"] is manifest_req
    assert kwargs["deferral_target_path"] is None
    [(name, args, kw)] = fake_project.calls
    assert args == (["model.a", *[e for e in extra if e.startswith("model.")]],)
    assert kw == {"predecessor_depth": depths[0], "successor_depth": depths[1], "defer": False}


@pytest.mark.parametrize("deferral, defer", [("prod/target", True), ("", False)])
def test_compile_defers_exactly_when_a_deferral_directory_is_given(cli, fake_project, deferral, defer):
    assert cli("compile", "model.a", *PROJECT, "--deferral-target-dir", deferral).exit_code == 0
    assert fake_project.built[0]["deferral_target_path"] == deferral
    assert fake_project.calls[0][2]["defer"] is defer


@pytest.mark.parametrize(
    "extra, expected",
    [
        (["dialect"], {"success": True, "stdout": "duckdb", "stderr": ""}),
        (["version"], {"success": True, "stdout": "1.8", "stderr": ""}),
        (["version", "dialect"], {"success": True, "stdout": "1.8", "stderr": ""}),
        (["Dialect"], {"success": False, "stdout": "", "stderr": "Unknown key Dialect"}),
        (["--select", "x", "dialect"], {"success": False, "stdout": "", "stderr": "Unknown key --select"}),
        ([], {"success": False, "stdout": "", "stderr": "Missing key"}),
    ],
)
def test_get_answers_the_first_extra_argument(cli, fake_project, extra, expected):
    result = cli("get", *extra, *PROJECT)
    assert result.exit_code == 0
    assert envelope(result) == expected


def test_get_takes_extra_arguments_mixed_with_its_options(cli, fake_project):
    result = cli("get", "--project-dir", "p", "version", "--target-dir", "t", "--dialect", "postgres", "--version", "1.7")
    assert result.stdout == '{"success": true, "stdout": "1.7", "stderr": ""}\n'


def test_dbt_hands_its_extra_arguments_to_dbt_in_order(cli, fake_project):
    result = cli("dbt", "run", "--select", "fct_orders", *PROJECT, "--full-refresh", "--help")
    assert result.exit_code == 0
    assert envelope(result) == {"success": True, "stdout": "dbt says hi", "stderr": ""}
    [(name, args, kw)] = fake_project.calls
    assert name == "run_dbt_command"
    assert args == (["run", "--select", "fct_orders", "--full-refresh", "--help"],)
    assert kw == {"force_terminal": True}


def test_dbt_force_terminal_is_a_flag_pair(cli, fake_project):
    cli("dbt", "ls", *PROJECT, "--no-force-terminal")
    cli("dbt", "ls", *PROJECT, "--force-terminal")
    assert [kw for _, _, kw in fake_project.calls] == [{"force_terminal": False}, {"force_terminal": True}]


def test_dbt_guards_its_run_but_not_its_project(cli, fake_project):
    fake_project.result = ValueError("Dbt command not found in ['--help']; caf\u00e9")
    result = cli("dbt", *PROJECT, "--help")
    assert result.exit_code == 0
    assert result.stdout == (
        '{"success": false, "stdout": "", "stderr": "Dbt command not found in [\'--help\']; caf\\u00e9"}\n'
    )
    fake_project.fail = RuntimeError("Could not find profiles.yml file")
    result = cli("dbt", "ls", *PROJECT)
    assert result.exit_code == 1
    assert result.stdout == ""
    assert str(result.exception) == "Could not find profiles.yml file"


def test_guards_let_interrupts_through(cli, fake_project):
    fake_project.result = KeyboardInterrupt()
    result = cli("dbt", "ls", *PROJECT)
    assert result.stdout == ""
    assert result.exit_code != 0


@pytest.mark.parametrize(
    "returned, line",
    [
        (("", "dbt-duckdb 1.8 is already installed"),
         '{"success": true, "stderr": "", "stdout": "dbt-duckdb 1.8 is already installed"}'),
        (("ERROR: No matching distribution found for dbt-duckdb~=1.3.0", "Collecting dbt-duckdb~=1.3.0"),
         '{"success": false, "stderr": "ERROR: No matching distribution found for dbt-duckdb~=1.3.0", '
         '"stdout": "Collecting dbt-duckdb~=1.3.0"}'),
        (FileNotFoundError("pip introuvable \u00e0 ce chemin"),
         '{"success": false, "stdout": "", "stderr": "pip introuvable \\u00e0 ce chemin"}'),
        (("only one",), '{"success": false, "stdout": "", "stderr": "not enough values to unpack (expected 2, got 1)"}'),
    ],
)
def test_install_dbt_reports_the_installer_s_outcome(cli, monkeypatch, returned, line):
    calls = []

    def setup_dbt(**kwargs):
        calls.append(kwargs)
        if isinstance(returned, Exception):
            raise returned
        return returned

    monkeypatch.setattr(main, "setup_dbt", setup_dbt, raising=False)
    result = cli("install-dbt", "--dialect", "duckdb", "--version", "1.8")
    assert result.exit_code == 0
    assert result.stdout == line + "\n"
    assert calls == [{"dialect": DBTDialect.DUCKDB, "version": DBTVersion.v1_8}]


def test_envelopes_are_printed_with_json_defaults(cli, fake_project):
    fake_project.result = ("na\u00efve \U0001F986", "", True)
    line = cli("parse", *PROJECT).stdout
    assert line == json.dumps({"success": True, "stdout": "na\u00efve \U0001F986", "stderr": ""}) + "\n"
    assert "\\u00ef" in line and "\\ud83e\\udd86" in line
