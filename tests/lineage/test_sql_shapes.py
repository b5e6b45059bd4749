"""Lineage of SQL shapes that real projects use, on small models added to a
copy of the sample project, compiled, run and documented by dbt on duckdb."""
import pytest

from lineage_fakes import links, links_into, node_ids, records, table_links
from quillmere.cli.lineage.lineage import get_lineage
from test_sample_project import built_copy, open_project

SEEDS = {
    "sa.csv": "id,x\n1,1\n1,2\n2,3\n",
    "sb.csv": "id,x\n2,3\n3,4\n",
    "sales_facts.csv": "location_id,category,value\n1,Sales,10\n1,Returns,2\n2,Sales,7\n",
    "wide.csv": "id,q1,q2\n1,5,6\n",
    "dated.csv": "id,d\n1,2024-01-01\n2,2026-12-01\n",
}

MODELS = {
    # Two derived tables named alike, in two CTEs, with a UNION ALL between them.
    "merged_aliases": """
        with a as (
            select id, x from (
                select id, x, row_number() over (partition by id order by x) rn from {{ ref('sa') }}
            ) ranked where rn = 1
        ),
        u as (select id, x from a union all select id, x from {{ ref('sb') }}),
        b as (
            select id, x from (
                select *, row_number() over (partition by id order by x) rn from u
            ) ranked where rn = 1
        )
        select id, x from b""",
    "except_rows": "select id, x from {{ ref('sa') }} except select id, x from {{ ref('sb') }}",
    "intersect_rows": "select id, x from {{ ref('sa') }} intersect select id, x from {{ ref('sb') }}",
    "recursive_walk": """
        with recursive walk as (
            select id, x, 0 as depth from {{ ref('sa') }} where x = 1
            union all
            select s.id, s.x, walk.depth + 1 from {{ ref('sa') }} as s
            join walk on s.x = walk.id + 1
            where walk.depth < 3
        )
        select id, x, depth from walk""",
    "pivoted": """
        select location_id, sales
        from {{ ref('sales_facts') }} pivot (sum(value) for category in ('Sales'))""",
    "unpivoted": """
        select id, quarter, amount from {{ ref('wide') }} unpivot (amount for quarter in (q1, q2))""",
    # An interval of a negated, parenthesised count.
    "date_window": """
        select id, d from {{ ref('dated') }} where current_date >= date_add(d, interval (-6) month)""",
    # Columns of the outer query inside the branches of a set operation.
    "exists_union": """
        select id, x from {{ ref('sa') }} as a
        where exists (select 1 from {{ ref('sb') }} as b where b.id = a.id
                      union all select 1 from {{ ref('sb') }} as c where c.x = a.x)""",
    # A correlated subquery joined with LATERAL.
    "lateral_top": """
        select a.id, l.top_x from {{ ref('sa') }} as a,
        lateral (select max(b.x) as top_x from {{ ref('sb') }} as b where b.id = a.id) as l""",
    # A relation the project does not know, written by hand.
    "star_over_unknown": "select * from main.raw_customers",
}

ANALYSES = {
    # Renders to the relation of the model of the same name.
    "fct_orders": "select order_id, status as order_status from {{ ref('stg_orders') }}",
}


@pytest.fixture(scope="session")
def shapes_project(built_sample_project, tmp_path_factory, dbt):
    files = {f"seeds/{name}": text for name, text in SEEDS.items()}
    files.update({f"models/shapes/{name}.sql": sql.strip() + "\n" for name, sql in MODELS.items()})
    files.update({f"analyses/{name}.sql": sql.strip() + "\n" for name, sql in ANALYSES.items()})
    return built_copy(dbt, built_sample_project, tmp_path_factory.mktemp("shapes"), files,
                      ("seed", "-s", *(f"seeds/{name}" for name in SEEDS)), ("run", "-s", "path:models/shapes"))


@pytest.fixture(scope="module")
def shapes_lineage(shapes_project):
    return get_lineage(open_project(shapes_project), None, 0, 0)


@pytest.fixture(scope="module")
def whole_sample_lineage(built_sample_project):
    return get_lineage(open_project(built_sample_project), None, 0, 0)


SA, SB = "seed.duck_shop.sa", "seed.duck_shop.sb"
ALL_KINDS = ("as_is", "filter", "transform")

EXPECTED = {
    # Both branches of the UNION reach both outputs; through the row numbers
    # every column also filters every output.
    "merged_aliases": {(f"{seed}.{c}", out, ALL_KINDS) for seed in (SA, SB) for c in ("id", "x") for out in ("id", "x")},
    # The rows an EXCEPT takes away filter the result; they supply no values.
    "except_rows": {(f"{SA}.id", "id", ("as_is",)), (f"{SA}.x", "x", ("as_is",)),
                    *((f"{SB}.{c}", out, ("filter",)) for c in ("id", "x") for out in ("id", "x"))},
    "intersect_rows": {(f"{seed}.{c}", c, ("as_is",)) for seed in (SA, SB) for c in ("id", "x")},
    # The recursive branch's references to the CTE itself add nothing.
    "recursive_walk": {(f"{SA}.id", "id", ("as_is",)),
                       *((f"{SA}.x", out, ("as_is", "filter", "join_key")) for out in ("id", "x", "depth"))},
    "pivoted": {("seed.duck_shop.sales_facts.location_id", "location_id", ("as_is",)),
                ("seed.duck_shop.sales_facts.value", "sales", ("transform",))},
    "unpivoted": {("seed.duck_shop.wide.id", "id", ("as_is",)),
                  ("seed.duck_shop.wide.q1", "amount", ("transform",)),
                  ("seed.duck_shop.wide.q2", "amount", ("transform",))},
    "date_window": {("seed.duck_shop.dated.id", "id", ("as_is",)), ("seed.duck_shop.dated.d", "d", ("as_is", "filter")),
                    ("seed.duck_shop.dated.d", "id", ("filter",))},
    # The outer columns filter like the inner ones; no column of another table appears.
    "exists_union": {(f"{SA}.id", "id", ("as_is", "filter")), (f"{SA}.x", "x", ("as_is", "filter")),
                     (f"{SA}.id", "x", ("filter",)), (f"{SA}.x", "id", ("filter",)),
                     *((f"{SB}.{c}", out, ("filter",)) for c in ("id", "x") for out in ("id", "x"))},
    # The lateral query is read like a CTE: kinds combine along the way.
    "lateral_top": {(f"{SA}.id", "id", ("as_is",)), (f"{SB}.x", "top_x", ("as_is", "transform")),
                    (f"{SB}.id", "top_x", ("as_is", "filter")), (f"{SA}.id", "top_x", ("as_is", "filter"))},
    "star_over_unknown": set(),
}


@pytest.mark.parametrize("model", EXPECTED)
def test_links_of_each_shape(shapes_lineage, model):
    assert links_into(model, shapes_lineage[0]) == EXPECTED[model]


def test_subqueries_of_one_alias_stay_apart(shapes_project):
    col, _, errors, _ = get_lineage(open_project(shapes_project), ["model.duck_shop.merged_aliases"], 0, 0, ["as_is"])
    assert errors == []
    assert links_into("merged_aliases", col) == {(f"{seed}.{c}", c, ("as_is",))
                                                 for seed in (SA, SB) for c in ("id", "x")}


def test_an_analysis_named_like_a_model_keeps_its_own_lineage(shapes_lineage, whole_sample_lineage):
    col, table = shapes_lineage[:2]
    analysis = "analysis.duck_shop.fct_orders"
    assert {l for l in links(col) if l[1].startswith(analysis + ".")} == {
        ("model.duck_shop.stg_orders.order_id", f"{analysis}.order_id", ("as_is",)),
        ("model.duck_shop.stg_orders.status", f"{analysis}.order_status", ("as_is",)),
    }
    # the model's lineage is what it is without the analysis, and the model
    # stays the parent of the models that read its relation, with the
    # catalog's columns of it (customer_events reads them through a star)
    for model in ("fct_orders", "dim_customers.v1", "customer_events"):
        assert links_into(model, col) == links_into(model, whole_sample_lineage[0])
    assert {("model.duck_shop.stg_orders", analysis), ("model.duck_shop.stg_orders", "model.duck_shop.fct_orders"),
            ("model.duck_shop.fct_orders", "model.duck_shop.dim_customers.v1")} <= table_links(table)
    assert not any(t.startswith(analysis) for _, t in table_links(table) if t != analysis)


def test_a_model_without_column_lineage_is_recorded(shapes_lineage):
    # ... and it is the only record of the whole project
    assert records(shapes_lineage[2]) == [
        ("model.duck_shop.star_over_unknown", "MiscellaneousError",
         "No column lineage for model.duck_shop.star_over_unknown: "
         "the catalog has no columns for main.raw_customers, which it selects with *"),
    ]
    # its catalog columns are still there
    assert "model.duck_shop.star_over_unknown.first_name" in node_ids(shapes_lineage[0])
