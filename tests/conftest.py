import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SAMPLE_PROJECT = REPO / "examples" / "duck_shop"
DBT = str(Path(sys.executable).with_name("dbt"))

# Settings that would leak the machine's (or the developer's) configuration
# into a test.
_MACHINE_SETTINGS = [
    "DBT_PROFILES_DIR",
    "DBT_TARGET_PATH",
    "DBT_PROJECT_DIR",
    "QUILLMERE_DUCKDB_PATH",
    "QUILLMERE_KEY",
    "QUILLMERE_LOG_TOKEN",
    "QUILLMERE_LOG_HOST",
    "QUILLMERE_ANALYTICS_KEY",
    "QUILLMERE_ANALYTICS_HOST",
    "QUILLMERE_CLOUD_API_URL",
    "QUILLMERE_VARS",
    "GITHUB_EVENT_PATH",
    "GITHUB_API_URL",
    "GITHUB_TOKEN",
]


@pytest.fixture(autouse=True)
def isolated_machine(monkeypatch, tmp_path_factory):
    """Keeps each test away from the machine's dbt settings and ~/.dbt."""
    for name in _MACHINE_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("DBT_SEND_ANONYMOUS_USAGE_STATS", "false")
    yield


# Child processes (`python -m quillmere` in a temporary working directory)
# must import the build under test: a relative PYTHONPATH such as
# "build/dev" would resolve against their own working directory and fall
# through to whatever quillmere the environment has installed.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(entry) if entry else entry for entry in os.environ["PYTHONPATH"].split(os.pathsep)
    )

# Test modules import this module's helpers as ``root_conftest``: the name
# "conftest" belongs to whichever directory's conftest pytest read last.
sys.modules.setdefault("root_conftest", sys.modules[__name__])


def run_dbt(project_dir, *args, env=None):
    full_env = dict(os.environ, DBT_PROFILES_DIR=str(project_dir), DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    full_env.update(env or {})
    return subprocess.run(
        [DBT, *args], cwd=project_dir, env=full_env, capture_output=True, text=True, check=True
    )


_DUCKDB_RELATIONS = """\
import duckdb, json, sys
con = duckdb.connect(sys.argv[1], read_only=sys.argv[2] != "mark")
listing = ("select schema_name, table_name, 'TABLE', comment from duckdb_tables() union all "
           "select schema_name, view_name, 'VIEW', comment from duckdb_views() where not internal")
if sys.argv[2] == "mark":
    for schema, name, kind, _ in con.execute(listing).fetchall():
        quoted = '"{}"."{}"'.format(schema.replace('"', '""'), name.replace('"', '""'))
        con.execute("comment on {} {} is 'kept'".format(kind.lower(), quoted))
print(json.dumps(sorted(con.execute(listing).fetchall())))
"""


def duckdb_relations(path, mark=False):
    """(schema, name, kind, comment) of every relation of a duckdb file, read
    by a child process once dbt has closed the file.  ``mark`` first gives
    each relation a comment of its own: a relation that dbt drops and builds
    again comes back without it."""
    done = subprocess.run([sys.executable, "-c", _DUCKDB_RELATIONS, str(path), "mark" if mark else "read"],
                          capture_output=True, text=True, check=True)
    return [tuple(row) for row in json.loads(done.stdout)]


def kill_when_ready(child, ready, timeout=30):
    """Kills ``child`` (a Popen) with SIGKILL as soon as ``ready()`` gives a
    true value while it runs, and returns that value.  The child is killed
    also when it never gets ready."""
    try:
        deadline = time.monotonic() + timeout
        while not (found := ready()):
            assert child.poll() is None, "the command ended before it was ready"
            assert time.monotonic() < deadline, "the command was never ready"
            time.sleep(0.02)
        os.kill(child.pid, signal.SIGKILL)
        assert child.wait(10) == -signal.SIGKILL
        return found
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.fixture(scope="session")
def dbt():
    """``run_dbt`` for test modules: ``dbt(project_dir, "run", env=...)``."""
    return run_dbt


@pytest.fixture(scope="session")
def built_sample_project(tmp_path_factory):
    """The sample project, seeded, run and documented once per session.

    Treat it as read-only: copy it (``sample_project``) to change anything.
    """
    root = tmp_path_factory.mktemp("built") / "duck_shop"
    shutil.copytree(SAMPLE_PROJECT, root, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*"))
    env = {"QUILLMERE_DUCKDB_PATH": str(root / "target" / "duck_shop.duckdb")}
    for command in (["seed"], ["run"], ["docs", "generate"]):
        run_dbt(root, *command, env=env)
    return root


@pytest.fixture(scope="session")
def built_generated_project(tmp_path_factory):
    """A project of 30 models from the benchmark's generator (bench/generate_project.py),
    seeded, run and documented once per session.  Read-only, like ``built_sample_project``."""
    sys.path.insert(0, str(REPO / "bench"))
    try:
        from generate_project import write_project
    finally:
        sys.path.remove(str(REPO / "bench"))
    root = tmp_path_factory.mktemp("generated") / "bench"
    write_project(root, 30)
    env = {"QUILLMERE_BENCH_DUCKDB": str(root / "target" / "bench.duckdb")}
    for command in (["seed"], ["run"], ["docs", "generate"]):
        run_dbt(root, *command, env=env)
    return root


@pytest.fixture
def sample_project(built_sample_project, tmp_path, monkeypatch):
    """A private copy of the built sample project with its own duckdb file."""
    root = tmp_path / "duck_shop"
    shutil.copytree(built_sample_project, root, ignore=shutil.ignore_patterns("logs"))
    monkeypatch.setenv("QUILLMERE_DUCKDB_PATH", str(root / "target" / "duck_shop.duckdb"))
    return root


# ---------------------------------------------------------------- PostgreSQL

# Settings printed by `scripts/postgres start` (scripts/test evals them).
_POSTGRES_SETTINGS = [
    "QUILLMERE_TEST_PG_HOST",
    "QUILLMERE_TEST_PG_PORT",
    "QUILLMERE_TEST_PG_USER",
    "QUILLMERE_TEST_PG_PASSWORD",
    "QUILLMERE_TEST_PG_DBNAME",
]


def _postgres_required():
    return any(os.environ.get(name, "").lower() not in ("", "0", "false") for name in ("CI", "QUILLMERE_REQUIRE_POSTGRES"))


@pytest.fixture(scope="session")
def postgres_server():
    """The test PostgreSQL server's settings, as a map host/port/user/password/dbname.

    Without them the test is skipped; in CI (or with QUILLMERE_REQUIRE_POSTGRES
    set) it fails instead, so the PostgreSQL tests cannot silently drop out.
    """
    missing = [name for name in _POSTGRES_SETTINGS if not os.environ.get(name)]
    if missing:
        message = 'no PostgreSQL test server (run eval "$(scripts/postgres start)"); missing ' + ", ".join(missing)
        if _postgres_required():
            pytest.fail(message)
        pytest.skip(message)
    return {name[len("QUILLMERE_TEST_PG_"):].lower(): os.environ[name] for name in _POSTGRES_SETTINGS}


class PostgresProject:
    """A small dbt project on the test server, in schemas of its own."""

    def __init__(self, root, schema, server):
        self.root = root
        self.schema = schema
        self.server = server

    def connect(self):
        import psycopg2

        return psycopg2.connect(
            host=self.server["host"],
            port=int(self.server["port"]),
            user=self.server["user"],
            password=self.server["password"],
            dbname=self.server["dbname"],
        )

    def query(self, sql, params=None):
        """Runs one statement (autocommit) and returns its rows, or None."""
        with self.connect() as conn:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(sql, params)
                return cur.fetchall() if cur.description else None

    def relations(self):
        """(schema, name, kind, oid) of the relations in this project's schemas: a
        relation built again has another oid."""
        rows = self.query(
            "select n.nspname, c.relname, c.relkind::text, c.oid::bigint from pg_class c "
            "join pg_namespace n on n.oid = c.relnamespace "
            "where lower(n.nspname) like lower(%s) and c.relkind in ('r', 'v', 'm') order by 1, 2",
            (self.schema + "%",),
        )
        return [tuple(row) for row in rows]

    def schemas(self):
        """Names of the server's schemas that start with this project's schema, in any case."""
        rows = self.query(
            "select nspname from pg_namespace where lower(nspname) like lower(%s) order by nspname",
            (self.schema + "%",),
        )
        return [row[0] for row in rows]


_PG_OUTPUT = """\
    {target}:
      type: postgres
      host: "{{{{ env_var('QUILLMERE_TEST_PG_HOST') }}}}"
      port: "{{{{ env_var('QUILLMERE_TEST_PG_PORT') | as_number }}}}"
      user: "{{{{ env_var('QUILLMERE_TEST_PG_USER') }}}}"
      password: "{{{{ env_var('QUILLMERE_TEST_PG_PASSWORD') }}}}"
      dbname: "{{{{ env_var('QUILLMERE_TEST_PG_DBNAME') }}}}"
      schema: {schema}
      threads: 1
"""


def _pg_profile(schema):
    """Test profile for the PostgreSQL server of scripts/postgres: dev and prod targets."""
    return (
        "# Test profile for the PostgreSQL server of scripts/postgres.\n"
        "pg_shop:\n  target: dev\n  outputs:\n"
        + _PG_OUTPUT.format(target="dev", schema=schema)
        + _PG_OUTPUT.format(target="prod", schema=f"{schema}_prod")
    )

_PG_FILES = {
    "dbt_project.yml": 'name: pg_shop\nversion: "1.0.0"\nconfig-version: 2\nprofile: pg_shop\nmodel-paths: ["models"]\nmacro-paths: ["macros"]\n',
    "models/orders.sql": "{{ config(materialized='table') }}\n"
    "select 1 as order_id, 'Ann' as \"CustomerName\", 12.5 as amount\n"
    "union all select 2, 'Bo', 7.25\n",
    "models/order_totals.sql": "{{ config(materialized='view') }}\n"
    "select count(*) as orders, sum(amount) as total from {{ ref('orders') }}\n",
    "macros/.keep": "",
}


def _new_postgres_project(server, parent, more_files=None):
    import uuid

    schema = "qm_" + uuid.uuid4().hex[:12]
    root = parent / "pg_shop"
    for name, text in {**_PG_FILES, **(more_files or {})}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    (root / "profiles.yml").write_text(_pg_profile(schema))
    return PostgresProject(root, schema, server)


def _drop_postgres_project(project):
    for name in project.schemas():
        project.query('drop schema if exists "{}" cascade'.format(name.replace('"', '""')))


@pytest.fixture
def postgres_project(postgres_server, tmp_path):
    """A fresh two-model dbt project on the test server (not yet run).

    Its dev target builds into a schema unique to the test (``.schema``), its
    prod target into that name plus "_prod"; every schema starting with that
    name is dropped afterwards.
    """
    project = _new_postgres_project(postgres_server, tmp_path)
    yield project
    _drop_postgres_project(project)


@pytest.fixture(scope="module")
def built_postgres_project(postgres_server, tmp_path_factory, request):
    """The PostgreSQL project with the requesting test module's ``PG_MORE_FILES``
    added (path -> text), built with ``dbt run`` once for that module.

    Treat it as read-only; its schemas are dropped after the module.
    """
    files = getattr(request.module, "PG_MORE_FILES", {})
    project = _new_postgres_project(postgres_server, tmp_path_factory.mktemp("pg"), files)
    run_dbt(project.root, "run")
    yield project
    _drop_postgres_project(project)


# ---------------------------------------------------------------- cloud service


@pytest.fixture
def cloud_service(monkeypatch):
    """The cloud service stand-in (tests/standins/cloud.py), accepting any
    token, with QUILLMERE_CLOUD_API_URL pointing at it."""
    from standins.cloud import CloudService

    with CloudService() as service:
        monkeypatch.setenv("QUILLMERE_CLOUD_API_URL", service.url)
        yield service
