"""One model's compiled SQL to its tree over internal table names."""
import pytest
import sqlglot
from sqlglot import exp
from sqlglot.errors import OptimizeError

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.lineage import parse
from quillmere.cli.lineage.parse import RULES, VALIDATE_RULES, process_sql_item

LOOKUP = {"REL": "model.shop.orders"}


@pytest.mark.parametrize(
    "dialect, relation, internal, sql, stored",
    [
        ("duckdb", '"db"."main"."orders"', "db_____main_____orders",
         """select Id from "db"."main"."orders" where status = 'Done'""",
         """SELECT "db_____main_____orders"."id" AS "id" FROM "db_____main_____orders" AS "db_____main_____orders" """
         """WHERE "db_____main_____orders"."status" = 'done'"""),
        ("postgres", '"db"."public"."orders"', "db_____public_____orders",
         """select Id from "db"."public"."orders" where status = 'Done'""",
         """SELECT "db_____public_____orders"."id" AS "id" FROM "db_____public_____orders" AS """
         """"db_____public_____orders" WHERE "db_____public_____orders"."status" = 'done'"""),
        ("redshift", '"db"."public"."orders"', "db_____public_____orders",
         """select Id from "db"."public"."orders" where status = 'Done'""",
         """SELECT "db_____public_____orders"."id" AS "id" FROM "db_____public_____orders" AS """
         """"db_____public_____orders" WHERE "db_____public_____orders"."status" = 'done'"""),
        ("snowflake", "db.public.orders", "DB_____PUBLIC_____ORDERS",
         """select "Id" from db.public.orders where status = 'Done'""",
         "SELECT DB_____PUBLIC_____ORDERS.ID AS ID FROM DB_____PUBLIC_____ORDERS AS DB_____PUBLIC_____ORDERS "
         "WHERE DB_____PUBLIC_____ORDERS.STATUS = 'DONE'"),
        ("bigquery", "`my-proj`.`sales`.`orders`", "sales_____orders",
         "select `Id` from `my-proj`.`sales`.`orders` where status = 'Done'",
         "SELECT sales_____orders.id AS id FROM sales_____orders AS sales_____orders "
         "WHERE sales_____orders.status = 'Done'"),
        ("databricks", "`main`.`sales`.`orders`", "sales_____orders",
         "select `Id` from `main`.`sales`.`orders` where status = 'Done'",
         "SELECT sales_____orders.id AS id FROM sales_____orders AS sales_____orders "
         "WHERE sales_____orders.status = 'Done'"),
    ],
)
def test_each_dialect_rewrites_folds_and_stores(dialect, relation, internal, sql, stored):
    errors = []
    trees, texts, out = process_sql_item(relation, sql, DBTDialect(dialect), {relation: internal},
                                         {internal: {}}, errors, {relation: "model.shop.x"})
    assert out is errors and errors == []
    assert texts == {internal: stored}
    assert list(trees) == [internal] and isinstance(trees[internal], exp.Select)
    identifiers = list(trees[internal].find_all(exp.Identifier))
    if dialect in ("snowflake", "bigquery", "databricks"):
        assert not any(i.quoted for i in identifiers)
    else:
        assert all(i.quoted for i in identifiers)


def test_substitution_is_plain_text_replacement_in_order():
    find_replace = {"db.s.t": "db_____s_____t", "db.s.t2": "db_____s_____t2"}
    sql = "select x, 'db.s.t' as lit from db.s.t2 -- reads db.s.t"
    _, texts, errors = process_sql_item("db.s.t2", sql, DBTDialect.POSTGRES, find_replace, {}, [], {})
    # db.s.t comes first and rewrites the longer name, the literal and the comment
    assert texts == {
        "db_____s_____t2": 'SELECT "db_____s_____t2"."x" AS "x", \'db_____s_____t\' AS "lit" '
                           'FROM "db_____s_____t2" AS "db_____s_____t2" /* reads db_____s_____t */'
    }


@pytest.mark.parametrize("relation", ['"ANALYTICS"."PUBLIC"."ORDERS"', '"analytics"."public"."orders"'])
def test_snowflake_quoted_relation_names_are_rewritten(relation):
    # The text is rendered with unquoted table names before the substitution,
    # so the quoted relation name must be found in its unquoted form too.
    sql = f"select id from {relation}"
    internal = "ANALYTICS_____PUBLIC_____ORDERS"
    trees, texts, errors = process_sql_item(relation, sql, DBTDialect.SNOWFLAKE, {relation: internal},
                                            {internal: {"ID": "NUMBER"}}, [], {relation: "model.a.orders"})
    assert errors == []
    assert texts[internal] == f"SELECT {internal}.ID AS ID FROM {internal} AS {internal}"


def test_relation_name_unknown_to_the_map_keys_results_by_itself():
    _, texts, _ = process_sql_item("x.y.z", "select 1 as a", DBTDialect.DUCKDB, {}, {}, [], {})
    assert texts == {"x.y.z": 'SELECT 1 AS "a"'}


def test_validation_rules_qualify_without_optimising():
    sql = "with c as (select a from t_____x) select a from c"
    for full, expected in [
        (False, "WITH c AS (SELECT t_____x.a AS a FROM t_____x AS t_____x) SELECT c.a AS a FROM c AS c"),
        (True, 'SELECT "t_____x"."a" AS "a" FROM "t_____x" AS "t_____x"'),
    ]:
        _, texts, _ = process_sql_item("r", sql, DBTDialect.DUCKDB, {}, {"t_____x": {"a": "int"}}, [], {},
                                       full_optimize=full)
        assert texts == {"r": expected}


def test_comments_stay_in_the_text_and_leave_the_tree():
    trees, texts, _ = process_sql_item("r", "select a /* why */ from t -- end", DBTDialect.DUCKDB, {}, {}, [], {})
    assert "/* why */" in texts["r"]
    assert all(not n.comments for n in trees["r"].walk())


def test_qualification_problems_are_recorded_and_the_model_kept():
    sql = "select a from t_____x join t_____y on true"
    schema = {"t_____x": {"a": "int"}, "t_____y": {"a": "int"}}
    trees, texts, errors = process_sql_item("REL", sql, DBTDialect.DUCKDB, {}, schema, [], LOOKUP)
    assert list(trees) == list(texts) == ["REL"]
    assert [(e.node_id, e.type.value) for e in errors] == [("model.shop.orders", "OptimizeError")] * 2
    assert errors[0].context["sql"] == sql


@pytest.mark.parametrize("star, sources, column", [
    ("* ilike 'b%'", "f_____a as f", '"f"."b1"'),  # a name read through it matched the pattern
    ("* exclude (b1)", "f_____a as f", '"b1"'),  # left out: placed nowhere
    ("f.*, 1 as z", "f_____a as f, g_____b as g", '"f"."b1"'),  # the qualified star's own table
    ("*", "f_____a as f, g_____b as g", '"b1"'),  # either table's
])
def test_a_name_read_through_a_star_over_unknown_columns(star, sources, column):
    sql = f"with s as (select {star} from {sources}) select s.b1, k.a from s join k_____k as k on true"
    _, texts, _ = process_sql_item("REL", sql, DBTDialect.DUCKDB, {}, {"k_____k": {"a": "int"}}, [], LOOKUP)
    assert texts["REL"].startswith(f'SELECT {column} AS "b1", "k"."a" AS "a" FROM')


@pytest.mark.parametrize("function", ["columns", "COLUMNS", "Columns"])
def test_a_name_read_through_columns_of_a_pattern_is_placed_nowhere(function):
    # A function name takes any case; the model is kept, its column unplaced.
    sql = f"with c as (select {function}('^b') from f_____a as f) select c.b1, k.a from c join k_____k as k on true"
    _, texts, errors = process_sql_item("REL", sql, DBTDialect.DUCKDB, {}, {"k_____k": {"a": "int"}}, [], LOOKUP)
    assert errors == []
    assert texts["REL"].startswith('SELECT "b1" AS "b1", "k"."a" AS "a" FROM')


def test_the_columns_qualification_cannot_place_come_beside_their_records(monkeypatch):
    sql = "select a from t_____x join t_____y on true"
    schema = {"t_____x": {"a": "int"}, "t_____y": {"a": "int"}}
    plain = process_sql_item("REL", sql, DBTDialect.DUCKDB, {}, schema, [], LOOKUP)[2]
    unplaced = []
    errors = process_sql_item("REL", sql, DBTDialect.DUCKDB, {}, schema, [], LOOKUP, unplaced=unplaced)[2]
    assert [e.to_dict() for e in errors] == [e.to_dict() for e in plain]
    assert [(record is error, column) for (record, column), error in zip(unplaced, errors)] == [(True, "a")] * 2
    # an error that comes as text alone is read from its text; other errors name no column
    found = [OptimizeError("Column 'b.\"X y\"' could not be resolved for table: 'b'."),
             OptimizeError("Cannot automatically join: k")]
    monkeypatch.setattr(parse, "validate_qualify_columns_errors", lambda expression: list(found))
    unplaced = []
    errors = process_sql_item("REL", sql, DBTDialect.DUCKDB, {}, schema, [], LOOKUP, unplaced=unplaced)[2]
    assert [e.msg for e in errors] == [str(e) for e in found]
    assert unplaced == [(errors[0], "b.X y")]


@pytest.mark.parametrize(
    "dialect, sql, kind, context_sql",
    [
        ("duckdb", "select (1 from T", "ParseError", "select (1 from t"),
        ("snowflake", "select (1 from T", "ParseError", "select (1 from T"),  # the first parse: text unchanged
        ("duckdb", "select a from (select 1 as a) x join (select 2 as a) x on true", "OptimizeError", None),
        ("duckdb", "", "NoContentsError", ""),
    ],
)
def test_failures_become_records(dialect, sql, kind, context_sql):
    earlier = object()
    errors = [earlier]
    trees, texts, out = process_sql_item("REL", sql, DBTDialect(dialect), {}, {}, errors, LOOKUP)
    assert (trees, texts) == ({}, {}) and out is errors and errors[0] is earlier
    (record,) = errors[1:]
    assert (record.node_id, record.type.value, record.dialect) == ("model.shop.orders", kind, dialect)
    if kind == "NoContentsError":
        assert record.msg == "Model has no contents"
    assert record.context["adj_rules"].startswith("[pushdown_projections,")
    if context_sql is not None:
        assert record.context["sql"] == context_sql


def test_other_failures_are_miscellaneous(monkeypatch):
    def broken(*args):
        raise RuntimeError("schema broke")

    monkeypatch.setattr(parse, "filter_schema", broken)
    errors = []
    assert process_sql_item("REL", "select 1", DBTDialect.DUCKDB, {}, {}, errors, LOOKUP)[:2] == ({}, {})
    assert [(e.type.value, e.msg) for e in errors] == [("MiscellaneousError", "schema broke")]


def test_a_tree_that_cannot_be_stored_costs_only_its_model(monkeypatch):
    class Unrenderable:
        def sql(self, **kwargs):
            raise ValueError("cannot render")

    monkeypatch.setattr(parse, "optimize_sql_item", lambda *args: Unrenderable())
    errors = []
    out = process_sql_item("REL", "select 1", DBTDialect.DUCKDB, {}, {}, errors, LOOKUP, full_optimize=False)
    assert out[:2] == ({}, {})
    assert [(e.node_id, e.type.value, e.msg) for e in errors] == [
        ("model.shop.orders", "MiscellaneousError", "cannot render")]
    assert errors[0].context["adj_rules"] == "[]"


def test_interruptions_are_not_recorded(monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(parse, "filter_schema", interrupted)
    with pytest.raises(KeyboardInterrupt):
        process_sql_item("REL", "select 1", DBTDialect.DUCKDB, {}, {}, [], LOOKUP)


def test_rule_set_follows_full_optimize(monkeypatch):
    seen = []
    monkeypatch.setattr(parse, "optimize_sql_item", lambda ast_, schema, dialect, rules: seen.append(rules) or ast_)
    process_sql_item("r", "select 1", DBTDialect.DUCKDB, {}, {}, [], {})
    process_sql_item("r", "select 1", DBTDialect.DUCKDB, {}, {}, [], {}, full_optimize=False)
    assert seen[0] is RULES and seen[1] is VALIDATE_RULES


def test_a_stale_catalog_costs_records_not_the_model():
    schema = {"t_____a": {"x": "int", "k": "int"}, "u_____b": {"z": "int"}}
    sql = "with c as (select * from t_____a) select c.x, k from c join u_____b using (k)"
    trees, texts, errors = process_sql_item("REL", sql, DBTDialect.DUCKDB, {}, schema, [], LOOKUP)
    assert texts == {"REL": 'SELECT "t_____a"."x" AS "x", COALESCE("t_____a"."k", "u_____b"."k") AS "k" '
                            'FROM "t_____a" AS "t_____a" JOIN "u_____b" AS "u_____b" ON "t_____a"."k" = "u_____b"."k"'}
    assert [(e.node_id, e.type.value, e.msg) for e in errors] == [
        ("model.shop.orders", "OptimizeError", "Cannot automatically join: k")]
