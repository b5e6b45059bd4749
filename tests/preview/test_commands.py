"""How the validate, describe and preview commands build their project and call the
warehouse functions (stand-ins for both), and what they print."""
import json

import pytest
from typer.testing import CliRunner

import quillmere.cli.main as main
import quillmere.cli.preview.describe as describe_module

PROJECT = ["--project-dir", "proj", "--target-dir", "proj/target", "--dialect", "postgres", "--version", "1.8"]
BASE = {"dbt_root_path": "proj", "target_path": "proj/target", "dialect": "postgres", "version": "1.8"}


@pytest.fixture
def stand_ins(monkeypatch):
    seen = {"built": [], "calls": [], "result": {"success": True, "stdout": [], "stderr": ""}}

    def project(**kwargs):
        seen["built"].append(kwargs)
        return "the project"

    def function(name):
        def call(proj, node_ids, **kwargs):
            seen["calls"].append((name, proj, node_ids, kwargs))
            if isinstance(seen["result"], BaseException):
                raise seen["result"]
            return seen["result"]

        return call

    monkeypatch.setattr(main, "DBTProject", project)
    monkeypatch.setattr(main, "get_validation_parallel", function("validate"))
    monkeypatch.setattr(main, "query_preview_parallel", function("preview"))
    monkeypatch.setattr(describe_module, "describe_parallel", function("describe"))
    return seen


def invoke(*args):
    result = CliRunner().invoke(main.app, list(args))
    assert result.exit_code == 0, result.output
    (line,) = result.stdout.splitlines()
    return line


@pytest.mark.parametrize(
    "args, built, call",
    [
        (
            ["validate", "model.a"],
            {"deferral_target_path": None, "manifest_req": False, "catalog_req": False},
            ("validate", ["model.a"], {"recompile": True, "only_check_database": True, "defer": False}),
        ),
        (
            ["validate", "model.a", "model.b", "--no-only-check-database", "--deferral-target-dir", "prod"],
            {"deferral_target_path": "prod", "manifest_req": True, "catalog_req": True},
            ("validate", ["model.a", "model.b"], {"recompile": True, "only_check_database": False, "defer": True}),
        ),
        (
            ["validate", "model.a", "--no-recompile", "--deferral-target-dir", ""],
            {"deferral_target_path": "", "manifest_req": True, "catalog_req": False},
            ("validate", ["model.a"], {"recompile": False, "only_check_database": True, "defer": False}),
        ),
        (
            ["describe", "model.a", "model.b"],
            {"deferral_target_path": None},
            ("describe", ["model.a", "model.b"], {"update": True, "defer": False}),
        ),
        (
            ["describe", "model.a", "--no-update", "--deferral-target-dir", "prod"],
            {"deferral_target_path": "prod"},
            ("describe", ["model.a"], {"update": False, "defer": True}),
        ),
        (
            ["preview", "model.a", "--limit", "7"],
            {"deferral_target_path": None, "manifest_req": False},
            ("preview", ["model.a"], {"limit": 7, "recompile": True, "defer": False}),
        ),
        (
            ["preview", "model.a", "model.b", "--no-recompile"],
            {"deferral_target_path": None, "manifest_req": True},
            ("preview", ["model.a", "model.b"], {"limit": 100, "recompile": False, "defer": False}),
        ),
    ],
)
def test_project_and_call(stand_ins, args, built, call):
    assert json.loads(invoke(*args, *PROJECT)) == {"success": True, "stdout": [], "stderr": ""}
    assert stand_ins["built"] == [{**BASE, **built}]
    name, proj, node_ids, kwargs = stand_ins["calls"][0]
    assert (name, proj, node_ids, kwargs) == (call[0], "the project", call[1], call[2])


@pytest.mark.parametrize("command", ["validate", "describe", "preview"])
def test_printed_envelopes(stand_ins, command):
    stand_ins["result"] = {"success": False, "stdout": "Compilation Error in model a\n  bad\n", "stderr": ""}
    assert invoke(command, "model.a", *PROJECT) == '{"success": false, "stdout": "", "stderr": "in model a\\n  bad"}'
    stand_ins["result"] = Exception("All nodes selected, use dbt docs generate instead")
    assert invoke(command, "model.a", *PROJECT) == (
        '{"success": false, "stdout": "", "stderr": "All nodes selected, use dbt docs generate instead"}'
    )
    stand_ins["result"] = {"success": True, "stdout": [{"errors": [], "preview": "[{\"\u00e9\": 1}]"}], "stderr": ""}
    assert invoke(command, "model.a", *PROJECT) == (
        '{"success": true, "stdout": [{"errors": [], "preview": "[{\\"\\u00e9\\": 1}]"}], "stderr": ""}'
    )


def test_loading_the_front_end_does_not_load_describe():
    import subprocess
    import sys

    code = (
        "import sys, quillmere.cli.main; "
        "print(*(name in sys.modules for name in ('quillmere.cli.preview.describe', 'mpire', 'google.cloud.bigquery')))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["False", "False", "False"]
