"""Lineage of the sample dbt project, compiled and documented by dbt on duckdb."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from lineage_fakes import FakeProject, links, node_ids, records, table_links
from quillmere.cli.lineage.lineage import get_lineage
from quillmere.cli.lineage.parse import get_table_lineage_only

HERE = Path(__file__).resolve().parent
ALL_MODELS = ["model.duck_shop.stg_customers", "model.duck_shop.stg_orders", "model.duck_shop.stg_payments",
              "model.duck_shop.stg_products", "model.duck_shop.int_order_payments", "model.duck_shop.fct_orders",
              "model.duck_shop.product_performance", "model.duck_shop.customer_events",
              "model.duck_shop.dim_customers.v1", "model.duck_shop.dim_customers.v2"]


def _real_project_class():
    """The package's DBTProject once everything it needs has landed."""
    try:
        from quillmere.cli.project import DBTProject
        import quillmere.cli.utils.files_and_directories  # noqa: F401
    except ImportError:
        return None
    return DBTProject if hasattr(DBTProject, "get_compiled_sql") else None


def open_project(root):
    project_class = _real_project_class()
    if project_class is None:
        return FakeProject.from_target(Path(root) / "target")
    from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion

    return project_class(str(root), DBTDialect.DUCKDB, DBTVersion.v1_8, manifest_req=True, catalog_req=True)


def copy_with_files(built_project, parent, files):
    """A copy of a built project under `parent`, with more files (path -> text)
    written into it."""
    root = parent / Path(built_project).name
    shutil.copytree(built_project, root, ignore=shutil.ignore_patterns("logs"))
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def built_copy(dbt, built_project, parent, files, *runs, prepare=None):
    """copy_with_files on a duckdb file of its own, readied by `prepare(root)`,
    with the dbt `runs` (argument lists) made in it and its docs generated."""
    root = copy_with_files(built_project, parent, files)
    if prepare:
        prepare(root)
    env = {"QUILLMERE_DUCKDB_PATH": str(root / "target" / "duck_shop.duckdb")}
    for run in (*runs, ("docs", "generate")):
        dbt(root, *run, env=env)
    return root


@pytest.fixture(scope="module")
def whole_lineage(built_sample_project):
    return get_lineage(open_project(built_sample_project), None, 0, 0)


def _into(target, result):
    return {(s, k) for s, t, k in links(result) if t == target}


def test_every_model_is_parsed(whole_lineage):
    col, table, errors, paths = whole_lineage
    assert errors == []
    targets = {t.rsplit(".", 1)[0] for _, t, _ in links(col)}
    assert targets == set(ALL_MODELS)
    assert paths["source.duck_shop.shop.raw_products"] == "models/staging/sources.yml"
    assert paths["model.duck_shop.dim_customers.v2"] == "models/marts/dim_customers_v2.sql"


def test_staging_models(whole_lineage):
    col = whole_lineage[0]
    assert _into("model.duck_shop.stg_customers.full_name", col) == {
        ("seed.duck_shop.raw_customers.first_name", ("transform",)),
        ("seed.duck_shop.raw_customers.last_name", ("transform",)),
    }
    # the source and the seed share a relation: the source names it
    assert _into("model.duck_shop.stg_products.product_id", col) == {
        ("source.duck_shop.shop.raw_products.product_id", ("as_is",))}


def test_cte_chain_with_join_on_using_and_star(whole_lineage):
    col = whole_lineage[0]
    assert _into("model.duck_shop.fct_orders.order_amount", col) == {
        ("model.duck_shop.stg_orders.quantity", ("transform",)),
        ("model.duck_shop.stg_products.unit_price", ("transform",)),
        ("model.duck_shop.stg_orders.product_id", ("join_key",)),
        ("model.duck_shop.stg_products.product_id", ("join_key",)),
        ("model.duck_shop.stg_orders.order_id", ("join_key",)),  # the USING join, expanded to ON
        ("model.duck_shop.stg_payments.order_id", ("as_is", "group_by", "join_key")),
    }
    # the ephemeral model is inlined as a CTE
    assert ("model.duck_shop.stg_payments.amount", ("transform",)) in _into(
        "model.duck_shop.fct_orders.amount_paid", col)


def test_grouping_having_and_qualify(whole_lineage):
    col = whole_lineage[0]
    assert _into("model.duck_shop.product_performance.units_sold", col) == {
        ("model.duck_shop.fct_orders.quantity", ("as_is", "having", "qualify", "transform")),
        ("model.duck_shop.fct_orders.category", ("as_is", "group_by", "qualify")),
        ("model.duck_shop.fct_orders.product_name", ("as_is", "group_by", "qualify")),
        ("model.duck_shop.fct_orders.status", ("as_is", "filter", "qualify")),
        ("model.duck_shop.fct_orders.order_amount", ("qualify", "transform")),
    }


def test_union_of_events(whole_lineage):
    col = whole_lineage[0]
    assert _into("model.duck_shop.customer_events.event_type", col) >= {
        ("model.duck_shop.fct_orders.status", ("as_is", "transform")),
        ("model.duck_shop.stg_payments.payment_method", ("as_is", "transform")),
    }
    assert not any(t.startswith("model.duck_shop.customer_events.") and t.split(".")[-1] not in
                   {"customer_id", "full_name", "order_id", "event_date", "event_type", "amount"}
                   for _, t, _ in links(col))


def test_table_links_run_from_parent_to_child(whole_lineage):
    table = whole_lineage[1]
    assert ("seed.duck_shop.raw_customers", "model.duck_shop.stg_customers") in table_links(table)
    assert ("model.duck_shop.fct_orders", "model.duck_shop.dim_customers.v1") in table_links(table)
    assert ("model.duck_shop.int_order_payments", "model.duck_shop.fct_orders") in table_links(table)


def test_a_request_with_filters_and_unknown_ids(built_sample_project):
    proj = open_project(built_sample_project)
    col, table, errors, paths = get_lineage(
        proj, ["model.duck_shop.nothing", "model.duck_shop.dim_customers.v1"], 1, 0, ["as_is"])
    assert records(errors) == [("model.duck_shop.nothing", "FileNotFoundError",
                                "Node not found: model.duck_shop.nothing")]
    assert {k for _, _, k in links(col)} == {("as_is",)}
    assert set(node_ids(table)) == {"model.duck_shop.dim_customers.v1", "model.duck_shop.fct_orders",
                                    "model.duck_shop.stg_customers", "model.duck_shop.int_order_payments",
                                    "model.duck_shop.stg_orders", "model.duck_shop.stg_products",
                                    "seed.duck_shop.raw_customers"}
    if isinstance(proj, FakeProject):
        assert proj.compile_requests == ["model.duck_shop.fct_orders", "model.duck_shop.stg_customers",
                                         "model.duck_shop.dim_customers.v1"]


def test_table_lineage_only(built_sample_project):
    _, table, errors, paths = get_table_lineage_only(open_project(built_sample_project),
                                                     ["model.duck_shop.stg_products"], 0, 1)
    assert errors == []
    assert table_links(table) == {("source.duck_shop.shop.raw_products", "model.duck_shop.stg_products"),
                                  ("model.duck_shop.stg_products", "model.duck_shop.fct_orders")}
    assert paths == {"model.duck_shop.stg_products": "models/staging/stg_products.sql",
                     "source.duck_shop.shop.raw_products": "models/staging/sources.yml",
                     "model.duck_shop.fct_orders": "models/marts/fct_orders.sql"}


SCRIPT = """
import json, sys
from pathlib import Path
from test_sample_project import open_project
from quillmere.cli.lineage.lineage import get_lineage
from quillmere.cli.lineage.parse import get_table_lineage_only
proj = open_project(Path(sys.argv[1]))
col, table, errors, paths = get_lineage(proj, None, 0, 0)
print(json.dumps([col, table, [e.to_dict() for e in errors], paths]))
print(json.dumps(get_table_lineage_only(proj, ["model.duck_shop.fct_orders"], 2, None)[1]))
# small selections: a few nodes of a larger graph
col, table, errors, paths = get_lineage(proj, ["model.duck_shop.stg_orders"], 0, 1)
print(json.dumps([col, table, [e.to_dict() for e in errors], paths]))
print(json.dumps(get_table_lineage_only(proj, ["model.duck_shop.stg_products"], 0, 1)[1:]))
"""


def test_output_does_not_depend_on_hash_seed(built_sample_project):
    outputs = []
    for seed in ("0", "4242"):
        env = dict(os.environ, PYTHONHASHSEED=seed,
                   PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
        out = subprocess.run([sys.executable, "-c", SCRIPT, str(built_sample_project)], env=env,
                             capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        outputs.append(out.stdout)
    assert outputs[0] == outputs[1]
    assert json.loads(outputs[0].splitlines()[0])[2] == []
