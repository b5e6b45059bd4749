"""Dropping a schema through a generated macro."""
import os

import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.dbt.macros import generate_and_execute_macro
from quillmere.cli.dbt.templates import BASIC_MACRO_TEMPLATE
from quillmere.cli.dbt.utils import delete_schema
from quillmere.cli.project import DBTProject


def open_project(root, dialect=DBTDialect.DUCKDB):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8)


@pytest.mark.parametrize("schema", ["a b", "a'b", 'a"b', "a;b", "a.b", "a-b", "", "ünïcode", "a\n", "ab\u0660", None])
def test_refused_names_touch_nothing(sample_project, schema):
    project = open_project(sample_project)

    def refuse(*args, **kwargs):
        pytest.fail("dbt must not run")

    project.run_dbt_command = refuse
    before = sorted(os.listdir(project.macro_path))
    output, message, success = delete_schema(project, schema)
    assert (output, success) == ("", False)
    assert repr(schema) in message
    assert sorted(os.listdir(project.macro_path)) == before


@pytest.mark.parametrize(
    "triple, expected",
    [
        (("no heading in here", "", False), ("no heading in here", "", False)),
        (("", "Path '/x' does not exist.", False), ("", "Path '/x' does not exist.", False)),
        (("Database Error\n  denied\n", "a warning", False), ("Database Error\n  denied\n", "", False)),
        (("dropped", "a warning", True), ("dropped", "", True)),
    ],
)
def test_outcome_of_the_run(sample_project, triple, expected):
    """dbt's own failure flag counts; the error text stays empty unless the
    run failed without an error in its output."""
    project = open_project(sample_project)
    project.run_dbt_command = lambda command, **kwargs: triple
    assert delete_schema(project, "anything") == expected


def _duckdb_schemas(project):
    output, saved = generate_and_execute_macro(
        project,
        "schemas",
        "schemas",
        "{% macro <macro_name>() %}{% set r = run_query(\"select schema_name from information_schema.schemata "
        "where catalog_name = 'duck_shop' order by 1\") %}{{ r.to_json('<save_path>') }}{% endmacro %}",
        "",
        "target",
        "schemas",
        "json",
    )
    import json

    return [row["schema_name"] for row in json.loads(saved)]


def test_duckdb_dry_run_then_drop(sample_project):
    project = open_project(sample_project)
    output, saved = generate_and_execute_macro(
        project, "make", "make", BASIC_MACRO_TEMPLATE, "{% do run_query('create schema extra; create table extra.t as select 1 as x') %}"
    )
    assert "extra" in _duckdb_schemas(project), output

    output, error, success = delete_schema(project, "extra", dry_run=True)
    assert success and error == ""
    assert 'DROP SCHEMA IF EXISTS "extra" CASCADE;' in output
    assert "extra" in _duckdb_schemas(project)

    output, error, success = delete_schema(project, "extra")
    assert (error, success) == ("", True), output
    assert "extra" not in _duckdb_schemas(project)
    assert delete_schema(project, "extra")[2]  # a missing schema is no error


def test_postgres_drops_exactly_the_named_schema(postgres_project):
    """A schema created with capitals is the one dropped; its lower-case
    namesake stays.  A dry run only logs the statement."""
    base = postgres_project.schema
    capitals, lower = base + "_Caps", base + "_caps"
    for name in (capitals, lower):
        postgres_project.query(f'create schema "{name}"; create table "{name}".t as select 1 as x')
    project = open_project(postgres_project.root, DBTDialect.POSTGRES)

    output, error, success = delete_schema(project, capitals, dry_run=True)
    assert success and f'DROP SCHEMA IF EXISTS "{capitals}" CASCADE;' in output
    assert sorted(postgres_project.schemas()) == sorted([capitals, lower])

    output, error, success = delete_schema(project, capitals)
    assert (error, success) == ("", True), output
    assert postgres_project.schemas() == [lower]


def test_postgres_refusal_by_the_warehouse(postgres_project):
    project = open_project(postgres_project.root, DBTDialect.POSTGRES)
    output, error, success = delete_schema(project, "pg_catalog")
    assert success is False and error == ""
    assert "Database Error" in output
