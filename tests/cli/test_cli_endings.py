"""How a lineage run ends: normally, with its reader gone, with standard output closed or on a
full disk, with standard error closed, or interrupted.  A plain command line (run without the
application) and the application give the same output, standard error and status, whether
standard output is buffered or not, and neither prints a traceback or a warning."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

APPLICATION = "import sys\nsys.argv[0] = 'python -m quillmere'\nfrom quillmere.cli.main import app\napp()\n"
PATHS = {"plain": ["-m", "quillmere"], "application": ["-c", APPLICATION]}

CANNOT_WRITE = "quillmere: cannot write the output: "
# ending: (status, standard error); None where standard error is closed.
ENDINGS = {
    "normal": (0, ""),
    "reader gone": (1, ""),
    "stdout closed": (1, CANNOT_WRITE + "[Errno 9] Bad file descriptor\n"),
    "stdout full": (1, CANNOT_WRITE + "[Errno 28] No space left on device\n"),
    "stderr closed": (0, None),
    "interrupted": (130, ""),
}


def command_line(project, target):
    nodes = sorted(f"model.bench.{path[:-4]}" for path in os.listdir(project / "models"))
    return ["lineage", *nodes, "--project-dir", str(project), "--target-dir", str(target),
            "--dialect", "duckdb", "--version", "1.8"]


def environment(project, buffered):
    env = dict(os.environ, DBT_PROFILES_DIR=str(project), QUILLMERE_LINEAGE_WORKERS="2",
               QUILLMERE_BENCH_DUCKDB=str(project / "target" / "bench.duckdb"))
    env.pop("QUILLMERE_ANALYTICS_KEY", None)
    if buffered:
        env.pop("PYTHONUNBUFFERED", None)
    else:
        env["PYTHONUNBUFFERED"] = "1"
    return env


def processes():
    """(pid, parent pid, session id, command line) of every process there is."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    yield int(entry), int(fields[1]), int(fields[3]), f.read()
            except (OSError, IndexError, ValueError):
                pass  # gone meanwhile


def workers_of(pid):
    """The processes `pid` forked (they run its command line)."""
    own = next((line for p, _, _, line in processes() if p == pid), None)
    return [p for p, parent, _, line in processes() if parent == pid and line == own]


def wait_for_session_end(session):
    """Waits until no process of the session is left: one that outlives the command (a
    resource tracker reporting leaks) still writes on its standard error."""
    deadline = time.monotonic() + 60
    while any(s == session for _, _, s, _ in processes()):
        assert time.monotonic() < deadline, "processes of the run outlived it"
        time.sleep(0.02)


def interrupt_mid_run(child):
    """Ctrl-C while the lineage is being worked out: SIGINT to the child's process group (its
    own session) once its workers run.  The group is stopped while the signal is sent, so it
    lands mid-run however fast the machine is."""
    deadline = time.monotonic() + 120
    while not workers_of(child.pid):
        assert child.poll() is None, "the run ended before its workers started"
        assert time.monotonic() < deadline, "no workers started"
        time.sleep(0.005)
    os.killpg(child.pid, signal.SIGSTOP)
    try:
        assert child.poll() is None, "the run ended before it was interrupted"
        os.killpg(child.pid, signal.SIGINT)
    finally:
        os.killpg(child.pid, signal.SIGCONT)


def run(path, ending, buffered, project, words, tmp_path):
    out_file, err_file = tmp_path / f"{path}.out", tmp_path / f"{path}.err"
    stdout = {"reader gone": subprocess.PIPE, "stdout full": "/dev/full"}.get(ending, out_file)
    streams = {"stdout": stdout if stdout is subprocess.PIPE else open(stdout, "wb"),
               "stderr": open(err_file, "wb")}
    argv = [sys.executable, *PATHS[path], *words]
    if ending in ("stdout closed", "stderr closed"):
        closed = 1 if ending == "stdout closed" else 2
        argv = ["sh", "-c", f'exec "$@" {closed}>&-', "sh", *argv]
    child = subprocess.Popen(argv, **streams, env=environment(project, buffered), start_new_session=True)
    for stream in streams.values():
        if stream is not subprocess.PIPE:
            stream.close()
    if ending == "reader gone":
        child.stdout.close()  # before anything is written
    try:
        if ending == "interrupted":
            interrupt_mid_run(child)
        status = child.wait(300)
        wait_for_session_end(child.pid)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    stderr = None if ending == "stderr closed" else err_file.read_text()
    stdout = out_file.read_bytes() if out_file.exists() else b""
    return status, stdout, stderr


@pytest.fixture
def uncompiled_target(built_generated_project, tmp_path):
    """Makes a copy of the generated project's target with neither compiled files nor compiled
    code in its manifest: a lineage run on it compiles every model with dbt in its own process
    first (and keeps the compiled files there)."""
    copies = iter(range(100))

    def copy():
        target = tmp_path / f"target{next(copies)}"
        shutil.copytree(built_generated_project / "target", target,
                        ignore=shutil.ignore_patterns("compiled", "run", "*.duckdb*"))
        manifest = json.loads((target / "manifest.json").read_text())
        for node in manifest["nodes"].values():
            node.pop("compiled_code", None)
            node["compiled"] = False
        (target / "manifest.json").write_text(json.dumps(manifest))
        return target

    return copy


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_plain_lineage_run_ends_as_the_application_ends_it(built_generated_project, ending, buffered, tmp_path):
    project = built_generated_project
    words = command_line(project, project / "target")
    plain = run("plain", ending, buffered, project, words, tmp_path)
    application = run("application", ending, buffered, project, words, tmp_path)
    assert plain == application
    status, stdout, stderr = plain
    assert (status, stderr) == ENDINGS[ending]
    if ending in ("normal", "stderr closed"):
        lines = stdout.decode().splitlines()
        assert len(lines) == 1 and json.loads(lines[0])["success"] is True
    else:
        assert stdout == b""


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_a_run_that_compiled_with_dbt_in_process_leaves_no_warning(
        built_generated_project, uncompiled_target, buffered, tmp_path):
    project = built_generated_project
    plain = run("plain", "normal", buffered, project, command_line(project, uncompiled_target()), tmp_path)
    application = run("application", "normal", buffered, project, command_line(project, uncompiled_target()), tmp_path)
    assert plain == application
    status, stdout, stderr = plain
    assert (status, stderr) == (0, "")
    envelope = json.loads(stdout)
    assert envelope["success"] is True and envelope["stdout"]["lineage"]["links"]


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("ending", ["reader gone", "stdout full"])
@pytest.mark.parametrize("words", [["get", "dialect"], ["get", "nothing"], ["parse"]], ids=" ".join)
def test_every_envelope_that_cannot_be_written_ends_the_run_with_status_1(
        built_generated_project, words, ending, buffered, tmp_path):
    project = built_generated_project
    target = tmp_path / "target"
    shutil.copytree(project / "target", target, ignore=shutil.ignore_patterns("*.duckdb*"))
    words = [*words, "--project-dir", str(project), "--target-dir", str(target), "--dialect", "duckdb",
             "--version", "1.8"]
    assert run("plain", ending, buffered, project, words, tmp_path) == (1, b"", ENDINGS[ending][1])
