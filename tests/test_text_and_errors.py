"""Text helpers, the dbt output classifier and the error record."""
import pickle
import sys

import pytest

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.dbt.errors import DBTError
from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType, build_sqlglot_context, format_jinja_sql
from quillmere.cli.utils.strings import get_text_after, indent_sql


@pytest.mark.parametrize(
    "string, text, expected",
    [
        ("abcXYdef", "XY", "def"),
        ("abc", "Z", ""),
        ("abcXY", "XY", ""),
        ("abc", "", "abc"),
        ("aXaX", "X", "aX"),
        ("é→XYñ", "XY", "ñ"),  # positions are code points
    ],
)
def test_get_text_after(string, text, expected):
    assert get_text_after(string=string, text=text) == expected


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("a\n\nb\n", "    a\n    \n    b"),
        ("a\r\nb", "    a\n    b"),
        ("a\u2028b", "    a\n    b"),  # Python's own line boundaries
        ("", None),
        (None, None),
    ],
)
def test_indent_sql(sql, expected):
    assert indent_sql(sql) == expected


DB_ERROR = "12:00 Running\nDatabase Error in model orders (models/orders.sql)\n  column x\n  does not exist\n"


@pytest.mark.parametrize(
    "text, has, extracted",
    [
        (None, False, None),
        ("", False, None),
        ("all fine", False, None),
        (DB_ERROR, True, "in model orders (models/orders.sql)\n  column x\n  does not exist"),
        ("boom: Runtime Error", True, ""),
        ("Database Error first\nRuntime Error second", True, "second"),  # heading order, not position
        ("Compilation Error a Compilation Error b", True, "a Compilation Error b"),
        ("database error lower case", False, None),
    ],
)
def test_dbt_error_detection(text, has, extracted):
    assert DBTError.has_dbt_error(text) is has
    assert DBTError.extract_dbt_error(text) == extracted


def test_headings_are_read_from_the_class_called_on():
    class Custom(DBTError):
        RUNTIME = "Boom"

    assert Custom.has_dbt_error("Boom happened") and not DBTError.has_dbt_error("Boom happened")
    assert Custom.extract_dbt_error("x Boom  tail ") == "tail"


def test_non_text_reaches_the_caller():
    with pytest.raises(TypeError):
        DBTError.has_dbt_error(5)
    with pytest.raises(TypeError):
        DBTError.adj_dbt_output(False, 5, "")


class _NoTruth(str):
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize(
    "call",
    [
        lambda: DBTError.has_dbt_error(_NoTruth("x")),
        lambda: DBTError.adj_dbt_output(_NoTruth(""), "Runtime Error", ""),
        lambda: indent_sql(_NoTruth("select 1")),
    ],
)
def test_a_failing_truth_test_raises_its_own_error(call):
    with pytest.raises(ValueError, match="no truth value"):
        call()


@pytest.mark.parametrize(
    "args",
    [
        (True, "Runtime Error x", ""),
        (False, "Runtime Error x", "already"),
        (False, "no heading", ""),
    ],
)
def test_adj_dbt_output_keeps_values(args):
    out = DBTError.adj_dbt_output(*args)
    assert list(out) == ["success", "stdout", "stderr"] and tuple(out.values()) == args


def test_adj_dbt_output_moves_the_error():
    assert DBTError.adj_dbt_output(success=False, stdout=DB_ERROR, stderr="") == {
        "success": False,
        "stdout": "",
        "stderr": "in model orders (models/orders.sql)\n  column x\n  does not exist",
    }
    assert DBTError.adj_dbt_output(0, "Database Error", None) == {"success": 0, "stdout": "", "stderr": ""}


def test_error_record_fields_and_dict():
    record = QuillmereCliError(node_id="model.p.a", type=QuillmereErrorType.PARSE_ERROR, msg="bad", dialect=DBTDialect.DUCKDB)
    assert record.context is None
    d = record.to_dict()
    assert list(d) == ["node_id", "type", "msg", "dialect", "context"]
    assert d["type"] == "ParseError" and type(d["type"]) is str and d["dialect"] is DBTDialect.DUCKDB
    assert repr(record) == str(d)
    assert [m.value for m in QuillmereErrorType] == [
        "FileNotFoundError", "DatabaseError", "OptimizeError", "ParseError", "CycleError", "NoContentsError",
        "MiscellaneousError",
    ]
    assert QuillmereCliError.__annotations__.keys() == {"node_id", "type", "msg", "dialect", "context"}
    assert not hasattr(QuillmereCliError, "node_id")
    with pytest.raises(AttributeError):
        QuillmereCliError("n", "ParseError", None, "duckdb").to_dict()


def qualify(): ...
def normalize(): ...


def test_context_from_sql():
    record = QuillmereCliError("n", QuillmereErrorType.OPTIMIZE_ERROR, None, "duckdb")
    record.attach_context(sql="select a,\r\n\r\n   \t\n    b\r\nfrom t\n", func_rules=[qualify, normalize])
    assert record.context == {"sql": "select a,\n    b\nfrom t", "adj_rules": "[qualify, normalize]"}
    record.attach_context(sql=" \n\t", func_rules=[])
    assert record.context == {"sql": "", "adj_rules": "[]"}
    record.attach_context(sql=None, func_rules=[qualify])
    assert record.context == {}


@pytest.mark.parametrize("func_rules", [None, [object()], 5])
def test_context_that_cannot_be_built_is_empty(func_rules):
    assert build_sqlglot_context("select 1", func_rules) == {}


def test_context_rule_names_are_json_escaped():
    def naïve(): ...
    assert build_sqlglot_context("x", [naïve])["adj_rules"] == "[na\\u00efve]"


def test_formatting():
    assert format_jinja_sql("select   a,b from t") == "select a, b from t\n"
    broken = "select {{ a from t"
    assert format_jinja_sql(broken) == broken
    assert build_sqlglot_context(broken + "\n\n", [], format_sql=True)["sql"] == broken
    assert build_sqlglot_context("SELECT 1\n", [], True)["sql"] == "select 1\n"


def test_record_pickles():
    record = QuillmereCliError("n", QuillmereErrorType.CYCLE_ERROR, "loop", DBTDialect.SNOWFLAKE, {"sql": "x"})
    back = pickle.loads(pickle.dumps(record))
    assert back.to_dict() == record.to_dict() and type(back) is QuillmereCliError
