"""profiles.yml: the target of the project's profile, rewriting it, the database
name, and dbt's adapter connection in this process."""
import dataclasses
import os
import stat
from argparse import Namespace

import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTArgs, DBTProject

PROFILES = """\
# profiles for the tests
shop:
  target: dev   # the default
  outputs:
    dev:
      type: duckdb
      path: dev.duckdb
      schema: main
    prod:
      type: duckdb
      path: prod.duckdb # production
      schema: analytics
other:
  target: x
  outputs:
    x:
      type: duckdb
      path: x.duckdb
"""


def make_project(root, profiles=PROFILES, dialect=DBTDialect.DUCKDB, project_yml="name: shop\nprofile: shop\n", **kwargs):
    root.mkdir(parents=True, exist_ok=True)
    if project_yml is not None:
        (root / "dbt_project.yml").write_text(project_yml)
    if profiles is not None:
        (root / "profiles.yml").write_text(profiles)
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8, **kwargs)


def test_target_is_the_default_output_inside_the_profiles(tmp_path):
    project = make_project(tmp_path / "p")
    profiles, target = project.get_profile_target()
    assert dict(target) == {"type": "duckdb", "path": "dev.duckdb", "schema": "main"}
    assert profiles["shop"]["outputs"]["dev"] is target

    target["schema"] = "changed"
    project.update_profile(profiles)
    text = (tmp_path / "p" / "profiles.yml").read_text()
    assert text == PROFILES.replace("schema: main", "schema: changed")


@pytest.mark.parametrize("environment, path", [
    ({"DBT_TARGET": ""}, "dev.duckdb"),
    ({"DBT_TARGET": "prod"}, "prod.duckdb"),
    ({"DBT_PROFILE": "other"}, "x.duckdb"),
    # a templated default target is rendered as dbt renders it
    ({"DBT_PROFILE": "chosen"}, "chosen-prod.duckdb"),
    ({"DBT_PROFILE": "chosen", "QM_CHOSEN_TARGET": "dev"}, "chosen-dev.duckdb"),
])
def test_target_is_the_output_dbt_will_use(tmp_path, monkeypatch, environment, path):
    chosen = ("chosen:\n  target: \"{{ env_var('QM_CHOSEN_TARGET', 'prod') }}\"\n  outputs:\n"
              "    dev: {type: duckdb, path: chosen-dev.duckdb}\n    prod: {type: duckdb, path: chosen-prod.duckdb}\n")
    project = make_project(tmp_path / "p", profiles=PROFILES + chosen)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    profiles, target = project.get_profile_target()
    assert target["path"] == path
    assert any(target is output for profile in profiles.values() for output in profile["outputs"].values())


def test_profile_rewrite_keeps_link_and_mode(tmp_path):
    real = tmp_path / "real" / "profiles.yml"
    real.parent.mkdir()
    real.write_text(PROFILES)
    real.chmod(0o600)
    project = make_project(tmp_path / "p", profiles=None, dbt_profiles_dir=str(tmp_path / "p"))
    (tmp_path / "p" / "profiles.yml").symlink_to(real)
    profiles, target = project.get_profile_target()
    target["path"] = "other.duckdb"
    project.update_profile(profiles)
    assert (tmp_path / "p" / "profiles.yml").is_symlink()
    assert "path: other.duckdb" in real.read_text()
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert sorted(os.listdir(real.parent)) == ["profiles.yml"]


def test_profiles_are_read_where_the_dbt_runs_read_them(tmp_path, monkeypatch):
    """A relative profiles directory counts from the project root, as in dbt's runs,
    whatever the working directory and DBT_PROFILES_DIR say."""
    project = make_project(tmp_path / "p", profiles=None, dbt_profiles_dir="conf")
    (tmp_path / "p" / "conf").mkdir()
    (tmp_path / "p" / "conf" / "profiles.yml").write_text(PROFILES)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "profiles.yml").write_text(PROFILES.replace("schema: main", "schema: wrong"))
    monkeypatch.setenv("DBT_PROFILES_DIR", str(elsewhere))
    monkeypatch.chdir(elsewhere)
    assert project.get_profile_target()[1]["schema"] == "main"


def test_missing_project_file(tmp_path):
    project = make_project(tmp_path / "p", project_yml=None)
    with pytest.raises(Exception, match="^No dbt project yml found$"):
        project.get_profile_target()


@pytest.mark.parametrize(
    "output, db",
    [
        ("      project: p\n      database: d\n", "p"),
        ("      database: d\n", "d"),
        # the key of PostgreSQL and Redshift profiles, after the other two
        ("      dbname: n\n", "n"),
        ("      database: d\n      dbname: n\n", "d"),
        ("      path: x.duckdb\n", None),
    ],
)
def test_database_name_of_the_target(tmp_path, output, db):
    profiles = "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n" + output
    project = make_project(tmp_path / "p", profiles=profiles)
    if db is None:
        with pytest.raises(Exception, match="^No database name found in profile target$"):
            project.get_db()
        assert not hasattr(project, "db")
        return
    project.get_db()
    assert project.db == db
    (tmp_path / "p" / "profiles.yml").write_text(profiles.replace(": " + db + "\n", ": new\n"))
    project.get_db()
    assert project.db == db
    project.get_db(force_read=True)
    assert project.db == "new"


def test_dbt_args_record():
    args = DBTArgs("profiles", "project")
    assert (args.profile, args.target, args.vars, args.threads) == (None, None, {}, None)
    assert DBTArgs("a", "b").vars is not DBTArgs("a", "b").vars
    assert args == DBTArgs(profiles_dir="profiles", project_dir="project")
    with pytest.raises(dataclasses.FrozenInstanceError):
        args.profile = "x"
    namespace = args.to_namespace()
    assert namespace == Namespace(profiles_dir="profiles", project_dir="project", profile=None, target=None, vars={}, threads=None)
    assert namespace.vars is not args.vars
    assert [f.name for f in dataclasses.fields(DBTArgs)] == ["profiles_dir", "project_dir", "profile", "target", "vars", "threads"]


# ---------------------------------------------------------------- connection


def _event_manager():
    try:
        from dbt.events.functions import EVENT_MANAGER
    except ImportError:
        from dbt_common.events.event_manager_client import get_event_manager

        return get_event_manager()
    return EVENT_MANAGER


@pytest.fixture
def adapters_reset():
    yield
    from dbt.adapters.factory import reset_adapters

    reset_adapters()


def test_connection_runs_a_query_on_duckdb(sample_project, adapters_reset):
    project = DBTProject(dbt_root_path=str(sample_project), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    loggers = _event_manager().loggers
    project.get_dbt_connection()
    first = project.connection.name
    assert len(first) == 100 and first.isascii() and first.isalpha()
    assert _event_manager().loggers is loggers
    cursor = project.connection.handle.cursor()
    cursor.execute("select count(*) from main.fct_orders")
    assert cursor.fetchone()[0] > 0
    project.get_dbt_connection()
    assert project.connection.name != first


def test_loggers_come_back_when_registration_fails(sample_project, monkeypatch, adapters_reset):
    import dbt.adapters.factory

    def refuse(*args, **kwargs):
        raise RuntimeError("no adapter today")

    monkeypatch.setattr(dbt.adapters.factory, "register_adapter", refuse)
    project = DBTProject(dbt_root_path=str(sample_project), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    loggers = _event_manager().loggers
    with pytest.raises(RuntimeError, match="no adapter today"):
        project.get_dbt_connection()
    assert _event_manager().loggers is loggers
    assert not hasattr(project, "connection")


@pytest.mark.parametrize(
    "parts, message",
    [((1,), r"^not enough values to unpack \(expected 2, got 1\)$"), ((1, 2, 3), r"^too many values to unpack \(expected 2\)$")],
)
def test_configuration_parts_are_unpacked_into_two(sample_project, monkeypatch, parts, message):
    from dbt.config import RuntimeConfig

    monkeypatch.setattr(RuntimeConfig, "collect_parts", classmethod(lambda cls, args: parts))
    project = DBTProject(dbt_root_path=str(sample_project), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    with pytest.raises(ValueError, match=message):
        project.get_dbt_connection()
    assert not hasattr(project, "connection")


def test_connection_runs_a_query_on_postgres(postgres_project, adapters_reset):
    project = DBTProject(dbt_root_path=str(postgres_project.root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    project.get_dbt_connection()
    with project.connection.handle.cursor() as cursor:
        cursor.execute("select current_user, current_database()")
        assert cursor.fetchone() == (postgres_project.server["user"], postgres_project.server["dbname"])
    assert project.connection.credentials.schema == postgres_project.schema


def test_connection_opens_the_output_dbt_target_picks(postgres_project, adapters_reset, monkeypatch):
    monkeypatch.setenv("DBT_TARGET", "prod")
    project = DBTProject(dbt_root_path=str(postgres_project.root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    project.get_dbt_connection()
    assert project.connection.credentials.schema == postgres_project.schema + "_prod"
