"""Saving a project's artifacts (real `dbt docs generate` on a copy of the
sample project) and fetching them back, against the cloud service stand-in."""
import ast
import html
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import tracemalloc
import zipfile
from urllib.parse import quote, quote_plus, unquote, unquote_plus

import pytest
import requests

import quillmere.cloud.api as api_module
import quillmere.cloud.artifacts as artifacts
from quillmere.cli.lib.logger import Logger
from quillmere.cli.project import DBTProject
from quillmere.cloud.artifacts import get_artifacts, save_artifacts


def zip_of(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, text in entries.items():
            archive.writestr(name, text)
    return buffer.getvalue()


def files_under(root):
    return sorted(
        os.path.relpath(os.path.join(folder, name), root) for folder, _, names in os.walk(root) for name in names
    )


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


class DocumentedProject:
    """A project whose docs run succeeds at once, over a small target directory."""

    def __init__(self, target_path):
        self.target_path = str(target_path)

    def dbt_docs_generate(self, compile=False):
        return ("", "", True)


# ---------------------------------------------------------------- save


def test_save_documents_zips_and_uploads_the_target_directory(
    sample_project, workdir, cloud_service, capsys, monkeypatch
):
    # The module's logger, writing to the captured standard output.
    monkeypatch.setattr(artifacts, "logger", Logger(org=""))
    target = sample_project / "target"
    (target / "catalog.json").unlink()
    project = DBTProject(dbt_root_path=str(sample_project), target_path=str(target), dialect="duckdb", version="1.8")
    real_client = artifacts.QuillmereCloudAPI

    def client(**kwargs):
        print("client built")
        return real_client(**kwargs)

    monkeypatch.setattr(artifacts, "QuillmereCloudAPI", client)

    answer = save_artifacts(org="o", ref="refs/heads/main", token="t", dbt_project=project)

    assert answer == {"id": "1", "ref": "refs/heads/main"}
    assert capsys.readouterr().out == "[artifacts] zipping artifacts...\nclient built\n[artifacts] saving artifacts...\n"
    [upload] = cloud_service.uploads
    assert (upload["org"], upload["ref"]) == ("o", "refs/heads/main")
    # The zip stays in the working directory, and is what was sent.
    assert (workdir / "artifacts.zip").read_bytes() == upload["zip"]
    names = zipfile.ZipFile(io.BytesIO(upload["zip"])).namelist()
    assert {"manifest.json", "catalog.json", "compiled/duck_shop/models/marts/fct_orders.sql"} <= set(names)
    assert not any(name.startswith(("target", "/")) for name in names)


def test_a_failed_docs_run_stops_the_save(sample_project, workdir, cloud_service):
    (sample_project / "models" / "marts" / "fct_orders.sql").write_text("select * from {{ ref('nowhere_at_all') }}")
    project = DBTProject(
        dbt_root_path=str(sample_project), target_path=str(sample_project / "target"), dialect="duckdb", version="1.8"
    )
    with pytest.raises(Exception) as caught:
        save_artifacts(org="o", ref="r", token="t", dbt_project=project)
    assert type(caught.value) is Exception
    assert str(caught.value).startswith("dbt docs generate failed: ") and "nowhere_at_all" in str(caught.value)
    assert cloud_service.requests == [] and not (workdir / "artifacts.zip").exists()


@pytest.mark.parametrize(
    "status, body, outcome",
    [
        (200, [1, "two"], [1, "two"]),
        (201, 7, 7),
        (500, "broken t0ken-x here", Exception("Error uploading artifacts: 500 broken *** here")),
        (503, "y" * 1500, Exception("Error uploading artifacts: 503 " + "y" * 1000)),
        (200, "not json", requests.exceptions.JSONDecodeError),
    ],
)
def test_upload_replies(tmp_path, workdir, cloud_service, status, body, outcome):
    target = tmp_path / "target"
    target.mkdir()
    (target / "manifest.json").write_text("{}")
    cloud_service.reply("upload", status=status, body=body)
    save = lambda: save_artifacts(org="o", ref="r", token="t0ken-x", dbt_project=DocumentedProject(target))
    if isinstance(outcome, Exception):
        with pytest.raises(Exception) as caught:
            save()
        assert (type(caught.value), str(caught.value)) == (Exception, str(outcome))
    elif isinstance(outcome, type):
        with pytest.raises(outcome):
            save()
    else:
        assert save() == outcome
    assert len(cloud_service.requests) == 1


def test_a_missing_target_directory_stops_the_save(tmp_path, workdir, cloud_service):
    with pytest.raises(FileNotFoundError):
        save_artifacts(org="o", ref="r", token="t", dbt_project=DocumentedProject(tmp_path / "absent"))
    assert cloud_service.requests == [] and not (workdir / "artifacts.zip").exists()


# ---------------------------------------------------------------- get


@pytest.mark.parametrize("artifact_id, served", [(None, "second"), ("", "second"), ("1", "first")])
def test_get_unpacks_the_asked_zip_into_new_directories(workdir, cloud_service, artifact_id, served):
    cloud_service.store("o", "r", zip_of({"manifest.json": "first", "compiled/a.sql": "select 1"}))
    cloud_service.store("o", "r", zip_of({"manifest.json": "second", "compiled/a.sql": "select 2"}))
    cloud_service.store("other-org", "r", zip_of({"manifest.json": "not ours"}))

    returned = get_artifacts(token="t", org="o", target_filepath="artifacts/root/target", artifact_id=artifact_id)

    assert returned == "artifacts/root/target"
    target = workdir / "artifacts" / "root" / "target"
    assert files_under(target) == ["artifacts.zip", "compiled/a.sql", "manifest.json"]
    assert (target / "manifest.json").read_text() == served


def test_get_without_unzip_keeps_only_the_zip(tmp_path, cloud_service):
    cloud_service.store("o", "r", zip_of({"manifest.json": "{}"}))
    target = tmp_path / "fresh"
    assert get_artifacts(token="t", org="o", target_filepath=str(target), unzip=False) == str(target)
    assert files_under(target) == ["artifacts.zip"]


def test_refetch_overwrites_and_keeps(tmp_path, cloud_service):
    first = cloud_service.store("o", "r", zip_of({"a.json": "1", "b.json": "1"}))
    second = cloud_service.store("o", "r", zip_of({"a.json": "2", "c.json": "2"}))
    for artifact_id in (first, second):
        get_artifacts(token="t", org="o", target_filepath=str(tmp_path), artifact_id=artifact_id)
    assert {name: (tmp_path / name).read_text() for name in ("a.json", "b.json", "c.json")} == {
        "a.json": "2",
        "b.json": "1",
        "c.json": "2",
    }


def test_a_refused_download_raises_and_writes_nothing(tmp_path, cloud_service):
    cloud_service.reply("download", status=404, body="no artifacts for s3&cr+t")
    target = tmp_path / "never"
    with pytest.raises(Exception) as caught:
        get_artifacts(token="s3&cr+t", org="o", target_filepath=str(target))
    assert str(caught.value) == "Error downloading artifacts: no artifacts for ***"
    assert not target.exists()


# A token that every encoder changes: markup, quotes, "/", "+", a space, a
# tab, a backslash, and characters beyond ASCII (one a windows-1252 number).
PASTED = "t0k&<'\"/+ =\\\té€🔑"
NAMED = {"&": "&AMP;", "<": "&lt", "'": "&apos;", '"': "&quot;", "/": "&sol;", "+": "&plus;", "=": "&equals;",
         "\\": "&bsol;", "\t": "&Tab;", "é": "&eacute", "€": "&euro;"}


def json_unicode_escapes(c):
    """``c`` as "\\uXXXX" escapes (upper-case digits; a surrogate pair beyond the BMP)."""
    units = c.encode("utf-16-be")
    return "".join(f"\\u{units[k:k + 2].hex().upper()}" for k in range(0, len(units), 2))


def each(form):
    return "".join(form(index, c) for index, c in enumerate(PASTED))


@pytest.mark.parametrize(
    "form, decode",
    [
        (PASTED, str),
        (html.escape(PASTED), html.unescape),
        (each(lambda i, c: NAMED.get(c, c)), html.unescape),
        (each(lambda i, c: f"&#{ord(c)};"), html.unescape),
        (each(lambda i, c: f"&#X{ord(c):06X};" if i % 2 else f"&#x{ord(c):x}"), html.unescape),
        # windows-1252's number of the euro sign, as browsers read it.
        (PASTED.replace("€", "&#128;"), html.unescape),
        (json.dumps(PASTED)[1:-1], lambda text: json.loads(f'"{text}"')),
        (json.dumps(PASTED, ensure_ascii=False)[1:-1].replace("/", "\\/"), lambda text: json.loads(f'"{text}"')),
        (each(lambda i, c: json_unicode_escapes(c)), lambda text: json.loads(f'"{text}"')),
        (repr(PASTED)[1:-1], lambda text: ast.literal_eval(f"'{text}'")),
        (quote(PASTED, safe=""), unquote),
        (quote(PASTED), unquote),
        (quote_plus(PASTED).lower(), unquote_plus),
        # Each character in another form.
        (each(lambda i, c: [c, html.escape(c), quote(c, safe="")][i % 3]),
         lambda text: unquote(html.unescape(text))),
    ],
)
def test_a_refusal_never_shows_the_token_in_any_form(tmp_path, cloud_service, form, decode):
    assert decode(form) == PASTED  # the case is a real encoding of the token
    cloud_service.reply("download", status=401, body=f"bad token <{form}> refused")
    with pytest.raises(Exception) as caught:
        get_artifacts(token=PASTED, org="o", target_filepath=str(tmp_path / "never"))
    assert str(caught.value) == "Error downloading artifacts: bad token <***> refused"


def test_entries_outside_the_destination_are_skipped(tmp_path, cloud_service):
    destination = tmp_path / "box" / "target"
    escape = f"/{tmp_path}/escaped.txt"
    cloud_service.store(
        "o", "r", zip_of({"../up.txt": "x", escape: "x", "sub/../../sideways.txt": "x", "kept.txt": "ok"})
    )
    get_artifacts(token="t", org="o", target_filepath=str(destination))
    assert files_under(destination) == ["artifacts.zip", "kept.txt"]
    assert files_under(tmp_path) == ["box/target/artifacts.zip", "box/target/kept.txt"]


def test_a_body_that_is_no_zip_raises_and_stays(tmp_path, cloud_service):
    cloud_service.reply("download", body=b"<html>maintenance</html>")
    with pytest.raises(shutil.ReadError):
        get_artifacts(token="t", org="o", target_filepath=str(tmp_path))
    assert files_under(tmp_path) == ["artifacts.zip"]
    assert (tmp_path / "artifacts.zip").read_bytes() == b"<html>maintenance</html>"


# ---------------------------------------------------------------- links and broken transfers


def snapshot(root):
    """Every path under ``root`` with what it holds: a link's target, a
    file's bytes, or None for a directory."""
    seen = {}
    for folder, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                seen[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[relative] = None
            else:
                with open(path, "rb") as file:
                    seen[relative] = file.read()
    return seen


@pytest.mark.parametrize(
    "link, points_to",
    [
        # The link a pull request commits, and where it leads.
        ("artifacts/root/target/artifacts.zip", "outside/victim.txt"),
        ("artifacts/root/target/manifest.json", "outside/victim.txt"),
        ("artifacts/root/target/manifest.json", "outside/not-yet.txt"),
        ("artifacts/root/target/compiled", "outside/folder"),
        ("artifacts/root/target", "outside/folder"),
        ("artifacts/root", "outside/folder"),
        ("artifacts", "outside/folder"),
    ],
)
def test_links_in_the_destination_are_replaced_never_followed(tmp_path, cloud_service, monkeypatch, link, points_to):
    outside = tmp_path / "outside"
    (outside / "folder" / "target" / "compiled").mkdir(parents=True)
    (outside / "victim.txt").write_text("keep me")
    (outside / "folder" / "manifest.json").write_text("keep me too")
    work = tmp_path / "work"
    (work / link).parent.mkdir(parents=True, exist_ok=True)
    os.symlink(tmp_path / points_to, work / link)
    monkeypatch.chdir(work)
    before = snapshot(outside)
    served = zip_of({"manifest.json": "main", "compiled/a.sql": "select 1"})
    cloud_service.store("o", "r", served)

    get_artifacts(token="t", org="o", target_filepath="artifacts/root/target")

    assert snapshot(outside) == before
    target = work / "artifacts" / "root" / "target"
    assert snapshot(target) == {"artifacts.zip": served, "compiled": None, "compiled/a.sql": b"select 1",
                                "manifest.json": b"main"}
    assert not any(path.is_symlink() for path in [work / "artifacts", work / "artifacts" / "root", target])


@pytest.mark.parametrize(
    "reply",
    [
        # The connection breaks in the middle of the body.
        dict(body=b"x" * 100_000, partial=30_000),
        # A reply that keeps trickling past the download's deadline.
        dict(body=b"x" * 100_000, pace=0.05),
    ],
)
def test_a_broken_download_leaves_the_last_good_one(tmp_path, cloud_service, monkeypatch, reply):
    monkeypatch.setattr(api_module, "DOWNLOAD_DEADLINE", 0.5)
    good = zip_of({"manifest.json": "good", "compiled/a.sql": "select 1"})
    cloud_service.store("o", "r", good)
    get_artifacts(token="t", org="o", target_filepath=str(tmp_path))
    before = snapshot(tmp_path)
    cloud_service.reply("download", **reply)

    started = time.monotonic()
    with pytest.raises(requests.RequestException) as caught:
        get_artifacts(token="t", org="o", target_filepath=str(tmp_path))

    assert time.monotonic() - started < 10
    if "pace" in reply:
        assert isinstance(caught.value, requests.Timeout)
        assert str(caught.value) == "The request to the cloud service did not end within 0.5 seconds"
    # No half-written zip, no leftover of the attempt.
    assert snapshot(tmp_path) == before


def test_the_body_is_streamed_to_disk(tmp_path, cloud_service):
    body = bytes(range(256)) * (48 * 4096)  # 48 MiB
    cloud_service.reply("download", body=body)
    tracemalloc.start()
    try:
        get_artifacts(token="t", org="o", target_filepath=str(tmp_path), unzip=False)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (tmp_path / "artifacts.zip").stat().st_size == len(body)
    assert peak < 8 * 2**20


# ---------------------------------------------------------------- downloads stopped by a signal


def download_in_a_child(target):
    code = "import sys\nfrom quillmere.cloud.artifacts import get_artifacts\n" \
           "get_artifacts(token='t', org='o', target_filepath=sys.argv[1])\n"
    return subprocess.Popen([sys.executable, "-c", code, str(target)])


def wait_for(condition, child):
    deadline = time.monotonic() + 60
    while not condition():
        assert child.poll() is None and time.monotonic() < deadline, "the child ended first"
        time.sleep(0.005)


@pytest.mark.parametrize("stopped_in", ["download", "unpack"])
def test_the_next_download_removes_what_a_stopped_one_left(tmp_path, cloud_service, stopped_in):
    target = tmp_path / "target"
    target.mkdir()
    if stopped_in == "download":
        cloud_service.reply("download", body=zip_of({"manifest.json": "x" * 100_000}), pace=0.01)
        left_behind = lambda: [p for p in target.iterdir() if p.name.endswith(".part")]
    else:
        cloud_service.store("o", "r", zip_of({f"compiled/{n}.sql": "select 1" for n in range(20_000)}))
        left_behind = lambda: [p for p in target.iterdir() if p.is_dir() and p.name.startswith(".artifacts.")]
    child = download_in_a_child(target)
    try:
        wait_for(left_behind, child)
        os.kill(child.pid, signal.SIGTERM)
        assert child.wait(60) == -signal.SIGTERM
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    [leftover] = left_behind()
    assert leftover.name.startswith(f".artifacts.{child.pid}.")
    # An entry of a download that still runs is not touched.
    running = subprocess.Popen(["sleep", "60"])
    try:
        (target / f".artifacts.{running.pid}.abcd1234.part").write_bytes(b"in progress")
        (target / f".artifacts.{running.pid}.abcd1234").mkdir()
        cloud_service.replies.clear()
        cloud_service.store("o", "r", zip_of({"manifest.json": "good"}))

        get_artifacts(token="t", org="o", target_filepath=str(target))

        assert sorted(p.name for p in target.iterdir() if p.name.startswith(".")) == [
            f".artifacts.{running.pid}.abcd1234", f".artifacts.{running.pid}.abcd1234.part"]
        assert (target / "manifest.json").read_text() == "good"
    finally:
        running.kill()
        running.wait()
