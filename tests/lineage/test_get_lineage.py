"""Column-level lineage on fake projects of every dialect."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import sqlglot

from lineage_fakes import SHOP_LINKS, ProjectBuilder, build_shop, links, links_into, node_ids, records, table_links
from quillmere.cli.lineage import lineage, parse
from quillmere.cli.lineage.lineage import get_lineage

DIALECTS = ["duckdb", "postgres", "redshift", "snowflake", "bigquery", "databricks"]
PREFIX = "analytics_____main_____"


@pytest.mark.parametrize("dialect", DIALECTS)
def test_every_dialect_gives_the_same_lineage(dialect):
    proj = build_shop(dialect).build()
    col, table, errors, paths = get_lineage(proj, ["model.shop.fct_customers"], 1, 0)
    assert errors == []
    assert links(col) == SHOP_LINKS
    # catalog columns without links are nodes too; nested fields are not
    ids = node_ids(col)
    assert len(ids) == len(set(ids))
    assert set(ids) == {
        *(f"seed.shop.raw_orders.{c}" for c in ["id", "customer_id", "amount", "status"]),
        *(f"source.shop.crm.customers.{c}" for c in ["id", "name"]),  # not the nested tags.first
        *(f"model.shop.stg_orders.{c}" for c in ["order_id", "customer_id", "amount_cents"]),
        *(f"model.shop.fct_customers.{c}" for c in ["customer_id", "name", "total"]),
    }
    assert table_links(table) == {
        ("seed.shop.raw_orders", "model.shop.stg_orders"),
        ("model.shop.stg_orders", "model.shop.fct_customers"),
        ("source.shop.crm.customers", "model.shop.fct_customers"),
    }
    assert paths == {"seed.shop.raw_orders": "seeds/raw_orders.csv", "model.shop.stg_orders": "models/stg_orders.sql",
                     "model.shop.fct_customers": "models/fct_customers.sql",
                     "source.shop.crm.customers": "models/sources.yml"}


def _project(models, seeds=None, dialect="duckdb"):
    b = ProjectBuilder(dialect)
    seeds = seeds or {"t": {"a": "int", "b": "int", "c": "int", "d": "text"},
                      "u": {"a": "int", "e": "int", "k": "int"}}
    for name, columns in seeds.items():
        b.seed(name, columns)
    ids = [b.model(name, sql) for name, sql in models.items()]
    return b.build(), ids


KINDS_MODELS = {
    "m": """select a, b + 1 as b1, cast(c as text) as c2, 'x' as lit, upper(d) as d2,
                   sum(b) over (partition by c) as w
            from {{ ref('t') }} where d = 'x'""",
    "n": """select t.a, count(*) as cnt from {{ ref('t') }} as t join {{ ref('u') }} as u on t.a = u.k
            group by t.a having max(u.e) > 1 qualify row_number() over (order by t.a) = 1""",
    "w": """select a, sum(b) over win as s from {{ ref('t') }} window win as (partition by c order by d)""",
}

KINDS_LINKS = {
    ("seed.shop.t.a", "model.shop.m.a", ("as_is",)),
    ("seed.shop.t.b", "model.shop.m.b1", ("transform",)),
    ("seed.shop.t.b", "model.shop.m.w", ("transform",)),
    ("seed.shop.t.c", "model.shop.m.c2", ("transform",)),
    ("seed.shop.t.c", "model.shop.m.w", ("transform",)),
    ("seed.shop.t.d", "model.shop.m.a", ("filter",)),
    ("seed.shop.t.d", "model.shop.m.b1", ("filter",)),
    ("seed.shop.t.d", "model.shop.m.c2", ("filter",)),
    ("seed.shop.t.d", "model.shop.m.d2", ("filter", "transform")),
    ("seed.shop.t.d", "model.shop.m.lit", ("filter",)),
    ("seed.shop.t.d", "model.shop.m.w", ("filter",)),
    ("seed.shop.t.a", "model.shop.n.a", ("as_is", "group_by", "join_key", "qualify")),
    ("seed.shop.t.a", "model.shop.n.cnt", ("group_by", "join_key", "qualify")),
    ("seed.shop.u.e", "model.shop.n.a", ("having",)),
    ("seed.shop.u.e", "model.shop.n.cnt", ("having",)),
    ("seed.shop.u.k", "model.shop.n.a", ("join_key",)),
    ("seed.shop.u.k", "model.shop.n.cnt", ("join_key",)),
    ("seed.shop.t.a", "model.shop.w.a", ("as_is",)),
    ("seed.shop.t.b", "model.shop.w.s", ("transform",)),
    # the named window's columns
    ("seed.shop.t.c", "model.shop.w.s", ("transform",)),
    ("seed.shop.t.d", "model.shop.w.s", ("transform",)),
}

ADMITS = {
    "as_is": {"as_is"},
    "transform": {"transform"},
    "filter": {"filter", "having", "qualify"},
    "group_by": {"group_by"},
    "join_key": {"join_key"},
    "having": set(),
    "qualify": set(),
    "no_such_kind": set(),
}


def test_kinds_of_use():
    proj, ids = _project(KINDS_MODELS)
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert errors == [] and links(col) == KINDS_LINKS


@pytest.mark.parametrize("filters", [[], ["as_is"], ["transform"], ["filter"], ["group_by"], ["join_key"],
                                     ["having"], ["qualify"], ["no_such_kind"], ["as_is", "join_key"]])
def test_lineage_filters(filters):
    proj, ids = _project(KINDS_MODELS)
    admitted = set().union(*(ADMITS[f] for f in filters)) if filters else set().union(*ADMITS.values())
    expected = set()
    for source, target, kinds in KINDS_LINKS:
        kept = tuple(k for k in kinds if k in admitted)
        if kept:
            expected.add((source, target, kept))
    col, _, errors, _ = get_lineage(proj, ids, 0, 0, filters)
    assert links(col) == expected
    # the catalog's columns stay, linked or not
    assert {"seed.shop.u.a", "seed.shop.t.c"} <= set(node_ids(col))


def test_default_filters_are_never_changed():
    default = get_lineage.__defaults__[3]
    proj, ids = _project(KINDS_MODELS)
    get_lineage(proj, ids, 0, 0)
    assert default == [] and get_lineage.__defaults__[3] is default


def test_cte_columns_are_bypassed_with_every_kind_on_the_way():
    proj, ids = _project({"m": """with f as (select a, b from {{ ref('t') }} where c > 1)
                                  select f.a, g.b from f join f as g on f.a = g.a"""})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert links(col) == {
        ("seed.shop.t.a", "model.shop.m.a", ("as_is", "join_key")),
        ("seed.shop.t.a", "model.shop.m.b", ("as_is", "join_key")),
        ("seed.shop.t.b", "model.shop.m.b", ("as_is",)),
        ("seed.shop.t.c", "model.shop.m.a", ("as_is", "filter", "join_key")),
        ("seed.shop.t.c", "model.shop.m.b", ("as_is", "filter", "join_key")),
    }
    assert not any(".f." in n or n.startswith("f.") for n in node_ids(col))


def test_union_branches_output_under_the_first_select_names():
    proj, ids = _project({"m": """select a as x, b as y from {{ ref('t') }}
                                  union all select e, k from {{ ref('u') }}"""})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert links(col) == {
        ("seed.shop.t.a", "model.shop.m.x", ("as_is",)),
        ("seed.shop.t.b", "model.shop.m.y", ("as_is",)),
        ("seed.shop.u.e", "model.shop.m.x", ("as_is",)),
        ("seed.shop.u.k", "model.shop.m.y", ("as_is",)),
    }


@pytest.mark.parametrize("sql, expected", [
    # a UNION on the right of an EXCEPT only takes rows away
    ("select a from {{ ref('t') }} except (select a from {{ ref('u') }} union all select k from {{ ref('u') }})",
     {("seed.shop.t.a", "model.shop.m.a", ("as_is",)), ("seed.shop.u.a", "model.shop.m.a", ("filter",)),
      ("seed.shop.u.k", "model.shop.m.a", ("filter",))}),
    # a UNION on its left supplies values from both branches
    ("(select a from {{ ref('t') }} union select k from {{ ref('u') }}) except select e from {{ ref('u') }}",
     {("seed.shop.t.a", "model.shop.m.a", ("as_is",)), ("seed.shop.u.k", "model.shop.m.a", ("as_is",)),
      ("seed.shop.u.e", "model.shop.m.a", ("filter",))}),
])
def test_the_right_operand_of_except_only_filters(sql, expected):
    proj, ids = _project({"m": sql})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert errors == [] and links(col) == expected
    col, _, _, _ = get_lineage(proj, ids, 0, 0, ["as_is", "transform"])
    assert links(col) == {link for link in expected if link[2] == ("as_is",)}


PROJECTIONS = ["a", "t.a", "cast(a as text)", "upper(d)", "case when a > 1 then b end", "a::int", "(a)",
               "coalesce(a, 1)", "a + b", "[a, b]", "a || '=g('"]


@pytest.mark.parametrize("projection", PROJECTIONS)
@pytest.mark.parametrize("alias", ["o", '"q=f("'])
def test_as_is_means_the_dump_names_only_plain_classes(projection, alias):
    # the kind follows the class names sqlglot's tree dump of the projection
    # shows at its start and after a "="
    dumped = repr(sqlglot.parse_one(f"select {projection} as {alias}\nfrom t").selects[0])
    plain = all(n in {"Select", "Alias", "Column", "Identifier", "DataType"}
                for n in lineage.find_characters_between_equal_and_parenthesis(dumped))
    proj, ids = _project({"m": f"select {projection} as {alias}\nfrom {{{{ ref('t') }}}} as t"})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0, ["as_is", "transform"])
    assert errors == []
    assert {kinds for _, _, kinds in links(col)} == {("as_is",) if plain else ("transform",)}


def test_unexpanded_stars_are_not_columns():
    proj, ids = _project(
        {"m": "select * from {{ ref('nocat') }} where x > 1",
         "m2": "select n.*, t.a from {{ ref('nocat') }} as n join {{ ref('t') }} as t on n.k = t.b"},
        seeds={"t": {"a": "int", "b": "int"}, "nocat": None})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert not any("*" in n for n in node_ids(col))
    assert links(col) == {
        ("seed.shop.nocat.k", "model.shop.m2.a", ("join_key",)),
        ("seed.shop.t.a", "model.shop.m2.a", ("as_is",)),
        ("seed.shop.t.b", "model.shop.m2.a", ("join_key",)),
    }


NO_NOCAT_COLUMNS = "the catalog has no columns for seed.shop.nocat, which it selects with *"


@pytest.mark.parametrize("sql, why", [
    ("select * from {{ ref('nocat') }} where x > 1", NO_NOCAT_COLUMNS),
    ("select n.* from {{ ref('nocat') }} as n join {{ ref('t') }} as t on n.k = t.b", NO_NOCAT_COLUMNS),
    ("select x.a, x.b + 1 as b from raw.events as x",
     "columns a, b of raw.events cannot be traced to a relation of the project"),
    # nothing lost: no columns to trace, or links of some kind
    ("select 1 as a", None),
    ("with c as (select 1 as a) select a from c", None),
    ("select count(*) as n from {{ ref('t') }}", None),
    ("with c as (select * from {{ ref('nocat') }}) select c.a from c", None),
    ("select v.n from (values (1), (2)) as v(n)", None),  # constants, not columns of a relation
    ("select s.n from generate_series(1, 3) as s(n)",
     "columns n of GENERATE_SERIES(1, 3) cannot be traced to a relation of the project"),
])
@pytest.mark.parametrize("filters", [[], ["group_by"]])
def test_a_model_whose_columns_reach_nothing_is_recorded(sql, why, filters):
    proj, ids = _project({"m": sql}, seeds={"t": {"a": "int", "b": "int"}, "nocat": None})
    _, _, errors, _ = get_lineage(proj, ids, 0, 0, filters)
    assert records(errors) == ([("model.shop.m", "MiscellaneousError", f"No column lineage for model.shop.m: {why}")]
                               if why else [])
    if why:
        assert errors[0].context["sql"].startswith("SELECT")


@pytest.mark.parametrize("sql, why", [
    ("select n.*, t.a from {{ ref('nocat') }} as n join {{ ref('t') }} as t on n.k = t.b", NO_NOCAT_COLUMNS),
    ("select x.a, n.*, t.b from raw.events as x join {{ ref('nocat') }} as n on n.k = x.k "
     "join {{ ref('t') }} as t on t.a = x.a",
     f"{NO_NOCAT_COLUMNS}; columns a, k of raw.events cannot be traced to a relation of the project"),
    ("select t.a, s.n from {{ ref('t') }} as t cross join generate_series(1, 3) as s(n)",
     "columns n of GENERATE_SERIES(1, 3) cannot be traced to a relation of the project"),
    # a column two relations without columns may hold: one record, and each UNION branch on its own
    ("select p.k, name from {{ ref('nocat') }} as p join {{ ref('nocat') }} as q on p.k = q.k "
     "union all select t.a, t.b from {{ ref('t') }} as t", "columns name could not be qualified"),
    # what is no relation loses nothing
    ("select t.a, v.n from {{ ref('t') }} as t join (values (1), (2)) as v(n) on v.n = t.a", None),
    ("select t.a, u.x from {{ ref('t') }} as t, unnest(t.arr) as u(x)", None),
    ("select t.a, list_transform(t.arr, y -> y + 1) as l from {{ ref('t') }} as t", None),
])
def test_a_model_that_loses_some_columns_is_recorded_once(sql, why):
    proj, ids = _project({"m": sql}, seeds={"t": {"a": "int", "b": "int", "arr": "int[]"}, "nocat": None})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert any(t.startswith("model.shop.m.") for _, t, _ in links(col))
    expected = f"Incomplete column lineage for model.shop.m: {why}"
    assert records(errors) == ([("model.shop.m", "MiscellaneousError", expected)] if why else [])


def test_qualifiers_without_place_leave_no_link():
    proj, ids = _project({"m": """select x.a as a, t.b as b from somewhere_else as x
                                  join {{ ref('t') }} as t on x.k = t.a"""})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    # the columns that reach no relation are named; the others keep their links
    assert records(errors) == [("model.shop.m", "MiscellaneousError",
                                "Incomplete column lineage for model.shop.m: "
                                "columns a, k of somewhere_else cannot be traced to a relation of the project")]
    assert links(col) == {("seed.shop.t.a", "model.shop.m.a", ("join_key",)),
                          ("seed.shop.t.a", "model.shop.m.b", ("join_key",)),
                          ("seed.shop.t.b", "model.shop.m.b", ("as_is",))}


def test_the_artifacts_stay_out_of_the_collectors_walks_for_the_call_only(monkeypatch):
    """While the models make their garbage the collector skips what the call
    started with (the project's artifacts); afterwards it walks it again."""
    import gc

    proj, ids = _project({"m": "select a from {{ ref('t') }}"})
    before = gc.get_freeze_count()
    during = []
    real = parse.process_sql_item

    def watched(*args, **kwargs):
        during.append(gc.get_freeze_count())
        return real(*args, **kwargs)

    monkeypatch.setattr(parse, "process_sql_item", watched)
    get_lineage(proj, ids, 0, 0)
    assert during and all(count > before for count in during)
    # Nothing stays frozen (CPython 3.12 starts with some objects of its own
    # frozen, which the call's end releases with the rest).
    assert gc.get_freeze_count() <= before


@pytest.fixture
def given_trees(monkeypatch):
    """Replaces the optimised trees of chosen models by trees parsed from the
    given (already qualified) SQL."""

    def install(trees):
        real = parse.process_sql_item

        def with_trees(*args, **kwargs):
            out = real(*args, **kwargs)
            for name, sql in trees.items():
                if name in out[1]:
                    out[1][name] = sql
                    out[0][name] = sqlglot.parse_one(sql)
            return out

        monkeypatch.setattr(parse, "process_sql_item", with_trees)

    return install


def test_a_union_inside_a_predicate_leaves_the_query_whole(given_trees):
    proj, ids = _project({"m": "select 1 as a"}, seeds={"t": {"a": "int"}, "u": {"a": "int"}, "v": {"a": "int"}})
    given_trees({PREFIX + "m": f"""select t.a as a from {PREFIX}t as t where exists
                                   (select u.a from {PREFIX}u as u union all select v.a from {PREFIX}v as v)"""})
    col, _, _, _ = get_lineage(proj, ids, 0, 0)
    assert links(col) == {
        ("seed.shop.t.a", "model.shop.m.a", ("as_is",)),
        ("seed.shop.u.a", "model.shop.m.a", ("filter",)),
        ("seed.shop.v.a", "model.shop.m.a", ("filter",)),
    }


@pytest.mark.parametrize("sql, expected", [
    # an UNPIVOT whose alias repeats the table's own
    (f"""select w.id as id, w.quarter as quarter, w.amount as amount
         from {PREFIX}t as w unpivot(amount for quarter in (w.q1, w.q2)) as w""",
     {("seed.shop.t.id", "model.shop.m.id", ("as_is",)),
      ("seed.shop.t.q1", "model.shop.m.amount", ("transform",)),
      ("seed.shop.t.q2", "model.shop.m.amount", ("transform",))}),
    # a PIVOT of two aggregations, its columns named after value and alias
    (f"""select p.id as id, p.a_s as a_s, p.a_c as a_c
         from {PREFIX}t as t pivot(sum(t.q1) as s, count(t.q2) as c for t.kind in ('a')) as p""",
     {("seed.shop.t.id", "model.shop.m.id", ("as_is",)),
      ("seed.shop.t.q1", "model.shop.m.a_s", ("transform",)),
      ("seed.shop.t.q2", "model.shop.m.a_c", ("transform",))}),
])
def test_columns_of_a_pivot_stand_for_what_fills_them(given_trees, sql, expected):
    proj, ids = _project({"m": "select 1 as a"}, seeds={"t": {"id": "int", "kind": "text", "q1": "int", "q2": "int"}})
    given_trees({PREFIX + "m": sql})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert errors == []
    assert links(col) == expected


def test_a_qualifier_means_the_source_of_its_own_scope(given_trees):
    # In c1, "c0" names the CTE before it; inside the subquery the same name
    # is the alias of another table, which its columns read, and which must
    # not capture the CTE's columns outside.
    proj, ids = _project({"m": "select 1 as a"}, seeds={"t": {"a": "int"}, "u": {"a": "int", "b": "int"}})
    given_trees({PREFIX + "m": f"""
        with c0 as (select t.a as a from {PREFIX}t as t),
             c1 as (select c0.a as a, (select max(c0.b) from {PREFIX}u as c0) as mx from c0)
        select c1.a as a, c1.mx as mx from c1"""})
    col, _, _, _ = get_lineage(proj, ids, 0, 0)
    assert links(col) == {("seed.shop.t.a", "model.shop.m.a", ("as_is",)),
                          ("seed.shop.u.b", "model.shop.m.mx", ("as_is", "transform"))}


def test_a_recursive_cte_adds_no_links_to_itself():
    # The recursive branches feed the two columns into each other and join
    # and filter on the CTE's own columns: none of that is a link.
    proj, ids = _project({
        "aa": "with recursive q as (select a, b from {{ ref('t') }} union all select b, a from q) select a, b from q",
        "zz": "with recursive r as (select a, b from {{ ref('aa') }} union all "
              "select r.b, t.a from r join {{ ref('t') }} as t on r.a = t.b where r.b < 9) select a, b from r",
        "fine": "select a from {{ ref('t') }}",
    }, seeds={"t": {"a": "int", "b": "int"}})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert errors == []
    assert links(col) == {
        ("seed.shop.t.a", "model.shop.aa.a", ("as_is",)),
        ("seed.shop.t.b", "model.shop.aa.b", ("as_is",)),
        ("model.shop.aa.a", "model.shop.zz.a", ("as_is",)),
        ("model.shop.aa.b", "model.shop.zz.b", ("as_is",)),
        ("seed.shop.t.a", "model.shop.zz.b", ("as_is",)),
        ("seed.shop.t.b", "model.shop.zz.a", ("as_is", "join_key")),
        ("seed.shop.t.b", "model.shop.zz.b", ("as_is", "join_key")),
        ("seed.shop.t.a", "model.shop.fine.a", ("as_is",)),
    }


def test_table_graph_cycles_and_shared_relations():
    b = ProjectBuilder("duckdb")
    # b's relation is also the relation of the source that a reads
    b.source("ext", "b_rel", {"x": "int"}, relation='"analytics"."main"."b"')
    b.model("a", "select x from {{ source('ext', 'b_rel') }}", {"x": "int"})
    b.model("b", "select x from {{ ref('a') }}", {"x": "int"})
    # a model that reads its own relation through a source
    b.source("ext", "self_rel", {"y": "int"}, relation='"analytics"."main"."inc"')
    b.model("inc", "select y, 1 as z from {{ source('ext', 'self_rel') }} where y > 0", {"y": "int"})
    col, _, errors, _ = get_lineage(b.build(), None, 0, 0)
    assert records(errors) == [
        (PREFIX + "b", "CycleError",
         f"Cycle detected: [('{PREFIX}b', '{PREFIX}a'), ('{PREFIX}a', '{PREFIX}b')]"),
    ]
    assert links(col) == {
        ("model.shop.a.x", "source.shop.ext.b_rel.x", ("as_is",)),
        ("source.shop.ext.b_rel.x", "model.shop.a.x", ("as_is",)),
        # the model shares its relation with the source: its columns are the source's
        ("source.shop.ext.self_rel.y", "source.shop.ext.self_rel.z", ("filter",)),
    }


def test_a_failing_model_is_recorded_and_the_others_go_on(monkeypatch):
    proj, ids = _project({"bad": "select a from {{ ref('t') }}", "good": "select a from {{ ref('t') }}"})
    real = lineage.union_helper

    def failing(ast, name_override=None):
        if name_override == PREFIX + "bad":
            raise RuntimeError("cannot split")
        return real(ast, name_override)

    monkeypatch.setattr(lineage, "union_helper", failing)
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert records(errors) == [("model.shop.bad", "MiscellaneousError", "cannot split")]
    assert errors[0].context["adj_rules"] == "[]"
    assert links(col) == {("seed.shop.t.a", "model.shop.good.a", ("as_is",))}
    assert "model.shop.bad.a" not in node_ids(col)


def test_records_order_unknown_ids_first():
    b = build_shop()
    b.model("missing_sql", None)
    b.model("broken", "select (1 from x")
    proj = b.build()
    request = ["model.shop.ghost", "model.shop.broken", "model.shop.missing_sql", "seed.shop.ghost",
               "model.shop.ghost"]
    _, _, errors, _ = get_lineage(proj, request, 0, 0)
    assert records(errors) == [
        ("model.shop.ghost", "FileNotFoundError", "Node not found: model.shop.ghost"),
        ("seed.shop.ghost", "FileNotFoundError", "Node not found: seed.shop.ghost"),
        ("model.shop.missing_sql", "FileNotFoundError", "Compiled SQL not found for missing_sql"),
        ("model.shop.broken", "ParseError", errors[3].msg),
    ]


def test_empty_request():
    proj = build_shop().build()
    col, table, errors, paths = get_lineage(proj, [])
    assert (col["nodes"], col["links"], table["nodes"], table["links"], errors, paths) == ([], [], [], [], [], {})


def test_parents_outside_the_table_graph_keep_internal_names():
    # With predecessor depth -1 (the lineage command's 0) a parent's SQL is
    # read while the parent itself is not in the table graph.
    proj = build_shop().build()
    col, table, errors, _ = get_lineage(proj, ["model.shop.stg_orders"], -1, 0)
    assert set(node_ids(table)) == {"model.shop.stg_orders"}
    assert ("seed.shop.raw_orders.id", "model.shop.stg_orders.order_id", ("as_is",)) in links(col)
    col, _, _, _ = get_lineage(proj, ["model.shop.fct_customers"], -1, 0)
    # a source outside the table graph keeps its internal name; a model does not
    assert ("analytics_____main_____customers.id", "model.shop.fct_customers.customer_id",
            ("as_is", "group_by", "join_key")) in links(col)
    assert ("model.shop.stg_orders.amount_cents", "model.shop.fct_customers.total", ("transform",)) in links(col)


def test_snowflake_names_come_back_lower_case():
    proj = build_shop("snowflake").build()
    col, _, _, _ = get_lineage(proj, ["model.shop.stg_orders"], 1, 0)
    assert all(n == n.lower() for n in node_ids(col))
    assert ("seed.shop.raw_orders.id", "model.shop.stg_orders.order_id", ("as_is",)) in links(col)


def test_node_link_text():
    proj, ids = _project({"m": "select a from {{ ref('t') }}"}, seeds={"t": {"a": "int"}})
    col, table, _, _ = get_lineage(proj, ids, 0, 0)
    assert json.dumps(col) == (
        '{"directed": true, "multigraph": false, "graph": {}, "nodes": [{"id": "model.shop.m.a"}, '
        '{"id": "seed.shop.t.a"}], "links": [{"ntype": ["as_is"], "source": "seed.shop.t.a", '
        '"target": "model.shop.m.a"}]}')
    assert json.dumps(table) == (
        '{"directed": true, "multigraph": false, "graph": {}, "nodes": [{"id": "seed.shop.t"}, {"id": "model.shop.m"}], '
        '"links": [{"source": "seed.shop.t", "target": "model.shop.m"}]}')


SEED_SCRIPT = """
import json
from lineage_fakes import ProjectBuilder, build_shop
from quillmere.cli.lineage.lineage import get_lineage
b = build_shop()
for name in ("rec_a", "rec_b", "rec_c"):
    b.model(name, "with recursive r as (select id, amount, status from {{ ref('raw_orders') }} "
                  "union all select amount, status, id from r) select id, amount, status from r")
b.model("tail", "select customer_id, count(*) as n from {{ ref('stg_orders') }} group by 1")
# two models that read each other through a source of the same relation
b.source("ext", "loop_rel", {"x": "int"}, relation='"analytics"."main"."loop_b"')
b.model("loop_a", "select x from {{ source('ext', 'loop_rel') }}", {"x": "int"})
b.model("loop_b", "select x from {{ ref('loop_a') }}", {"x": "int"})
proj = b.build()
for request in (["model.shop.tail"], ["model.shop.rec_a", "model.shop.fct_customers"], None):
    col, table, errors, paths = get_lineage(proj, request, 1, 1)
    print(json.dumps([col, table, [e.to_dict() for e in errors], paths]))
"""


def test_output_does_not_depend_on_hash_seed():
    outputs = set()
    for seed in ("0", "1", "2", "3"):
        env = dict(os.environ, PYTHONHASHSEED=seed,
                   PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
        out = subprocess.run([sys.executable, "-c", SEED_SCRIPT], env=env, capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        outputs.add(out.stdout)
    assert len(outputs) == 1
    assert "Cycle detected: " in outputs.pop()


def test_files_and_table_functions_are_named_by_their_sources():
    b = ProjectBuilder("duckdb")
    b.source("files", "dashed", None, relation="'data/a-b.csv'")
    b.source("files", "plain", {"id": "int", "v": "int"}, relation="'data/a_b.csv'")  # alike once made words
    b.source("files", "parts", None, relation="read_parquet(['p/1.parquet', 'p/2.parquet'])")
    m = b.model("m", """select d.id, p.v, f.w, 'data/a-b.csv' as path
                        from {{ source('files', 'dashed') }} as d
                        join {{ source('files', 'plain') }} as p on p.id = d.id
                        join READ_PARQUET(['p/1.parquet','p/2.parquet']) as f on f.id = d.id""")
    # the catalog's columns of a file, through a star; a reader given the path alone reads it too
    star = b.model("star", "select * from read_csv_auto('data/a_b.csv')")
    outputs = ("id", "v", "w", "path")
    expected = {("dashed.id", "id", ("as_is", "join_key")), ("plain.v", "v", ("as_is",)), ("parts.w", "w", ("as_is",)),
                *((f"{s}.id", o, ("join_key",)) for s in ("dashed", "plain", "parts") for o in outputs
                  if (s, o) != ("dashed", "id"))}
    # also with the sources outside the table graph (the lineage command's default depth)
    for depth in (0, -1):
        col, _, errors, _ = get_lineage(b.build(), [m, star], depth, 0)
        assert errors == []
        assert {(s[len("source.shop.files."):], o, k) for s, o, k in links_into("m", col, "shop")} == expected
        assert links_into("star", col, "shop") == {("source.shop.files.plain.id", "id", ("as_is",)),
                                                   ("source.shop.files.plain.v", "v", ("as_is",))}


# Select-list aliases reused in the same select, over seeds the catalog lacks
# (x, y) and one it knows (t): (model SQL, links as (seed column, output, kinds)).
ALIAS_REUSE = {
    # two relations without columns: the names are the aliases
    "two_unknown": ("""select coalesce(a.id, b.id) as k, b.score as sc, case when sc > 1 then k end as top
                       from {{ ref('x') }} as a full outer join {{ ref('y') }} as b on a.id = b.id""",
                    {("y.score", "sc", ("as_is",)), ("y.score", "top", ("transform",)),
                     *((f"{s}.id", o, ("join_key", "transform")) for s in "xy" for o in ("k", "top")),
                     *((f"{s}.id", "sc", ("join_key",)) for s in "xy")}),
    # a known relation does not offer the name: it is the alias, not the unknown one's column
    "known_unknown": ("select t.a as sc, sc + 1 as d from {{ ref('t') }} as t join {{ ref('x') }} as x on t.b = x.id",
                      {("t.a", "sc", ("as_is",)), ("t.a", "d", ("transform",)),
                       *((c, o, ("join_key",)) for c in ("t.b", "x.id") for o in ("sc", "d"))}),
    # a known relation offers the name: its column comes first
    "known_shadows": ("select t.b + 1 as a, a as z from {{ ref('t') }} as t",
                      {("t.b", "a", ("transform",)), ("t.a", "z", ("as_is",))}),
    "unknown_alias": ("select n.b + 1 as a, a as z from {{ ref('x') }} as n",
                      {("x.b", "a", ("transform",)), ("x.b", "z", ("transform",))}),
    # an alias given only after the reference is no alias there
    "later_alias": ("select b + 1 as c, a as b from {{ ref('x') }}",
                    {("x.b", "c", ("transform",)), ("x.a", "b", ("as_is",))}),
    "group_alias": ("select upper(name) as n, count(*) as c from {{ ref('x') }} group by n",
                    {("x.name", "n", ("group_by", "transform")), ("x.name", "c", ("group_by",))}),
    "where_alias": ("select score * 2 as s2 from {{ ref('x') }} where s2 > 1",
                    {("x.score", "s2", ("filter", "transform"))}),
}
# BigQuery takes a name for an alias before a column in GROUP BY only: elsewhere
# it is a column of the one relation without columns (two leave it to the alias).
BIGQUERY_ALIAS_REUSE = {"known_unknown": {("t.a", "sc", ("as_is",)), ("x.sc", "d", ("transform",)),
                                          *((c, o, ("join_key",)) for c in ("t.b", "x.id") for o in ("sc", "d"))},
                        "unknown_alias": {("x.b", "a", ("transform",)), ("x.a", "z", ("as_is",))},
                        "where_alias": {("x.score", "s2", ("transform",)), ("x.s2", "s2", ("filter",))}}


@pytest.mark.parametrize("dialect", DIALECTS)
def test_reused_aliases_resolve_without_catalog_columns(dialect):
    up = str.upper if dialect == "snowflake" else str
    b = ProjectBuilder(dialect)
    b.seed("t", {up("a"): "int", up("b"): "int"})
    b.seed("x", None)
    b.seed("y", None)
    ids = [b.model(name, sql) for name, (sql, _) in ALIAS_REUSE.items()]
    col, _, errors, _ = get_lineage(b.build(), ids, 0, 0)
    assert errors == []
    for name, (_, expected) in ALIAS_REUSE.items():
        if dialect == "bigquery":
            expected = BIGQUERY_ALIAS_REUSE.get(name, expected)
        assert {(s[len("seed.shop."):], o, k) for s, o, k in links_into(name, col, "shop")} == expected, name


def test_columns_the_catalog_does_not_know_yet():
    # The catalog predates a column the model now reads.
    proj, ids = _project({"m": "select t.a, t.new_col from {{ ref('t') }} as t"}, seeds={"t": {"a": "int"}})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert records(errors) == [("model.shop.m", "OptimizeError", "Unknown column: new_col")]
    assert links(col) == {("seed.shop.t.a", "model.shop.m.a", ("as_is",)),
                          ("seed.shop.t.new_col", "model.shop.m.new_col", ("as_is",))}


def test_a_union_in_a_from_subquery_becomes_a_cte_of_its_own():
    proj, ids = _project({"m": """with c as (select x from (select a as x from {{ ref('t') }}
                                  union all select b from {{ ref('u') }}) s where x > 0) select x from c"""},
                         seeds={"t": {"a": "int"}, "u": {"b": "int"}})
    col, _, errors, _ = get_lineage(proj, ids, 0, 0)
    assert errors == []
    assert links(col) == {("seed.shop.t.a", "model.shop.m.x", ("as_is", "filter")),
                          ("seed.shop.u.b", "model.shop.m.x", ("as_is", "filter"))}
