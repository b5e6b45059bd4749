"""Column lineage over worker processes: the output of one process, exactly."""
import json
import os

import pytest
import sqlglot.schema

from lineage_fakes import ProjectBuilder, build_shop, records
from quillmere.cli.lineage import lineage, parse
from quillmere.cli.lineage.lineage import get_lineage
from test_sample_project import open_project


def output(proj, node_ids=None, lineage_filters=()):
    col, table, errors, paths = get_lineage(proj, node_ids, 0, 0, list(lineage_filters))
    return json.dumps([col, table, [e.to_dict() for e in errors], paths], default=str)


@pytest.fixture
def one_process(monkeypatch):
    monkeypatch.setattr(lineage, "LINEAGE_WORKERS", 1)


def in_workers(monkeypatch, chunk=3):
    monkeypatch.setattr(lineage, "LINEAGE_WORKERS", 2)
    monkeypatch.setattr(lineage, "LINEAGE_CHUNK_SIZE", chunk)


@pytest.mark.parametrize("method", ["fork", "forkserver"])
@pytest.mark.parametrize("which", ["sample", "generated"])
def test_workers_give_the_output_of_one_process(which, method, request, monkeypatch, one_process, tmp_path):
    root = request.getfixturevalue("built_sample_project" if which == "sample" else "built_generated_project")
    proj = open_project(root)
    alone = output(proj)
    in_workers(monkeypatch)
    monkeypatch.setattr(lineage, "LINEAGE_START_METHOD", method)
    # Which processes parse (forked workers inherit the recorder).
    pids = tmp_path / "pids"
    real = parse.process_sql_item

    def recording(*args, **kwargs):
        with open(pids, "a") as f:
            f.write(f"{os.getpid()}\n")
        return real(*args, **kwargs)

    monkeypatch.setattr(parse, "process_sql_item", recording)
    assert output(proj) == alone
    assert json.loads(alone)[2] == []  # the whole project parses
    if method == "fork":
        assert set(pids.read_text().split()) - {str(os.getpid())}


def test_forked_workers_start_with_the_catalog_schema_of_the_calling_process(built_generated_project, monkeypatch,
                                                                              tmp_path):
    """The schema of the catalog's tables is built once, before the fork,
    not again in every worker."""
    proj = open_project(built_generated_project)
    in_workers(monkeypatch)
    monkeypatch.setattr(lineage, "LINEAGE_START_METHOD", "fork")
    built = tmp_path / "built"
    real = sqlglot.schema.ensure_schema

    def recording(schema, *args, **kwargs):
        if isinstance(schema, dict) and len(schema) > 1:
            with open(built, "a") as f:
                f.write(f"{os.getpid()}\n")
        return real(schema, *args, **kwargs)

    monkeypatch.setattr(sqlglot.schema, "ensure_schema", recording)
    _, _, errors, _ = get_lineage(proj, None, 0, 0)
    assert errors == []
    assert built.read_text().split() == [str(os.getpid())]


def project_with_every_record():
    b = build_shop()
    b.model("missing_sql", None)
    b.model("broken", "select (1 from x")
    b.model("stale", "select o.order_id, k from {{ ref('stg_orders') }} as o join {{ ref('raw_orders') }} using (k)",
            {"a": "int"})
    b.model("ambiguous", "select id from {{ ref('raw_orders') }} as a join {{ ref('raw_orders') }} as b on a.id = b.id")
    b.model("loop", "with recursive q as (select customer_id as a, amount_cents as b from {{ ref('stg_orders') }} "
                    "union all select b, a from q) select a, b from q")
    b.model("empty", "")
    b.model("unknown_star", "select * from raw.somewhere")
    # two models that read each other through a source of the same relation
    b.source("ext", "cycle_rel", {"x": "int"}, relation='"analytics"."main"."cycle_b"')
    b.model("cycle_a", "select x from {{ source('ext', 'cycle_rel') }}", {"x": "int"})
    b.model("cycle_b", "select x from {{ ref('cycle_a') }}", {"x": "int"})
    for i in range(5):
        b.model(f"plain_{i}", "select order_id, amount_cents from {{ ref('stg_orders') }} where customer_id > 0",
                {"order_id": "int", "amount_cents": "int"})
    return b.build()


@pytest.mark.parametrize("node_ids, lineage_filters, chunk", [
    (None, (), 1),
    (["model.shop.ghost", "model.shop.loop", "model.shop.broken", "model.shop.missing_sql", "model.shop.stale",
      "model.shop.plain_3", "model.shop.fct_customers", "model.shop.empty", "model.shop.unknown_star"], (), 2),
    (None, ("filter", "as_is"), 4),
])
def test_records_and_links_merge_in_one_process_order(node_ids, lineage_filters, chunk, monkeypatch, one_process):
    proj = project_with_every_record()
    alone = output(proj, node_ids, lineage_filters)
    kinds = {e["type"] for e in json.loads(alone)[2]}
    assert {"ParseError", "OptimizeError", "FileNotFoundError", "MiscellaneousError"} <= kinds
    # the models of a cycle are both selected only when everything is
    assert ("CycleError" in kinds) == (node_ids is None)
    in_workers(monkeypatch, chunk)
    assert output(proj, node_ids, lineage_filters) == alone


class DiesInWorkers(list):
    """Empty lineage filters that end any worker process that receives them."""

    def __reduce__(self):
        return os._exit, (3,)


def dies_in_workers(items, main=os.getpid()):
    """A worker's work that ends the worker, when forked from this process."""
    if os.getpid() != main:
        os._exit(3)
    raise AssertionError("called in the calling process")


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_models_of_a_failed_worker_are_done_here(method, monkeypatch, one_process):
    proj = project_with_every_record()
    alone = output(proj)
    in_workers(monkeypatch)
    monkeypatch.setattr(lineage, "LINEAGE_START_METHOD", method)
    filters = []
    if method == "fork":
        monkeypatch.setattr(lineage, "_lineage_worker_models", dies_in_workers)
    else:
        filters = DiesInWorkers()  # the pickled context ends the worker
    col, table, errors, paths = get_lineage(proj, None, 0, 0, filters)
    assert json.dumps([col, table, [e.to_dict() for e in errors], paths], default=str) == alone
    assert ("model.shop.broken", "ParseError") in [r[:2] for r in records(errors)]


def test_few_models_stay_in_this_process(monkeypatch):
    monkeypatch.delenv("QUILLMERE_LINEAGE_WORKERS", raising=False)
    # Starting workers would fail on this start method.
    monkeypatch.setattr(lineage, "LINEAGE_START_METHOD", "no such method")
    _, _, errors, _ = get_lineage(project_with_every_record(), None, 0, 0)
    assert ("model.shop.broken", "ParseError") in [r[:2] for r in records(errors)]
