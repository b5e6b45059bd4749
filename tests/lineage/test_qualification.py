"""Qualification against the catalog, column validation and error records."""
import pytest
import sqlglot
from sqlglot.errors import OptimizeError
from quillmere.cli.lineage.parse import qualify
from sqlglot.optimizer.qualify_columns import quote_identifiers

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType
from quillmere.cli.lineage import parse
from quillmere.cli.lineage.parse import (
    RULES,
    VALIDATE_RULES,
    build_cli_error,
    optimize_sql_item,
    process_qualification_errors,
    qualify_sql_item,
    validate_qualify_columns_errors,
)

TWO_A = {"t": {"a": "int"}, "u": {"a": "int"}}


def _messages(sql, schema=None):
    tree = qualify(sqlglot.parse_one(sql), schema=schema, validate_qualify_columns=False, quote_identifiers=False,
                   identify=False, infer_schema=True)
    errors = validate_qualify_columns_errors(tree)
    assert all(isinstance(e, OptimizeError) for e in errors)
    return [str(e) for e in errors]


@pytest.mark.parametrize(
    "sql, schema, expected",
    [
        (
            "with base as (select a /* note */ from t join u on true) select a from base",
            TWO_A,
            [
                "Column 'a' could not be resolved in cte: 'base'. Please qualify this column.",
                "Ambiguous column 'a'  in cte: 'base'. Please qualify this column.",
            ],
        ),
        (
            "select a from t join u on true",
            TWO_A,
            [
                "Column 'a' could not be resolved in main clause. Please qualify this column.",
                "Ambiguous column 'a' in main clause. Please qualify this column.",
            ],
        ),
        (
            "with base as (select t.x from u) select * from base",
            {"u": {"a": "int"}},
            ["Column 't.x' could not be resolved in cte: 'base'. Please qualify this column."],
        ),
        # an outer column inside a correlated subquery is no error
        ("select a from t where exists (select 1 from u where u.b = t.a)", {"t": {"a": "int"}, "u": {"b": "int"}}, []),
        # the branches of a UNION are examined, the UNION as a whole is not
        (
            "select b from v union all select a from t join u on true",
            TWO_A,
            [
                "Column 'a' could not be resolved in main clause. Please qualify this column.",
                "Ambiguous column 'a' in main clause. Please qualify this column.",
            ],
        ),
    ],
)
def test_validation_messages(sql, schema, expected):
    assert _messages(sql, schema) == expected


@pytest.fixture
def qualify_calls(monkeypatch):
    calls = []

    def recording(expression, **kwargs):
        calls.append("schema" in kwargs)
        return qualify(expression, **kwargs)

    monkeypatch.setattr(parse, "qualify", recording)
    return calls


def test_qualify_keeps_the_catalog_qualification_when_everything_resolves(qualify_calls):
    tree, errors = qualify_sql_item(sqlglot.parse_one("select * from t_____a"), {"t_____a": {"x": "int"}}, "duckdb")
    assert (tree.sql(), errors, qualify_calls) == ("SELECT t_____a.x AS x FROM t_____a AS t_____a", [], [True])


def test_qualify_infers_what_the_catalog_leaves_unresolved(qualify_calls):
    tree, errors = qualify_sql_item(sqlglot.parse_one("select y from t_____a"), {"t_____a": {"x": "int"}}, "duckdb")
    assert (tree.sql(), errors, qualify_calls) == ("SELECT t_____a.y AS y FROM t_____a AS t_____a", [], [True, False])


def test_qualify_reports_what_stays_ambiguous(qualify_calls):
    _, errors = qualify_sql_item(sqlglot.parse_one("select a from t_____a join u_____b on true"),
                                 {"t_____a": {"a": "int"}, "u_____b": {"a": "int"}}, "duckdb")
    assert [str(e) for e in errors] == [
        "Column 'a' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'a' in main clause. Please qualify this column.",
    ]
    assert qualify_calls == [True, False]


@pytest.mark.parametrize(
    "sql, sql_after, first_error",
    [
        ("select t_____a.x, t_____a.y from t_____a", "SELECT t_____a.x AS x, t_____a.y AS y FROM t_____a AS t_____a",
         "Unknown column: y"),
        ("select t_____a.x, t_____a.k from t_____a join u_____b using (k)",
         "SELECT t_____a.x AS x, t_____a.k AS k FROM t_____a AS t_____a JOIN u_____b AS u_____b "
         "ON t_____a.k = u_____b.k", "Cannot automatically join: k"),
    ],
)
def test_stale_catalog_falls_back_to_inference(qualify_calls, sql, sql_after, first_error):
    # The catalog lacks a column the SQL names: qualification by inference
    # alone, from the tree as it was, and the catalog's error first.
    tree, errors = qualify_sql_item(sqlglot.parse_one(sql), {"t_____a": {"x": "int"}, "u_____b": {"z": "int"}},
                                    "duckdb")
    assert tree.sql() == sql_after
    assert isinstance(errors[0], OptimizeError) and str(errors[0]) == first_error
    assert len(errors) == 1
    assert qualify_calls == [True, False]


def test_failure_without_a_catalog_is_not_retried(qualify_calls):
    with pytest.raises(OptimizeError):
        qualify_sql_item(sqlglot.parse_one("select a from (select 1 as a) x join (select 2 as a) x on true"), {},
                         "duckdb")
    assert qualify_calls == [True]  # one attempt: nothing to fall back on


def test_process_qualification_errors_appends_records_to_the_given_list():
    errors = [QuillmereCliError("model.x", QuillmereErrorType.PARSE_ERROR, "earlier", DBTDialect.DUCKDB)]
    found = [OptimizeError("one"), OptimizeError("two"), OptimizeError("three")]
    v_new = "select a\n\n   \nfrom t"
    out = process_qualification_errors(errors, iter(found), "rel", v_new, DBTDialect.POSTGRES, RULES, {"rel": "model.a"})
    assert out is errors
    assert [(e.node_id, e.type, e.msg, e.dialect) for e in errors[1:]] == [
        ("model.a", "OptimizeError", "one", "postgres"),
        ("model.a", "OptimizeError", "two", "postgres"),
        ("model.a", "OptimizeError", "three", "postgres"),
    ]
    contexts = [e.context for e in errors[1:]]
    assert contexts[0] == {
        "sql": "select a\nfrom t",
        "adj_rules": "[pushdown_projections, normalize, unnest_subqueries, pushdown_predicates, optimize_joins, "
                     "eliminate_subqueries, merge_subqueries, eliminate_joins, eliminate_ctes, quote_identifiers]",
    }
    assert contexts[0] == contexts[1] == contexts[2] and contexts[0] is not contexts[1]


@pytest.mark.parametrize("lookup", [{"rel": ""}, {"rel": None}, {}])
def test_records_without_a_node_id(lookup):
    errors = []
    build_cli_error(errors, QuillmereErrorType.NO_CONTENTS_ERROR, lookup, "rel", "", DBTDialect.DUCKDB,
                    Exception("Model has no contents"), VALIDATE_RULES)
    assert errors[0].to_dict() == {
        "node_id": "",
        "type": "NoContentsError",
        "msg": "Model has no contents",
        "dialect": "duckdb",
        "context": {"sql": "", "adj_rules": "[]"},
    }


def test_optimize_sql_item():
    tree = sqlglot.parse_one("select t.a as a from t as t")
    assert optimize_sql_item(tree, {}, "duckdb", ()) is tree
    assert optimize_sql_item(tree, {}, "duckdb", VALIDATE_RULES) is tree
    quoted = optimize_sql_item(tree, {}, "duckdb", (quote_identifiers,))
    assert quoted.sql() == 'SELECT "t"."a" AS "a" FROM "t" AS "t"'
    assert tree.sql() == "SELECT t.a AS a FROM t AS t"
    # a non-empty rule list other than the tuple runs the optimiser too
    assert optimize_sql_item(tree, {}, "duckdb", [quote_identifiers]).sql() == quoted.sql()
    assert optimize_sql_item(tree, {}, "duckdb", []).sql() == "SELECT t.a AS a FROM t AS t"


def test_rule_sets():
    names = [r.__name__ for r in RULES]
    assert names == ["pushdown_projections", "normalize", "unnest_subqueries", "pushdown_predicates",
                     "optimize_joins", "eliminate_subqueries", "merge_subqueries", "eliminate_joins",
                     "eliminate_ctes", "quote_identifiers"]
    assert RULES[-1].__module__ == "sqlglot.optimizer.qualify_columns"
    assert VALIDATE_RULES == () and isinstance(RULES, tuple)
