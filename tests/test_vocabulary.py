"""Dialects, versions, command lists, profile key tables and macro templates."""
import copy
import json

import pytest

from quillmere.cli.dbt.commands import DEFER_ELIGIBLE, NOT_TARGET_ELIGIBLE
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.dbt.profile_helpers import MAXIMUM_BYTES_BILLED, SCHEMA_HELPER
from quillmere.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE


def test_members_in_order_and_equal_to_their_values():
    assert [m.value for m in DBTDialect] == ["bigquery", "snowflake", "databricks", "redshift", "postgres", "duckdb"]
    assert [m.name for m in DBTVersion] == ["v1_3", "v1_4", "v1_5", "v1_6", "v1_7", "v1_8"]
    assert [m.value for m in DBTVersion] == ["1.3", "1.4", "1.5", "1.6", "1.7", "1.8"]
    assert DBTDialect.BIGQUERY == "bigquery" and DBTVersion.v1_8 == "1.8"
    assert isinstance(DBTDialect.DUCKDB, str) and DBTDialect.__mro__[1:3] == (str, __import__("enum").Enum)
    assert DBTDialect("bigquery") is DBTDialect.BIGQUERY
    assert {"bigquery": 1}[DBTDialect.BIGQUERY] == 1 and {DBTDialect.BIGQUERY: 1}["bigquery"] == 1


def test_display_text_is_the_member_but_json_and_concatenation_use_the_value():
    assert str(DBTDialect.BIGQUERY) == "DBTDialect.BIGQUERY"
    assert f"{DBTDialect.BIGQUERY}" == "DBTDialect.BIGQUERY"
    assert json.dumps({"d": DBTDialect.BIGQUERY}) == '{"d": "bigquery"}'
    assert "dbt-" + DBTDialect.DUCKDB == "dbt-duckdb"
    assert DBTDialect.DUCKDB.__module__ == "quillmere.cli.dbt.dialect"


@pytest.mark.parametrize("text", ["BigQuery", "BIGQUERY", "mysql"])
def test_unknown_dialect_text(text):
    with pytest.raises(ValueError):
        DBTDialect(text)


def test_unknown_version_text():
    with pytest.raises(ValueError):
        DBTVersion("1.9")


def test_command_lists():
    assert DEFER_ELIGIBLE == ["run", "test", "build", "compile", "snapshot"]
    assert NOT_TARGET_ELIGIBLE == ["debug", "deps", "init"]


def test_schema_helper():
    assert list(SCHEMA_HELPER) == ["snowflake", "databricks", "redshift", "postgres", "duckdb", "bigquery"]
    last = list(SCHEMA_HELPER)[-1]
    assert last is DBTDialect.BIGQUERY
    assert SCHEMA_HELPER["bigquery"] == {"dataset": {"value": "", "alternative_keys": ["schema"], "add_if_missing": False}}
    assert SCHEMA_HELPER[DBTDialect.SNOWFLAKE] == {"schema": {"value": "", "add_if_missing": False}}
    assert list(SCHEMA_HELPER["postgres"]["schema"]) == ["value", "add_if_missing"]
    assert "mysql" not in SCHEMA_HELPER
    maps = [SCHEMA_HELPER[k] for k in SCHEMA_HELPER]
    entries = [next(iter(m.values())) for m in maps]
    assert len({id(m) for m in maps}) == 6 and len({id(e) for e in entries}) == 6


def test_changing_one_entry_leaves_the_others():
    saved = copy.deepcopy(SCHEMA_HELPER)
    try:
        SCHEMA_HELPER["duckdb"]["schema"]["value"] = "changed"
        assert all(SCHEMA_HELPER[k]["schema"]["value"] == "" for k in ("snowflake", "databricks", "redshift", "postgres"))
    finally:
        SCHEMA_HELPER["duckdb"]["schema"]["value"] = saved["duckdb"]["schema"]["value"]


def test_maximum_bytes_billed():
    assert MAXIMUM_BYTES_BILLED == {
        "bigquery": {"maximum_bytes_billed": {"value": 1, "alternative_keys": [], "add_if_missing": True}}
    }
    assert next(iter(MAXIMUM_BYTES_BILLED)) is DBTDialect.BIGQUERY


def test_templates():
    filled = BASIC_MACRO_TEMPLATE.replace("<macro_contents>", "a\nb").replace("<macro_name>", "m_1")
    assert filled.split("\n") == ["{% macro m_1() %}", "a", "b", "{% endmacro %}"]
    assert not filled.endswith("\n")
    assert QUERY_PREVIEW_TEMPLATE.split("\n") == [
        "{% macro <macro_name>() %}",
        "{% set preview %}",
        "<macro_contents>",
        "{% endset %}",
        "{% set results = run_query(preview) %}",
        "{{ results.to_json('<save_path>') }}",
        "{% endmacro %}",
    ]
