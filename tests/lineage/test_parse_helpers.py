"""Helpers on sqlglot trees and node names used throughout the lineage work."""
import pytest
import sqlglot
from sqlglot import exp

from quillmere.cli.lineage.parse import (
    adj_sqlglot_transform,
    filter_schema,
    get_lowest_cte,
    get_parents,
    remove_comments,
    revert_names,
    unquote_identifier,
    unquote_table_identifier,
)

FIND_REPLACE = {"db_____main_____orders": '"db"."main"."orders"', "raw_____only": "raw.only"}
LOOKUP = {'"db"."main"."orders"': "model.shop.orders"}


@pytest.mark.parametrize(
    "names, lower, expected",
    [
        ([], True, []),
        (["db_____main_____orders.Amount_USD"], True, ["model.shop.orders.amount_usd"]),
        (["db_____main_____orders.Amount_USD"], False, ["model.shop.orders.Amount_USD"]),
        (["Unknown.Mid.Last"], True, ["Unknown.Mid.last"]),  # only the last part changes
        (["raw_____only.X"], True, ["raw_____only.x"]),  # known to find_replace, not to lookup
        (["db_____main_____orders"], True, ["model.shop.orders"]),  # no ".": looked up, then lower-cased
        (["db_____main_____orders.a", "other.B"], True, ["model.shop.orders.a", "other.b"]),
    ],
)
def test_revert_names(names, lower, expected):
    assert revert_names(names, FIND_REPLACE, LOOKUP, lower=lower) == expected


def test_revert_names_fails_on_non_text():
    with pytest.raises(AttributeError):
        revert_names([1], {}, {})


def test_unquoting_callbacks():
    tree = sqlglot.parse_one('select "A"."b" as "c" from "db"."s"."T" as "x"')
    adj_sqlglot_transform(tree, unquote_table_identifier)
    # table parts unquoted, case kept; column names and the table alias untouched
    assert tree.sql() == 'SELECT "A"."b" AS "c" FROM db.s.T AS "x"'
    adj_sqlglot_transform(tree, unquote_identifier)
    assert tree.sql() == "SELECT A.b AS c FROM db.s.T AS x"
    assert adj_sqlglot_transform(None, unquote_identifier) is None
    other = exp.column("a")
    assert unquote_identifier(other) is other


def test_unquote_identifier_returns_a_new_identifier():
    node = exp.to_identifier("Mixed Case", quoted=True)
    new = unquote_identifier(node)
    assert new is not node and (new.this, new.quoted) == ("Mixed Case", False)


def test_remove_comments():
    tree = sqlglot.parse_one("select a /* why */ from t -- tail")
    adj_sqlglot_transform(tree, remove_comments)
    assert tree.sql() == "SELECT a FROM t"
    node = exp.column("a")
    assert remove_comments(node) is node


def test_filter_schema_keeps_tables_the_sql_reads():
    schema = {
        "db_____b": {"x": "int"},
        "db_____a": {"y": "int"},
        "db_____unused": {"z": "int"},
        "plain": {"w": "int"},
        "DB_____A": {"y": "int"},
    }
    tree = sqlglot.parse_one(
        "with c as (select * from db_____a) select * from c join (select * from db_____b) s on true join plain on true"
    )
    filtered = filter_schema(tree, schema)
    assert list(filtered) == ["db_____b", "db_____a"]  # schema order, exact case
    assert filtered["db_____a"] is schema["db_____a"]
    assert filter_schema(sqlglot.parse_one("select 1 from plain"), schema) == {}


def test_get_parents_and_lowest_cte():
    tree = sqlglot.parse_one("with a as (with b as (select x from t) select x from b) select y from a")
    root = (tree,)
    assert get_parents(root) is root
    y, x_outer, x_inner = [c for c in tree.find_all(exp.Column)]
    assert get_parents((y,))[-1] is tree and get_parents((y,))[0] is y
    assert get_lowest_cte((y,)) is None
    assert get_lowest_cte((x_outer,)) == "a"
    assert get_lowest_cte((x_inner,)) == "b"
    cte = next(tree.find_all(exp.CTE))
    assert get_lowest_cte((cte,)) == "a"
