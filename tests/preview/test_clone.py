"""Production clone: the macro per dialect, the refusals, the view run, and real runs on duckdb."""
import json
import re
import shutil
from decimal import Decimal
from pathlib import Path

import duckdb
import pytest

from quillmere.cli.dbt import clone
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.dbt.templates import BASIC_MACRO_TEMPLATE
from quillmere.cli.preview.describe import describe_parallel
from quillmere.cli.project import DBTProject
from root_conftest import duckdb_relations


def node(name, materialized, resource_type="model", enabled=True, alias=None, database="analytics", version=None):
    package_id = f"{resource_type}.shop.{name}" + (f".v{version}" if version else "")
    return package_id, {
        "unique_id": package_id,
        "resource_type": resource_type,
        "name": name,
        "alias": alias,
        "version": version,
        "database": database,
        "schema": "dev",
        "config": {"materialized": materialized, "enabled": enabled},
    }


# Every kind of node the clone has to tell apart.
NODES = dict(
    [
        node("orders", "table"),
        node("stg_orders", "view"),
        node("old_view", "view", enabled=False),
        node("old_table", "table", enabled=False),
        node("order_payments", "ephemeral"),
        node("events", "incremental", alias="events_v2"),
        node("raw_orders", "seed", resource_type="seed"),
        node("orders_snapshot", "snapshot", resource_type="snapshot"),
        node("not_null_orders_id", "test", resource_type="test"),
        node("adhoc", "view", resource_type="analysis"),
        node("dim_customers", "view", version=2),
    ]
)


def write_project(root, output):
    root.mkdir(parents=True, exist_ok=True)
    (root / "dbt_project.yml").write_text("name: shop\nversion: '1.0'\nconfig-version: 2\nprofile: shop\n")
    (root / "profiles.yml").write_text("shop:\n  target: dev\n  outputs:\n    dev:\n" + "".join(f"      {line}\n" for line in output))


def manifest_project(tmp_path, dialect, nodes=NODES, output=None):
    """A project whose manifest is given, with no dbt behind it."""
    key = "project" if dialect == DBTDialect.BIGQUERY else "database"
    write_project(tmp_path / "shop", output or [f"type: {dialect.value}", f"{key}: analytics", "schema: dev"])
    project = DBTProject(dbt_root_path=str(tmp_path / "shop"), dialect=dialect, version=DBTVersion.v1_8)
    project.manifest = {"nodes": dict(nodes), "sources": {}}
    return project


class Recorder:
    """Stands in for the macro runner and for dbt's view run."""

    def __init__(self, monkeypatch, project, macro=("macro output", "", True, None), views=("views output", "", True)):
        self.macros, self.runs, self.targets = [], [], []
        self.macro, self.views = macro, views

        def run_generated_macro(proj, name_prefix, file_prefix, template, contents, *args, **kwargs):
            self.macros.append((name_prefix, file_prefix, template, contents, proj.get_profile_target()[1]))
            return self.macro

        def run_dbt_command(command, **kwargs):
            self.runs.append((command, kwargs, project.get_profile_target()[1]))
            self.targets.append(project.target_path)
            return self.views

        monkeypatch.setattr("quillmere.cli.dbt.macros._run_generated_macro", run_generated_macro)
        project.run_dbt_command = run_dbt_command


def macro_text(db, clone_block, run=True):
    action = "run_query" if run else "log"
    extra = "" if run else ", info=true"
    text = (
        f"USE DATABASE {db}\n"
        "{% set schemas_stmt %}\nCREATE SCHEMA IF NOT EXISTS ci_clone\n{% endset %}\n"
        "{% set clone_stmt %}\n" + "".join(line + "\n" for line in clone_block) + "{% endset %}\n"
        f"{{% do {action}(schemas_stmt{extra}) %}}\n"
    )
    if clone_block or not run:
        text += f"{{% do {action}(clone_stmt{extra}) %}}\n"
    return text


PER_TABLE = ["orders", "events_v2", "raw_orders", "orders_snapshot"]


@pytest.mark.parametrize(
    "dialect, clone_block",
    [
        (DBTDialect.SNOWFLAKE, ["CREATE OR REPLACE SCHEMA ci_clone CLONE prod_db.prod;"]),
        (
            DBTDialect.BIGQUERY,
            [f"CREATE OR REPLACE TABLE `analytics`.`ci_clone`.`{t}` CLONE `prod_db`.`prod`.`{t}`;" for t in PER_TABLE],
        ),
        (
            DBTDialect.DATABRICKS,
            [f"CREATE OR REPLACE TABLE analytics.ci_clone.{t} CLONE prod_db.prod.{t};" for t in PER_TABLE],
        ),
    ],
)
def test_macro_per_dialect_and_the_view_run(tmp_path, monkeypatch, dialect, clone_block):
    """Tables are cloned under their alias; views, ephemeral models, disabled
    nodes and nodes without a relation get no statement; enabled views are
    built by dbt in the clone schema, selected by name and version."""
    project = manifest_project(tmp_path, dialect)
    profile_before = (Path(project.dbt_root_path) / "profiles.yml").read_bytes()
    recorder = Recorder(monkeypatch, project)

    result = clone.create_clone(project, "prod_db", "prod", "ci_clone")

    [(name_prefix, file_prefix, template, contents, profile)] = recorder.macros
    assert (name_prefix, file_prefix, template) == ("production_clone", "production_clone", BASIC_MACRO_TEMPLATE)
    assert contents == macro_text("analytics", clone_block)
    [(command, kwargs, view_profile)] = recorder.runs
    assert command == ["run", "-s", "stg_orders", "dim_customers.v2"] and kwargs == {}
    schema_key = "dataset" if dialect == DBTDialect.BIGQUERY else "schema"
    assert profile.get(schema_key, profile.get("schema")) == "ci_clone" == view_profile.get(schema_key, view_profile.get("schema"))
    assert result == ("views output\n\nmacro output", "", True)
    assert (Path(project.dbt_root_path) / "profiles.yml").read_bytes() == profile_before
    # dbt's run of the views writes into a temporary target, gone afterwards
    [target] = recorder.targets
    assert target != project.target_path and not Path(target).exists()
    assert project.target_path == str(Path(project.dbt_root_path) / "target")


@pytest.mark.parametrize(
    "macro, views, expected, view_run",
    [
        # dbt's error heading in the macro's output: the views are not run
        (("Encountered an error:\nDatabase Error in x\n  no CLONE", "", True, None), None,
         ("Encountered an error:\nDatabase Error in x\n  no CLONE", "", False), False),
        # a run that dbt reports as failed without a heading
        (("", "could not start", False, None), None, ("", "could not start", False), False),
        # the view run fails: its own triple, with both outputs
        (("macro output", "", True, None), ("view failed", "boom", False), ("view failed\n\nmacro output", "boom", False), True),
    ],
)
def test_failures(tmp_path, monkeypatch, macro, views, expected, view_run):
    project = manifest_project(tmp_path, DBTDialect.DATABRICKS)
    recorder = Recorder(monkeypatch, project, macro=macro, views=views)
    assert clone.create_clone(project, "prod_db", "prod", "ci_clone") == expected
    assert bool(recorder.runs) == view_run


def test_dry_run_logs_the_statements_and_runs_no_view(tmp_path, monkeypatch):
    project = manifest_project(tmp_path, DBTDialect.SNOWFLAKE)
    recorder = Recorder(monkeypatch, project)
    result = clone.create_clone(project, "prod_db", "prod", "ci_clone", dry_run=True)
    [(*_, contents, _)] = recorder.macros
    assert contents == macro_text("analytics", ["CREATE OR REPLACE SCHEMA ci_clone CLONE prod_db.prod;"], run=False)
    assert recorder.runs == []
    assert result == ("macro output", "", True)


def test_selection_without_views_and_with_depths(tmp_path, monkeypatch):
    """A single id ignores the depths; without views the macro output comes back as it is."""
    project = manifest_project(tmp_path, DBTDialect.DATABRICKS)
    recorder = Recorder(monkeypatch, project)
    result = clone.create_clone(project, "prod_db", "prod", "ci_clone", ["model.shop.orders"], 3, 3)
    [(*_, contents, _)] = recorder.macros
    assert contents == macro_text("analytics", ["CREATE OR REPLACE TABLE analytics.ci_clone.orders CLONE prod_db.prod.orders;"])
    assert recorder.runs == [] and result == ("macro output", "", True)


@pytest.mark.parametrize(
    "args, nodes, named",
    [
        # a clone over production itself, in any case
        (("prod_db", "prod", "PROD"), NODES, "'PROD'"),
        (("prod_db", "Prod", "prod"), NODES, "'prod'"),
        # names that could end a name or a statement
        (("prod_db", "prod;drop", "ci_clone"), NODES, "'prod;drop'"),
        (("prod_db", "prod schema", "ci_clone"), NODES, "'prod schema'"),
        (("prod_db", "prod'", "ci_clone"), NODES, "\"prod'\""),
        (("prod_db", "prod.x", "ci_clone"), NODES, "'prod.x'"),
        (("prod`db", "prod", "ci_clone"), NODES, "'prod`db'"),
        (("prod_db", "prod", "cl\u00f6ne"), NODES, "'cl\u00f6ne'"),
        (("prod_db", "prod", ""), NODES, "''"),
        # a table's alias and database are names in the macro too
        (("prod_db", "prod", "ci_clone"), dict([node("t", "table", alias="a b")]), "'a b'"),
        (("prod_db", "prod", "ci_clone"), dict([node("t", "table", database="my db")]), "'my db'"),
        # ids the manifest has no node for, alone or among known ones
        (("prod_db", "prod", "ci_clone", ["model.shop.nope"]), NODES, "'model.shop.nope'"),
        (("prod_db", "prod", "ci_clone", ["model.shop.orders", "source.shop.raw.orders"]), NODES, "'source.shop.raw.orders'"),
    ],
)
def test_refusals(tmp_path, monkeypatch, args, nodes, named):
    project = manifest_project(tmp_path, DBTDialect.DATABRICKS, nodes=nodes)
    recorder = Recorder(monkeypatch, project)
    stdout, stderr, success = clone.create_clone(project, *args)
    assert (stdout, success) == ("", False)
    assert named in stderr and stderr.startswith("Refused to clone")
    assert recorder.macros == [] and recorder.runs == []


def test_views_only_runs_no_empty_clone_block(tmp_path, monkeypatch):
    """A view's name is never written into the macro, so it is not checked;
    with no table to clone, no empty statement goes to the warehouse."""
    project = manifest_project(tmp_path, DBTDialect.DATABRICKS, nodes=dict([node("odd name", "view")]))
    recorder = Recorder(monkeypatch, project)
    assert clone.create_clone(project, "prod_db", "prod", "ci_clone")[2] is True
    [(*_, contents, _)] = recorder.macros
    assert contents == macro_text("analytics", [])
    assert [command for command, *_ in recorder.runs] == [["run", "-s", "odd name"]]


@pytest.mark.parametrize("function, args", [(clone.create_clone, ("db", "prod", None)), (clone.generate_cloned_run_sql_files, (None,))])
def test_clone_schema_is_required(tmp_path, monkeypatch, function, args):
    project = manifest_project(tmp_path, DBTDialect.DUCKDB)
    recorder = Recorder(monkeypatch, project)
    with pytest.raises(ValueError, match="^clone_schema argument is required$"):
        function(project, *args)
    assert recorder.macros == []


# ---------------------------------------------------------------- duckdb


def open_sample(root):
    """The project, its profile target naming its database (the clone needs it)."""
    profile = root / "profiles.yml"
    if "database:" not in profile.read_text():
        profile.write_text(profile.read_text().replace("      schema: main", "      database: duck_shop\n      schema: main"))
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)


@pytest.fixture
def clone_project(sample_project, monkeypatch):
    """The sample project with its duckdb file beside the project, not in its target."""
    database = sample_project / "duck_shop.duckdb"
    (sample_project / "target" / "duck_shop.duckdb").rename(database)
    monkeypatch.setenv("QUILLMERE_DUCKDB_PATH", str(database))
    return sample_project


def relations(root, schema):
    with duckdb.connect(str(root / "duck_shop.duckdb"), read_only=True) as conn:
        return conn.execute(
            "select table_name, table_type from information_schema.tables where table_schema = ? order by 1", [schema]
        ).fetchall()


def project_files(root):
    """The target's artifacts and SQL that other tools read: path -> bytes."""
    target = root / "target"
    paths = [target / "manifest.json", target / "run_results.json"]
    paths += sorted(p for d in ("compiled", "run") for p in (target / d).rglob("*") if p.is_file())
    return {str(p.relative_to(target)): p.read_bytes() for p in paths}


def test_duckdb_views_are_built_in_the_clone_schema(clone_project):
    """duckdb clones no tables, but a views-only selection needs no clone:
    the schema is made and dbt builds the view there, leaving the project's
    own artifacts and SQL as they were."""
    project = open_sample(clone_project)
    profile_before = (clone_project / "profiles.yml").read_bytes()
    files_before = project_files(clone_project)
    stdout, stderr, success = clone.create_clone(project, "duck_shop", "main", "ci_clone", ["model.duck_shop.stg_products"])
    assert success, stdout + stderr
    assert relations(clone_project, "ci_clone") == [("stg_products", "VIEW")]
    assert (clone_project / "profiles.yml").read_bytes() == profile_before
    assert not [p for p in Path(project.macro_path).iterdir() if "production_clone" in p.name]
    assert project_files(clone_project) == files_before
    assert '"duck_shop"."main"."stg_products' in project.get_compiled_sql("model.duck_shop.stg_products", get_run_sql=True)


@pytest.mark.parametrize(
    "node_id, failed_step",
    [
        # duckdb has no CLONE: the macro fails and no view is run
        ("model.duck_shop.fct_orders", "CLONE"),
        # the view reads a seed that the clone schema does not hold: dbt's run fails
        ("model.duck_shop.stg_payments", "raw_payments"),
    ],
)
def test_duckdb_failed_clone_reports_and_leaves_the_project_alone(clone_project, node_id, failed_step):
    project = open_sample(clone_project)
    files_before = project_files(clone_project)
    stdout, stderr, success = clone.create_clone(project, "duck_shop", "main", "ci_clone", [node_id])
    assert success is False
    assert "Error" in stdout and failed_step in stdout + stderr
    assert relations(clone_project, "ci_clone") == []
    assert project_files(clone_project) == files_before


def held_manifest(project):
    """The manifest the project holds in memory (None when it holds none), and its JSON text."""
    manifest = vars(project).get("manifest")
    return manifest, json.dumps(manifest, sort_keys=True)


def take_run_files(files, relation, node_files):
    """Takes the run SQL files of the cloned nodes out of ``files`` (path ->
    bytes), each checked to build ``relation`` % its name."""
    for name, path in node_files.items():
        assert relation % name in files.pop(f"run/{path}").decode()


@pytest.mark.parametrize("loaded", [True, False], ids=["manifest loaded", "no manifest loaded"])
def test_generated_run_sql_renders_into_the_clone_schema_and_leaves_the_rest(sample_project, loaded):
    """dbt's parse and run for the clone schema happen in a temporary target:
    of the project's artifacts and SQL only the node's run SQL file changes,
    and the project holds the manifest it held before."""
    project = open_sample(sample_project)
    if loaded:
        project.mount_manifest()
    manifest, text = held_manifest(project)
    profile_before = (sample_project / "profiles.yml").read_bytes()
    files = project_files(sample_project)

    flags, stderr, success = clone.generate_cloned_run_sql_files(project, "ci_clone", ["model.duck_shop.stg_products"])

    assert (json.loads(flags), stderr, success) == ({"model.duck_shop.stg_products": True}, "", True)
    after = project_files(sample_project)
    take_run_files(after, '"duck_shop"."ci_clone"."%s', {"stg_products": "duck_shop/models/staging/stg_products.sql"})
    take_run_files(files, '"duck_shop"."main"."%s', {"stg_products": "duck_shop/models/staging/stg_products.sql"})
    assert after == files
    assert vars(project).get("manifest") is manifest and held_manifest(project)[1] == text
    assert (sample_project / "profiles.yml").read_bytes() == profile_before


@pytest.fixture
def all_views_project(tmp_path):
    """The sample project with its marts (the versioned model included) as views."""
    root = tmp_path / "duck_shop"
    shutil.copytree(Path(__file__).resolve().parents[2] / "examples" / "duck_shop", root, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*"))
    yml = root / "dbt_project.yml"
    yml.write_text(yml.read_text().replace("+materialized: table", "+materialized: view"))
    return root


def test_every_view_selector_selects_exactly_its_view(all_views_project, monkeypatch):
    monkeypatch.setenv("QUILLMERE_DUCKDB_PATH", str(all_views_project / "target" / "duck_shop.duckdb"))
    project = open_sample(all_views_project)
    real_run = project.run_dbt_command
    recorder = Recorder(monkeypatch, project)
    clone.create_clone(project, "duck_shop", "main", "ci_clone")
    [(command, _, _)] = recorder.runs
    views = [uid for uid, n in project.manifest["nodes"].items() if n["config"]["materialized"] == "view"]
    assert "model.duck_shop.dim_customers.v1" in views and len(command) == 2 + len(views)
    for unique_id, selector in zip(views, command[2:]):
        stdout, stderr, success = real_run(["ls", "-s", selector, "--output", "json", "--output-keys", "unique_id", "--quiet",
                                            "--indirect-selection", "empty"])
        assert success, stdout + stderr
        assert [json.loads(line)["unique_id"] for line in stdout.splitlines() if line.startswith("{")] == [unique_id]


DUCKDB_OUTPUT = """\
      type: duckdb
      path: "{{ env_var('QUILLMERE_DUCKDB_PATH', 'target/duck_shop.duckdb') }}"
      database: duck_shop
      schema: %s
      threads: 1
"""


def test_duckdb_clone_builds_in_the_output_dbt_target_picks(sample_project, monkeypatch):
    """With DBT_TARGET on a second output (its schema templated), the view
    is built in the clone schema, and no relation elsewhere is built again."""
    (sample_project / "profiles.yml").write_text(
        "duck_shop:\n  target: dev\n  outputs:\n    dev:\n" + DUCKDB_OUTPUT % "dev_s"
        + "    prod:\n" + DUCKDB_OUTPUT % "\"{{ env_var('QM_PROD_SCHEMA', 'main') }}\"")
    monkeypatch.setenv("DBT_TARGET", "prod")
    project = DBTProject(dbt_root_path=str(sample_project), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    database = sample_project / "target" / "duck_shop.duckdb"
    before = duckdb_relations(database, mark=True)

    stdout, stderr, success = clone.create_clone(project, "duck_shop", "main", "ci_clone", ["model.duck_shop.stg_products"])

    assert success, stdout + stderr
    after = duckdb_relations(database)
    assert [r for r in after if r[0] != "ci_clone"] == before
    assert [r[:3] for r in after if r[0] == "ci_clone"] == [("ci_clone", "stg_products", "VIEW")]


@pytest.mark.parametrize("manifest", ["kept", "parsed"])
def test_a_clone_over_the_project_s_own_relations_is_refused(sample_project, monkeypatch, manifest):
    """Under DBT_TARGET=prod the project's relations live in prod's schema
    (templated: main).  A clone schema naming it, in any case, is refused
    before anything is written; a manifest that has to be parsed first is
    parsed for the project's own schema, not the clone's."""
    (sample_project / "profiles.yml").write_text(
        "duck_shop:\n  target: dev\n  outputs:\n    dev:\n" + DUCKDB_OUTPUT % "dev_s"
        + "    prod:\n" + DUCKDB_OUTPUT % "\"{{ env_var('QM_PROD_SCHEMA', 'main') }}\"")
    monkeypatch.setenv("DBT_TARGET", "prod")
    if manifest == "parsed":
        (sample_project / "target" / "manifest.json").unlink()
    project = DBTProject(dbt_root_path=str(sample_project), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    database = sample_project / "target" / "duck_shop.duckdb"
    before = duckdb_relations(database, mark=True)

    stdout, stderr, success = clone.create_clone(project, "duck_shop", "prod_copy", "MAIN", ["model.duck_shop.stg_products"])

    assert (stdout, success) == ("", False)
    assert re.fullmatch(r"Refused to clone: the clone schema 'MAIN' is the schema of \S+ in the project's manifest", stderr)
    assert duckdb_relations(database) == before
    assert not [p for p in Path(project.macro_path).iterdir() if "production_clone" in p.name]


# ---------------------------------------------------------------- PostgreSQL


def test_postgres_views_only_clone(postgres_project):
    """PostgreSQL has no CLONE, but views over tables already in the clone schema are built there."""
    dbname = postgres_project.server["dbname"]
    profile = postgres_project.root / "profiles.yml"
    # the clone names the database in the macro, read from the profile's
    # "dbname" as written (no template)
    profile.write_text(re.sub(r"dbname: .*", f"dbname: {dbname}", profile.read_text()))
    clone_schema = postgres_project.schema + "_clone"
    postgres_project.query(f'create schema "{clone_schema}"')
    postgres_project.query(f'create table "{clone_schema}".orders as select 1 as order_id, 2.5 as amount')
    project = DBTProject(dbt_root_path=str(postgres_project.root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)

    stdout, stderr, success = clone.create_clone(
        project, dbname, postgres_project.schema + "_prod", clone_schema, ["model.pg_shop.order_totals"]
    )
    assert success, stdout + stderr
    assert postgres_project.query(f'select orders, total from "{clone_schema}".order_totals') == [(1, Decimal("2.5"))]
    # dbt's run of the view wrote nothing into the project's target
    target = postgres_project.root / "target"
    assert not (target / "run").exists() and not (target / "compiled").exists()
    assert not (target / "run_results.json").exists()


def test_postgres_clone_builds_in_the_output_dbt_target_picks(postgres_project, dbt, monkeypatch):
    """Production built through the "prod" output that DBT_TARGET picks: the
    clone's view run builds in the clone schema and leaves production alone."""
    dbname = postgres_project.server["dbname"]
    profile = postgres_project.root / "profiles.yml"
    profile.write_text(re.sub(r"dbname: .*", f"database: {dbname}", profile.read_text()))
    monkeypatch.setenv("DBT_TARGET", "prod")
    dbt(postgres_project.root, "run")
    clone_schema = postgres_project.schema + "_clone"
    postgres_project.query(f'create schema "{clone_schema}"')
    postgres_project.query(f'create table "{clone_schema}".orders as select 1 as order_id, 2.5 as amount')
    before = postgres_project.relations()
    project = DBTProject(dbt_root_path=str(postgres_project.root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)

    stdout, stderr, success = clone.create_clone(
        project, dbname, postgres_project.schema + "_prod", clone_schema, ["model.pg_shop.order_totals"]
    )

    assert success, stdout + stderr
    after = postgres_project.relations()
    assert [r for r in after if r[0] != clone_schema] == [r for r in before if r[0] != clone_schema]
    assert {r[0] for r in before} == {postgres_project.schema + "_prod", clone_schema}
    assert [r[1] for r in after if r[0] == clone_schema] == ["order_totals", "orders"]


def test_cloned_run_sql_of_a_test_leaves_its_run_directory(sample_project):
    """dbt keeps a generic test's run SQL in a directory named after its
    schema file; a run makes no file for a test, and that directory stays."""
    project = open_sample(sample_project)
    project.mount_manifest()
    [test_id] = [key for key in project.manifest["nodes"] if key.startswith("test.duck_shop.not_null_fct_orders_order_id.")]
    kept = sample_project / "target/run/duck_shop/models/marts/_marts.yml/not_null_fct_orders_order_id.sql"
    kept.parent.mkdir(parents=True)
    kept.write_text("select 1")
    files = project_files(sample_project)
    flags, stderr, success = clone.generate_cloned_run_sql_files(project, "ci_clone", [test_id])
    assert (json.loads(flags), stderr, success) == ({test_id: False}, "", False)
    assert project_files(sample_project) == files


def test_postgres_cloned_run_sql_leaves_the_project_alone(postgres_project, dbt):
    """On PostgreSQL the run rewrote compiled SQL too; afterwards the nodes
    are described in the project's own schema, in a pool."""
    root = postgres_project.root
    dbt(root, "run")
    project = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    project.mount_manifest()
    manifest, text = held_manifest(project)
    files = project_files(root)
    clone_schema = postgres_project.schema + "_clone"
    ids = ["model.pg_shop.orders", "model.pg_shop.order_totals"]

    flags, stderr, success = clone.generate_cloned_run_sql_files(project, clone_schema, ids)

    assert (json.loads(flags), stderr, success) == (dict.fromkeys(ids, True), "", True)
    node_files = {name: f"pg_shop/models/{name}.sql" for name in ("orders", "order_totals")}
    after = project_files(root)
    take_run_files(after, f'"{clone_schema}"."%s', node_files)
    take_run_files(files, f'"{postgres_project.schema}"."%s', node_files)
    assert after == files
    assert project.manifest is manifest and held_manifest(project)[1] == text
    described = describe_parallel(project, ids)
    assert [[column["name"] for column in entry["column_dict"]] for entry in described["stdout"]] == [
        ["order_id", "CustomerName", "amount"], ["orders", "total"]]


# ---------------------------------------------------------------- run costs


def run_files(project):
    return sorted(Path(project.run_sql_path).rglob("*.sql")) if Path(project.run_sql_path).exists() else []


def test_run_costs_on_duckdb_validate_the_select_and_run_nothing(sample_project):
    shutil.rmtree(sample_project / "target" / "run")
    project = open_sample(sample_project)
    ids = ["model.duck_shop.stg_orders", "model.duck_shop.fct_orders"]
    costs = clone.get_run_costs(project, ids, clone_schema="ignored")
    assert costs == [{"errors": [], "bytes_processed": None, "cost": None}] * 2
    assert run_files(project) == []


def test_run_costs_on_postgres_in_workers(postgres_project):
    project = DBTProject(dbt_root_path=str(postgres_project.root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    stdout, stderr, success = project.run_dbt_command(["run"])
    assert success, stdout + stderr
    shutil.rmtree(project.run_sql_path)
    costs = clone.get_run_costs(project)
    assert [sorted(entry) for entry in costs] == [["bytes_processed", "cost", "errors"]] * 2
    assert [entry["errors"] for entry in costs] == [[], []]
    assert run_files(project) == []
