"""fix_imports / reverse_fix_imports on module files of a temporary source
folder, with a fresh interpreter to see what a later import gets."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from quillmere.cli.utils import packages
from quillmere.cli.utils.packages import PREVENT_SKIPPING_ON_ERROR, fix_imports, reverse_fix_imports

# A coding cookie, a non-UTF-8 byte and CRLF line ends: the restore must give
# back exactly these bytes.
TARGET = b"# -*- coding: latin-1 -*-\r\nNAME = '\xe9t\xe9'\r\nVALUE = 1\r\n"
OTHER = b"\xef\xbb\xbfFLAG = 'a'\n"  # with a UTF-8 byte order mark


@pytest.fixture
def source_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "qm_patch_target.py").write_bytes(TARGET)
    (tmp_path / "qm_patch_other.py").write_bytes(OTHER)
    yield tmp_path
    for name in ("qm_patch_target", "qm_patch_other", "qm_patch_ns"):
        sys.modules.pop(name, None)


def fresh_import(source_dir, code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(source_dir), os.environ.get("PYTHONPATH")])),
               PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_patch_and_restore(source_dir):
    target = source_dir / "qm_patch_target.py"
    other = source_dir / "qm_patch_other.py"
    restore = fix_imports(module_dict={
        "qm_patch_target": [("VALUE = 1", "VALUE = 2"), ("VALUE = 2", "VALUE = 30")],
        "qm_patch_other": [("'a'", "'b'"), ("not there", "x")],
    })
    assert list(restore) == ["qm_patch_target", "qm_patch_other"]
    assert restore["qm_patch_target"] == (str(target), TARGET.decode("latin-1"))
    assert restore["qm_patch_other"] == (str(other), OTHER.decode("utf-8"))

    assert target.read_bytes() == TARGET.replace(b"VALUE = 1", b"VALUE = 30")
    assert other.read_bytes() == OTHER.replace(b"'a'", b"'b'")
    # A fresh interpreter imports the patched text; this one keeps its modules.
    assert fresh_import(source_dir, "import qm_patch_target as t, qm_patch_other as o; print(t.VALUE, t.NAME, o.FLAG)") \
        == "30 \xe9t\xe9 b\n"
    assert sys.modules["qm_patch_target"].VALUE == 1

    assert reverse_fix_imports(reverse_helper=restore) is None
    assert target.read_bytes() == TARGET
    assert other.read_bytes() == OTHER


def test_empty_table_and_modules_without_a_file(source_dir):
    assert fix_imports({}) == {}
    # A namespace package's spec names no file; a module may have no spec.
    (source_dir / "qm_patch_ns").mkdir()
    import qm_patch_other

    qm_patch_other.__spec__ = None
    assert fix_imports({"qm_patch_ns": [("a", "b")], "qm_patch_other": [("'a'", "'b'")]}) == {}
    assert (source_dir / "qm_patch_other.py").read_bytes() == OTHER


def test_restore_passes_over_removed_files(source_dir):
    restore = fix_imports({"qm_patch_target": [("VALUE = 1", "VALUE = 2")], "qm_patch_other": [("a", "c")]})
    (source_dir / "qm_patch_target.py").unlink()
    reverse_fix_imports(restore)
    assert not (source_dir / "qm_patch_target.py").exists()
    assert (source_dir / "qm_patch_other.py").read_bytes() == OTHER


def test_a_failure_undoes_earlier_patches(source_dir):
    target = source_dir / "qm_patch_target.py"
    with pytest.raises(OSError, match="could not get source code of module sys"):
        fix_imports({"qm_patch_target": [("VALUE = 1", "VALUE = 2")], "sys": []})
    assert target.read_bytes() == TARGET

    # Imports come first: a missing module stops everything before any write.
    before = target.stat()
    with pytest.raises(ModuleNotFoundError):
        fix_imports({"qm_patch_target": [("VALUE = 1", "VALUE = 2")], "qm_no_such_module": []})
    after = target.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


RUNNABLE = """\
class GraphRunnableTask:
    def call_runner(self, runner):
        if True:
            if runner.node.unique_id in self._skipped_children:
                cause = self._skipped_children.pop(runner.node.unique_id)
                runner.do_skip(cause=cause)
        return runner
"""

# The same lines one level further out, as dbt 1.8 has them.
RUNNABLE_1_8 = """\
class GraphRunnableTask:
    def call_runner(self, runner):
        if runner.node.unique_id in self._skipped_children:
            cause = self._skipped_children.pop(runner.node.unique_id)
            runner.do_skip(cause=cause)
        return runner
"""


@pytest.mark.parametrize("source, expected", [
    (RUNNABLE, RUNNABLE.replace("            if runner", "            # if runner")
                       .replace("                cause", "            #     cause")
                       .replace("                runner", "            #     runner")),
    (RUNNABLE_1_8, RUNNABLE_1_8),
])
def test_prevent_skipping_on_error(tmp_path, source, expected):
    assert len(packages.prevent_skipping_on_error_from) == 183
    assert len(packages.prevent_skpping_on_error_to) == 189
    assert PREVENT_SKIPPING_ON_ERROR == {
        "dbt.task.runnable": [(packages.prevent_skipping_on_error_from, packages.prevent_skpping_on_error_to)]}

    # A stand-in dbt package ahead of the real one, in a fresh interpreter.
    task = tmp_path / "dbt" / "task"
    task.mkdir(parents=True)
    (tmp_path / "dbt" / "__init__.py").write_text("")
    (task / "__init__.py").write_text("")
    (task / "runnable.py").write_text(source)
    code = textwrap.dedent(
        """
        import json
        from quillmere.cli.utils.packages import PREVENT_SKIPPING_ON_ERROR, fix_imports
        print(json.dumps(fix_imports(PREVENT_SKIPPING_ON_ERROR)))
        """
    )
    out = fresh_import(tmp_path, code)
    assert (task / "runnable.py").read_text() == expected
    assert json.loads(out) == {"dbt.task.runnable": [str(task / "runnable.py"), source]}
