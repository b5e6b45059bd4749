"""Lineage of models that read files, table functions, a database the catalog
lacks, and of a Python model: small models added to a copy of the sample
project, which dbt on duckdb runs and documents once per session."""
import pytest

from lineage_fakes import links_into, node_ids, records, table_links
from quillmere.cli.lineage import lineage
from quillmere.cli.lineage.lineage import get_lineage
from quillmere.cli.lineage.parse import polyparse
from test_sample_project import built_copy, open_project

FILES = {
    "data/raw/orders.csv": "order_id,customer_id,amount\n1,1,10\n2,2,20\n3,1,5\n",
    "data/raw/returns.csv": "order_id,reason\n1,late\n",
    "data/raw/shops.csv": "id,Opened On,budget,Owner/Name\n1,2023-05-01,120,ann\n3,2023-06-01,80,bo\n",
    "data/raw/ratings.csv": "day,shop_id,score\n2024-01-01,1,4\n2024-01-03,2,5\n",
    "data/raw/visits.csv": "day,shop_id,spend\n2024-01-01,1,50\n2024-01-02,2,150\n",
    "models/files/sources.yml": """
version: 2
sources:
  - name: files
    meta:
      external_location: "data/raw/{name}.csv"
    tables:
      - name: orders
      - name: returns
        meta:
          external_location: "read_csv('data/raw/returns.csv', header=true)"
      - name: shops
      - name: ratings
  - name: legacy
    database: legacy
    schema: main
    tables:
      - name: accounts
""",
    # A source rendered as a quoted path, read through a CTE's star.
    "models/files/file_orders.sql": """
with f as (select * from {{ source('files', 'orders') }})
select order_id, amount * 2 as doubled from f where customer_id > 0""",
    # The table-function source, written by hand in another spacing and case.
    "models/files/returned_orders.sql": """
select r.order_id, r.reason, o.status
from READ_CSV('data/raw/returns.csv', header = true) as r
join {{ ref('stg_orders') }} as o on o.order_id = r.order_id""",
    # Files that are no node of the project, read by a table function and by a quoted glob.
    "models/files/globbed_orders.sql": """
select g.order_id, g.amount, o.status
from read_csv('data/raw/ord*.csv') as g
join {{ ref('stg_orders') }} as o on o.order_id = g.order_id""",
    "models/files/globbed_only.sql": "select order_id, amount from 'data/raw/o*.csv'",
    # Select-list aliases reused later in the select, over two relations without catalog columns.
    "models/files/legacy_scores.sql": """
select coalesce(a.id, b.order_id) as k, b.amount as sc, case when sc > 1 then k end as top
from {{ source('legacy', 'accounts') }} as a
full outer join {{ source('files', 'orders') }} as b on a.id = b.customer_id""",
    # ... and a GROUP BY alias over one such relation.
    "models/files/legacy_names.sql": """
select upper(name) as n, count(*) as accounts from {{ source('legacy', 'accounts') }} group by n""",
    # A UNION of a file's star and a model.
    "models/files/union_files.sql": """
select a.* from 'data/raw/orders.csv' as a
union all
select order_id, customer_id, 0 as amount from {{ ref('stg_orders') }}""",
    # CTEs that select * from a file that is no node and from a source, read by name.
    "models/files/star_ctes.sql": """
with visits as (select * from 'data/raw/vis*.csv'),
     shops as (select * from {{ source('files', 'shops') }})
select coalesce(v.day, s."Opened On") as day, coalesce(v.spend, s.budget)::int as amount,
       case when amount > 100 then s."Owner/Name" end as big_spender
from visits v full outer join shops s on v.shop_id = s.id""",
    # A chain of star CTEs beside a relation of known columns; the CTE's own columns are its own.
    "models/files/star_chain.sql": """
with s1 as (select * from {{ source('files', 'shops') }}),
     s2 as (select *, budget + 1 as budget_next from s1),
     s3 as (select * from s2),
     o as (select * from {{ ref('stg_orders') }})
select s3.id, s3.budget_next, s3."Opened On" as opened, o.status
from s3 left join o on o.order_id = s3.id""",
    # The star's modifiers; the explicit budget wins over the excluded one.
    "models/files/star_modifiers.sql": """
with r as (select * rename (id as shop_id) from {{ source('files', 'shops') }}),
     x as (select * exclude (budget) replace (upper("Owner/Name") as "Owner/Name"), budget / 10 as budget from r)
select x.shop_id, x."Owner/Name" as owner, x.budget, x."Opened On" as opened from x""",
    # COLUMNS(...) is not followed, read by name or not.
    "models/files/columns_cte.sql": """
with c as (select columns('^b') from {{ source('files', 'shops') }}),
     s as (select * from {{ source('files', 'shops') }})
select c.budget as raw_budget, s.id from c cross join s""",
    "models/files/columns_body.sql": "select columns('^b') from {{ source('files', 'shops') }}",
    # An unqualified column that either star may give.
    "models/files/two_stars.sql": """
with v as (select * from 'data/raw/vis*.csv'),
     s as (select * from {{ source('files', 'shops') }})
select spend, s.budget from v join s on v.shop_id = s.id""",
    # A qualified star gives only its own table's columns.
    "models/files/qualified_star.sql": """
with j as (select s.*, v.spend from {{ source('files', 'shops') }} s join 'data/raw/vis*.csv' v on v.shop_id = s.id)
select j.budget, j.spend from j""",
    # Past the first SELECT of a UNION, a star gives its columns by place: not placed by name.
    "models/files/stars_union_cte.sql": """
with u as (select * from {{ source('files', 'ratings') }} union all select * from 'data/raw/rat*.csv')
select u.score from u""",
    "models/files/recent_ratings.sql": """
select day as rated_on, shop_id, score from {{ source('files', 'ratings') }} where score > 3""",
    # UNIONs opened by a star: of a source, and of a star CTE that renames.
    "models/files/rating_union.sql": """
select a.* from {{ source('files', 'ratings') }} a
union all
select r.rated_on as day, r.shop_id, r.score from {{ ref('recent_ratings') }} r""",
    "models/files/rating_union_cte.sql": """
with r as (select * rename (day as rated_on) from {{ source('files', 'ratings') }})
select * from r
union all
select rated_on, shop_id, score from {{ ref('recent_ratings') }}""",
    "models/files/py_orders.py": """
def model(dbt, session):
    dbt.config(materialized="table")
    return dbt.ref("stg_orders")
""",
}

ATTACH = """
      attach:
        - path: "{path}"
          alias: legacy
"""


@pytest.fixture(scope="session")
def files_project(built_sample_project, tmp_path_factory, dbt):
    import duckdb

    def attach_legacy(root):
        legacy = root.parent / "legacy.duckdb"
        with duckdb.connect(str(legacy)) as con:
            con.execute("create table accounts as select 1 as id, 'ann' as name union all select 2, 'bo'")
        with (root / "profiles.yml").open("a") as profile:
            profile.write(ATTACH.lstrip("\n").format(path=legacy))

    files = {name: text.lstrip("\n") for name, text in FILES.items()}
    return built_copy(dbt, built_sample_project, tmp_path_factory.mktemp("files"), files,
                      ("run", "-s", "path:models/files"), prepare=attach_legacy)


@pytest.fixture(scope="module")
def files_lineage(files_project):
    return get_lineage(open_project(files_project), None, 0, 0)


ORDERS, RETURNS = "source.duck_shop.files.orders", "source.duck_shop.files.returns"
SHOPS, RATINGS, RECENT = "source.duck_shop.files.shops", "source.duck_shop.files.ratings", "model.duck_shop.recent_ratings"
ACCOUNTS, STG = "source.duck_shop.legacy.accounts", "model.duck_shop.stg_orders"
JOINED = {(f"{STG}.order_id", out, ("join_key",)) for out in ("order_id", "reason", "amount", "status")}

EXPECTED = {
    "file_orders": {(f"{ORDERS}.order_id", "order_id", ("as_is",)), (f"{ORDERS}.amount", "doubled", ("transform",)),
                    (f"{ORDERS}.customer_id", "order_id", ("filter",)),
                    (f"{ORDERS}.customer_id", "doubled", ("filter",))},
    "returned_orders": {(f"{RETURNS}.order_id", "order_id", ("as_is", "join_key")),
                        (f"{RETURNS}.reason", "reason", ("as_is",)), (f"{STG}.status", "status", ("as_is",)),
                        *((f"{RETURNS}.order_id", out, ("join_key",)) for out in ("reason", "status")),
                        *(j for j in JOINED if j[1] != "amount")},
    # the file's columns are left out; the model's keep their links
    "globbed_orders": {(f"{STG}.status", "status", ("as_is",)), *(j for j in JOINED if j[1] != "reason")},
    "globbed_only": set(),
    "legacy_scores": {(f"{ACCOUNTS}.id", "k", ("join_key", "transform")),
                      (f"{ORDERS}.order_id", "k", ("transform",)),
                      (f"{ORDERS}.amount", "sc", ("as_is",)),
                      (f"{ACCOUNTS}.id", "top", ("join_key", "transform")),
                      (f"{ORDERS}.order_id", "top", ("transform",)),
                      (f"{ORDERS}.amount", "top", ("transform",)),
                      *((f"{ORDERS}.customer_id", out, ("join_key",)) for out in ("k", "sc", "top")),
                      (f"{ACCOUNTS}.id", "sc", ("join_key",))},
    "legacy_names": {(f"{ACCOUNTS}.name", "n", ("group_by", "transform")),
                     (f"{ACCOUNTS}.name", "accounts", ("group_by",))},
    # the file's branch links through the model's own columns
    "union_files": {(f"{STG}.order_id", "order_id", ("as_is",)), (f"{STG}.customer_id", "customer_id", ("as_is",)),
                    *((f"{ORDERS}.{c}", c, ("as_is",)) for c in ("order_id", "customer_id", "amount"))},
    # the glob's columns are left out
    "star_ctes": {(f"{SHOPS}.opened on", "day", ("transform",)), (f"{SHOPS}.budget", "amount", ("transform",)),
                  (f"{SHOPS}.budget", "big_spender", ("transform",)),
                  (f"{SHOPS}.owner/name", "big_spender", ("transform",)),
                  *((f"{SHOPS}.id", out, ("join_key",)) for out in ("day", "amount", "big_spender"))},
    "star_chain": {(f"{SHOPS}.id", "id", ("as_is", "join_key")), (f"{SHOPS}.budget", "budget_next", ("transform",)),
                   (f"{SHOPS}.opened on", "opened", ("as_is",)), (f"{STG}.status", "status", ("as_is",)),
                   *((f"{SHOPS}.id", out, ("join_key",)) for out in ("budget_next", "opened", "status")),
                   *((f"{STG}.order_id", out, ("join_key",)) for out in ("id", "budget_next", "opened", "status"))},
    "star_modifiers": {(f"{SHOPS}.id", "shop_id", ("as_is",)), (f"{SHOPS}.owner/name", "owner", ("transform",)),
                       (f"{SHOPS}.budget", "budget", ("transform",)), (f"{SHOPS}.opened on", "opened", ("as_is",))},
    "columns_cte": {(f"{SHOPS}.id", "id", ("as_is",))},
    "columns_body": set(),
    "two_stars": {(f"{SHOPS}.budget", "budget", ("as_is",)),
                  *((f"{SHOPS}.id", out, ("join_key",)) for out in ("spend", "budget"))},
    "qualified_star": {(f"{SHOPS}.budget", "budget", ("as_is",)),
                       *((f"{SHOPS}.id", out, ("join_key",)) for out in ("budget", "spend"))},
    "stars_union_cte": {(f"{RATINGS}.score", "score", ("as_is",))},
    "recent_ratings": {(f"{RATINGS}.day", "rated_on", ("as_is",)), (f"{RATINGS}.shop_id", "shop_id", ("as_is",)),
                       (f"{RATINGS}.score", "score", ("as_is", "filter")),
                       *((f"{RATINGS}.score", o, ("filter",)) for o in ("rated_on", "shop_id"))},
    "rating_union": {*((f"{RATINGS}.{c}", c, ("as_is",)) for c in ("day", "shop_id", "score")),
                     *((f"{RECENT}.{c}", o, ("as_is",)) for c, o in
                       (("rated_on", "day"), ("shop_id", "shop_id"), ("score", "score")))},
    "rating_union_cte": {*((f"{RATINGS}.{c}", o, ("as_is",)) for c, o in
                           (("day", "rated_on"), ("shop_id", "shop_id"), ("score", "score"))),
                         *((f"{RECENT}.{c}", c, ("as_is",)) for c in ("rated_on", "shop_id", "score"))},
    "py_orders": set(),
}


@pytest.mark.parametrize("model", EXPECTED)
def test_links_of_each_model(files_lineage, model):
    assert links_into(model, files_lineage[0]) == EXPECTED[model]


def test_records_name_what_was_left_out(files_lineage):
    new = [r for r in records(files_lineage[2]) if "files" in r[0] or r[0].rsplit(".", 1)[-1] in EXPECTED]
    assert new == [
        ("model.duck_shop.py_orders", "ParseError", "This is a Python model: its columns cannot be traced from SQL"),
        ("model.duck_shop.columns_body", "MiscellaneousError",
         "No column lineage for model.duck_shop.columns_body: it selects COLUMNS(...), whose columns are not known"),
        ("model.duck_shop.columns_cte", "MiscellaneousError",
         "Incomplete column lineage for model.duck_shop.columns_cte: columns budget could not be qualified"),
        ("model.duck_shop.globbed_only", "MiscellaneousError",
         "No column lineage for model.duck_shop.globbed_only: "
         "columns order_id, amount of data/raw/o*.csv cannot be traced to a relation of the project"),
        ("model.duck_shop.globbed_orders", "MiscellaneousError",
         "Incomplete column lineage for model.duck_shop.globbed_orders: columns order_id, amount of "
         "READ_CSV('data/raw/ord*.csv') cannot be traced to a relation of the project"),
        ("model.duck_shop.qualified_star", "MiscellaneousError",
         "Incomplete column lineage for model.duck_shop.qualified_star: "
         "columns shop_id, spend of data/raw/vis*.csv cannot be traced to a relation of the project"),
        ("model.duck_shop.star_ctes", "MiscellaneousError",
         "Incomplete column lineage for model.duck_shop.star_ctes: "
         "columns day, shop_id, spend of data/raw/vis*.csv cannot be traced to a relation of the project"),
        ("model.duck_shop.stars_union_cte", "MiscellaneousError",
         "Incomplete column lineage for model.duck_shop.stars_union_cte: columns score could not be qualified"),
        ("model.duck_shop.two_stars", "MiscellaneousError",
         "Incomplete column lineage for model.duck_shop.two_stars: columns shop_id of data/raw/vis*.csv "
         "cannot be traced to a relation of the project; columns spend could not be qualified"),
    ]
    assert records(files_lineage[2]) == new  # the sample's own models have none


@pytest.mark.parametrize("columns", [None, ["day", "shop_id", "score", "extra"]],
                         ids=["model not in the catalog", "other count"])
def test_a_union_star_needs_the_models_own_columns(files_project, columns):
    proj = open_project(files_project)
    node = "model.duck_shop.rating_union"
    if columns is None:
        del proj.catalog["nodes"][node]
    else:
        proj.catalog["nodes"][node]["columns"] = {c: {"type": "INTEGER"} for c in columns}
    col, _, errors, _ = get_lineage(proj, [node], 0, 0)
    assert links_into("rating_union", col) == {(l, o, k) for l, o, k in EXPECTED["rating_union"] if RECENT in l}
    assert records(errors) == [(node, "MiscellaneousError", "Incomplete column lineage for model.duck_shop.rating_union: "
                                "the catalog has no columns for source.duck_shop.files.ratings, which it selects with *")]


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_workers_give_the_links_and_records_of_one_process(files_project, monkeypatch, method):
    def output():
        col, table, errors, _ = get_lineage(open_project(files_project), None, 0, 0)
        return col, table, [e.to_dict() for e in errors]

    monkeypatch.setattr(lineage, "LINEAGE_WORKERS", 1)
    alone = output()
    monkeypatch.setattr(lineage, "LINEAGE_WORKERS", 2)
    monkeypatch.setattr(lineage, "LINEAGE_CHUNK_SIZE", 3)
    monkeypatch.setattr(lineage, "LINEAGE_START_METHOD", method)
    assert output() == alone


def test_links_name_only_nodes_of_the_manifest(files_project, files_lineage):
    proj = open_project(files_project)
    known = {*proj.manifest["nodes"], *proj.manifest["sources"]}
    col, table = files_lineage[:2]
    assert {n.rsplit(".", 1)[0] for n in node_ids(col)} <= known
    assert {e for link in table_links(table) for e in link} <= known


def test_a_python_model_keeps_its_table_lineage(files_project, files_lineage):
    col, table, errors, _ = files_lineage
    assert (STG, "model.duck_shop.py_orders") in table_links(table)
    # its catalog columns are there, without links
    assert "model.duck_shop.py_orders.status" in node_ids(col)
    (record,) = [e for e in errors if e.node_id == "model.duck_shop.py_orders"]
    assert record.context["sql"].startswith("def model(dbt, session):")
    # validation's parse of the one node gives the same record, and neither
    # compiles nor reads its code
    proj = open_project(files_project)
    asked = []
    for name in ("get_compiled_sql", "compile_missing_sql"):
        real = getattr(proj, name)
        setattr(proj, name, lambda *args, _real=real, **kwargs: asked.append(args) or _real(*args, **kwargs))
    parsed = polyparse(proj, ["model.duck_shop.py_orders"], 0, 0, False)
    assert asked == []
    assert records(parsed[5]) == [records([record])[0]]
    assert parsed[5][0].context["adj_rules"] == "[]"
