"""Commands killed at several points of their start leave nothing running and
nothing behind for good: pool workers (and the resource tracker they keep
alive) end with the killed command, and a temporary target is removed by the
next run that makes one of its own.  Kill points are chosen by what has
happened, never by time."""
import multiprocessing
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest
from root_conftest import kill_when_ready

import quillmere
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.preview.query import query_preview_parallel
from quillmere.cli.project import DBTProject

# Four models beside the fixture project's two: six nodes for a pool of four.
PG_MORE_FILES = {f"models/extra_{n}.sql": f"select {n} as n\n" for n in range(4)}
PG_NODES = ["model.pg_shop.orders", "model.pg_shop.order_totals"] + [f"model.pg_shop.extra_{n}" for n in range(4)]
PACKAGE_BINARY = os.path.realpath(quillmere.__file__)


def proc_text(pid, name):
    try:
        return Path(f"/proc/{pid}/{name}").read_bytes()
    except OSError:
        return b""


def ended(pid):
    """Gone, or a zombie that nothing will run again."""
    stat = proc_text(pid, "stat")
    return not stat or stat[stat.rindex(b")") + 2:][:1] == b"Z"


def marked(mark):
    """Running processes started with the setting QM_KILL_MARK=``mark``: the
    command and everything it started, wherever they were moved."""
    setting = f"QM_KILL_MARK={mark}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and setting in proc_text(entry.name, "environ").split(b"\0") and not ended(entry.name):
            found.append(int(entry.name))
    return found


def workers(pid):
    """The pool workers among the children of ``pid``."""
    found = []
    for entry in Path("/proc").iterdir():
        stat = proc_text(entry.name, "stat") if entry.name.isdigit() else b""
        if stat and int(stat[stat.rindex(b")") + 2:].split()[1]) == pid and b"spawn_main" in proc_text(entry.name, "cmdline"):
            found.append(int(entry.name))
    return found


def command_env(mark, **more):
    env = dict(os.environ, QM_KILL_MARK=mark, **more)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def start(root, dialect, *args, env):
    return subprocess.Popen(
        [sys.executable, "-m", "quillmere", "preview", *args, "--project-dir", str(root), "--target-dir",
         str(root / "target"), "--dialect", dialect, "--version", "1.8"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
    )


def wait_until_gone(mark):
    deadline = time.monotonic() + 60
    try:
        while left := marked(mark):
            assert time.monotonic() < deadline, "still running: " + "; ".join(
                proc_text(pid, "cmdline").replace(b"\0", b" ").decode()[:120] for pid in left)
            time.sleep(0.1)
    finally:
        for pid in marked(mark):
            os.kill(pid, signal.SIGKILL)


# Run by a spawned child: the package first, then what the child reports.
REPORT = """\
import quillmere
import ctypes, os
signal_number = ctypes.c_int()
ctypes.CDLL(None).prctl(2, ctypes.byref(signal_number))  # PR_GET_PDEATHSIG
with open(os.environ["QM_REPORT"], "w") as report:
    print(signal_number.value, "QUILLMERE_POOL_PARENT" in os.environ, file=report)
"""


@pytest.mark.parametrize("named", ["this process", "an ended process"])
def test_a_spawned_worker_is_tied_to_the_parent_named_for_it(monkeypatch, tmp_path, named):
    """A spawned child that imports the package is killed when the process
    named for it ends; one whose parent is not that process (the named one
    ended, the child went to another) ends at once."""
    parent = os.getpid()
    if named == "an ended process":
        ended_parent = subprocess.Popen(["true"])
        ended_parent.wait()
        parent = ended_parent.pid
    monkeypatch.setenv("QUILLMERE_POOL_PARENT", str(parent))
    report = tmp_path / "report"
    monkeypatch.setenv("QM_REPORT", str(report))
    child = multiprocessing.get_context("spawn").Process(target=exec, args=(REPORT, {}))
    child.start()
    child.join(120)
    if named == "this process":
        assert (child.exitcode, report.read_text()) == (0, f"{int(signal.SIGKILL)} False\n")
    else:
        assert child.exitcode == 1 and not report.exists()


# What has happened when the command is killed: its pool's processes exist
# (in the interpreter's start, before anything of the package runs in them),
# they have loaded the package (reading the pool's objects, around their
# initialiser), or they run the nodes' macros.
KILL_POINTS = {
    "first worker started": lambda command, root: len(workers(command.pid)) >= 1,
    "every worker started": lambda command, root: len(workers(command.pid)) == 4,
    "every worker holds the package": lambda command, root: len(found := workers(command.pid)) == 4 and all(
        PACKAGE_BINARY.encode() in proc_text(pid, "maps") for pid in found),
    "workers run macros": lambda command, root: any(".quillmere.sql" in p.name for p in (root / "macros").iterdir()),
}


@pytest.mark.parametrize("point", KILL_POINTS)
def test_pool_workers_end_with_a_killed_command(built_postgres_project, point):
    """Six PostgreSQL nodes in a pool of four: whenever the command is
    killed, its workers and the resource tracker end too."""
    root = built_postgres_project.root
    mark = uuid.uuid4().hex
    command = start(root, "postgres", *PG_NODES, "--no-recompile",
                    env=command_env(mark, DBT_PROFILES_DIR=str(root)))
    assert kill_when_ready(command, lambda: KILL_POINTS[point](command, root), timeout=180)
    wait_until_gone(mark)

    # The project still previews in a pool, the killed run's files removed.
    proj = DBTProject(str(root), DBTDialect.POSTGRES, DBTVersion.v1_8, dbt_profiles_dir=str(root))
    result = query_preview_parallel(proj, PG_NODES[:2], limit=1)
    assert [entry["errors"] for entry in result["stdout"]] == [[], []]
    assert not [p for p in (root / "macros").iterdir() if ".quillmere.sql" in p.name]


def temporary_targets(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("quillmere-target-"))


def test_a_killed_recompile_leaves_its_temporary_target_to_the_next_one(sample_project, tmp_path):
    """The temporary target of a killed recompiling preview carries the
    killed process's id.  A run that makes no temporary target leaves it;
    the next one that makes its own removes it, but not one of a process
    that still runs."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    mark = uuid.uuid4().hex
    env = command_env(mark, TMPDIR=str(folder), DBT_PROFILES_DIR=str(sample_project))
    node = "model.duck_shop.stg_products"
    command = start(sample_project, "duckdb", node, "--recompile", env=env)
    [left] = kill_when_ready(command, lambda: temporary_targets(folder))
    wait_until_gone(mark)
    assert left.startswith(f"quillmere-target-{command.pid}-")
    running = folder / "quillmere-target-1-live"  # process 1 always runs
    running.mkdir()

    def preview(*options):
        done = subprocess.run(
            [sys.executable, "-m", "quillmere", "preview", node, *options, "--project-dir", str(sample_project),
             "--target-dir", str(sample_project / "target"), "--dialect", "duckdb", "--version", "1.8"],
            capture_output=True, text=True, env=env)
        assert done.returncode == 0 and '"success": true' in done.stdout, done.stdout + done.stderr

    preview("--no-recompile")
    assert temporary_targets(folder) == sorted([left, running.name])
    preview("--recompile")
    assert temporary_targets(folder) == [running.name]
