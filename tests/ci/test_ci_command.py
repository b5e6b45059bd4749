"""The `ci` command end to end: the cloud service and GitHub stand-ins, a
real event file and real dbt on duckdb."""
import html
import io
import os
import signal
import socket
import subprocess
import sys
import time
import traceback
import zipfile
from urllib.parse import parse_qsl, quote, quote_plus

import pytest
import requests
from typer.testing import CliRunner

import quillmere.cli.ci.github_bot as github_bot
import quillmere.cli.ci.steps.slim_ci as step_module
import quillmere.cli.main as main
import quillmere.cloud.api as cloud_api
from ci_projects import B_CHANGED, B_NULL_IDS, SHOP_FILES, SNAPSHOT, WITHOUT_WAITS, run_quillmere
from github_support import NUMBER, OWNER, REPO, TOKEN, write_event
from standins.log_receiver import LogReceiver
from standins.trickle import TrickleServer

CI_SCHEMA = "quillmere_ci_my_org_web_app_7"
CLOUD_TOKEN = "cl0ud-t0ken"
OPTIONS = ["ci", "--org-id", "org-1", "--github-token", TOKEN, "--token", CLOUD_TOKEN]


def main_build_zip(artifacts):
    """The main build's target directory as the cloud service keeps it."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for path in sorted(artifacts.rglob("*")):
            if path.is_file():
                archive.write(path, path.relative_to(artifacts))
    return buffer.getvalue()


@pytest.fixture
def ci_run(ci_workspace, github, cloud_service, tmp_path, monkeypatch):
    """Everything a `ci` run on a pull request needs: the latest main build
    stored in the cloud, the event file, the settings, an empty working
    directory.  Whatever the run copies into the environment goes away."""
    ci_workspace.edit_b(B_CHANGED)
    cloud_service.store("org-1", "refs/heads/main", main_build_zip(ci_workspace.artifacts))
    work = tmp_path / "run"
    work.mkdir()
    monkeypatch.chdir(work)
    settings = {
        "DBT_ROOT_PATH": str(ci_workspace.shop),
        "DIALECT": "duckdb",
        "DBT_VERSION": "1.8",
        "GITHUB_API_URL": github.url,
        "GITHUB_EVENT_PATH": str(write_event(tmp_path, "pull_request_opened", github.url)),
    }
    for name in ("ARTIFACTS_PATH", "QUILLMERE_ARTIFACTS_DIR_LAST_RUN", "QUILLMERE_DELETE_CI_SCHEMA"):
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    saved = dict(os.environ)
    yield ci_workspace, github, cloud_service, settings, work
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def in_process(monkeypatch, sleeps):
    """Runs `ci` through typer's runner: no waits, no request throttling."""
    real = github_bot.Github
    monkeypatch.setattr(github_bot, "Github", lambda *a, **k: real(
        *a, **k, seconds_between_requests=None, seconds_between_writes=None, retry=None))

    def invoke():
        return CliRunner().invoke(main.app, OPTIONS)

    return invoke


def check_runs(github):
    return {run["name"]: (run["status"], run["conclusion"]) for run in github.check_runs.values()}


def test_ci_builds_reports_and_drops_the_schema(ci_run, in_process, sleeps):
    workspace, github, cloud, settings, work = ci_run

    result = in_process()

    assert result.exit_code == 0, result.output
    lines = result.stdout.splitlines()
    for expected in ["setting up dbt...", "Hydrating dev environment...", "Running CI Checks...", "CI Checks Done",
                     "Deleting ci schema in database..."]:
        assert expected in lines
    assert lines.index("Running CI Checks...") < lines.index("CI Checks Done") < lines.index(
        "Deleting ci schema in database...")
    assert check_runs(github) == {"Slim CI": ("completed", "success"), "Breaking Changes": ("completed", "skipped"),
                                  "Cost Optimization": ("completed", "skipped")}
    [comment] = github.comment_bodies(OWNER, REPO, NUMBER)
    assert comment.startswith("# Quillmere CI \U0001FAB6\n\nSlim CI Results:\n> [!Note]\n")
    assert "<td>b</td>" in comment and "<td>a</td>" not in comment
    assert [s for s in sleeps if s] == [5, 30]
    assert workspace.tables(CI_SCHEMA) == []
    assert workspace.tables("main") == ["a", "b", "c"]
    assert (work / "artifacts" / "root" / "target" / "manifest.json").exists()
    assert [r["path"] for r in cloud.requests] == ["/workflow/run", "/ci/job/artifacts/latest"]
    assert CLOUD_TOKEN not in result.stdout


# A pull request whose models build in custom schemas: b in "<ci>_extra"
# and c in "<ci>_more" (dbt's default naming, dropped in this order), the
# new d in "shared_area" (named by the project's own macro, outside the CI
# schema's names: left out of the build).
CUSTOM_SCHEMAS = {
    "models/b.sql": "{{ config(schema='extra') }}\n" + B_CHANGED,
    "models/c.sql": "{{ config(schema='more') }}\nselect id, amount from {{ ref('b') }}\n",
    "models/d.sql": "{{ config(schema='shared_area') }}\nselect 1 as id\n",
    "macros/generate_schema_name.sql": "{% macro generate_schema_name(custom_schema_name, node) -%}\n"
    "{%- if custom_schema_name == 'shared_area' -%}shared_area\n"
    "{%- else -%}{{ default__generate_schema_name(custom_schema_name, node) }}{%- endif -%}\n"
    "{%- endmacro %}\n",
}


@pytest.mark.parametrize("extra_drop, exit_code", [(None, 0), ("raises", 1), ("reports", 0)])
def test_every_schema_the_build_wrote_under_the_ci_schema_is_dropped(ci_run, in_process, monkeypatch, extra_drop,
                                                                      exit_code):
    """Run without DBT_PROFILES_DIR: the downloaded main artifacts take the
    pull request's profiles.  A failed drop is logged by name, the drops
    after it are made, and the run ends as that failure ends it."""
    workspace, github, cloud, settings, work = ci_run
    monkeypatch.delenv("DBT_PROFILES_DIR")
    for name, text in CUSTOM_SCHEMAS.items():
        (workspace.shop / name).parent.mkdir(exist_ok=True)
        (workspace.shop / name).write_text(text)
    extra, other = CI_SCHEMA + "_extra", CI_SCHEMA + "_other"
    workspace.query(f"create schema {other}", write=True)
    workspace.query(f"create table {other}.kept as select 1 as id", write=True)
    real_delete = main.delete_schema

    def delete_schema(project, schema):
        if schema == extra and extra_drop == "raises":
            raise RuntimeError("the warehouse said no")
        if schema == extra and extra_drop == "reports":
            return "", "the warehouse said no", False
        return real_delete(project, schema)

    monkeypatch.setattr(main, "delete_schema", delete_schema)

    result = in_process()

    assert result.exit_code == exit_code, result.output
    assert check_runs(github)["Slim CI"] == ("completed", "success")
    statuses = {r["unique_id"].split(".")[2]: r["status"] for r in workspace.run_results()["results"]}
    assert statuses == {"b": "success", "c": "success", "not_null_c_id": "pass"}
    [slim_ci] = [run for run in github.check_runs.values() if run["name"] == "Slim CI"]
    assert slim_ci["output"]["text"] == (f"- Not built: model.ci_shop.d would be written to schema shared_area, "
                                         f"outside {CI_SCHEMA} and {CI_SCHEMA}_*\n")
    assert "shared_area" not in slim_ci["output"]["summary"] + github.comment_bodies(OWNER, REPO, NUMBER)[0]
    lines = result.stdout.splitlines()
    schemas = [s for s in workspace.schemas() if s.startswith((CI_SCHEMA, "shared_area"))]
    if extra_drop is None:
        assert schemas == [other]
        assert not any(line.startswith("Failed to delete") for line in lines)
    else:
        assert schemas == [extra, other]
        assert f"Failed to delete ci schema in database: {extra}" in lines
        assert "the warehouse said no" in lines or "CI Failed: the warehouse said no" in lines
    assert workspace.tables(other) == ["kept"]


@pytest.mark.parametrize(
    "b_text, conclusion",
    [
        (B_CHANGED, "success"),
        (B_NULL_IDS, "failure"),
        # Only the snapshot changed: nothing is left to build.
        (SHOP_FILES["models/b.sql"], "success"),
    ],
)
def test_a_pull_request_editing_production_s_snapshot_never_rebuilds_it(ci_run, in_process, b_text, conclusion):
    workspace, github, cloud, settings, work = ci_run
    workspace.edit_b(b_text)
    (workspace.shop / "snapshots" / "snap.sql").write_text(SNAPSHOT % "20")

    result = in_process()

    assert result.exit_code == 0, result.output
    assert check_runs(github)["Slim CI"] == ("completed", conclusion)
    assert workspace.query("select count(*), count(dbt_valid_to) from snapshots.snap") == [(2, 0)]
    line = f"- Not built: snapshot.ci_shop.snap would be written to schema snapshots, outside {CI_SCHEMA} and {CI_SCHEMA}_*\n"
    [slim_ci] = [run for run in github.check_runs.values() if run["name"] == "Slim CI"]
    [comment] = github.comment_bodies(OWNER, REPO, NUMBER)
    if conclusion == "success":
        assert slim_ci["output"]["text"] == line
    else:
        assert slim_ci["output"]["text"].startswith(line + "\n```\n")
    assert "Not built" not in slim_ci["output"]["summary"] + comment
    if b_text == SHOP_FILES["models/b.sql"]:
        assert workspace.executed() == [] and "No nodes were executed." in comment
    else:
        assert workspace.executed() == ["b", "c", "not_null_c_id"]


def test_a_failing_build_fails_its_check_run_not_the_command(ci_run, in_process):
    workspace, github, cloud, settings, work = ci_run
    workspace.edit_b(B_NULL_IDS)

    result = in_process()

    assert result.exit_code == 0, result.output
    lines = result.stdout.splitlines()
    assert "CI Checks Done" in lines and "Deleting ci schema in database..." in lines
    assert check_runs(github)["Slim CI"] == ("completed", "failure")
    [comment] = github.comment_bodies(OWNER, REPO, NUMBER)
    assert "> [!Warning]\n" in comment
    assert workspace.tables(CI_SCHEMA) == []


def test_a_raising_step_cancels_the_rest_and_keeps_the_schema(ci_run, in_process, monkeypatch):
    workspace, github, cloud, settings, work = ci_run
    monkeypatch.setattr(step_module, "get_slim_ci_summary", lambda transition: 1 / 0)

    result = in_process()

    assert result.exit_code == 1
    assert isinstance(result.exception, ZeroDivisionError)
    lines = result.stdout.splitlines()
    assert "CI Checks Failed division by zero" in lines and "CI Failed: division by zero" in lines
    assert "CI Checks Done" not in lines and "Deleting ci schema in database..." not in lines
    assert check_runs(github) == {"Slim CI": ("completed", "failure"), "Breaking Changes": ("completed", "cancelled"),
                                  "Cost Optimization": ("completed", "cancelled")}
    assert workspace.tables(CI_SCHEMA) == ["b", "c"]


def test_steps_own_edits_survive_a_bad_gateway(ci_run, in_process, sleeps):
    """Slim CI's success edit answered 502, then the first placeholder's
    "skipped" edit 503 (the third and the eighth check-run edits)."""
    workspace, github, cloud, settings, work = ci_run
    github.fail_next("PATCH", "/check-runs/", 502, after=2)
    github.fail_next("PATCH", "/check-runs/", 503, after=6)

    result = in_process()

    assert result.exit_code == 0, result.output
    assert check_runs(github) == {"Slim CI": ("completed", "success"), "Breaking Changes": ("completed", "skipped"),
                                  "Cost Optimization": ("completed", "skipped")}
    assert [s for s in sleeps if s] == [1.0, 5, 1.0, 30]
    assert "CI Checks Done" in result.stdout.splitlines()


@pytest.mark.parametrize("missing", ["GITHUB_API_URL", "GITHUB_EVENT_PATH", "DIALECT"])
def test_missing_setting_stops_before_any_download_or_dbt_run(ci_run, in_process, monkeypatch, missing):
    workspace, github, cloud, settings, work = ci_run
    monkeypatch.delenv(missing)

    result = in_process()

    assert result.exit_code == 1
    assert f"{missing} environment variable not set" in result.stdout.splitlines()
    assert [r["path"] for r in cloud.requests] == ["/workflow/run"]
    assert github.requests == []
    assert not (work / "artifacts").exists()
    assert not workspace.target.exists()


def test_artifacts_path_hydrates_and_empty_counts_as_absent(ci_run, in_process, monkeypatch):
    workspace, github, cloud, settings, work = ci_run
    monkeypatch.setenv("ARTIFACTS_PATH", str(workspace.artifacts))
    monkeypatch.setenv("QUILLMERE_VARS", '{"QUILLMERE_DELETE_CI_SCHEMA": "No"}')
    cloud.reply("workflow_run", status=403, body="Not allowed")

    result = in_process()

    # A refused registration is logged and the run goes on.
    assert result.exit_code == 0, result.output
    assert result.stdout.splitlines()[0] == "Failed to create CI workflow run"
    assert [r["path"] for r in cloud.requests] == ["/workflow/run"]
    assert "Deleting ci schema in database..." not in result.stdout.splitlines()
    assert workspace.tables(CI_SCHEMA) == ["b", "c"]
    # The hydration's dbt run built the main project from its artifacts'
    # root; its outcome is logged either way.
    assert any(line.startswith(("\u2705 dbt run", "\u274c dbt run")) for line in result.stdout.splitlines())

    monkeypatch.setenv("ARTIFACTS_PATH", "")
    result = in_process()
    assert result.exit_code == 0, result.output
    assert [r["path"] for r in cloud.requests][-2:] == ["/workflow/run", "/ci/job/artifacts/latest"]


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}"


@pytest.mark.parametrize("service", ["unreachable", "trickling registration", "trickling download"])
def test_a_service_that_never_answers_ends_ci_at_the_deadline(ci_run, in_process, monkeypatch, service):
    """A registration whose headers trickle ends the run as an unreachable
    service does (exit 1, nothing logged); a download whose body trickles
    ends it through the guard."""
    workspace, github, cloud, settings, work = ci_run
    monkeypatch.setattr(cloud_api, "REGISTRATION_DEADLINE", 1)
    monkeypatch.setattr(cloud_api, "DOWNLOAD_DEADLINE", 1)
    with TrickleServer(head=b"HTTP/1.1 201 Created\r\n", rest=b"X-Slow: " + b"a" * 1000, pace=0.1) as trickle:
        if service == "unreachable":
            monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", closed_port_url())
        elif service == "trickling registration":
            monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", trickle.url)
        else:
            cloud.reply("download", body=main_build_zip(workspace.artifacts), pace=0.05)
        started = time.monotonic()
        result = in_process()

    assert time.monotonic() - started < 30
    assert result.exit_code == 1
    if service == "unreachable":
        assert isinstance(result.exception, requests.ConnectionError) and result.stdout == ""
    elif service == "trickling registration":
        assert isinstance(result.exception, requests.Timeout) and result.stdout == ""
    else:
        assert isinstance(result.exception, requests.Timeout)
        assert result.stdout.splitlines()[0] == (
            "CI Failed: The request to the cloud service did not end within 1 seconds")
        assert os.listdir(work / "artifacts" / "root" / "target") == []
    assert github.requests == [] and not workspace.target.exists()
    assert CLOUD_TOKEN not in result.stdout + "".join(traceback.format_exception(result.exception))


def test_python_m_quillmere_ci(ci_run):
    workspace, github, cloud, settings, work = ci_run

    done = run_quillmere(*OPTIONS, cwd=work)

    assert done.returncode == 0, done.stdout + done.stderr
    assert "CI Checks Done" in done.stdout.splitlines()
    assert check_runs(github) == {"Slim CI": ("completed", "success"), "Breaking Changes": ("completed", "skipped"),
                                  "Cost Optimization": ("completed", "skipped")}
    assert workspace.tables(CI_SCHEMA) == []
    assert CLOUD_TOKEN not in done.stdout + done.stderr and TOKEN not in done.stdout + done.stderr


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_ci_whose_reader_went_away_runs_to_its_end_and_prints_nothing_more(ci_run, buffered):
    workspace, github, cloud, settings, work = ci_run
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    if buffered:
        env.pop("PYTHONUNBUFFERED", None)
    else:
        env["PYTHONUNBUFFERED"] = "1"
    child = subprocess.Popen([sys.executable, "-c", WITHOUT_WAITS, *OPTIONS], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=work, env=env)
    child.stdout.close()  # before anything is written
    stderr = child.stderr.read()
    child.stderr.close()

    assert (child.wait(), stderr) == (0, b"")
    assert check_runs(github) == {"Slim CI": ("completed", "success"), "Breaking Changes": ("completed", "skipped"),
                                  "Cost Optimization": ("completed", "skipped")}
    assert workspace.tables(CI_SCHEMA) == []


# Tokens whose raw, percent-, form- and HTML-encoded forms all differ.
SECRET_GITHUB = "ghs_Qm19+gh/t0k&en=Z"
SECRET_CLOUD = "cl0ud_Qm19+c/t0k&en=Y"


def encoded_forms(*secrets):
    forms = set()
    for secret in secrets:
        forms |= {secret, quote(secret), quote(secret, safe=""), quote_plus(secret), html.escape(secret)}
    return sorted(forms)


def with_zip_members(where, data):
    """``(where, data)``, and each member when ``data`` is a zip archive."""
    yield where, data
    if data[:4] == b"PK\x03\x04":
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            for name in archive.namelist():
                yield f"{where}:{name}", archive.read(name)


def files_under(*roots):
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.is_file() and not path.is_symlink():
                yield from with_zip_members(str(path), path.read_bytes())


def bodies_received(cloud, github, logs):
    """What the stand-ins received, less the credential fields themselves."""
    for number, request in enumerate(cloud.requests):
        where = f"cloud {request['method']} {request['path']} #{number}"
        query = [pair for pair in parse_qsl(request["query"], keep_blank_values=True) if pair[0] != "token"]
        yield f"{where} query", repr(query).encode()
        if "json" in request:
            kept = [pair for pair in request["json"] if pair[0] != "token"] if isinstance(request["json"], list) else request["json"]
            yield f"{where} json", repr(kept).encode()
        if "fields" in request:
            yield f"{where} fields", repr([pair for pair in request["fields"] if pair[0] != "token"]).encode()
            for name, filename, data in [request["file"]] if isinstance(request["file"], tuple) else request["file"]:
                yield from with_zip_members(f"{where} file {name}", data)
    for number, request in enumerate(github.requests):
        where = f"github {request['method']} {request['path']} #{number}"
        yield where, f"{request['path']} {request['query']} {request['body']}".encode()
    for number, request in enumerate(logs.requests):
        yield f"log records #{number}", repr(request["records"]).encode()


@pytest.mark.parametrize("command", ["ci", "refresh"])
def test_tokens_never_reach_files_services_or_output(ci_run, command):
    """Tokens pasted as secrets often are, white space around them: the
    services receive them without it, and no form of them shows anywhere."""
    workspace, github, cloud, settings, work = ci_run
    github.token = SECRET_GITHUB
    cloud.require_token(SECRET_CLOUD)
    with LogReceiver() as logs:
        done = run_quillmere(
            command, "--org-id", "org-1", "--github-token", f" {SECRET_GITHUB}\n", "--token", f"\t{SECRET_CLOUD}\r\n",
            cwd=work, env={"QUILLMERE_LOG_TOKEN": "log-source", "QUILLMERE_LOG_HOST": logs.url}, waits=False)
        assert done.returncode == 0, done.stdout + done.stderr
        received = list(bodies_received(cloud, github, logs))

    # The run did what leaks would ride on: dbt wrote its run results and
    # log, and the comment or the upload went out.
    assert (workspace.shop / "logs" / "dbt.log").exists()
    if command == "ci":
        assert (workspace.target / "run_results.json").exists()
        assert "Arguments" in github.comment_bodies(OWNER, REPO, NUMBER)[0]
    else:
        assert cloud.uploads and (work / "artifacts.zip").exists()
    forms = encoded_forms(SECRET_GITHUB, SECRET_CLOUD)
    places = [("stdout", done.stdout.encode()), ("stderr", done.stderr.encode())]
    places += list(files_under(workspace.root, work)) + received
    leaks = sorted({where for where, data in places for form in forms if form.encode() in data})
    assert leaks == []


def test_a_github_token_a_header_cannot_carry_fails_ci_by_its_position(ci_run):
    workspace, github, cloud, settings, work = ci_run
    pasted = "ghs_Qm19\nsecond-line\n"
    with LogReceiver() as logs:
        done = run_quillmere(
            "ci", "--org-id", "org-1", "--github-token", pasted, "--token", CLOUD_TOKEN, cwd=work,
            env={"QUILLMERE_LOG_TOKEN": "log-source", "QUILLMERE_LOG_HOST": logs.url}, waits=False)
        records = repr(logs.requests)

    assert done.returncode == 1
    message = "CI Failed: the GitHub token holds a character that a request header cannot carry (position 8)"
    assert message in done.stdout.splitlines() and message in records
    assert github.requests == []
    for shown in (done.stdout, done.stderr, records):
        assert "ghs_Qm19" not in shown and "second-line" not in shown


def test_start_up_binds_the_package_s_names():
    import importlib

    imports = [
        ("quillmere.cli.ci.checks.slim_ci", "run_slim_ci"), ("quillmere.cli.ci.github_bot", "CIConfig"),
        ("quillmere.cli.ci.github_bot", "GithubCIBot"), ("quillmere.cli.ci.steps.breaking_changes", "BreakingChangesCheck"),
        ("quillmere.cli.ci.steps.cost_optimization", "CostOptimizationCheck"),
        ("quillmere.cli.ci.steps.slim_ci", "SlimCICheck"), ("quillmere.cli.dbt.dialect", "DBTDialect"),
        ("quillmere.cli.dbt.dialect", "DBTVersion"), ("quillmere.cli.dbt.errors", "DBTError"),
        ("quillmere.cli.dbt.utils", "delete_schema"), ("quillmere.cli.lib.install", "setup_dbt"),
        ("quillmere.cli.lib.logger", "Logger"), ("quillmere.cli.lineage.lineage", "get_lineage"),
        ("quillmere.cli.lineage.parse", "get_table_lineage_only"), ("quillmere.cli.modify_yaml", "modify_yaml"),
        ("quillmere.cli.preview.query", "query_preview_parallel"),
        ("quillmere.cli.preview.validate", "get_validation_parallel"), ("quillmere.cli.project", "DBTProject"),
        ("quillmere.cli.transition", "DBTTransition"), ("quillmere.cloud.artifacts", "get_artifacts"),
        ("quillmere.cloud.artifacts", "save_artifacts"), ("quillmere.cloud.workflows", "create_ci_workflow_run"),
        ("quillmere.cloud.workflows", "create_refresh_artifacts_workflow_run"),
    ]
    for module, name in imports:
        assert getattr(main, name) is getattr(importlib.import_module(module), name), name


# ---------------------------------------------------------------- stopped runs

# A model that dbt cannot cancel: a Python model waiting 25 seconds (not
# through time.sleep, which the child's waits cut short).
SLOW_MODEL = "def model(dbt, session):\n    import threading\n    threading.Event().wait(25)\n    return session.sql('select 1 as id')\n"


def stop_like(child, signals):
    """Sends each (seconds after the first, signal) in turn while ``child``
    runs, as GitHub's cancellation (SIGINT, SIGTERM 7.5 s later, SIGKILL 2.5 s
    after that) or a container stop (SIGTERM, then SIGKILL) does; returns
    the child's output."""
    start = time.monotonic()
    for delay, number in signals:
        try:
            child.wait(max(0.0, start + delay - time.monotonic()))
            break
        except subprocess.TimeoutExpired:
            child.send_signal(number)
    return child.communicate(timeout=60)


@pytest.mark.parametrize(
    "signals, status, failing_edits",
    [
        # A container stop: SIGTERM, SIGKILL 2.5 s later; GitHub failing once.
        ([(0, signal.SIGTERM), (2.5, signal.SIGKILL)], 143, 1),
        # GitHub's cancellation, GitHub failing once on every closing edit.
        ([(0, signal.SIGINT), (7.5, signal.SIGTERM), (10, signal.SIGKILL)], 130, 3),
    ],
)
def test_a_run_stopped_while_dbt_runs_a_model_closes_every_check_run(ci_run, signals, status, failing_edits):
    workspace, github, cloud, settings, work = ci_run
    (workspace.shop / "models" / "slow.py").write_text(SLOW_MODEL)
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    # Real waits: the back-off and PyGithub's spacing of writes count.
    child = subprocess.Popen([sys.executable, "-m", "quillmere", *OPTIONS], cwd=work, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        log = workspace.shop / "logs" / "dbt.log"
        deadline = time.monotonic() + 120
        while not (log.exists() and "START python table model" in log.read_text()):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        edits_so_far = len(github.requests_to("PATCH", "/check-runs/"))
        # Every other edit from here on fails, once each.
        for number in range(failing_edits):
            github.fail_next("PATCH", "/check-runs/", 503 if number % 2 else 502, after=number)
        out, err = stop_like(child, signals)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == status, out + err
    assert check_runs(github) == {"Slim CI": ("completed", "failure"), "Breaking Changes": ("completed", "cancelled"),
                                  "Cost Optimization": ("completed", "cancelled")}
    assert len(github.requests_to("PATCH", "/check-runs/")) > edits_so_far + failing_edits
