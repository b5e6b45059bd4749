"""A stand-in for the dbt project that the lineage functions call.

It offers what they use of a project: ``dialect``, ``manifest``, ``catalog``,
``model_graph``/``build_model_graph``, ``get_relation_name`` and
``get_compiled_sql``.  Projects are built from a few lines per node
(``ProjectBuilder``) or loaded from a real dbt target directory.
"""
import json
import re
from pathlib import Path

import networkx as nx

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType
from quillmere.cli.utils.graphs import remove_node_and_reconnect


class FakeProject:
    def __init__(self, dialect, manifest, catalog, compiled_sql=None, target_path=None):
        self.dialect = DBTDialect(dialect)
        self.manifest = manifest
        self.catalog = catalog
        self.compiled_sql = dict(compiled_sql or {})
        self.target_path = target_path
        self.compile_requests = []
        self.graph_builds = 0

    def build_model_graph(self, include_sources=False, rebuild=False):
        if hasattr(self, "model_graph") and not rebuild:
            return
        self.graph_builds += 1
        g = nx.DiGraph()
        for node, parents in self.manifest["parent_map"].items():
            g.add_node(node)
            for parent in parents:
                g.add_edge(node, parent)
        keep = ("model.", "analysis", "snapshot") + (("source.", "seed.") if include_sources else ())
        for node in list(g.nodes):
            if not node.startswith(keep):
                remove_node_and_reconnect(g, node)
        self.model_graph = g

    def get_relation_name(self, node_id):
        table = self.manifest["sources"] if node_id.startswith("source.") else self.manifest["nodes"]
        node = table.get(node_id)
        if node is None:
            return None
        if node.get("relation_name") is not None:
            return node["relation_name"]
        parts = [node.get("database"), node.get("schema")]
        if any(p is None for p in parts) or node.get("name") is None:
            return None
        name = node["alias"] if node.get("alias") is not None else node["name"]
        if self.dialect in ("bigquery", "databricks"):
            return f"`{parts[0]}`.`{parts[1]}`.`{name}`"
        return f"{parts[0]}.{parts[1]}.{name}"

    def get_compiled_sql(self, node_id, force_read=False, errors=None, get_run_sql=False, defer=False,
                         run_if_necessary=True):
        self.compile_requests.append(node_id)
        errors = [] if errors is None else errors
        last = node_id.split(".")[-1]
        if node_id not in self.manifest["nodes"]:
            errors.append(QuillmereCliError(node_id=node_id, type=QuillmereErrorType.FILE_NOT_FOUND,
                                            msg="Node not found: " + last, dialect=self.dialect))
            return None
        sql = self.compiled_sql.get(node_id)
        if sql is None and self.target_path is not None:
            node = self.manifest["nodes"][node_id]
            path = Path(self.target_path) / "compiled" / node["package_name"] / node["original_file_path"]
            sql = path.read_text() if path.exists() else None
        if sql is None:
            errors.append(QuillmereCliError(node_id=node_id, type=QuillmereErrorType.FILE_NOT_FOUND,
                                            msg="Compiled SQL not found for " + last, dialect=self.dialect))
        return sql

    @classmethod
    def from_target(cls, target_path, dialect="duckdb"):
        target = Path(target_path)
        manifest = json.loads((target / "manifest.json").read_text())
        catalog = json.loads((target / "catalog.json").read_text())
        return cls(dialect, manifest, catalog, target_path=target)


# How dbt writes a relation name on each warehouse.
RELATION_FORMS = {
    "duckdb": '"{db}"."{schema}"."{name}"',
    "postgres": '"{db}"."{schema}"."{name}"',
    "redshift": '"{db}"."{schema}"."{name}"',
    "snowflake": "{db}.{schema}.{name}",
    "bigquery": "`{db}`.`{schema}`.`{name}`",
    "databricks": "`{db}`.`{schema}`.`{name}`",
}

_REF = re.compile(r"\{\{\s*(ref|source)\(([^)]*)\)\s*\}\}")


class ProjectBuilder:
    """Builds a fake project; SQL refers to nodes with {{ ref('x') }} and
    {{ source('s', 't') }}, replaced by their relation names."""

    def __init__(self, dialect, database="analytics", schema="main", package="shop", relation_form=None):
        self.dialect = dialect
        self.database = database
        self.schema = schema
        self.package = package
        self.form = relation_form or RELATION_FORMS[dialect]
        self.nodes, self.sources, self.parent_map = {}, {}, {}
        self.catalog_nodes, self.catalog_sources = {}, {}
        self.sql = {}

    def relation(self, name, database=None, schema=None):
        return self.form.format(db=database or self.database, schema=schema or self.schema, name=name)

    def _catalog(self, target, unique_id, columns):
        if columns is not None:
            target[unique_id] = {
                "unique_id": unique_id,
                "columns": {c: {"type": t, "name": c} for c, t in columns.items()},
            }

    def seed(self, name, columns=None, relation=None):
        uid = f"seed.{self.package}.{name}"
        self.nodes[uid] = {"unique_id": uid, "resource_type": "seed", "name": name,
                           "relation_name": relation or self.relation(name),
                           "original_file_path": f"seeds/{name}.csv", "package_name": self.package}
        self.parent_map[uid] = []
        self._catalog(self.catalog_nodes, uid, columns)
        return uid

    def source(self, source_name, name, columns=None, relation=None):
        uid = f"source.{self.package}.{source_name}.{name}"
        self.sources[uid] = {"unique_id": uid, "resource_type": "source", "name": name,
                             "relation_name": relation or self.relation(name),
                             "original_file_path": "models/sources.yml", "package_name": self.package}
        self.parent_map[uid] = []
        self._catalog(self.catalog_sources, uid, columns)
        return uid

    def model(self, name, sql, columns=None, relation=None, resource_type="model", ephemeral=False):
        uid = f"{resource_type}.{self.package}.{name}"
        parents = []

        def resolve(match):
            args = [a.strip().strip("'\"") for a in match.group(2).split(",")]
            if match.group(1) == "ref":
                target = next(u for u in [*self.nodes, *self.sources] if u.split(".")[-1] == args[0]
                              and not u.startswith("source."))
            else:
                target = f"source.{self.package}.{args[0]}.{args[1]}"
            parents.append(target)
            record = self.nodes.get(target) or self.sources[target]
            if record.get("ephemeral"):
                return f"__dbt__cte__{record['name']}"
            return record["relation_name"]

        compiled = _REF.sub(resolve, sql) if sql is not None else None
        record = {"unique_id": uid, "resource_type": resource_type, "name": name,
                  "relation_name": None if ephemeral else (relation or self.relation(name)),
                  "database": self.database, "schema": self.schema,
                  "original_file_path": f"models/{name}.sql", "package_name": self.package}
        if ephemeral:
            record["ephemeral"] = True
        self.nodes[uid] = record
        self.parent_map[uid] = list(dict.fromkeys(parents))
        if compiled is not None:
            self.sql[uid] = compiled
        self._catalog(self.catalog_nodes, uid, columns)
        return uid

    def test(self, name, parent):
        uid = f"test.{self.package}.{name}"
        self.nodes[uid] = {"unique_id": uid, "resource_type": "test", "name": name, "relation_name": None,
                           "original_file_path": f"tests/{name}.sql", "package_name": self.package}
        self.parent_map[uid] = [parent]
        return uid

    def build(self):
        manifest = {"nodes": self.nodes, "sources": self.sources, "parent_map": self.parent_map}
        catalog = {"nodes": self.catalog_nodes, "sources": self.catalog_sources}
        return FakeProject(self.dialect, manifest, catalog, self.sql)


def links(column_lineage):
    """The links of node-link data as a set of (source, target, kinds)."""
    return {(l["source"], l["target"], tuple(sorted(l["ntype"]))) for l in column_lineage["links"]}


def links_into(model, column_lineage, package="duck_shop"):
    """The links into one model's columns: (upstream column, output column, kinds)."""
    prefix = f"model.{package}.{model}."
    return {(s, t[len(prefix):], k) for s, t, k in links(column_lineage) if t.startswith(prefix)}


def table_links(table_lineage):
    return {(l["source"], l["target"]) for l in table_lineage["links"]}


def node_ids(node_link):
    return [n["id"] for n in node_link["nodes"]]


def records(errors):
    return [(e.node_id, e.type.value, e.msg) for e in errors]


def build_shop(dialect="duckdb"):
    """A small project: a seed and a source feed a staging model, which a
    mart joins with the source through two CTEs."""
    up = str.upper if dialect == "snowflake" else (lambda s: s)
    b = ProjectBuilder(dialect)
    b.seed("raw_orders", {up(c): t for c, t in
                          [("id", "integer"), ("customer_id", "integer"), ("amount", "numeric"), ("status", "text")]})
    b.source("crm", "customers", {up("id"): "integer", up("name"): "text", up("tags.first"): "text"})
    b.model("stg_orders", """
        select id as order_id, customer_id, amount * 100 as amount_cents
        from {{ ref('raw_orders') }} where status = 'done'""",
            {up(c): "integer" for c in ["order_id", "customer_id", "amount_cents"]})
    b.model("fct_customers", """
        with o as (select * from {{ ref('stg_orders') }}),
        c as (select id, name from {{ source('crm', 'customers') }})
        select c.id as customer_id, c.name, sum(o.amount_cents) as total
        from o join c on o.customer_id = c.id
        group by c.id, c.name""", {up("customer_id"): "integer", up("name"): "text", up("total"): "numeric"})
    b.test("not_null_fct", "model.shop.fct_customers")
    return b


# The links of build_shop's mart and its staging model, whatever the dialect.
SHOP_LINKS = {
    ("model.shop.stg_orders.amount_cents", "model.shop.fct_customers.total", ("transform",)),
    ("model.shop.stg_orders.customer_id", "model.shop.fct_customers.customer_id", ("join_key",)),
    ("model.shop.stg_orders.customer_id", "model.shop.fct_customers.name", ("join_key",)),
    ("model.shop.stg_orders.customer_id", "model.shop.fct_customers.total", ("join_key",)),
    ("seed.shop.raw_orders.amount", "model.shop.stg_orders.amount_cents", ("transform",)),
    ("seed.shop.raw_orders.customer_id", "model.shop.stg_orders.customer_id", ("as_is",)),
    ("seed.shop.raw_orders.id", "model.shop.stg_orders.order_id", ("as_is",)),
    ("seed.shop.raw_orders.status", "model.shop.stg_orders.amount_cents", ("filter",)),
    ("seed.shop.raw_orders.status", "model.shop.stg_orders.customer_id", ("filter",)),
    ("seed.shop.raw_orders.status", "model.shop.stg_orders.order_id", ("filter",)),
    ("source.shop.crm.customers.id", "model.shop.fct_customers.customer_id", ("as_is", "group_by", "join_key")),
    ("source.shop.crm.customers.id", "model.shop.fct_customers.name", ("group_by", "join_key")),
    ("source.shop.crm.customers.id", "model.shop.fct_customers.total", ("group_by", "join_key")),
    ("source.shop.crm.customers.name", "model.shop.fct_customers.customer_id", ("group_by",)),
    ("source.shop.crm.customers.name", "model.shop.fct_customers.name", ("as_is", "group_by")),
    ("source.shop.crm.customers.name", "model.shop.fct_customers.total", ("group_by",)),
}
