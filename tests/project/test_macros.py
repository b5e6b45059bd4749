"""SQL run on the warehouse through generated dbt macros."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.dbt.errors import DBTError
from quillmere.cli.dbt.macros import generate_and_execute_macro
from quillmere.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE
from quillmere.cli.project import DBTProject


def open_project(root, dialect=DBTDialect.DUCKDB):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8)


def generated_files(project):
    return sorted(p.name for p in Path(project.macro_path).iterdir() if "quillmere" in p.name)


def fake_run(project, action=None):
    """Replaces the project's dbt run; records the command and the macro files
    present during the run."""
    calls = []

    def run_dbt_command(command, **kwargs):
        files = generated_files(project)
        text = (Path(project.macro_path) / files[0]).read_text() if len(files) == 1 else None
        calls.append({"command": command, "kwargs": kwargs, "files": files, "text": text})
        if action is not None:
            return action(text)
        return "dbt output", "", True

    project.run_dbt_command = run_dbt_command
    return calls


# ---------------------------------------------------------------- real runs


def test_query_rows_come_back_and_the_files_go(sample_project):
    """Compiled SQL is not rendered again: Jinja-looking text, placeholders and
    end-raw tags in it reach the warehouse as they are."""
    project = open_project(sample_project)
    macros_before = sorted(os.listdir(project.macro_path))
    contents = (
        "select '{{ not jinja }}' as a, '<macro_name>' as b, '<save_path>' as c, "
        "'{% endraw %}' as d, '{%- endraw -%}' as e, count(*) as n from main.stg_orders"
    )
    output, saved = generate_and_execute_macro(
        project, "preview", "preview", QUERY_PREVIEW_TEMPLATE, contents, "target/previews", "rows", "json"
    )
    assert not DBTError.has_dbt_error(output), output
    [row] = json.loads(saved)
    assert {k: row[k] for k in "abcde"} == {
        "a": "{{ not jinja }}",
        "b": "<macro_name>",
        "c": "<save_path>",
        "d": "{% endraw %}",
        "e": "{%- endraw -%}",
    }
    assert row["n"] > 0
    assert sorted(os.listdir(project.macro_path)) == macros_before
    assert os.listdir(sample_project / "target" / "previews") == []


def test_results_under_an_absolute_directory_with_quotes(sample_project, tmp_path):
    project = open_project(sample_project)
    where = tmp_path / "it's a \\ dir"
    output, saved = generate_and_execute_macro(
        project, "q", "q", QUERY_PREVIEW_TEMPLATE, "select 42 as answer", str(where), "rows", "json"
    )
    assert json.loads(saved) == [{"answer": 42}], output
    assert where.is_dir() and os.listdir(where) == []


def test_basic_template_contents_stay_jinja(sample_project):
    project = open_project(sample_project)
    output, saved = generate_and_execute_macro(
        project, "hello", "hello", BASIC_MACRO_TEMPLATE, "{% do log('hello ' ~ (20 + 22), info=true) %}"
    )
    assert "hello 42" in output and saved is None


def test_rows_from_postgres(postgres_project):
    project = open_project(postgres_project.root, DBTDialect.POSTGRES)
    stdout, stderr, success = project.run_dbt_command(["run", "-s", "orders"])
    assert success, stdout + stderr
    sql = f'select order_id, "CustomerName" from "{postgres_project.schema}".orders order by order_id'
    output, saved = generate_and_execute_macro(
        project, "preview", "preview", QUERY_PREVIEW_TEMPLATE, sql, "target/previews", "rows", "json"
    )
    assert json.loads(saved) == [{"order_id": 1, "CustomerName": "Ann"}, {"order_id": 2, "CustomerName": "Bo"}], output


WORKER = """\
import json, sys
from quillmere.cli.project import DBTProject
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.dbt.macros import generate_and_execute_macro
from quillmere.cli.dbt.templates import QUERY_PREVIEW_TEMPLATE

project = DBTProject(dbt_root_path=sys.argv[1], dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
rows = []
for i in range(3):
    output, saved = generate_and_execute_macro(
        project, "preview", "preview", QUERY_PREVIEW_TEMPLATE, f"select {i} as i, '{sys.argv[2]}' as w",
        "target/previews", "rows", "json")
    rows.append(json.loads(saved) if saved else output)
print(json.dumps(rows))
"""


def test_parallel_workers_share_the_macro_directory(postgres_project):
    """Processes that run macros in one project at the same time do not see
    each other's half-written macros or clash on names."""
    root = str(postgres_project.root)
    workers = [
        subprocess.Popen([sys.executable, "-c", WORKER, root, name], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for name in ("one", "two", "three")
    ]
    for worker, name in zip(workers, ("one", "two", "three")):
        stdout, stderr = worker.communicate(timeout=300)
        assert worker.returncode == 0, stderr
        assert json.loads(stdout) == [[{"i": i, "w": name}] for i in range(3)]
    assert generated_files(open_project(postgres_project.root, DBTDialect.POSTGRES)) == []


@pytest.mark.parametrize("vanished, calls_made", [
    # another process's macro file, removed while dbt read the directory
    ("[Errno 2] No such file or directory: '/p/macros/.preview_1_2.quillmere.sql.tmp'", 2),
    ("[Errno 2] No such file or directory: '/p/models/x.sql'", 1),
])
def test_a_run_that_met_a_vanished_macro_file_is_made_again(sample_project, vanished, calls_made):
    project = open_project(sample_project)
    outcomes = [(f"Encountered an error:\n{vanished}", "", False), ("dbt output", "", True)]
    calls = fake_run(project, lambda text: outcomes[len(calls) - 1])
    result = generate_and_execute_macro(project, "np", "fp", BASIC_MACRO_TEMPLATE, "x")
    assert len(calls) == calls_made
    assert result[0] == outcomes[calls_made - 1][0]


# ---------------------------------------------------------------- the generated macro


@pytest.mark.parametrize("macro_args, extra", [(None, []), ("{x: 1}", ["--args", "{x: 1}"])])
def test_names_command_and_macro_text(sample_project, macro_args, extra):
    project = open_project(sample_project)
    calls = fake_run(project)
    contents = "{{ log('<macro_name> <save_path> <macro_contents>') }}"
    result = generate_and_execute_macro(
        project, "np", "fp", BASIC_MACRO_TEMPLATE, contents, macro_args=macro_args, write_json=True, dbt_cache=True
    )
    assert result == ("dbt output", None)
    [call] = calls
    name = call["command"][1]
    stamp = re.fullmatch(rf"np_(\d+_{os.getpid()})", name).group(1)
    assert call["command"] == ["run-operation", name, *extra]
    assert call["kwargs"] == {"write_json": True, "dbt_cache": True}
    assert call["files"] == [f"fp_{stamp}.quillmere.sql"]  # no half-written temporary beside it
    assert call["text"] == "{% macro " + name + "() %}\n" + contents + "\n{% endmacro %}"
    assert generated_files(project) == []


def test_every_placeholder_of_the_template_is_filled(sample_project):
    project = open_project(sample_project)
    calls = fake_run(project)
    generate_and_execute_macro(project, "m", "m", "<macro_contents>|<macro_contents>|<macro_name>", "x")
    name = calls[0]["command"][1]
    assert calls[0]["text"] == f"x|x|{name}"


@pytest.mark.parametrize(
    "save_path, prefix, suffix", [("target/never", None, "json"), ("target/never", "rows", ""), (None, "rows", "json")]
)
def test_no_results_file_without_all_three_parts(sample_project, save_path, prefix, suffix):
    project = open_project(sample_project)
    calls = fake_run(project)
    output, saved = generate_and_execute_macro(
        project, "q", "q", QUERY_PREVIEW_TEMPLATE, "select 1", save_path, prefix, suffix
    )
    assert saved is None
    assert "to_json('<save_path>')" in calls[0]["text"]
    assert not (sample_project / "target" / "never").exists()


def _results_path(text):
    return re.search(r"to_json\('(.*)'\)", text).group(1)


def test_macro_that_writes_nothing_and_a_failing_run(sample_project):
    project = open_project(sample_project)
    fake_run(project)
    assert generate_and_execute_macro(
        project, "q", "q", QUERY_PREVIEW_TEMPLATE, "select 1", "target/out", "rows", "json"
    ) == ("dbt output", None)

    written = []

    def write_then_fail(text):
        path = _results_path(text)
        Path(path).write_text("[]")
        written.append(path)
        raise RuntimeError("dbt blew up")

    fake_run(project, write_then_fail)
    with pytest.raises(RuntimeError, match="dbt blew up"):
        generate_and_execute_macro(project, "q", "q", QUERY_PREVIEW_TEMPLATE, "select 1", "target/out", "rows", "json")
    [path] = written
    assert Path(path).parent == sample_project / "target" / "out"
    assert re.fullmatch(rf"rows_\d+_{os.getpid()}\.json", Path(path).name)
    assert not Path(path).exists() and generated_files(project) == []
