"""JSON files, paths, the scoped working directory, atomic writes and the
decorators that put a directory or a file back."""
import os
import shutil
import stat
from pathlib import Path

import orjson
import pytest

from quillmere.cli.utils import files_and_directories as fad
from quillmere.cli.utils.files_and_directories import (
    adjust_path,
    cd,
    escape_path_for_os,
    load_orjson,
    preserve_directory_state,
    preserve_file_state,
    save_orjson,
    write_file_atomically,
)


def test_adjust_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    home = os.environ["HOME"]
    assert adjust_path(path="") == str(tmp_path)
    assert adjust_path(path="~") == home
    assert adjust_path(path="~/proj/../x") == os.path.join(home, "x")
    assert adjust_path(path="a/./b/../c") == str(tmp_path / "a" / "c")
    assert adjust_path(path="/one//two/../three/") == "/one/three"


@pytest.mark.parametrize(
    "path, expected",
    [
        ("C:\\Users\\me\\target", "C:\\\\Users\\\\me\\\\target"),
        ("/home/me/target", "/home/me/target"),
        ("\\\\server\\share", "\\\\\\\\server\\\\share"),
        ("", ""),
    ],
)
def test_escape_path_for_os(path, expected):
    assert escape_path_for_os(path=path) == expected


def test_json_round_trip_is_one_compact_line(tmp_path):
    path = tmp_path / "catalog.json"
    contents = {"nodes": {"model.a.b": {"columns": ["x", "é"], "n": 1.5, "ok": None}}, "z": True, "a": []}
    assert save_orjson(path=str(path), contents=contents) is None
    text = path.read_text(encoding="utf-8")
    assert text == '{"nodes":{"model.a.b":{"columns":["x","é"],"n":1.5,"ok":null}},"z":true,"a":[]}'
    assert load_orjson(path=str(path)) == contents
    assert list(load_orjson(path=str(path))) == ["nodes", "z", "a"]


def test_json_errors(tmp_path):
    path = tmp_path / "manifest.json"
    path.write_text('{"kept": 1}')
    with pytest.raises(orjson.JSONEncodeError):
        save_orjson(path=str(path), contents={"bad": object()})
    assert path.read_text() == '{"kept": 1}'
    assert os.listdir(tmp_path) == ["manifest.json"]
    with pytest.raises(FileNotFoundError):
        load_orjson(path=str(tmp_path / "missing.json"))
    path.write_text("{not json")
    with pytest.raises(orjson.JSONDecodeError):
        load_orjson(path=str(path))


# ------------------------------------------------------------ atomic writes


def test_atomic_write_keeps_mode_and_follows_symlinks(tmp_path):
    real = tmp_path / "real" / "profiles.yml"
    real.parent.mkdir()
    real.write_text("old: 1\n")
    real.chmod(0o640)
    link = tmp_path / "profiles.yml"
    link.symlink_to(real)

    write_file_atomically(path=str(link), contents="new: 2\n")

    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_text() == "new: 2\n"
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(os.listdir(real.parent)) == ["profiles.yml"]


def test_atomic_write_of_bytes_and_new_files(tmp_path):
    reference = tmp_path / "reference"
    reference.write_text("")
    target = tmp_path / "new.bin"
    write_file_atomically(path=str(target), contents=b"a\r\nb\x00")
    assert target.read_bytes() == b"a\r\nb\x00"
    # A new file gets what open() would have given it.
    assert stat.S_IMODE(target.stat().st_mode) == stat.S_IMODE(reference.stat().st_mode)


def test_failed_atomic_write_leaves_the_file_whole(tmp_path):
    target = tmp_path / "schema.yml"
    target.write_text("version: 2\n")
    with pytest.raises(TypeError):
        write_file_atomically(path=str(target), contents=12345)
    assert target.read_text() == "version: 2\n"
    assert os.listdir(tmp_path) == ["schema.yml"]

    with pytest.raises(FileNotFoundError):
        write_file_atomically(path=str(tmp_path / "no_dir" / "x.yml"), contents="x")


def test_failed_replace_cleans_up(tmp_path, monkeypatch):
    target = tmp_path / "run_results.json"
    target.write_text("{}")

    def refuse(src, dst):
        raise PermissionError("replace refused")

    monkeypatch.setattr(fad.os, "replace", refuse)
    with pytest.raises(PermissionError):
        save_orjson(path=str(target), contents={"a": 1})
    monkeypatch.undo()
    assert target.read_text() == "{}"
    assert os.listdir(tmp_path) == ["run_results.json"]


# ------------------------------------------------------------ cd


def test_cd_restores_on_every_exit(tmp_path, monkeypatch):
    start = tmp_path / "start"
    inner = tmp_path / "inner"
    start.mkdir()
    inner.mkdir()
    monkeypatch.chdir(start)

    with cd(newdir=str(inner)) as value:
        assert value is None
        assert os.getcwd() == str(inner)
        with cd(".."):
            assert os.getcwd() == str(tmp_path)
        assert os.getcwd() == str(inner)
    assert os.getcwd() == str(start)

    with pytest.raises(KeyError, match="boom"):
        with cd(str(inner)):
            raise KeyError("boom")
    assert os.getcwd() == str(start)

    with pytest.raises(FileNotFoundError):
        with cd(str(tmp_path / "missing")):
            pytest.fail("the block must not run")
    assert os.getcwd() == str(start)


# ------------------------------------------------------------ directory state


@pytest.fixture
def project_dir(tmp_path):
    root = tmp_path / "project"
    (root / "models").mkdir(parents=True)
    (root / "models" / "a.sql").write_text("select 1")
    (root / "dbt_project.yml").write_text("name: x\n")
    (root / "gone.txt").write_text("keep me")
    outside = tmp_path / "outside.txt"
    outside.write_text("outside")
    (root / "link.txt").symlink_to(outside)
    return root


def _snapshot(root):
    out = {}
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        if path.is_symlink():
            out[rel] = ("link", os.readlink(path))
        elif path.is_file():
            out[rel] = path.read_text()
        else:
            out[rel] = "dir"
    return out


def _mess_up(root):
    (root / "models" / "a.sql").write_text("select 2")
    (root / "models" / "b.sql").write_text("select 3")
    (root / "gone.txt").unlink()
    (root / "link.txt").unlink()
    (root / "new_dir").mkdir()


@pytest.mark.parametrize("raises", [False, True])
@pytest.mark.parametrize("spelling", ["plain", "trailing slash", "relative", "symbolic link"])
def test_preserve_directory_state(project_dir, monkeypatch, raises, spelling):
    before = _snapshot(project_dir)
    monkeypatch.chdir(project_dir.parent)
    # A link elsewhere that points at the project: the project is put back
    # and the link stays a link.
    link = project_dir.parent / "elsewhere" / "project_link"
    link.parent.mkdir()
    link.symlink_to(project_dir, target_is_directory=True)
    source = {"plain": str(project_dir), "trailing slash": str(project_dir) + "/", "relative": "project",
              "symbolic link": str(link)}[spelling]

    @preserve_directory_state(source_dir=source)
    def change(root, *, suffix):
        """Changes the project."""
        _mess_up(root)
        # Moving elsewhere must not move the restore.
        os.chdir(root / "models")
        if raises:
            raise RuntimeError("failed " + suffix)
        return "done " + suffix

    assert change.__name__ == "change" and change.__doc__ == "Changes the project."
    if raises:
        with pytest.raises(RuntimeError, match="failed x"):
            change(project_dir, suffix="x")
    else:
        assert change(project_dir, suffix="x") == "done x"

    assert _snapshot(project_dir) == before
    assert sorted(os.listdir(project_dir.parent)) == ["elsewhere", "outside.txt", "project"]
    assert os.listdir(link.parent) == ["project_link"]
    assert link.is_symlink() and link.resolve() == project_dir.resolve()


def test_preserve_directory_state_of_a_missing_directory(tmp_path):
    calls = []

    @preserve_directory_state(str(tmp_path / "missing"))
    def never():
        calls.append(1)

    with pytest.raises(FileNotFoundError):
        never()
    assert calls == []


# ------------------------------------------------------------ file state


@pytest.fixture
def profiles(tmp_path):
    path = tmp_path / "profiles.yml"
    path.write_bytes(b"duck_shop:\r\n  target: dev\r\n")
    return path


def _overwrite(path):
    path.write_text("changed: true\n")


def _touch_nothing(path):
    pass


def _rewrite_same(path):
    path.write_bytes(path.read_bytes())


def _delete(path):
    path.unlink()


def _overwrite_and_raise(path):
    path.write_text("half")
    raise ValueError("patch failed")


@pytest.mark.parametrize(
    "action, rewritten, expected",
    [
        (_overwrite, True, b"duck_shop:\r\n  target: dev\r\n"),
        (_touch_nothing, False, b"duck_shop:\r\n  target: dev\r\n"),
        (_rewrite_same, False, b"duck_shop:\r\n  target: dev\r\n"),
        (_delete, False, None),
        (_overwrite_and_raise, True, b"duck_shop:\r\n  target: dev\r\n"),
    ],
)
def test_preserve_file_state(profiles, action, rewritten, expected):
    inode = profiles.stat().st_ino

    @preserve_file_state(file_path=str(profiles))
    def run(path, flag=None):
        action(path)
        return ("result", flag)

    if action is _overwrite_and_raise:
        with pytest.raises(ValueError, match="patch failed"):
            run(profiles, flag=1)
    else:
        assert run(profiles, flag=1) == ("result", 1)

    if expected is None:
        assert not profiles.exists()
    else:
        assert profiles.read_bytes() == expected
        # An unchanged file is not written at all; a changed one is replaced.
        assert (profiles.stat().st_ino != inode) == rewritten
    assert [p.name for p in profiles.parent.iterdir()] == (["profiles.yml"] if expected else [])


def test_preserve_file_state_restores_the_file_it_read(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "a" / "profiles.yml").write_text("a: 1\n")
    (tmp_path / "b" / "profiles.yml").write_text("b: 2\n")
    monkeypatch.chdir(tmp_path / "a")

    @preserve_file_state("profiles.yml")
    def patch_and_move():
        Path("profiles.yml").write_text("patched\n")
        os.chdir(tmp_path / "b")

    patch_and_move()
    assert (tmp_path / "a" / "profiles.yml").read_text() == "a: 1\n"
    assert (tmp_path / "b" / "profiles.yml").read_text() == "b: 2\n"


def test_preserve_file_state_leaves_a_new_file(tmp_path):
    path = tmp_path / "created.yml"

    @preserve_file_state(str(path))
    def create():
        path.write_text("made")

    create()
    assert path.read_text() == "made"


@pytest.mark.parametrize("replacement", ["removed", "file", "link"])
def test_preserve_directory_state_brings_back_a_removed_directory(project_dir, replacement):
    before = _snapshot(project_dir)

    @preserve_directory_state(str(project_dir))
    def replace_it():
        shutil.rmtree(project_dir)
        if replacement == "file":
            project_dir.write_text("not a directory")
        elif replacement == "link":
            project_dir.symlink_to("/")  # a link to a directory is removed, not followed
        return "done"

    assert replace_it() == "done"
    assert project_dir.is_dir() and not project_dir.is_symlink()
    assert _snapshot(project_dir) == before
    assert sorted(os.listdir(project_dir.parent)) == ["outside.txt", "project"]
