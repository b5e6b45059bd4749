"""A stand-in for the BigQuery client that a BigQuery project's dbt connection holds.

No BigQuery account is reachable from the tests, so the client object that
``DBTProject.get_dbt_connection`` would store as ``connection.handle`` is
replaced by ``FakeBigQueryClient``: ``query`` (dry runs and ordinary
queries), ``get_table`` and ``list_rows``, answering from tables and canned
results given to it, and recording every call.  The library's own classes
(``QueryJobConfig``, ``SchemaField``, ``DatasetReference``, the
``google.api_core`` exceptions) are the real ones.

Everything here pickles, so ``FakeBigQueryProject`` also works in spawned
pool workers: each worker's copy opens its own fake "connection" from the
client it carries (the calls a worker makes stay in the worker).

    client = FakeBigQueryClient(tables={"p.d.orders": FakeTable([field("id", "INTEGER")])})
    proj = bigquery_project(tmp_path, client, nodes=[model_node("orders")])
"""
import json
from pathlib import Path

import pandas as pd
from google.api_core import exceptions as api_exceptions
from google.cloud import bigquery

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject

GCP_PROJECT = "p"
DATASET = "d"
PACKAGE = "bq_shop"


def field(name, field_type, fields=()):
    """A real schema field (a RECORD takes its sub-fields)."""
    return bigquery.SchemaField(name, field_type, fields=list(fields))


def bad_request(message, location="US"):
    """The BadRequest the client raises for a rejected query: the request line
    before "prettyPrint=false: ", then the message, then a location paragraph."""
    return api_exceptions.BadRequest(
        "POST https://bigquery.googleapis.com/bigquery/v2/projects/p/queries?prettyPrint=false: "
        f"{message}\n\nLocation: {location}\nJob ID: 0f1e2d"
    )


def not_found(table_id):
    path = table_id.replace(".", "/")
    return api_exceptions.NotFound(
        f"GET https://bigquery.googleapis.com/bigquery/v2/projects/{path}?prettyPrint=false: "
        f"Not found: Table {table_id}"
    )


class FakeTable:
    """A table (or view) as ``get_table`` returns it."""

    def __init__(self, schema=(), rows=None, table_type="TABLE"):
        self.schema = list(schema)
        self.table_type = table_type
        self.rows = rows if rows is not None else pd.DataFrame({f.name: [] for f in self.schema})
        self.table_id = None
        self.dataset_id = None
        self.project = None

    @property
    def num_rows(self):
        return len(self.rows)


class FakeFrameSource:
    """What ``query`` and ``list_rows`` give: something with ``to_dataframe``."""

    def __init__(self, frame=None, total_bytes_processed=None):
        self.frame = frame if frame is not None else pd.DataFrame()
        self.total_bytes_processed = total_bytes_processed

    def to_dataframe(self, *args, **kwargs):
        return self.frame.copy()

    def result(self, *args, **kwargs):
        return self


def table_key(reference):
    """"project.dataset.table" for a text id or a TableReference/Table."""
    if isinstance(reference, str):
        return reference
    return f"{reference.project}.{reference.dataset_id}.{reference.table_id}"


class FakeBigQueryClient:
    """``tables``: "project.dataset.table" -> FakeTable.

    ``dry_runs``: (substring, bytes or exception) pairs; a dry run of SQL
    containing the substring reports those bytes (None allowed) or raises the
    exception; the first match wins, else ``default_bytes``.

    ``results``: (substring, data frame or exception) pairs answering ordinary
    queries the same way; a query that matches none raises ``bad_request``.
    """

    def __init__(self, tables=None, dry_runs=(), default_bytes=0, results=()):
        self.tables = {}
        for key, table in (tables or {}).items():
            table.project, table.dataset_id, table.table_id = key.split(".")
            self.tables[key] = table
        self.dry_runs = list(dry_runs)
        self.default_bytes = default_bytes
        self.results = list(results)
        self.calls = []

    @staticmethod
    def _answer(pairs, sql, default):
        for substring, answer in pairs:
            if substring in sql:
                if isinstance(answer, BaseException):
                    raise answer
                return answer
        return default

    def query(self, query, job_config=None, **kwargs):
        self.calls.append(("query", query, job_config))
        if job_config is not None and job_config.dry_run:
            return FakeFrameSource(total_bytes_processed=self._answer(self.dry_runs, query, self.default_bytes))
        frame = self._answer(self.results, query, None)
        if frame is None:
            raise bad_request(f"Unrecognized query: {query}")
        return FakeFrameSource(frame)

    def get_table(self, table, **kwargs):
        key = table_key(table)
        self.calls.append(("get_table", key))
        if key not in self.tables:
            raise not_found(key)
        return self.tables[key]

    def list_rows(self, table, max_results=None, **kwargs):
        key = table_key(table)
        self.calls.append(("list_rows", key, max_results))
        frame = self.tables[key].rows
        return FakeFrameSource(frame if max_results is None else frame.head(max_results))


class FakeConnection:
    def __init__(self, handle):
        self.handle = handle


class FakeBigQueryProject(DBTProject):
    """A BigQuery project whose dbt connection holds ``fake_client``.

    ``connections_opened`` counts the ``get_dbt_connection`` calls."""

    def get_dbt_connection(self):
        self.connections_opened = getattr(self, "connections_opened", 0) + 1
        self.connection = FakeConnection(self.fake_client)


def model_node(name, sql="select 1 as id", materialized="table", alias=None):
    """A manifest node of a model with compiled SQL ``sql``."""
    return {
        "unique_id": f"model.{PACKAGE}.{name}",
        "resource_type": "model",
        "package_name": PACKAGE,
        "name": name,
        "alias": alias or name,
        "database": GCP_PROJECT,
        "schema": DATASET,
        "relation_name": f"`{GCP_PROJECT}`.`{DATASET}`.`{alias or name}`",
        "original_file_path": f"models/{name}.sql",
        "config": {"materialized": materialized, "enabled": True},
        "compiled_sql": sql,
    }


def source_node(source, name, database=GCP_PROJECT, schema=DATASET):
    return {
        "unique_id": f"source.{PACKAGE}.{source}.{name}",
        "resource_type": "source",
        "package_name": PACKAGE,
        "source_name": source,
        "name": name,
        "identifier": name,
        "database": database,
        "schema": schema,
        "relation_name": f"`{database}`.`{schema}`.`{name}`",
        "original_file_path": "models/sources.yml",
    }


def bigquery_project(root, client, nodes=(), sources=(), project_class=FakeBigQueryProject):
    """Writes a minimal BigQuery dbt project (dbt_project.yml, profiles.yml,
    target/manifest.json and the compiled SQL of ``nodes``) under ``root`` and
    opens it with ``client`` as its connection's handle."""
    root = Path(root)
    (root / "models").mkdir(parents=True, exist_ok=True)
    (root / "macros").mkdir(exist_ok=True)
    (root / "dbt_project.yml").write_text(
        f'name: {PACKAGE}\nversion: "1.0.0"\nconfig-version: 2\nprofile: {PACKAGE}\n'
        'model-paths: ["models"]\nmacro-paths: ["macros"]\n'
    )
    (root / "profiles.yml").write_text(
        f"{PACKAGE}:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n      method: oauth\n"
        f"      project: {GCP_PROJECT}\n      dataset: {DATASET}\n      threads: 1\n"
    )
    target = root / "target"
    manifest_nodes = {}
    for node in nodes:
        node = dict(node)
        sql = node.pop("compiled_sql", None)
        manifest_nodes[node["unique_id"]] = node
        if sql is not None:
            path = target / "compiled" / PACKAGE / node["original_file_path"]
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(sql)
    manifest = {
        "metadata": {"adapter_type": "bigquery"},
        "nodes": manifest_nodes,
        "sources": {node["unique_id"]: dict(node) for node in sources},
        "parent_map": {key: [] for key in manifest_nodes},
        "child_map": {key: [] for key in manifest_nodes},
    }
    target.mkdir(exist_ok=True)
    (target / "manifest.json").write_text(json.dumps(manifest))
    proj = project_class(
        dbt_root_path=str(root),
        dialect=DBTDialect.BIGQUERY,
        version=DBTVersion.v1_8,
        target_path=str(target),
        dbt_profiles_dir=str(root),
    )
    proj.fake_client = client
    return proj
