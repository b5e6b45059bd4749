"""The package as the interpreter sees it: one binary, a module table, -m entries."""
import importlib
import inspect
import multiprocessing
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

import quillmere
from layout import MODULES, PACKAGES, STILL_TO_COME


def _table():
    return importlib.import_module("quillmere.cli").__loader__.table()


def test_table_plus_still_to_come_is_the_layout():
    table = dict(_table())
    table["quillmere"] = "package"
    served_modules = sorted(name for name, kind in table.items() if kind == "module")
    assert {name: kind for name, kind in table.items() if kind != "module"} == PACKAGES
    assert not set(served_modules) & set(STILL_TO_COME)
    assert sorted(served_modules + STILL_TO_COME) == sorted(MODULES)
    assert len(PACKAGES) == 11 and len(MODULES) == 45


def test_installed_package_is_one_binary():
    package_dir = Path(quillmere.__file__).parent
    entries = [p.name for p in package_dir.iterdir() if p.name != "__pycache__"]
    assert entries == [Path(quillmere.__file__).name]
    assert Path(quillmere.__file__).name.startswith("__init__.")


def _import_all(names):
    for name in names:
        importlib.import_module(name)
    return sorted(n for n in sys.modules if n.startswith("quillmere"))


def _served():
    return sorted(set(_table()) | {"quillmere"})


def test_every_served_module_imports_in_a_fresh_interpreter():
    code = "import importlib, sys\nfor n in sys.argv[1:]: importlib.import_module(n)\nprint('ok')"
    out = subprocess.run([sys.executable, "-c", code, *_served()], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_every_served_module_imports_in_a_spawned_process():
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(1) as pool:
        imported = pool.apply(_import_all, (_served(),))
    assert set(_served()) <= set(imported)


def test_kinds_of_packages():
    ns = importlib.import_module("quillmere.cli.dbt")
    assert not hasattr(ns, "__file__") and ns.__spec__.origin is None
    regular = importlib.import_module("quillmere.cli.utils")
    assert regular.__path__ and hasattr(regular, "__file__")

    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("quillmere.cli.nothing_here")


def test_module_body_runs_once_on_first_import():
    code = (
        "import sys\n"
        "assert 'quillmere.cli.dbt.profile_helpers' not in sys.modules\n"
        "import quillmere\n"
        "assert 'quillmere.cli.dbt.dialect' not in sys.modules\n"
        "from quillmere.cli.dbt import profile_helpers as p\n"
        "p.SCHEMA_HELPER['duckdb']['schema']['value'] = 'x'\n"
        "from quillmere.cli.dbt.profile_helpers import SCHEMA_HELPER\n"
        "assert SCHEMA_HELPER['duckdb']['schema']['value'] == 'x'\n"
        "assert 'quillmere.cli.dbt.dialect' in sys.modules\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


def _roundtrip(blob):
    obj = pickle.loads(blob)
    return pickle.dumps(obj), repr(obj)


def test_functions_enums_and_records_pickle_into_a_spawned_process():
    from quillmere.cli.dbt.dialect import DBTDialect
    from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType
    from quillmere.cli.utils.strings import get_text_after
    from quillmere.cli.dbt.errors import DBTError

    record = QuillmereCliError("model.a.b", QuillmereErrorType.CYCLE_ERROR, "loop", DBTDialect.POSTGRES)
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(1) as pool:
        for obj in (get_text_after, DBTDialect.SNOWFLAKE, record, DBTError.has_dbt_error):
            blob, text = pool.apply(_roundtrip, (pickle.dumps(obj),))
            back = pickle.loads(blob)
            if obj is record:
                assert back.to_dict() == record.to_dict() and text == repr(record)
            else:
                assert back == obj


def test_signatures_and_binding_follow_python():
    from quillmere.cli.lib.errors import QuillmereCliError, build_sqlglot_context
    from quillmere.cli.utils.strings import get_text_after

    assert str(inspect.signature(get_text_after)) == "(string: str, text: str) -> str"
    params = inspect.signature(build_sqlglot_context).parameters
    assert list(params) == ["sql", "func_rules", "format_sql"] and params["format_sql"].default is False
    assert list(inspect.signature(QuillmereCliError).parameters) == ["node_id", "type", "msg", "dialect", "context"]
    assert get_text_after(text="b", string="abc") == "c"
    with pytest.raises(TypeError, match=r"get_text_after\(\) missing 1 required positional argument: 'text'"):
        get_text_after("abc")
    with pytest.raises(TypeError, match="unexpected keyword argument 'txt'"):
        get_text_after("abc", txt="b")
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        get_text_after("a", "b", "c")
    assert get_text_after.__module__ == "quillmere.cli.utils.strings"
    assert QuillmereCliError.to_dict.__qualname__ == "QuillmereCliError.to_dict"


def test_signature_texts_give_what_a_def_gives():
    import quillmere.cli.main as main
    from quillmere.cli.ci.github_bot import GithubCIBot
    from quillmere.cli.ci.github_models import GithubEvent
    from quillmere.cli.dbt.clone import create_clone
    from quillmere.cli.utils.dictionaries import merge_dicts

    for function, text, annotations in [
        (merge_dicts, "(*dicts)", {}),
        (GithubCIBot.run_steps, "(self, **kwargs) -> None", {"return": None}),
        (GithubEvent.from_env, "() -> 'GithubEvent'", {"return": "GithubEvent"}),
        (main._lineage_command, "(node_id: List[str], project_dir: str, target_dir: str, dialect: "
         "quillmere.cli.dbt.dialect.DBTDialect, version: quillmere.cli.dbt.dialect.DBTVersion, predecessor_depth: "
         "int = 1, successor_depth: int = 1, filter: List[str] = [], table_only: bool = False)", None),
    ]:
        assert str(inspect.signature(function)) == text
        assert annotations is None or function.__annotations__ == annotations
    assert list(main._lineage_command.__annotations__) == [
        "node_id", "project_dir", "target_dir", "dialect", "version", "predecessor_depth", "successor_depth",
        "filter", "table_only"]
    assert main._lineage_command.__defaults__ == (1, 1, [], False) and main._lineage_command.__kwdefaults__ is None
    # A default is evaluated in the module's namespace.
    assert main.main.__defaults__[0].callback is main.version_callback
    # A wrapper shows the signature of what it wraps.
    assert not hasattr(create_clone, "__signature__")
    assert inspect.signature(create_clone) == inspect.signature(create_clone.__wrapped__)
    assert str(inspect.signature(create_clone)).startswith("(proj: quillmere.cli.project.DBTProject, prod_db: str")
    with pytest.raises(TypeError, match=r"^merge_dicts\(\) got an unexpected keyword argument 'x'$"):
        merge_dicts(x=1)
    with pytest.raises(TypeError, match=r"^_lineage_command\(\) missing 5 required positional arguments: "):
        main._lineage_command()


def test_classes_are_plain_python_classes():
    from quillmere.cli.dbt.dialect import DBTDialect
    from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType

    class Sub(QuillmereCliError):
        def to_dict(self):
            return {"sub": super().to_dict()["type"]}

    record = Sub("n", QuillmereErrorType.PARSE_ERROR, None, DBTDialect.DUCKDB)
    assert record.to_dict() == {"sub": "ParseError"}
    assert vars(record) == {"node_id": "n", "type": "ParseError", "msg": None, "dialect": "duckdb", "context": None}
    bare = QuillmereCliError.__new__(QuillmereCliError)
    assert not hasattr(bare, "context")


@pytest.mark.parametrize("entry", ["quillmere", "quillmere.cli.main"])
def test_dash_m_entries(entry):
    out = subprocess.run([sys.executable, "-m", entry, "--version"], capture_output=True, text=True)
    assert (out.returncode, out.stdout, out.stderr) == (0, "Quillmere CLI Version: 0.4.9\n", "")


def test_usage_names_the_package():
    out = subprocess.run([sys.executable, "-m", "quillmere", "--help"], capture_output=True, text=True,
                         env=dict(os.environ, COLUMNS="100", TERM="dumb", NO_COLOR="1"))
    assert out.returncode == 0
    assert "python -m quillmere" in out.stdout
