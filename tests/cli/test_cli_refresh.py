"""The `refresh` command: its log lines and failures in this process with a
stand-in project, then end to end as `python -m quillmere refresh` on a copy
of the sample project against the cloud service stand-in."""
import io
import json
import os
import subprocess
import sys
import zipfile
from urllib.parse import quote, quote_plus

import pytest

import quillmere.cli.main as main
from cli_support import run_quillmere
from quillmere.cli.project import DBTProject
from quillmere.cloud.artifacts import get_artifacts

TOKEN = "cl0ud&t0k+en"
OPTIONS = ["--org-id", "o", "--github-token", "g", "--token", TOKEN]

INSTALLED = "dbt-duckdb 1.8 is already installed"
SUCCESS_LINES = [
    "[dbt] setting up dbt...",
    "",
    INSTALLED,
    "Running dbt deps...",
    "✅ dbt deps successful",
    "deps said",
    "✅ dbt parse successful",
    "parse said",
    '{\n  "id": "42",\n  "ref": "unknown",\n  "note": "caf\\u00e9"\n}',
]


class Project:
    """The command's project: records how it was built and what ran, and
    answers dbt deps and dbt parse with the run triples it is given."""

    def __init__(self, deps=("deps said", "", True), parse=("parse said", "", True)):
        self.built, self.ran = [], []
        self.results = {"run_dbt_command": deps, "dbt_parse": parse}

    def __call__(self, **kwargs):
        self.built.append(kwargs)
        return self

    def __getattr__(self, name):
        def operation(*args, **kwargs):
            self.ran.append((name, args))
            return self.results[name]

        return operation


@pytest.fixture
def environment():
    """Whatever the command copies into the environment goes away afterwards."""
    saved = dict(os.environ)
    yield os.environ
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def refresh_run(monkeypatch, environment, cloud_service, cli):
    """Runs `refresh` in this process with DIALECT and DBT_VERSION set, a
    stand-in project and adapter installer, and a recorded save."""
    saved = []

    def save_artifacts(**kwargs):
        saved.append(kwargs)
        return {"id": "42", "ref": kwargs["ref"], "note": "café"}

    monkeypatch.setattr(main, "setup_dbt", lambda dialect, version: ("", INSTALLED))
    monkeypatch.setattr(main, "save_artifacts", save_artifacts)
    for name in ("DBT_ROOT_PATH", "GITHUB_REF"):
        monkeypatch.delenv(name, raising=False)
    environment.update(DIALECT="duckdb", DBT_VERSION="1.8")

    def run(project=None, options=OPTIONS, **settings):
        project = project or Project()
        monkeypatch.setattr(main, "DBTProject", project)
        for name, value in settings.items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        result = cli("refresh", *options)
        return result, project, saved

    return run


def lines(result):
    return result.output.split("\n")


def test_a_refresh_logs_each_step_and_uploads(refresh_run, cloud_service):
    result, project, saved = refresh_run(GITHUB_REF="")
    assert result.exit_code == 0, result.output
    assert result.output == "\n".join(SUCCESS_LINES) + "\n"
    assert project.built == [
        {
            "dbt_root_path": ".",
            "target_path": "quillmere-target",
            "dialect": "duckdb",
            "version": "1.8",
            "manifest_req": False,
            "catalog_req": False,
        }
    ]
    assert project.ran == [("run_dbt_command", (["deps"],)), ("dbt_parse", ())]
    assert saved == [{"org": "o", "ref": "unknown", "dbt_project": project, "token": TOKEN}]
    [registration] = cloud_service.requests
    assert registration["json"] == [("org_id", "o"), ("token", TOKEN), ("job_key", "REFRESH_ARTIFACTS")]


def test_settings_come_from_quillmere_vars_and_the_environment(refresh_run):
    vars_ = {"DIALECT": "postgres", "DBT_VERSION": "1.7", "DBT_ROOT_PATH": "/somewhere", "GITHUB_REF": "refs/heads/x"}
    result, project, saved = refresh_run(DIALECT="bigquery", QUILLMERE_VARS=json.dumps(vars_))
    assert result.exit_code == 0, result.output
    built = project.built[0]
    assert (built["dialect"], built["version"], built["dbt_root_path"]) == ("postgres", "1.7", "/somewhere")
    assert type(built["dialect"]).__name__ == "DBTDialect" and type(built["version"]).__name__ == "DBTVersion"
    assert saved[0]["ref"] == "refs/heads/x"
    assert all(os.environ[name] == value for name, value in vars_.items())


def test_a_refused_registration_is_logged_and_the_run_goes_on(refresh_run, cloud_service):
    cloud_service.reply("workflow_run", status=500, body="down")
    result, _, saved = refresh_run()
    assert result.exit_code == 0
    assert lines(result)[:2] == ["Failed to create refresh artifacts workflow run", "[dbt] setting up dbt..."]
    assert len(saved) == 1


@pytest.mark.parametrize("github_token", ["", "line\nbreak", "\x00\u20ac \t"])
def test_any_github_token_and_the_cloud_token_without_white_space(refresh_run, cloud_service, github_token):
    result, _, saved = refresh_run(options=["--org-id", "o", "--github-token", github_token, "--token", f" {TOKEN}\n"])
    assert result.exit_code == 0, result.output
    assert saved[0]["token"] == TOKEN
    [registration] = cloud_service.requests
    assert registration["json"] == [("org_id", "o"), ("token", TOKEN), ("job_key", "REFRESH_ARTIFACTS")]


@pytest.mark.parametrize(
    "project, settings, logged, failure",
    [
        (Project(deps=("deps out", "", False)), {},
         ["❌ dbt deps failed", "deps out", ""], "dbt deps failed"),
        # dbt's verdict alone counts: text on stderr does not make a failed parse pass.
        (Project(parse=("parse out", "parse err", False)), {},
         ["✅ dbt deps successful", "deps said", "❌ dbt parse failed", "parse out", "parse err"], "dbt parse failed"),
        (Project(), {"DBT_VERSION": None, "DIALECT": None},
         ["DBT_VERSION environment variable not set"], "DBT_VERSION environment variable not set"),
        (Project(), {"DIALECT": ""}, ["DIALECT environment variable not set"], "DIALECT environment variable not set"),
        (Project(), {"DIALECT": "DuckDB"}, [], "'DuckDB' is not a valid DBTDialect"),
        (Project(), {"DBT_VERSION": "1.9"}, [], "'1.9' is not a valid DBTVersion"),
    ],
)
def test_failures_are_logged_and_raised(refresh_run, project, settings, logged, failure):
    result, project, saved = refresh_run(project, **settings)
    assert result.exit_code == 1 and str(result.exception) == failure
    shown = lines(result)
    where = shown.index("Refresh Failed: " + failure)
    assert shown[where - len(logged) : where] == logged
    # The record carries the exception (logger.exception), ending with its line.
    assert any(line.endswith("Error: " + failure) or line == "Exception: " + failure for line in shown[where + 1 :])
    assert saved == []
    if not logged or "environment variable" in logged[0]:
        assert project.built == []


@pytest.mark.parametrize(
    "value, failure",
    [
        ("PASSWORD=hunter2", "QUILLMERE_VARS is not valid JSON: Expecting value (char 0)"),
        ('["hunter2"]', "QUILLMERE_VARS must be a JSON object"),
        ('{"PASSWORD": "hunter2", "PORT": 5432}', "QUILLMERE_VARS: the value of 'PORT' is not a text"),
        ('{"PASSWORD": "hunter2", "": "x"}', "QUILLMERE_VARS: cannot set '': "),
    ],
)
def test_bad_quillmere_vars_fail_without_showing_values(refresh_run, environment, value, failure):
    result, project, _ = refresh_run(QUILLMERE_VARS=value)
    assert result.exit_code == 1 and str(result.exception).startswith(failure)
    assert "Refresh Failed: " + failure in result.output
    assert "hunter2" not in result.output + str(result.exception)
    assert project.built == []
    if "not a text" in failure:
        assert "PASSWORD" not in environment


# ---------------------------------------------------------------- end to end


def e2e_env(project_root, cloud_service, **more):
    env = {
        "DBT_ROOT_PATH": str(project_root),
        "DIALECT": "duckdb",
        "DBT_VERSION": "1.8",
        "QUILLMERE_CLOUD_API_URL": cloud_service.url,
    }
    env.update(more)
    return env


def test_refresh_uploads_a_usable_target_directory(sample_project, cloud_service, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    cloud_service.reply("workflow_run", status=500, body="down")
    env = e2e_env(sample_project, cloud_service, QUILLMERE_VARS='{"DIALECT": "duckdb"}', GITHUB_REF="refs/heads/main")
    del env["DIALECT"]
    monkeypatch.delenv("DIALECT", raising=False)

    done = run_quillmere("refresh", *OPTIONS, env=env, cwd=work)

    assert done.returncode == 0, done.stdout + done.stderr
    assert not any(form in done.stdout + done.stderr for form in (TOKEN, quote(TOKEN, safe=""), quote_plus(TOKEN)))
    shown = done.stdout.splitlines()
    in_order = [
        "Failed to create refresh artifacts workflow run",
        "[dbt] setting up dbt...",
        INSTALLED,
        "Running dbt deps...",
        "✅ dbt deps successful",
        "✅ dbt parse successful",
        "[artifacts] zipping artifacts...",
        "[artifacts] saving artifacts...",
        "{",
    ]
    positions = [shown.index(line) for line in in_order]
    assert positions == sorted(positions)
    assert "\n".join(shown[positions[-1] :]) == '{\n  "id": "1",\n  "ref": "refs/heads/main"\n}'

    [upload] = cloud_service.uploads
    assert (upload["org"], upload["ref"]) == ("o", "refs/heads/main")
    assert (work / "artifacts.zip").read_bytes() == upload["zip"]
    assert {"manifest.json", "catalog.json"} <= set(zipfile.ZipFile(io.BytesIO(upload["zip"])).namelist())
    assert (work / "quillmere-target" / "manifest.json").exists()

    # What `ci` downloads serves as the main branch's target directory.
    fetched = get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path / "main" / "target"))
    main_branch = DBTProject(dbt_root_path=str(sample_project), target_path=fetched, dialect="duckdb", version="1.8",
                             manifest_req=True, catalog_req=True)
    assert "model.duck_shop.fct_orders" in main_branch.catalog["nodes"]
    assert "select" in main_branch.get_compiled_sql("model.duck_shop.fct_orders", run_if_necessary=False).lower()


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_refresh_whose_reader_went_away_runs_to_its_end_and_prints_nothing_more(
        sample_project, cloud_service, tmp_path, buffered):
    env = dict(os.environ, **e2e_env(sample_project, cloud_service))
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    if buffered:
        env.pop("PYTHONUNBUFFERED", None)
    else:
        env["PYTHONUNBUFFERED"] = "1"
    child = subprocess.Popen([sys.executable, "-m", "quillmere", "refresh", *OPTIONS], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=tmp_path, env=env)
    child.stdout.close()  # before anything is written
    stderr = child.stderr.read()
    child.stderr.close()

    assert (child.wait(), stderr) == (0, b"")
    [upload] = cloud_service.uploads
    assert (tmp_path / "artifacts.zip").read_bytes() == upload["zip"]


def test_a_failed_parse_uploads_nothing(sample_project, cloud_service, tmp_path):
    (sample_project / "models" / "marts" / "broken.sql").write_text("select {{ ref('x' }}\n")
    done = run_quillmere("refresh", *OPTIONS, env=e2e_env(sample_project, cloud_service), cwd=tmp_path)
    assert done.returncode == 1
    assert "❌ dbt parse failed" in done.stdout.splitlines()
    assert "Refresh Failed: dbt parse failed" in done.stdout.splitlines()
    assert done.stderr.rstrip().endswith("Exception: dbt parse failed")
    assert [request["path"] for request in cloud_service.requests] == ["/workflow/run"]
    assert not (tmp_path / "artifacts.zip").exists()
    assert TOKEN not in done.stdout + done.stderr


def test_a_dropped_registration_ends_the_run(cloud_service, tmp_path):
    cloud_service.reply("workflow_run", drop=True)
    done = run_quillmere("refresh", *OPTIONS, env=e2e_env(tmp_path / "nowhere", cloud_service), cwd=tmp_path)
    assert done.returncode == 1 and done.stdout == ""
    assert "requests.exceptions.ConnectionError" in done.stderr
    assert TOKEN not in done.stderr
