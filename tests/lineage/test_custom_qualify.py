"""The package's own qualification pipeline, and the sqlglot release it needs."""
import inspect
from types import SimpleNamespace

import pytest
import sqlglot
from sqlglot import exp
from sqlglot.errors import OptimizeError
from sqlglot.optimizer.qualify_columns import Resolver
from sqlglot.optimizer.scope import traverse_scope
from sqlglot.schema import ensure_schema

from quillmere.cli.lineage import custom_qualify as cq

BOUND = ["alias", "exp", "Dialect", "DialectType", "OptimizeError", "isolate_table_selects", "normalize_identifiers",
         "Resolver", "_expand_alias_refs", "_expand_group_by", "_expand_order_by", "_expand_stars",
         "_pop_table_column_aliases", "_qualify_columns", "qualify_outputs", "quote_identifiers_func",
         "validate_qualify_columns_func", "qualify_tables", "Scope", "traverse_scope", "Schema", "ensure_schema",
         "qualify_columns_func_custom", "_expand_using", "qualify"]


def test_sqlglot_release_offers_what_the_pipeline_calls():
    version = tuple(int(p) for p in sqlglot.__version__.split(".")[:3])
    assert (30, 30, 0) <= version < (31, 0, 0)
    assert [n for n in vars(cq) if not n.startswith("__")] == BOUND
    import sqlglot.optimizer.qualify_columns as qc

    assert cq.quote_identifiers_func is qc.quote_identifiers
    assert cq.validate_qualify_columns_func is qc.validate_qualify_columns
    assert cq._expand_order_by is qc._expand_order_by_and_distinct_on

    expression, scope, resolver, schema = object(), object(), object(), object()
    # every call form the pipeline uses binds to the installed signatures
    forms = [
        (cq.ensure_schema, (schema,), {}),
        (cq.ensure_schema, (schema,), {"dialect": "duckdb"}),
        (cq.Dialect.get_or_raise, ("duckdb",), {}),
        (cq.traverse_scope, (expression,), {}),
        (cq.Resolver, (scope, schema), {}),
        (cq.Resolver.get_source_columns, (resolver, "name"), {}),
        (cq.Resolver.get_table, (resolver, expression), {}),
        (cq.Resolver._get_all_source_columns, (resolver,), {}),
        (cq.Resolver._get_table_name_from_sources, (resolver, "name"), {}),
        (cq._pop_table_column_aliases, ([],), {}),
        (cq._expand_alias_refs, (scope, resolver, "duckdb"), {"expand_only_groupby": False}),
        (cq._qualify_columns, (scope, resolver), {"allow_partial_qualification": False}),
        (cq._expand_order_by, (scope, resolver), {}),
        (cq._expand_stars, (scope, resolver, {}, [], set(), object(), []), {}),
        (cq.qualify_outputs, (scope,), {"dialect": None}),
        (cq._expand_group_by, (scope, None), {}),
        (qc._separate_pseudocolumns, (scope, set()), {}),
        (qc._qualify_comprehensions, (scope, resolver), {}),
        (qc._convert_columns_to_dots, (scope, resolver), {}),
        (qc.pushdown_cte_alias_columns, (scope,), {}),
        (cq.normalize_identifiers, (expression,), {"dialect": None}),
        (cq.qualify_tables, (expression,), {"db": None, "catalog": None, "dialect": None}),
        (cq.isolate_table_selects, (expression,), {"schema": schema, "dialect": None}),
        (cq.quote_identifiers_func, (expression,), {"dialect": None, "identify": True}),
        (cq.validate_qualify_columns_func, (expression,), {}),
        (cq.exp.column, ("x",), {"table": "t"}),
        (cq.exp.condition, (expression,), {}),
        (cq.exp.and_, (expression, expression), {"copy": False}),
        (cq.alias, (expression,), {"alias": "x", "copy": False}),
    ]
    for function, args, kwargs in forms:
        inspect.signature(function).bind(*args, **kwargs)
    for cls, kwargs in [(cq.exp.EQ, ["this", "expression"]), (cq.exp.Coalesce, ["this", "expressions"])]:
        assert set(kwargs) <= set(cls.arg_types)
    assert isinstance(cq.Dialect.get_or_raise("duckdb").PSEUDOCOLUMNS, set)
    assert {"empty", "dialect"} <= set(dir(ensure_schema({})))


def test_tree_dump_shape():
    # the lineage kinds read sqlglot's tree dump
    projection = sqlglot.parse_one("select a as b").selects[0]
    assert repr(projection) == (
        "Alias(\n  this=Column(\n    this=Identifier(this=a, quoted=False)),\n"
        "  alias=Identifier(this=b, quoted=False))")


def test_qualify_quotes_and_qualifies():
    tree = sqlglot.parse_one("SELECT col FROM tbl")
    assert cq.qualify(tree, schema={"tbl": {"col": "INT"}}).sql() == 'SELECT "tbl"."col" AS "col" FROM "tbl" AS "tbl"'
    tree = sqlglot.parse_one("SELECT col FROM tbl")
    assert cq.qualify_columns_func_custom(tree, {"tbl": {"col": "INT"}}).sql() == "SELECT tbl.col AS col FROM tbl"


def test_whole_pipeline_on_a_realistic_query():
    sql = ("with o as (select * from orders) select c.id, x, count(*) as n from customers as c "
           "join o using (x) group by 1, 2 order by n")
    schema = {"orders": {"x": "int", "amount": "int"}, "customers": {"id": "int", "x": "int"}}
    out = cq.qualify(sqlglot.parse_one(sql), schema=schema, quote_identifiers=False)
    assert out.sql() == (
        "WITH o AS (SELECT orders.x AS x, orders.amount AS amount FROM orders AS orders) "
        "SELECT c.id AS id, COALESCE(c.x, o.x) AS x, COUNT(*) AS n FROM customers AS c "
        "JOIN o AS o ON c.x = o.x GROUP BY c.id, COALESCE(c.x, o.x) ORDER BY n")


def _scope(sql, schema):
    tree = sqlglot.parse_one(sql)
    scope = traverse_scope(tree)[-1]
    return tree, scope, Resolver(scope, ensure_schema(schema))


def test_expand_using():
    tree, scope, resolver = _scope("select x, a.x, y from a join b using (x) where x > 1",
                                   {"a": {"x": "int"}, "b": {"y": "int"}})
    # b need not offer x
    assert cq._expand_using(scope, resolver) == {"x": {"a": None, "b": None}}
    assert tree.sql() == "SELECT COALESCE(a.x, b.x) AS x, a.x, y FROM a JOIN b ON a.x = b.x WHERE COALESCE(a.x, b.x) > 1"


@pytest.mark.parametrize(
    "sql, schema, after, tables",
    [
        ("select x from a join b using (x) join c using (x)", {"a": {"x": "int"}, "b": {"z": "int"}, "c": {"z": "int"}},
         "SELECT COALESCE(a.x, b.x, c.x) AS x FROM a JOIN b ON a.x = b.x JOIN c ON a.x = c.x",
         {"x": {"a": None, "b": None, "c": None}}),
        ("select y from a join b using (x, y)", {"a": {"x": "int", "y": "int"}, "b": {"z": "int"}},
         "SELECT COALESCE(a.y, b.y) AS y FROM a JOIN b ON a.x = b.x AND a.y = b.y",
         {"x": {"a": None, "b": None}, "y": {"a": None, "b": None}}),
        ("select k from a join b on a.k = b.k", {"a": {"k": "int"}, "b": {"k": "int"}},
         "SELECT k FROM a JOIN b ON a.k = b.k", {}),
    ],
)
def test_expand_using_cases(sql, schema, after, tables):
    tree, scope, resolver = _scope(sql, schema)
    assert cq._expand_using(scope, resolver) == tables
    assert tree.sql() == after


def test_owner_is_the_first_source_offering_the_column():
    tree, scope, resolver = _scope("select 1 from a, b join c using (x)", {"a": {"x": "int"}, "b": {"x": "int"},
                                                                             "c": {"x": "int"}})
    # b is a join itself and never an owner; a comes first anyway
    assert cq._expand_using(scope, resolver) == {"x": {"a": None, "c": None}}


@pytest.mark.parametrize(
    "sql, schema",
    [
        ("select x from a join b using (x)", {"a": {"k": "int"}, "b": {"x": "int"}}),
        ("select x from a join (select 1 as x) using (x)", {"a": {"x": "int"}}),  # join without a name
        ("select x from a join b on a.k = b.k join c using (x)",  # b is joined without USING
         {"a": {"k": "int"}, "b": {"k": "int", "x": "int"}, "c": {"x": "int"}}),
    ],
)
def test_cannot_automatically_join(sql, schema):
    tree, scope, resolver = _scope(sql, schema)
    with pytest.raises(OptimizeError, match=r"^Cannot automatically join: x\.$"):
        cq._expand_using(scope, resolver)
    assert "USING (x)" in tree.sql()


def test_failure_propagates_through_the_pipeline():
    with pytest.raises(OptimizeError, match=r"^Cannot automatically join: x\.$"):
        cq.qualify(sqlglot.parse_one("select x from a join b using (x)"), schema={"a": {"k": "int"}, "b": {"x": "int"}})


def test_no_source_before_a_using_join_is_an_optimize_error():
    join = exp.Join(this=exp.to_table("b"), using=[exp.to_identifier("x")])
    scope = SimpleNamespace(find_all=lambda *types: iter([join]), selected_sources={"b": None}, columns=[])
    resolver = SimpleNamespace(get_source_columns=lambda name: [])
    with pytest.raises(OptimizeError, match=r"^Cannot automatically join: x\.$"):
        cq._expand_using(scope, resolver)
    assert join.args.get("using")  # the join is left as it was


def test_switches(monkeypatch):
    sql = "select x from a join b using (x)"
    schema = {"a": {"x": "int"}, "b": {"x": "int"}}
    out = cq.qualify(sqlglot.parse_one(sql), schema=schema, qualify_columns=False, quote_identifiers=False,
                     validate_qualify_columns=False)
    assert out.sql() == "SELECT x FROM a AS a JOIN b AS b USING (x)"
    with pytest.raises(OptimizeError):
        cq.qualify(sqlglot.parse_one("select y from a join b on true"), schema={"a": {"x": "int"}, "b": {"x": "int"}})
    out = cq.qualify(sqlglot.parse_one("select y from a join b on true"), schema={"a": {"x": "int"}, "b": {"x": "int"}},
                     validate_qualify_columns=False, quote_identifiers=False)
    assert out.sql() == "SELECT y AS y FROM a AS a JOIN b AS b ON TRUE"
    joined = "select a.x from a join b on true"
    out = cq.qualify(sqlglot.parse_one(joined), schema=schema, quote_identifiers=False)
    assert out.sql() == "SELECT a.x AS x FROM a AS a JOIN b AS b ON TRUE"
    out = cq.qualify(sqlglot.parse_one(joined), schema=schema, isolate_tables=True, quote_identifiers=False)
    assert out.sql() == ("SELECT a.x AS x FROM (SELECT a.x AS x FROM a AS a) AS a "
                         "JOIN (SELECT b.x AS x FROM b AS b) AS b ON TRUE")

    # without a schema, a column no known source offers is taken to be the
    # only unknown source's, unless inference is switched off
    def qualified(sql, schema, **kwargs):
        return cq.qualify_columns_func_custom(sqlglot.parse_one(sql), schema, **kwargs).sql()

    assert qualified("select x from a", {}) == "SELECT a.x AS x FROM a"
    assert qualified("select x from a", {}, infer_schema=False) == "SELECT x AS x FROM a"
    assert qualified("select x, y from a join b on true", {"a": {"x": "int"}}, infer_schema=True) == (
        "SELECT a.x AS x, b.y AS y FROM a JOIN b ON TRUE")
    assert qualified("select x, y from a join b on true", {"a": {"x": "int"}}) == (
        "SELECT a.x AS x, y AS y FROM a JOIN b ON TRUE")
