"""Sources of a query, one-projection narrowing, tree-dump class names and edges."""
import networkx as nx
import pytest
import sqlglot
from sqlglot import exp

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.lineage.lineage import (
    add_sel_edge,
    find_characters_between_equal_and_parenthesis,
    lineage_select,
    union_helper,
)


def _cte(sql, name):
    return next(c for c in sqlglot.parse_one(sql).find_all(exp.CTE) if c.alias == name)


def _texts(pairs):
    return [(name, query.sql()) for name, query in pairs]


@pytest.mark.parametrize(
    "sql, cte, override, expected",
    [
        ("with u as (select a from x union all select a from y) select * from u", "u", None,
         [("u", "SELECT a FROM x"), ("u", "SELECT a FROM y")]),
        # nested to the left: the outer union first, its left operand skipped
        ("select 1 as a union all select 2 union all select 3", None, "m",
         [("m", "SELECT 3"), ("m", "SELECT 1 AS a"), ("m", "SELECT 2")]),
        # identical branches count once
        ("select a from x union select a from x", None, "m", [("m", "SELECT a FROM x")]),
        ("with c as (select a from x) select * from c", "c", None, [("c", "SELECT a FROM x")]),
        ("select a from x", None, "m", [("m", "SELECT a FROM x")]),
        ("select a from x", None, "", [("", "SELECT a FROM x")]),
        # parenthesised branches are their SELECTs
        ("(select a from x) union all (select b from y)", None, "m",
         [("m", "SELECT a FROM x"), ("m", "SELECT b FROM y")]),
        ("with u as ((select a from x union all select a from y) union all select a from z) select * from u", "u",
         None, [("u", "SELECT a FROM z"), ("u", "SELECT a FROM x"), ("u", "SELECT a FROM y")]),
    ],
)
def test_union_helper(sql, cte, override, expected):
    ast = _cte(sql, cte) if cte else sqlglot.parse_one(sql)
    pairs = union_helper(ast, override) if override is not None else union_helper(ast)
    assert _texts(pairs) == expected
    for _, query in pairs:  # nodes of the tree itself
        assert query.root() is ast.root()


@pytest.mark.parametrize(
    "sql",
    [
        "select a from t where exists (select b from u union all select c from v)",
        "select a, (select max(b) from (select b from u union all select b from v) s) as m from t",
        "select a from t where a in (select b from u union select c from v)",
    ],
)
def test_a_union_below_query_level_does_not_split_the_query(sql):
    ast = sqlglot.parse_one(sql)
    (pair,) = union_helper(ast, "m")
    assert pair[0] == "m" and pair[1] is ast
    cte = _cte(f"with w as ({sql}) select * from w", "w")
    (pair,) = union_helper(cte)
    assert pair == ("w", cte.this)


def test_union_helper_non_select_cte_is_its_own_source():
    cte = _cte("with v as (select 1) select * from v", "v")
    cte.set("this", exp.values([(1,), (2,)]))
    assert union_helper(cte) == [("v", cte)]


def test_lineage_select():
    select = sqlglot.parse_one("select a, b + 1 as c, d from t")
    projections = list(select.selects)
    assert lineage_select(select, projections[1]) is select
    assert select.sql() == "SELECT b + 1 AS c FROM t"
    union = sqlglot.parse_one("select a from x union select b from y")
    assert lineage_select(union, union.selects[0]) is union.expression
    assert lineage_select(exp.column("a"), None) is None


@pytest.mark.parametrize(
    "text, expected",
    [
        (repr(sqlglot.parse_one("select a as b").selects[0]), ["Alias", "Column", "Identifier", "Identifier"]),
        ("Alias(this=Column(this=Identifier(this=a, quoted=False)), alias=Identifier(this=b, quoted=False))",
         ["Alias", "Column", "Identifier", "Identifier"]),
        ("", []),
        ("a b(c)", []),
        ("Name=(x)", ["Name=", ""]),
        ("A(x)=B(y)", ["A", "B"]),
        ("Window(partition_by=[Column(this=x)])", ["Window", "[Column"]),
        ("Cast(this=x, to=DataType(this=Type.INT, nested=False))", ["Cast", "DataType"]),
    ],
)
def test_find_characters_between_equal_and_parenthesis(text, expected):
    assert find_characters_between_equal_and_parenthesis(text) == expected


def test_add_sel_edge():
    g = nx.DiGraph()
    sel = sqlglot.parse_one('select x as "Out" from t').selects[0]
    add_sel_edge(g, '"m"', sel, 't."x"', ["as_is"], DBTDialect.DUCKDB)
    assert list(g.edges(data=True)) == [("m.Out", 't."x"', {"ntype": ["as_is"]})]
    add_sel_edge(g, "m", sel, 't."x"', ["filter"], DBTDialect.DUCKDB)
    add_sel_edge(g, "m", sel, 't."x"', ["filter"], DBTDialect.DUCKDB)
    assert sorted(g["m.Out"]['t."x"']["ntype"]) == ["as_is", "filter"] and g.number_of_edges() == 1
    plain = sqlglot.parse_one("select y from t").selects[0]
    kinds = ["transform"]
    add_sel_edge(g, "m", plain, "t.z", kinds, DBTDialect.DUCKDB)
    assert g["m.y"]["t.z"]["ntype"] is kinds
    add_sel_edge(g, "m", plain, "m.y", ["as_is"], DBTDialect.DUCKDB)  # to itself: nothing
    assert not g.has_edge("m.y", "m.y")
    # a UNION branch outputs under the UNION's names
    add_sel_edge(g, "m", plain, "t.w", ["as_is"], DBTDialect.DUCKDB, "first_name")
    assert g.has_edge("m.first_name", "t.w") and not g.has_edge("m.y", "t.w")
