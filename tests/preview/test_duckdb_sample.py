"""Describe, preview and validate on the sample project: real dbt on duckdb."""
import json
import os
import shutil
import subprocess
import sys

import mpire
import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.preview.describe import describe_parallel
from quillmere.cli.preview.query import query_preview_parallel
from quillmere.cli.preview.validate import get_validation_parallel
from quillmere.cli.project import DBTProject

FCT = "model.duck_shop.fct_orders"
STG = "model.duck_shop.stg_orders"
SOURCE = "source.duck_shop.shop.raw_products"


def open_project(root, **kwargs):
    return DBTProject(str(root), DBTDialect.DUCKDB, DBTVersion.v1_8, target_path=str(root / "target"), **kwargs)


@pytest.fixture
def no_pool(monkeypatch):
    """duckdb work never opens a pool."""

    def refuse(*args, **kwargs):
        raise AssertionError("a pool was opened")

    monkeypatch.setattr(mpire, "WorkerPool", refuse)


def run_quillmere(*args, env=None, cwd=None):
    """``python -m quillmere ...`` in a child process, with the venv's dbt on PATH."""
    full_env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "quillmere", *map(str, args)], capture_output=True, text=True, env=full_env, cwd=cwd
    )


def leftovers(root):
    """Temporary macro and result files left behind."""
    found = [p.name for p in (root / "macros").iterdir() if "quillmere" in p.name]
    found += [p.name for p in (root / "target").iterdir() if p.name.startswith(("test_", "preview_"))]
    return found


def test_describe_preview_and_validate_one_node(sample_project, no_pool):
    proj = open_project(sample_project)
    described = describe_parallel(proj, [STG])
    assert described["success"] is True and described["stderr"] == ""
    (columns,) = [entry["column_dict"] for entry in described["stdout"]]
    assert columns == [
        {"name": "order_id", "type": "INTEGER"},
        {"name": "customer_id", "type": "INTEGER"},
        {"name": "product_id", "type": "INTEGER"},
        {"name": "quantity", "type": "INTEGER"},
        {"name": "order_date", "type": "DATE"},
        {"name": "status", "type": "VARCHAR"},
    ]

    previewed = query_preview_parallel(proj, [STG], limit=2)
    (entry,) = previewed["stdout"]
    assert entry["errors"] == []
    rows = json.loads(entry["preview"])
    assert [row["order_id"] for row in rows] == [1001, 1002]

    assert get_validation_parallel(proj, [FCT]) == {
        "success": True,
        "stdout": [{"errors": [], "bytes_processed": None, "cost": None}],
        "stderr": "",
    }
    assert leftovers(sample_project) == []


def test_two_nodes_run_here_in_order_with_their_own_sql(sample_project, no_pool):
    proj = open_project(sample_project)
    broken = "select nope\nfrom nowhere"
    result = get_validation_parallel(proj, [FCT, STG], compiled_sql_list=[broken, None])
    first, second = result["stdout"]
    (error,) = first["errors"]
    assert (error["node_id"], error["type"], error["dialect"]) == (FCT, "DatabaseError", "duckdb")
    assert "nowhere does not exist" in error["msg"]
    assert error["context"] == {"sql": broken, "adj_rules": "[]"}
    assert second["errors"] == []

    previews = query_preview_parallel(proj, [STG, FCT], compiled_sql_list=["select 1 as a", "select 2 as a"], limit=None)
    assert [entry["preview"] for entry in previews["stdout"]] == ['[{"a": 1}]', '[{"a": 2}]']


@pytest.mark.parametrize(
    "call",
    [
        lambda proj: query_preview_parallel(proj, [FCT, STG], compiled_sql_list=["select 1"]),
        lambda proj: get_validation_parallel(proj, [FCT], compiled_sql_list=["select 1", "select 2"], recompile=True),
    ],
)
def test_sql_list_of_another_length_is_refused_before_any_work(sample_project, monkeypatch, call):
    proj = open_project(sample_project)
    monkeypatch.setattr(proj, "dbt_compile", None)
    with pytest.raises(ValueError, match=r"^compiled_sql_list has \d entries for \d node ids$"):
        call(proj)


@pytest.mark.parametrize(
    "driver", [describe_parallel, query_preview_parallel, get_validation_parallel], ids=["describe", "preview", "validate"]
)
def test_no_node_ids_give_an_empty_success(sample_project, monkeypatch, driver):
    proj = open_project(sample_project)
    monkeypatch.setattr(proj, "dbt_compile", None)
    monkeypatch.setattr(proj, "dialect", DBTDialect.SNOWFLAKE)
    assert driver(proj, [], defer=True) == {"success": True, "stdout": [], "stderr": ""}


def test_failed_compile_returns_dbt_texts_and_processes_nothing(sample_project, monkeypatch):
    (sample_project / "models" / "broken.sql").write_text("select {{ no_such_macro() }} as x\n")
    proj = open_project(sample_project)
    import quillmere.cli.preview.query as query_module

    monkeypatch.setattr(query_module, "query_preview", None)
    result = query_preview_parallel(proj, ["model.duck_shop.broken"], recompile=True)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is False
    assert "Compilation Error" in result["stdout"]
    assert "no_such_macro" in result["stdout"]


def test_describe_with_deferral_compiles_the_first_unselected_node(sample_project, monkeypatch):
    state = sample_project / "state"
    shutil.copytree(sample_project / "target", state)
    proj = open_project(sample_project, deferral_target_path=str(state))
    proj.mount_manifest()
    first, second = list(proj.manifest["nodes"])[:2]
    compiled = []
    real_compile = proj.dbt_compile

    def spy(node_ids, **kwargs):
        compiled.append((list(node_ids), kwargs))
        return real_compile(node_ids, **kwargs)

    monkeypatch.setattr(proj, "dbt_compile", spy)
    result = describe_parallel(proj, [first, STG], update=False, defer=True)
    assert compiled == [([second], {"defer": True})]
    assert result["success"] is True
    assert result["stdout"][1]["column_dict"][0] == {"name": "order_id", "type": "INTEGER"}

    with pytest.raises(Exception, match="^All nodes selected, use dbt docs generate instead$"):
        describe_parallel(proj, list(proj.manifest["nodes"]), defer=True)


def artifacts(root):
    target = root / "target"
    return {name: (target / name).read_bytes() for name in ("manifest.json", "run_results.json", "catalog.json")}


def compiled_files(root):
    compiled = root / "target" / "compiled"
    return {str(p.relative_to(compiled)): p.read_bytes() for p in compiled.rglob("*") if p.is_file()}


LATE = "model.duck_shop.late_model"


def test_reading_commands_leave_the_artifacts_alone(sample_project, no_pool):
    """Recompiling previews and validations, describe's deferral compile, its
    re-parse for a node the manifest lacks and its generation of a missing
    catalog all let dbt write into a temporary target: the project's
    manifest.json and run_results.json stay byte for byte (catalog.json too,
    but for describe's own update), and only the selected nodes' compiled
    files are refreshed."""
    root = sample_project
    state = root / "state"
    shutil.copytree(root / "target", state, ignore=shutil.ignore_patterns("*.duckdb*"))
    before, compiled_before = artifacts(root), compiled_files(root)
    # A model newer than the manifest, whose table is already in the warehouse.
    (root / "models" / "marts" / "late_model.sql").write_text("select 7 as answer\n")
    import duckdb

    with duckdb.connect(str(root / "target" / "duck_shop.duckdb")) as conn:
        conn.execute("create table main.late_model as select 7 as answer")

    proj = open_project(root, catalog_req=True)
    previewed = query_preview_parallel(proj, [LATE, STG], limit=1, recompile=True)
    assert [entry["errors"] for entry in previewed["stdout"]] == [[], []]
    assert json.loads(previewed["stdout"][0]["preview"]) == [{"answer": 7}]
    validated = get_validation_parallel(proj, [LATE, FCT], recompile=True, only_check_database=False)
    assert [entry["errors"] for entry in validated["stdout"]] == [[], []]
    assert artifacts(root) == before

    described = describe_parallel(open_project(root), [LATE], update=False)
    assert described["stdout"][0]["column_dict"] == [{"name": "answer", "type": "INTEGER"}]
    deferred = describe_parallel(open_project(root, deferral_target_path=str(state)), [STG], update=False, defer=True)
    assert deferred["stdout"][0]["errors"] == []
    assert artifacts(root) == before

    compiled_after = compiled_files(root)
    changed = {path for path in compiled_after if compiled_after[path] != compiled_before.get(path)}
    assert "duck_shop/models/marts/late_model.sql" in changed
    assert changed <= {"duck_shop/models/marts/late_model.sql", "duck_shop/models/staging/stg_orders.sql",
                       "duck_shop/models/marts/fct_orders.sql"}

    # describe's update generates a missing catalog, and writes only that
    (root / "target" / "catalog.json").unlink()
    described = describe_parallel(open_project(root), [STG], update=True)
    assert described["stdout"][0]["errors"] == []
    catalog = json.loads((root / "target" / "catalog.json").read_text())
    assert list(catalog["nodes"][STG]["columns"])[0] == "order_id"
    after = artifacts(root)
    assert (after["manifest.json"], after["run_results.json"]) == (before["manifest.json"], before["run_results.json"])


def test_catalog_update_covers_sources_and_models_newer_than_the_catalog(sample_project, no_pool):
    (sample_project / "models" / "marts" / "late_model.sql").write_text("select 1 as b, 'x' as a\n")
    dbt = os.path.join(os.path.dirname(sys.executable), "dbt")
    subprocess.run([dbt, "run", "-s", "late_model"], cwd=sample_project, check=True, capture_output=True,
                   env=dict(os.environ, DBT_PROFILES_DIR=str(sample_project)))
    catalog_path = sample_project / "target" / "catalog.json"
    before = json.loads(catalog_path.read_text())
    assert "model.duck_shop.late_model" not in before["nodes"]

    proj = open_project(sample_project)
    late = "model.duck_shop.late_model"
    result = describe_parallel(proj, [SOURCE, late, "model.duck_shop.nope"], update=True)
    assert result["stdout"][2]["errors"][0]["type"] == "FileNotFoundError"

    after = json.loads(catalog_path.read_text())
    source_columns = after["sources"][SOURCE]["columns"]
    assert list(source_columns) == list(before["sources"][SOURCE]["columns"])
    assert source_columns["product_id"] == {"type": "INTEGER", "index": 0, "name": "product_id", "comment": None}
    assert after["sources"][SOURCE]["metadata"] == before["sources"][SOURCE]["metadata"]
    assert after["nodes"][late] == {
        "metadata": {"type": "table", "schema": "main", "name": "late_model", "database": "duck_shop", "comment": None, "owner": None},
        "columns": {
            "b": {"type": "INTEGER", "index": 0, "name": "b", "comment": None},
            "a": {"type": "VARCHAR", "index": 1, "name": "a", "comment": None},
        },
        "stats": {},
        "unique_id": late,
    }
    assert after["nodes"][FCT] == before["nodes"][FCT]


def test_describe_without_columns_leaves_the_catalog_alone(sample_project):
    catalog_path = sample_project / "target" / "catalog.json"
    catalog_path.unlink()
    proj = open_project(sample_project)
    result = describe_parallel(proj, ["model.duck_shop.missing"], update=True)
    assert result["stdout"][0]["column_dict"] is None
    assert not catalog_path.exists()


# ---------------------------------------------------------------- commands

def command(root, name, *args):
    return [name, *args, "--project-dir", root, "--target-dir", root / "target", "--dialect", "duckdb", "--version", "1.8"]


def printed(done):
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 1, done.stdout
    return json.loads(lines[0])


def test_commands_on_the_sample_project(sample_project):
    root = sample_project
    env = {"DBT_PROFILES_DIR": str(root)}
    described = printed(run_quillmere(*command(root, "describe", STG, "--no-update"), env=env))
    assert described["stdout"][0]["column_dict"][0] == {"name": "order_id", "type": "INTEGER"}

    previewed = printed(run_quillmere(*command(root, "preview", STG, FCT, "--limit", "1"), env=env))
    assert [len(json.loads(entry["preview"])) for entry in previewed["stdout"]] == [1, 1]

    validated = printed(run_quillmere(*command(root, "validate", FCT, "--no-recompile"), env=env))
    assert validated == {"success": True, "stdout": [{"errors": [], "bytes_processed": None, "cost": None}], "stderr": ""}

    # A failed compile: dbt's error moves to stderr.
    (root / "models" / "broken.sql").write_text("select {{ no_such_macro() }} as x\n")
    failed = printed(run_quillmere(*command(root, "validate", "model.duck_shop.broken"), env=env))
    assert failed["success"] is False and failed["stdout"] == ""
    assert "no_such_macro" in failed["stderr"]


def test_commands_guard_failures_and_let_project_failures_through(sample_project, tmp_path):
    root = sample_project
    env = {"DBT_PROFILES_DIR": str(root)}
    nodes = list(json.loads((root / "target" / "manifest.json").read_text())["nodes"])
    all_selected = run_quillmere(*command(root, "describe", *nodes, "--deferral-target-dir", root / "target"), env=env)
    assert printed(all_selected) == {
        "success": False,
        "stdout": "",
        "stderr": "All nodes selected, use dbt docs generate instead",
    }

    (root / "profiles.yml").unlink()
    no_profile = run_quillmere(*command(root, "describe", STG), env={"HOME": str(tmp_path)}, cwd=tmp_path)
    assert no_profile.returncode == 1
    assert no_profile.stdout == ""
    assert "Could not find profiles.yml file" in no_profile.stderr


# ---------------------------------------------------------------- hostile names and exact values

SNEAKY_SOURCES = """\
version: 2
sources:
  - name: sneaky
    schema: main
    tables:
      - name: orders
        identifier: 'raw_orders"; DROP TABLE "duck_shop"."main"."raw_customers"; --'
"""


def test_relation_name_that_is_sql_sends_nothing(sample_project, dbt, no_pool):
    import duckdb

    (sample_project / "models" / "staging" / "sneaky.yml").write_text(SNEAKY_SOURCES)
    dbt(sample_project, "parse")
    sneaky = "source.duck_shop.sneaky.orders"
    proj = open_project(sample_project)
    assert proj.get_relation_name(sneaky).endswith('"raw_orders"; DROP TABLE "duck_shop"."main"."raw_customers"; --"')
    result = describe_parallel(proj, [sneaky, STG], update=False)
    first, second = result["stdout"]
    (error,) = first["errors"]
    assert (error["node_id"], error["type"], error["dialect"]) == (sneaky, "FileNotFoundError", "duckdb")
    assert "is not one identifier of one to three parts, so nothing was sent" in error["msg"]
    assert second["column_dict"][0] == {"name": "order_id", "type": "INTEGER"}
    with duckdb.connect(str(sample_project / "target" / "duck_shop.duckdb"), read_only=True) as conn:
        assert conn.execute("select count(*) from main.raw_customers").fetchone()[0] > 0


# One row of each kind of value, and the exact preview text it gives.
TYPED_SQL = (
    "select 12345678901234567890123::hugeint as big, 1.5::double as f, 1e16::double as f16, 'nan'::double as nan_f, "
    "'inf'::double as inf_f, '-inf'::double as ninf_f, "
    "12345678901234567890123456789012345.678::decimal(38,3) as dec, 12.50::decimal(10,2) as dec2, "
    "'ab\\x00c'::blob as b, 'é\"x' as t, true as flag, date '2024-01-02' as d, "
    "timestamp '2024-01-02 03:04:05' as ts, null as n"
)
TYPED_PREVIEW = (
    '[{"big": 12345678901234567890123, "f": 1.5, "f16": 1e+16, "nan_f": null, "inf_f": null, "ninf_f": null, '
    '"dec": 12345678901234567890123456789012345.678, "dec2": 12.50, "b": "YWIAYw==", "t": "é\\"x", "flag": true, '
    '"d": "2024-01-02", "ts": "2024-01-02T03:04:05", "n": null}]'
)


def test_preview_is_strict_json_with_exact_values(sample_project, no_pool, monkeypatch):
    proj = open_project(sample_project)
    (entry,) = query_preview_parallel(proj, [STG], compiled_sql_list=[TYPED_SQL])["stdout"]
    assert entry == {"errors": [], "preview": TYPED_PREVIEW}

    # dbt run as its own program writes the rows itself: its numbers are
    # floats, but not-a-number and the infinities still become null.
    run = proj.run_dbt_command
    monkeypatch.setattr(proj, "run_dbt_command", lambda command, **kwargs: run(command, force_terminal=True, **kwargs))
    (entry,) = query_preview_parallel(proj, [STG], compiled_sql_list=[TYPED_SQL])["stdout"]
    (row,) = json.loads(entry["preview"], parse_constant=pytest.fail)
    assert (row["nan_f"], row["inf_f"], row["ninf_f"], row["f"], row["big"]) == (None, None, None, 1.5, 12345678901234567890123)
    assert leftovers(sample_project) == []


# ---------------------------------------------------------------- one statement per preview and validate

# A source identifier that closes the preview's and validate's wrappers early.
HOSTILE_SOURCES = """\
version: 2
sources:
  - name: hostile
    schema: main
    tables:
      - name: orders
        identifier: 'raw_orders"); DROP TABLE main.raw_customers; select (1 --'
"""
READER = "model.duck_shop.reader"
# Semicolons that are no statement's end: in a string, a quoted name, a
# dollar-quoted string and comments.
SEMICOLONS = "model.duck_shop.semicolons"
SEMICOLONS_SQL = "-- a comment; with a semicolon\nselect ';' as \"semi;colon\", $$a;b$$ as dollars /* ; */\n"


def refusal(node_id):
    return f"Compiled SQL of {node_id} holds more than one statement; nothing was sent"


def customers_left(root):
    import duckdb

    with duckdb.connect(str(root / "target" / "duck_shop.duckdb"), read_only=True) as conn:
        return conn.execute("select count(*) from main.raw_customers").fetchone()[0]


@pytest.fixture
def sent_statements(monkeypatch):
    """The statements that preview and validate hand to the macro runner."""
    import quillmere.cli.preview.query as query_module
    import quillmere.cli.preview.validate as validate_module

    sent = []
    for module in (query_module, validate_module):
        run = module._run_generated_macro

        def spy(proj, *args, _run=run, **kwargs):
            sent.append(kwargs["macro_contents"])
            return _run(proj, *args, **kwargs)

        monkeypatch.setattr(module, "_run_generated_macro", spy)
    return sent


def test_sql_of_more_than_one_statement_is_not_sent(sample_project, no_pool, sent_statements):
    root = sample_project
    (root / "models" / "staging" / "hostile.yml").write_text(HOSTILE_SOURCES)
    (root / "models" / "reader.sql").write_text("select * from {{ source('hostile', 'orders') }}\n")
    (root / "models" / "semicolons.sql").write_text(SEMICOLONS_SQL)
    customers = customers_left(root)
    proj = open_project(root, catalog_req=True)

    previewed = query_preview_parallel(proj, [READER, SEMICOLONS], recompile=True)
    first, second = previewed["stdout"]
    assert first == {
        "errors": [{"node_id": READER, "type": "MiscellaneousError", "msg": refusal(READER), "dialect": "duckdb", "context": None}],
        "preview": None,
    }
    assert second == {"errors": [], "preview": '[{"semi;colon": ";", "dollars": "a;b"}]'}

    validated = get_validation_parallel(proj, [READER, SEMICOLONS], recompile=True, only_check_database=False)
    first, second = validated["stdout"]
    (error,) = first["errors"]
    assert (error["node_id"], error["type"], error["msg"]) == (READER, "DatabaseError", refusal(READER))
    assert 'DROP TABLE main.raw_customers' in error["context"]["sql"]
    assert second["errors"] == []

    # Only the harmless model's statements reached the warehouse.
    assert len(sent_statements) == 2 and not any("DROP" in statement for statement in sent_statements)
    assert customers_left(root) == customers
    assert leftovers(root) == []


@pytest.mark.parametrize(
    "sql, refused",
    [
        ("select 1 as a; select 2 as a", True),
        ("select 1 as a;;", True),
        # Unreadable for the tokenizer: not sent either.
        ("select 'a", True),
        ("select ';' as a -- ; select 2\n", False),
        ("select 1 as a; -- the end\n/* ; */ ", False),
    ],
)
def test_one_statement_check(sample_project, no_pool, sent_statements, sql, refused):
    proj = open_project(sample_project)
    (previewed,) = query_preview_parallel(proj, [STG], compiled_sql_list=[sql])["stdout"]
    (validated,) = get_validation_parallel(proj, [STG], compiled_sql_list=[sql])["stdout"]
    if refused:
        assert (previewed["errors"][0]["type"], previewed["errors"][0]["msg"]) == ("MiscellaneousError", refusal(STG))
        assert (validated["errors"][0]["type"], validated["errors"][0]["msg"]) == ("DatabaseError", refusal(STG))
        assert validated["errors"][0]["context"]["sql"] == sql.strip()
        assert sent_statements == []
    else:
        # Sent as it is: a closing ";" is the warehouse's to judge.
        assert len(sent_statements) == 2
        assert all(refusal(STG) not in str(entry["errors"]) for entry in (previewed, validated))


# ---------------------------------------------------------------- a selection without compiled nodes

SEED = "seed.duck_shop.raw_orders"
NO_SQL_RECORDS = {
    query_preview_parallel: lambda node_id: {
        "errors": [{"node_id": node_id, "type": "FileNotFoundError", "msg": "Could not get compiled sql for model",
                    "dialect": "duckdb", "context": None}],
        "preview": None,
    },
    get_validation_parallel: lambda node_id: {
        "errors": [{"node_id": node_id, "type": "DatabaseError", "msg": "No compiled sql found.",
                    "dialect": "duckdb", "context": None}],
        "bytes_processed": None,
        "cost": None,
    },
}


@pytest.mark.parametrize("driver", list(NO_SQL_RECORDS), ids=["preview", "validate"])
def test_a_selection_that_compiles_nothing_runs_no_dbt(sample_project, no_pool, monkeypatch, driver):
    proj = open_project(sample_project)
    # What one such node gets without a recompile.
    alone = [driver(proj, [node_id])["stdout"][0] for node_id in (SOURCE, SEED)]

    def no_dbt(*args, **kwargs):
        raise AssertionError("dbt ran")

    monkeypatch.setattr(proj, "run_dbt_command", no_dbt)
    monkeypatch.setattr(proj, "dbt_runner", no_dbt)
    result = driver(proj, [SOURCE, SEED], recompile=True)
    assert result == {"success": True, "stdout": [NO_SQL_RECORDS[driver](SOURCE), NO_SQL_RECORDS[driver](SEED)], "stderr": ""}
    assert result["stdout"] == alone

    # SQL given for one of them is still sent.
    result = driver(open_project(sample_project), [SOURCE, SEED], compiled_sql_list=[None, "select 1 as a"], recompile=True)
    assert result["stdout"][0] == NO_SQL_RECORDS[driver](SOURCE)
    assert result["stdout"][1]["errors"] == []


def test_preview_command_of_a_source_and_a_seed(sample_project):
    root = sample_project
    previewed = printed(run_quillmere(*command(root, "preview", SOURCE, SEED), env={"DBT_PROFILES_DIR": str(root)}))
    assert previewed == {"success": True, "stdout": [NO_SQL_RECORDS[query_preview_parallel](node_id) for node_id in (SOURCE, SEED)], "stderr": ""}
