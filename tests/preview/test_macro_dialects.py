"""Statements and outcomes of the macro dialects (snowflake, databricks, redshift,
postgres), with a recorder in place of the macro runner.

The recorder checks what would be sent to the warehouse and answers with a
canned (stdout, stderr, success, saved) tuple, as the runner does.
"""
import json

import pytest

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.dbt.templates import QUERY_PREVIEW_TEMPLATE
from quillmere.cli.preview import describe as describe_module
from quillmere.cli.preview import query as query_module
from quillmere.cli.preview import validate as validate_module

NODE = "model.shop.orders"


class StubProject:
    """What the per-node functions read of a project, for a warehouse that is not here."""

    def __init__(self, dialect, relation_name='"db"."main"."orders"', sql="select 1 as id\nfrom t"):
        self.dialect = DBTDialect(dialect)
        self.relation_name = relation_name
        self.sql = sql
        self.target_path = "/proj/target"
        self.manifest_path = "/proj/target/manifest.json"
        self.reparsed = 0

    def mount_manifest(self, read=True, force_read=False, force_run=False):
        if force_run:
            self.reparsed += 1

    def get_relation_name(self, node_id):
        return self.relation_name

    def get_compiled_sql(self, node_id, *args, **kwargs):
        return self.sql


class Recorder:
    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, proj, **kwargs):
        self.calls.append(kwargs)
        return self.answers.pop(0)

    @property
    def statement(self):
        (call,) = self.calls
        return call["macro_contents"]


@pytest.fixture
def recorder(monkeypatch):
    def install(*answers):
        rec = Recorder(*answers)
        for module in (describe_module, query_module, validate_module):
            monkeypatch.setattr(module, "_run_generated_macro", rec)
        return rec

    return install


def rows(*maps):
    return json.dumps(list(maps))


# ---------------------------------------------------------------- validate

SQL = "select 1 as id\nfrom t"
EXPLAIN = "EXPLAIN (\n    select 1 as id\n    from t\n)\n"
SNOWFLAKE_FAILURE = (
    "Encountered an error while running operation: Database Error\n"
    "  002003 (42S02): SQL compilation error: Object 'T' does not exist or not authorized."
)


@pytest.mark.parametrize(
    "dialect, answer, expected",
    [
        pytest.param(
            "snowflake",
            ("ok", "", True, rows({"content": json.dumps({"GlobalStats": {"bytesAssigned": 10**12}})})),
            ([], 10**12, 5.0),
            id="snowflake-plan-bytes",
        ),
        pytest.param(
            "snowflake",
            (SNOWFLAKE_FAILURE, "", False, None),
            ([("DatabaseError", "SQL compilation error: Object 'T' does not exist or not authorized.")], None, None),
            id="snowflake-error-after-first-colon",
        ),
        pytest.param(
            "databricks",
            ("ok", "", True, rows({"plan": "Error occurred during query planning: "}, {"plan": "[TABLE_OR_VIEW_NOT_FOUND] t"})),
            ([("DatabaseError", "[TABLE_OR_VIEW_NOT_FOUND] t")], None, None),
            id="databricks-planning-error",
        ),
        pytest.param("databricks", ("ok", "", True, rows({"plan": "== Physical Plan =="})), ([], None, None), id="databricks-plan"),
        pytest.param("redshift", ("ok", "", True, rows({"QUERY PLAN": "Seq Scan"})), ([], None, None), id="redshift-plan"),
        pytest.param(
            "postgres",
            ("Database Error in macro validate_1\n  relation \"t\" does not exist\n", "", False, None),
            ([("DatabaseError", 'in macro validate_1\n  relation "t" does not exist')], None, None),
            id="postgres-heading",
        ),
        # A run never passes without dbt's own success and a written result.
        pytest.param(
            "postgres",
            ("  something went wrong  \n", "", False, rows({"QUERY PLAN": "x"})),
            ([("MiscellaneousError", "something went wrong")], None, None),
            id="false-flag-with-result",
        ),
        pytest.param(
            "redshift", ("done\n", "", True, None), ([("MiscellaneousError", "done")], None, None), id="no-result-file"
        ),
        pytest.param(
            "postgres", ("", "profile not found\n", False, None), ([("MiscellaneousError", "profile not found")], None, None),
            id="stderr-only",
        ),
        pytest.param(
            "postgres", ("", "", False, None),
            ([("MiscellaneousError", "dbt run-operation failed without output")], None, None), id="no-output",
        ),
    ],
)
def test_explain_outcomes(recorder, dialect, answer, expected):
    rec = recorder(answer)
    record = validate_module.get_validation_dialect(StubProject(dialect), NODE)
    head = "EXPLAIN USING JSON (\n" if dialect == "snowflake" else "EXPLAIN (\n"
    assert rec.statement == head + EXPLAIN[len("EXPLAIN (\n"):]
    (call,) = rec.calls
    assert call["macro_template"] == QUERY_PREVIEW_TEMPLATE
    assert (call["macro_name_prefix"], call["save_path"], call["save_file_prefix"], call["save_file_suffix"]) == (
        "validate", "/proj/target", "test", "json")
    result = record.to_dict()
    errors, bytes_processed, cost = expected
    assert [(e["type"], e["msg"]) for e in result["errors"]] == errors
    assert (result["bytes_processed"], result["cost"]) == (bytes_processed, cost)
    for error in result["errors"]:
        assert error["dialect"] == dialect and error["node_id"] == NODE
        assert error["context"] == {"sql": SQL, "adj_rules": "[]"}


@pytest.mark.parametrize("dialect", ["snowflake", "postgres", "duckdb"])
def test_validation_without_sql_runs_nothing(recorder, dialect):
    rec = recorder()
    result = validate_module.get_validation_dialect(StubProject(dialect, sql=None), NODE).to_dict()
    assert rec.calls == []
    assert [(e["type"], e["msg"], e["context"]) for e in result["errors"]] == [("DatabaseError", "No compiled sql found.", None)]


def test_get_validation_parses_only_what_the_warehouse_accepted(recorder, monkeypatch):
    from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType

    parsed = []
    finding = QuillmereCliError(NODE, QuillmereErrorType.PARSE_ERROR, "bad", DBTDialect.SNOWFLAKE)

    def polyparse(proj, **kwargs):
        parsed.append(kwargs)
        return (None, None, None, None, None, [finding], None, None, None)

    monkeypatch.setattr(validate_module, "polyparse", polyparse)
    plan = rows({"content": json.dumps({"GlobalStats": {"bytesAssigned": 8}})})
    recorder(("ok", "", True, plan), (SNOWFLAKE_FAILURE, "", False, None))
    accepted = validate_module.get_validation(StubProject("snowflake"), NODE)
    assert (accepted.errors, accepted.bytes_processed) == ([finding], 8)
    assert parsed == [{"node_ids": [NODE], "adj_predecessor_depth": 0, "adj_successor_depth": 0, "use_for_lineage": True}]
    rejected = validate_module.get_validation(StubProject("snowflake"), NODE)
    assert rejected.errors[0].type == "DatabaseError" and len(parsed) == 1


# ---------------------------------------------------------------- describe

@pytest.mark.parametrize(
    "dialect, relation, statement, saved, columns",
    [
        (
            "snowflake", "DB.MAIN.ORDERS", "DESCRIBE TABLE DB.MAIN.ORDERS\n",
            rows({"name": "ID", "type": "NUMBER(38,0)", "kind": "COLUMN"}, {"name": "STATUS", "type": "VARCHAR"}),
            [("ID", "NUMBER(38,0)"), ("STATUS", "VARCHAR")],
        ),
        (
            "databricks", "`cat`.`main`.`orders`", "DESCRIBE TABLE `cat`.`main`.`orders`\n",
            rows(
                {"col_name": "id", "data_type": "bigint", "comment": None},
                {"col_name": "day", "data_type": "date", "comment": None},
                {"col_name": "# Partition Information", "data_type": "", "comment": ""},
                {"col_name": "day", "data_type": "date", "comment": None},
            ),
            [("id", "bigint"), ("day", "date")],
        ),
        (
            "databricks", "`cat`.`main`.`orders`", "DESCRIBE TABLE `cat`.`main`.`orders`\n",
            rows({"col_name": "id", "data_type": "int"}, {"col_name": "", "data_type": ""}, {"col_name": "x", "data_type": "y"}),
            [("id", "int")],
        ),
        (
            "redshift", '"dev"."public"."orders"', 'SHOW COLUMNS FROM TABLE "dev"."public"."orders"\n',
            rows({"column_name": "id", "data_type": "integer"}),
            [("id", "integer")],
        ),
    ],
)
def test_describe_statements_and_columns(recorder, dialect, relation, statement, saved, columns):
    rec = recorder(("ok", "", True, saved))
    result = describe_module.describe(StubProject(dialect, relation_name=relation), NODE).to_dict()
    assert rec.statement == statement
    (call,) = rec.calls
    assert (call["macro_name_prefix"], call["save_path"], call["save_file_prefix"]) == ("describe", "/proj/target", "test")
    assert result == {"errors": [], "column_dict": [{"name": n, "type": t} for n, t in columns]}


@pytest.mark.parametrize(
    "relation, schema, table",
    [
        # Quoted parts keep their case, dots and quotes (doubled inside).
        ('"db"."Sales.EU"."it\'s ""q"""', "E'Sales.EU'", "E'it''s \"q\"'"),
        # Bare parts fold to lower case as PostgreSQL folds them: ASCII only.
        ("db.Main.ÉtatOrders", "E'main'", "E'Étatorders'"),
        # A backslash stays one character whatever standard_conforming_strings says.
        ('"db"."a\\b"."x\'"', "E'a\\\\b'", "E'x'''"),
        # Names are cut to 63 bytes, never inside a character.
        ('db.s."' + "é" * 40 + '"', "E's'", "E'" + "é" * 31 + "'"),
    ],
)
def test_postgres_statement_names_the_relation_as_postgres_stores_it(recorder, relation, schema, table):
    saved = rows({"column_name": "b", "data_type": "text"}, {"column_name": "a", "data_type": "integer"})
    rec = recorder(("ok", "", True, saved))
    result = describe_module.describe(StubProject("postgres", relation_name=relation), NODE).to_dict()
    assert result == {"errors": [], "column_dict": [{"name": "b", "type": "text"}, {"name": "a", "type": "integer"}]}
    # information_schema first, the system catalog for what it does not list.
    assert f"table_schema = {schema} AND table_name = {table}" in rec.statement
    assert f"n.nspname = {schema} AND c.relname = {table}" in rec.statement


@pytest.mark.parametrize("relation", ['"db"."main"', "orders"])
def test_postgres_relation_of_fewer_than_three_identifiers_raises(recorder, relation):
    rec = recorder()
    with pytest.raises(ValueError):
        describe_module.get_columns_dialect(StubProject("postgres", relation_name=relation), NODE)
    assert rec.calls == []


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "snowflake", "redshift", "databricks"])
@pytest.mark.parametrize(
    "relation",
    [
        '"db"."main"."orders"; DROP TABLE "db"."main"."customers"; --"',
        "db.main.orders; drop table customers",
        "`db`.`main`.`orders`; drop table customers; --`",
        '"db"."main"."open',
        '"db"."a"."b"."c"',
        "db..orders",
        '"db"."main".""',
        "db.main.orders ",
        "db. main.orders",
        'db.main."x"y',
        "db.main.1orders",
        "db.main.orders--",
        "",
    ],
)
def test_relation_name_that_is_not_an_identifier_chain_sends_nothing(recorder, dialect, relation):
    rec = recorder()
    result = describe_module.describe(StubProject(dialect, relation_name=relation), NODE).to_dict()
    assert rec.calls == []
    (error,) = result["errors"]
    assert (error["node_id"], error["type"]) == (NODE, "FileNotFoundError")
    assert error["msg"] == (
        f"The relation name of {NODE} is not one identifier of one to three parts, so nothing was sent: {relation!r}")


@pytest.mark.parametrize(
    "dialect, relation",
    [
        ("duckdb", '"we""ird"."x.y; drop"."z"'),
        ("duckdb", "orders"),
        ("snowflake", "MAIN.ORDERS$1"),
        ("duckdb", '"ünï"._Ordérs'),
        ("databricks", "`cat`.`we``ird`.`x`"),
    ],
)
def test_identifier_chains_go_into_the_statement_as_they_are(recorder, dialect, relation):
    rec = recorder(("ok", "", True, "[]"))
    describe_module.describe(StubProject(dialect, relation_name=relation), NODE)
    assert rec.statement == f"DESCRIBE TABLE {relation}\n"


COMPILE_FAILURE = "Compilation Error in macro describe_1\n  'x' is undefined\n"


@pytest.mark.parametrize(
    "answer, expected",
    [
        (("Database Error in macro d\n  Table does not exist\n", "", False, None), ("DatabaseError", "in macro d\n  Table does not exist")),
        (("ok", "", True, "[]"), ("DatabaseError", f"No columns found for {NODE} in database.")),
        ((COMPILE_FAILURE, "", False, None), ("FileNotFoundError", COMPILE_FAILURE)),
        # dbt's flag decides: a written result of a failed run is not read.
        (("warning only", "", False, rows({"column_name": "id", "column_type": "INTEGER"})), ("FileNotFoundError", "warning only")),
    ],
)
def test_describe_failures(recorder, answer, expected):
    recorder(answer)
    result = describe_module.describe(StubProject("duckdb", relation_name="db.main.orders"), NODE).to_dict()
    assert result["column_dict"] is None
    assert [(e["type"], e["msg"], e["context"]) for e in result["errors"]] == [(*expected, None)]


def test_database_error_wins_over_an_empty_column_list():
    output = ("Database Error\n  permission denied\n", [])
    record = describe_module.process_describe_output(StubProject("postgres"), NODE, output)
    assert [(e.type, e.msg) for e in record.errors] == [("DatabaseError", "permission denied")]


def test_missing_relation_is_reparsed_once_then_reported(recorder):
    rec = recorder()
    proj = StubProject("snowflake", relation_name=None)
    result = describe_module.describe(proj, NODE).to_dict()
    assert proj.reparsed == 1 and rec.calls == []
    assert [(e["type"], e["msg"]) for e in result["errors"]] == [
        ("FileNotFoundError", f"Can't find relation {NODE} in manifest after compiling.")]


# ---------------------------------------------------------------- preview

@pytest.mark.parametrize(
    "limit, last_line",
    [(100, ") as qp limit 100\n"), (0, ") as qp limit 0\n"), (None, ") as qp \n"), (True, ") as qp limit 1\n")],
)
def test_preview_statement(recorder, limit, last_line):
    rec = recorder(("ok", "", True, "[]"))
    record = query_module.query_preview(StubProject("redshift"), NODE, "select 1\nfrom t", limit)
    assert rec.statement == "select * from (\n    select 1\n    from t\n" + last_line
    (call,) = rec.calls
    assert (call["macro_name_prefix"], call["save_path"], call["save_file_prefix"]) == ("preview", "/proj/target", "preview")
    # No rows is a result, not an error.
    assert record.to_dict() == {"errors": [], "preview": "[]"}


def test_preview_limit_must_be_a_number(recorder):
    recorder()
    with pytest.raises(ValueError):
        query_module.get_preview(StubProject("postgres"), NODE, "select 1", "1; drop table t")


@pytest.mark.parametrize(
    "sql, answer, expected",
    [
        (None, None, ("FileNotFoundError", "Could not get compiled sql for model")),
        ("select 1", ("Runtime Error\n  Database Error in macro p\n  boom\n", "", False, None),
         ("DatabaseError", "Database Error in macro p\n  boom")),
        ("select 1", ("something odd\n", "", False, None), ("MiscellaneousError", "something odd\n")),
        ("select 1", ("fine", "", False, '[{"a": 1}]'), ("MiscellaneousError", "fine")),
    ],
)
def test_preview_failures(recorder, sql, answer, expected):
    rec = recorder(*([answer] if answer else []))
    result = query_module.query_preview(StubProject("snowflake", sql=sql), NODE).to_dict()
    assert result["preview"] is None
    assert [(e["type"], e["msg"]) for e in result["errors"]] == [expected]
    assert len(rec.calls) == (1 if answer else 0)


def test_given_sql_is_used_and_empty_sql_counts_as_missing(recorder):
    rec = recorder(("ok", "", True, '[{"id": 1}]'), ("ok", "", True, '[{"id": 2}]'))
    proj = StubProject("postgres", sql="select 'own'")
    assert query_module.query_preview(proj, NODE, "select 'given'").preview == '[{"id": 1}]'
    query_module.query_preview(proj, NODE, "")
    assert ["'given'" in c["macro_contents"] for c in rec.calls] == [True, False]
    assert "'own'" in rec.calls[1]["macro_contents"]
