"""Calls with a patched profile target or schema, and methods run in a fresh
interpreter against patched module sources."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from root_conftest import kill_when_ready

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject


def write_profile(root, output_lines, profile="shop"):
    root.mkdir(parents=True, exist_ok=True)
    (root / "dbt_project.yml").write_text(f"name: shop\nprofile: {profile}\n")
    outputs = "".join(f"      {line}\n" for line in output_lines)
    text = (
        "# the user's own profiles; never to be changed\n"
        f"{profile}:\n  target: dev\n  outputs:\n    dev:\n{outputs}"
        "    prod:\n      type: duckdb\n      schema: prod   # keep\n"
    )
    (root / "profiles.yml").write_text(text)
    return root / "profiles.yml"


def make_project(root, dialect, output_lines=("type: duckdb", "schema: main"), **kwargs):
    write_profile(root, output_lines)
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8, **kwargs)


def look(proj, *args, **kwargs):
    """The target contents and profiles location as the call sees them."""
    return dict(proj.get_profile_target()[1])


SCHEMA = object()  # stands for set_schema_temporarily("ci_schema") in the table below


@pytest.mark.parametrize(
    "dialect, output, table, expected",
    [
        (DBTDialect.POSTGRES, ["type: postgres", "schema: old"], SCHEMA, {"type": "postgres", "schema": "ci"}),
        (DBTDialect.DUCKDB, ["type: duckdb", "path: x.duckdb"], SCHEMA, {"type": "duckdb", "path": "x.duckdb", "schema": "ci"}),
        (DBTDialect.BIGQUERY, ["type: bigquery", "dataset: d"], SCHEMA, {"type": "bigquery", "dataset": "ci"}),
        # a BigQuery target that names its dataset "schema" gets that key, not a second one
        (DBTDialect.BIGQUERY, ["type: bigquery", "schema: s"], SCHEMA, {"type": "bigquery", "schema": "ci"}),
        (DBTDialect.BIGQUERY, ["type: bigquery"], SCHEMA, {"type": "bigquery", "dataset": "ci"}),
        (
            DBTDialect.DUCKDB,
            ["schema: s"],
            {"duckdb": {"schema": {"value": "x", "alternative_keys": ["dataset"]}}},
            {"schema": "x"},
        ),
        (
            DBTDialect.DUCKDB,
            ["dataset: d"],
            {DBTDialect.DUCKDB: {"schema": {"value": "x", "alternative_keys": ["dataset"]}}},
            {"dataset": "x"},
        ),
        (DBTDialect.DUCKDB, ["path: p"], {"duckdb": {"schema": {"value": "x", "alternative_keys": ["dataset"]}}}, {"path": "p"}),
        (
            DBTDialect.DUCKDB,
            ["b: 2", "a: 1"],
            {"duckdb": {"k": {"value": "x", "alternative_keys": ["a", "b"]}}},
            {"b": 2, "a": "x"},
        ),
        (DBTDialect.DUCKDB, ["path: p"], {"duckdb": {"k": {"value": 7, "add_if_missing": False}}}, {"path": "p", "k": 7}),
    ],
)
def test_keys_written_during_the_call(tmp_path, dialect, output, table, expected):
    project = make_project(tmp_path / "p", dialect, output)
    user_file = tmp_path / "p" / "profiles.yml"
    before = user_file.read_bytes()
    if table is SCHEMA:
        decorated = DBTProject.set_schema_temporarily("ci_schema")(lambda proj, ci_schema: look(proj))
        assert decorated(project, "ci") == expected
    else:
        assert DBTProject.patch_profile_temporarily(table)(look)(project) == expected
    assert user_file.read_bytes() == before


@pytest.mark.parametrize("env", [None, "", "SELF"])
def test_profiles_location_is_restored_on_every_exit(tmp_path, monkeypatch, env):
    root = tmp_path / "p"
    write_profile(root, ["type: duckdb", "schema: main"])
    if env is not None:
        monkeypatch.setenv("DBT_PROFILES_DIR", str(root) if env == "SELF" else env)
        monkeypatch.chdir(root)
    project = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    before = ((root / "profiles.yml").read_bytes(), project.dbt_profiles_dir, os.environ.get("DBT_PROFILES_DIR"))
    seen = []

    @DBTProject.set_schema_temporarily("schema")
    def fail(proj, schema):
        seen.append((proj.dbt_profiles_dir, os.environ["DBT_PROFILES_DIR"], proj.get_profile_target()[1]["schema"]))
        raise KeyError("from the function")

    with pytest.raises(KeyError, match="from the function"):
        fail(project, schema="ci")
    [(directory, env_during, schema)] = seen
    assert env_during == directory and schema == "ci"
    assert Path(directory).parent == Path(tempfile.gettempdir()) and not Path(directory).exists()
    assert ((root / "profiles.yml").read_bytes(), project.dbt_profiles_dir, os.environ.get("DBT_PROFILES_DIR")) == before


def test_schema_argument_rules(tmp_path):
    project = make_project(tmp_path / "p", DBTDialect.POSTGRES, ["type: postgres", "schema: old"])
    user_file = tmp_path / "p" / "profiles.yml"
    before = user_file.read_bytes()

    @DBTProject.set_schema_temporarily("clone_schema")
    def with_default(proj, other=1, clone_schema="fallback"):
        """Docs stay."""
        return look(proj)["schema"]

    @DBTProject.set_schema_temporarily("clone_schema")
    def none_default(proj, clone_schema=None):
        return look(proj)["schema"]

    assert with_default(project) == "fallback"
    assert with_default(project, 2, "") == ""
    assert with_default.__name__ == "with_default" and with_default.__doc__ == "Docs stay."
    assert with_default.__wrapped__.__name__ == "with_default"
    with pytest.raises(ValueError, match="^clone_schema argument is required$"):
        none_default(project)
    with pytest.raises(ValueError, match="^clone_schema argument is required$"):
        with_default(project, clone_schema=None)
    with pytest.raises(TypeError):
        with_default(project, nope=1)
    with pytest.raises(TypeError):
        DBTProject.patch_profile_temporarily({"postgres": {"schema": {"value": "x"}}})(look)(proj=project)
    with pytest.raises(KeyError):
        DBTProject.patch_profile_temporarily({"postgres": {"schema": {"add_if_missing": True}}})(look)(project)
    assert user_file.read_bytes() == before


def test_dialect_without_entry_reads_no_profile(tmp_path):
    project = DBTProject(
        dbt_root_path=str(tmp_path), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8, dbt_profiles_dir="nowhere"
    )
    patch = DBTProject.patch_profile_temporarily({"bigquery": {"dataset": {"value": "x"}}, "duckdb": {}})
    assert patch(lambda proj, x, y=0: (x, y))(project, 1, y=2) == (1, 2)


def test_each_call_reads_the_profile_afresh(tmp_path):
    project = make_project(tmp_path / "p", DBTDialect.POSTGRES, ["type: postgres", "schema: old", "threads: 1"])
    decorated = DBTProject.set_schema_temporarily("ci_schema")(lambda proj, ci_schema: look(proj))
    assert decorated(project, "a") == {"type": "postgres", "schema": "a", "threads": 1}
    user_file = tmp_path / "p" / "profiles.yml"
    user_file.write_text(user_file.read_text().replace("threads: 1", "threads: 4"))
    assert decorated(project, "b") == {"type": "postgres", "schema": "b", "threads": 4}


KILLED_CALL = """\
import os, sys, time
from quillmere.cli.project import DBTProject
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion

project = DBTProject(dbt_root_path=sys.argv[1], dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)

@DBTProject.set_schema_temporarily("ci_schema")
def hold(proj, ci_schema):
    with open(sys.argv[2], "w") as ready:
        ready.write(proj.dbt_profiles_dir)
    time.sleep(120)

hold(project, "killed_ci")
"""


def test_user_profiles_survive_a_killed_call(tmp_path, monkeypatch):
    """A patched call killed mid-way leaves the user's file alone; its private
    copy (passwords in clear) is readable by the user only, and the next
    patched call removes it, while copies of running processes stay."""
    root = tmp_path / "p"
    user_file = write_profile(root, ["type: postgres", "schema: old"])
    before = user_file.read_bytes()
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    ready = tmp_path / "ready"
    child = subprocess.Popen([sys.executable, "-c", KILLED_CALL, str(root), str(ready)],
                             env=dict(os.environ, TMPDIR=str(temporary)))
    copy_directory = kill_when_ready(child, lambda: ready.exists() and ready.read_text())
    patched_copy = Path(copy_directory) / "profiles.yml"
    assert patched_copy.parent.parent == temporary
    assert "schema: killed_ci" in patched_copy.read_text()
    assert (stat.S_IMODE(patched_copy.stat().st_mode), stat.S_IMODE(patched_copy.parent.stat().st_mode)) == (
        0o600, 0o700)
    assert user_file.read_bytes() == before
    assert patched_copy.exists()

    running = temporary / "quillmere-profiles-1-live"  # process 1 always runs
    running.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    project = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    decorated = DBTProject.set_schema_temporarily("ci_schema")(lambda proj, ci_schema: sorted(os.listdir(temporary)))
    during = decorated(project, "next_ci")
    assert not patched_copy.parent.exists()
    [mine] = [name for name in during if name != running.name]
    assert mine.startswith(f"quillmere-profiles-{os.getpid()}-") and len(during) == 2
    assert os.listdir(temporary) == [running.name]


def test_schema_patch_builds_into_the_ci_schema_on_postgres(postgres_project, monkeypatch):
    """In-process runs and the dbt executable both build into the CI schema;
    the user's profiles.yml is the same before, during and after."""
    monkeypatch.setenv("PATH", os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    root = postgres_project.root
    user_file = root / "profiles.yml"
    before = user_file.read_bytes()
    project = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    ci_schema = postgres_project.schema + "_ci"

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(proj, ci_schema):
        assert user_file.read_bytes() == before
        in_process = proj.run_dbt_command(["run", "-s", "orders"])
        executable = proj.run_dbt_command(["run", "-s", "order_totals"], force_terminal=True)
        return in_process, executable

    for stdout, stderr, success in build(project, ci_schema=ci_schema):
        assert success, stdout + stderr
    assert postgres_project.schemas() == [ci_schema]
    assert postgres_project.query(f'select orders, total from "{ci_schema}".order_totals') == [(2, 19.75)]
    assert user_file.read_bytes() == before
    assert project.dbt_profiles_dir == str(root) and "DBT_PROFILES_DIR" not in os.environ


# ---------------------------------------------------------------- patched-module run


@pytest.fixture
def patchable_module(tmp_path, monkeypatch):
    """A module of our own that the fix tables below rewrite, importable here
    and in child interpreters."""
    directory = tmp_path / "modules"
    directory.mkdir()
    source = directory / "qm_patch_target.py"
    source.write_text('GREETING = "hello"\n')
    monkeypatch.syspath_prepend(str(directory))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(directory), os.environ.get("PYTHONPATH", "")]))
    yield source
    sys.modules.pop("qm_patch_target", None)


TABLE = {"duckdb": {"qm_patch_target": [("hello", "patched")]}, "postgres": {}}


class Helper(DBTProject):
    @DBTProject.patch_module_temporarily(TABLE)
    def show(self, word, *, suffix=""):
        """Prints what the child sees."""
        import os

        import qm_patch_target

        print(qm_patch_target.GREETING, repr(word), suffix, self.dialect.value, os.path.basename(self.dbt_root_path))
        return "in-process result"

    @DBTProject.patch_module_temporarily(TABLE)
    def fail(self):
        raise RuntimeError("child failure")


def helper(root, dialect):
    write_profile(root, ["type: duckdb", "schema: main"])
    return Helper(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_8)


def test_patched_method_runs_in_a_fresh_interpreter(tmp_path, patchable_module):
    project = helper(tmp_path / "shop", DBTDialect.DUCKDB)
    word = "it's \"quoted\"\nand two lines"
    stdout, stderr, code = project.show(word, suffix="!")
    assert (stdout, code) == (f"patched {word!r} ! duckdb shop\n", 0), stderr
    assert patchable_module.read_text() == 'GREETING = "hello"\n'
    assert Helper.show.__name__ == "show" and Helper.show.__doc__ == "Prints what the child sees."


def test_failing_child_gives_its_error_and_files_come_back(tmp_path, patchable_module):
    project = helper(tmp_path / "shop", DBTDialect.DUCKDB)
    stdout, stderr, code = project.fail()
    assert code == 1 and "RuntimeError: child failure" in stderr
    assert patchable_module.read_text() == 'GREETING = "hello"\n'
    with pytest.raises(Exception):
        project.show(lambda: None)  # cannot be handed to the child
    assert patchable_module.read_text() == 'GREETING = "hello"\n'


@pytest.mark.parametrize("dialect", [DBTDialect.POSTGRES, DBTDialect.SNOWFLAKE])
def test_dialect_without_patches_runs_here(tmp_path, patchable_module, monkeypatch, dialect):
    import quillmere.cli.utils.packages as packages

    monkeypatch.setattr(packages, "fix_imports", lambda table: pytest.fail("nothing to patch"))
    project = helper(tmp_path / "shop", dialect)
    assert project.show("x") == "in-process result"
