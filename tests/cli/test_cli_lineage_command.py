"""The lineage command with stand-in lineage functions, and its analytics event."""
import socket

import pytest

import quillmere.cli.main as main
from cli_support import PROJECT, envelope
from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType
from standins.analytics import AnalyticsReceiver

EMPTY_GRAPH = {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}
TABLE_GRAPH = {
    "directed": True,
    "multigraph": False,
    "graph": {},
    "nodes": [{"id": "model.shop.stg"}, {"id": "model.shop.fct"}],
    "links": [{"source": "model.shop.stg", "target": "model.shop.fct"}],
}


class LineageFunctions:
    """Stand-ins for get_lineage and get_table_lineage_only that record their arguments."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.result = None
        monkeypatch.setattr(main, "get_lineage", self.column, raising=False)
        monkeypatch.setattr(main, "get_table_lineage_only", self.table, raising=False)

    def _answer(self, default):
        if isinstance(self.result, BaseException):
            raise self.result
        return default if self.result is None else self.result

    def column(self, *args, **kwargs):
        self.calls.append(("get_lineage", args[1:], kwargs))
        column_graph = {**EMPTY_GRAPH, "nodes": [{"id": "model.shop.fct.order_id"}]}
        error = QuillmereCliError(
            node_id="model.shop.fct", type=QuillmereErrorType.PARSE_ERROR, msg="r\u00e9sum\u00e9", dialect=DBTDialect.DUCKDB
        )
        return self._answer((column_graph, TABLE_GRAPH, [error], {"model.shop.fct": "models/fct.sql"}))

    def table(self, *args, **kwargs):
        self.calls.append(("get_table_lineage_only", args[1:], kwargs))
        return self._answer((EMPTY_GRAPH, TABLE_GRAPH, {}, {"model.shop.fct": "models/fct.sql", "model.shop.stg": None}))


@pytest.fixture
def lineage_functions(monkeypatch, fake_project):
    return LineageFunctions(monkeypatch)


def test_column_lineage_prints_the_four_results_under_their_keys(cli, fake_project, lineage_functions):
    result = cli("lineage", "model.shop.fct", *PROJECT)
    assert result.exit_code == 0
    assert result.stdout.startswith('{"success": true, "stdout": {"original_file_paths": {"model.shop.fct": ')
    printed = envelope(result)
    assert list(printed) == ["success", "stdout", "stderr"]
    assert list(printed["stdout"]) == ["original_file_paths", "lineage", "table_lineage", "errors"]
    assert printed["stdout"]["lineage"]["nodes"] == [{"id": "model.shop.fct.order_id"}]
    assert printed["stdout"]["table_lineage"] == TABLE_GRAPH
    assert printed["stdout"]["errors"] == [
        {"node_id": "model.shop.fct", "type": "ParseError", "msg": "r\u00e9sum\u00e9", "dialect": "duckdb", "context": None}
    ]
    assert "r\\u00e9sum\\u00e9" in result.stdout
    assert printed["stderr"] == ""
    [kwargs] = fake_project.built
    assert kwargs == {
        "dbt_root_path": "proj",
        "target_path": "proj/target",
        "dialect": "duckdb",
        "version": "1.8",
        "manifest_req": True,
        "catalog_req": True,
    }


def test_table_only_lineage_prints_an_empty_error_list(cli, lineage_functions):
    printed = envelope(cli("lineage", "model.shop.fct", *PROJECT, "--table-only"))
    assert printed["stdout"] == {
        "original_file_paths": {"model.shop.fct": "models/fct.sql", "model.shop.stg": None},
        "lineage": EMPTY_GRAPH,
        "table_lineage": TABLE_GRAPH,
        "errors": [],
    }


@pytest.mark.parametrize(
    "options, call",
    [
        ([], ("get_lineage", (0, 1, []))),
        (["--predecessor-depth", "0"], ("get_lineage", (0, 1, []))),
        (["--predecessor-depth", "3", "--successor-depth", "0"], ("get_lineage", (2, 0, []))),
        (["--predecessor-depth", "-2"], ("get_lineage", (0, 1, []))),
        (["--filter", "as_is", "--filter", "join_key"], ("get_lineage", (0, 1, ["as_is", "join_key"]))),
        (["--table-only"], ("get_table_lineage_only", (0, 1))),
        (["--table-only", "--predecessor-depth", "0"], ("get_table_lineage_only", (-1, 1))),
        (["--table-only", "--predecessor-depth", "3", "--successor-depth", "2"], ("get_table_lineage_only", (2, 2))),
        (["--table-only", "--filter", "as_is"], ("get_table_lineage_only", (0, 1))),
        (["--table-only", "--no-table-only"], ("get_lineage", (0, 1, []))),
    ],
)
def test_depths_and_filters_reach_the_lineage_functions(cli, lineage_functions, options, call):
    assert cli("lineage", "model.a", "model.b", *PROJECT, *options).exit_code == 0
    [(name, args, kwargs)] = lineage_functions.calls
    assert (name, args[1:]) == call
    assert args[0] == ["model.a", "model.b"] and kwargs == {}


@pytest.mark.parametrize(
    "result, text",
    [
        (RuntimeError("graph \u00e9clat\u00e9"), "graph \u00e9clat\u00e9"),
        ((EMPTY_GRAPH, TABLE_GRAPH, []), "not enough values to unpack (expected 4, got 3)"),
        ((EMPTY_GRAPH, TABLE_GRAPH, [], {}, None), "too many values to unpack (expected 4)"),
        (7, "cannot unpack non-iterable int object"),
        ((EMPTY_GRAPH, TABLE_GRAPH, ["not a record"], {}), "'str' object has no attribute 'to_dict'"),
        ((EMPTY_GRAPH, {1, 2}, [], {}), "Object of type set is not JSON serializable"),
    ],
)
def test_failures_after_the_project_is_built_print_the_failure_envelope(cli, lineage_functions, result, text):
    lineage_functions.result = result
    done = cli("lineage", "model.a", *PROJECT)
    assert done.exit_code == 0
    assert done.stdout.count("\n") == 1
    assert envelope(done) == {"success": False, "stdout": "", "stderr": text}


def test_a_project_that_cannot_be_built_is_not_caught(cli, fake_project, lineage_functions):
    fake_project.fail = FileNotFoundError("Project path do not exist: /nowhere")
    done = cli("lineage", "model.a", *PROJECT)
    assert done.exit_code == 1
    assert done.stdout == ""
    assert lineage_functions.calls == []


# ---------------------------------------------------------------- analytics


@pytest.fixture
def receiver(monkeypatch):
    with AnalyticsReceiver() as receiver:
        monkeypatch.setenv("QUILLMERE_ANALYTICS_KEY", "phc_test_project_key")
        monkeypatch.setenv("QUILLMERE_ANALYTICS_HOST", receiver.url)
        yield receiver


@pytest.mark.parametrize("license_key, distinct_id", [(None, "cli_license:NA"), ("", "cli_license:"), ("k-42", "cli_license:k-42")])
def test_each_lineage_run_sends_one_event(cli, lineage_functions, receiver, monkeypatch, license_key, distinct_id):
    if license_key is not None:
        monkeypatch.setenv("QUILLMERE_KEY", license_key)
    assert cli("lineage", "model.a", *PROJECT).exit_code == 0
    [event] = receiver.events()
    assert event["event"] == "quillmere_cli.lineage"
    assert event["distinct_id"] == distinct_id


def test_the_event_goes_out_before_the_project_is_built(cli, fake_project, lineage_functions, receiver):
    fake_project.fail = RuntimeError("Could not find profiles.yml file")
    assert cli("lineage", "model.a", *PROJECT).exit_code == 1
    assert len(receiver.events()) == 1


@pytest.mark.parametrize(
    "args, complaint",
    [
        ([], "Missing argument"),
        # A mistyped filter is refused, not taken for an empty graph.
        (["model.a", "--filter", "join_keys"],
         "'join_keys' is not one of as_is, transform, filter, group_by, join_key"),
        (["model.a", "--filter", "as_is", "--filter", "AS_IS"], "'AS_IS' is not one of"),
    ],
)
def test_refused_command_lines_send_nothing(cli, lineage_functions, receiver, args, complaint):
    done = cli("lineage", *args, *PROJECT)
    assert done.exit_code == 2
    assert complaint in " ".join(done.stderr.replace("│", " ").split())
    assert done.stdout == ""
    assert receiver.requests == [] and lineage_functions.calls == []


def test_no_event_without_an_analytics_key(cli, lineage_functions, receiver, monkeypatch):
    monkeypatch.delenv("QUILLMERE_ANALYTICS_KEY")
    built = []
    monkeypatch.setattr(main, "Posthog", lambda *a, **k: built.append(a), raising=True)
    assert cli("lineage", "model.a", *PROJECT).exit_code == 0
    assert receiver.requests == [] and built == []


def test_analytics_failures_never_fail_the_command(cli, lineage_functions, monkeypatch):
    monkeypatch.setenv("QUILLMERE_ANALYTICS_KEY", "phc_test_project_key")
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        monkeypatch.setenv("QUILLMERE_ANALYTICS_HOST", f"http://127.0.0.1:{closed.getsockname()[1]}")
        assert envelope(cli("lineage", "model.a", *PROJECT))["success"] is True

    def broken(*args, **kwargs):
        raise ValueError("bad analytics settings")

    monkeypatch.setattr(main, "Posthog", broken)
    assert envelope(cli("lineage", "model.a", *PROJECT))["success"] is True
