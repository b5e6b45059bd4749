"""write_yaml and modify_yaml: descriptions written into schema files."""
import base64
import json
import os
import stat

import pytest

import quillmere.cli.modify_yaml as modify_yaml_module
from cli_support import run_quillmere
from quillmere.cli.modify_yaml import modify_yaml

SCHEMA = """\
version: 2

# Marts of the shop.
models:
  - name: fct_orders   # the fact table
    description: Old text.
    columns:
      - name: order_id
        description: Order key.
        data_tests:
          - unique
      - name: status
      - name: status
        description: second status entry
      - description: an entry without a name
  - name: dim_customers
    config:
      materialized: table
"""


def encoded(change_set, line_end=""):
    return base64.b64encode(json.dumps(change_set).encode("utf-8")).decode("ascii") + line_end


@pytest.fixture
def schema(tmp_path):
    path = tmp_path / "models" / "_marts.yml"
    path.parent.mkdir()
    path.write_text(SCHEMA, encoding="utf-8")
    return path


def test_changes_are_written_and_the_rest_of_the_file_survives(schema):
    change_set = {
        "modelName": "fct_orders",
        "description": "One row per order \u2014 r\u00e9sum\u00e9.",
        "changes": {"status": "Order status.", "order_id": "Primary key.", "amount": 12.5, "Order_ID": None},
    }
    done = run_quillmere("write-yaml", "--yaml-file-path", schema, "--data", encoded(change_set))
    assert (done.returncode, done.stdout) == (0, "")
    assert schema.read_text(encoding="utf-8") == """\
version: 2

# Marts of the shop.
models:
  - name: fct_orders   # the fact table
    description: One row per order — résumé.
    columns:
      - name: order_id
        description: Primary key.
        data_tests:
          - unique
      - name: status
        description: Order status.
      - name: status
        description: second status entry
      - description: an entry without a name
      - name: amount
        description: 12.5
      - name: Order_ID
        description:
  - name: dim_customers
    config:
      materialized: table
"""


@pytest.mark.parametrize(
    "change_set, added",
    [
        ({"modelName": "new_model", "changes": {}}, "  - name: new_model\n"),
        (
            {"modelName": "new_model", "description": "Fresh.", "changes": {"id": "Key."}},
            "  - name: new_model\n    description: Fresh.\n    columns:\n      - name: id\n        description: Key.\n",
        ),
        (
            {"modelName": "dim_customers", "changes": {"id": "Key."}},
            "    columns:\n      - name: id\n        description: Key.\n",
        ),
    ],
)
def test_missing_entries_are_appended_at_the_end(schema, change_set, added):
    modify_yaml(str(schema), encoded(change_set))
    assert schema.read_text(encoding="utf-8") == SCHEMA + added


def test_a_rewrite_without_changes_applies_the_writer_s_indentation(tmp_path):
    path = tmp_path / "schema.yml"
    path.write_text("models:\n- name: a\n  columns:\n  - name: x\n", encoding="utf-8")
    modify_yaml(str(path), encoded({"modelName": "a", "changes": {}}))
    assert path.read_text(encoding="utf-8") == "models:\n  - name: a\n    columns:\n      - name: x\n"


def test_the_change_set_file_replaces_data(schema, tmp_path):
    change_file = tmp_path / "change.b64"
    change_file.write_text(encoded({"modelName": "fct_orders", "description": "From the file.", "changes": {}}, "\n"))
    done = run_quillmere(
        "write-yaml", "--yaml-file-path", schema, "--file", change_file,
        "--data", encoded({"modelName": "fct_orders", "description": "From data.", "changes": {}}),
    )
    assert (done.returncode, done.stdout) == (0, "")
    assert "description: From the file." in schema.read_text(encoding="utf-8")


def test_no_change_set_touches_nothing(tmp_path):
    missing = tmp_path / "nowhere.yml"
    for args in ([], ["--data", ""]):
        done = run_quillmere("write-yaml", "--yaml-file-path", missing, *args)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "data, error",
    [
        (encoded({"modelName": "fct_orders", "description": "kept?"}), "KeyError: 'changes'"),
        (encoded({"changes": {}}), "KeyError: 'modelName'"),
        ("bm90IGpzb24=", "JSONDecodeError"),  # "not json"
        ("e30", "Incorrect padding"),
        ("\u00e9t\u00e9", "ValueError"),
        (base64.b64encode(b"\xff\xfe").decode(), "UnicodeDecodeError"),
    ],
)
def test_bad_change_sets_fail_and_leave_the_file_alone(schema, data, error):
    done = run_quillmere("write-yaml", "--yaml-file-path", schema, "--data", data)
    assert (done.returncode, done.stdout) == (1, "")
    assert error in done.stderr
    assert schema.read_text(encoding="utf-8") == SCHEMA


@pytest.mark.parametrize(
    "text, error",
    [
        ("version: 2\nsources: []\n", KeyError),
        ("models:\n  - description: nameless\n", KeyError),
    ],
)
def test_documents_without_models_or_names_are_refused(tmp_path, text, error):
    path = tmp_path / "schema.yml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(error):
        modify_yaml(str(path), encoded({"modelName": "a", "changes": {}}))
    assert path.read_text(encoding="utf-8") == text


def test_a_dump_that_fails_part_way_leaves_the_file_as_it_was(schema, monkeypatch):
    real_yaml = modify_yaml_module.YAML

    class FailingYAML(real_yaml):
        def dump(self, data, stream):
            stream.write("models:\n  - name: half")
            stream.flush()
            raise OSError("disk full")

    monkeypatch.setattr(modify_yaml_module, "YAML", FailingYAML)
    with pytest.raises(OSError, match="disk full"):
        modify_yaml(str(schema), encoded({"modelName": "fct_orders", "changes": {"a": "b"}}))
    assert schema.read_text(encoding="utf-8") == SCHEMA
    assert sorted(p.name for p in schema.parent.iterdir()) == ["_marts.yml"]


def test_a_symlinked_schema_file_keeps_its_link_and_its_mode(schema, tmp_path):
    os.chmod(schema, 0o640)
    link = tmp_path / "link.yml"
    link.symlink_to(schema)
    modify_yaml(str(link), encoded({"modelName": "fct_orders", "description": "Via the link.", "changes": {}}))
    assert link.is_symlink()
    assert "description: Via the link." in schema.read_text(encoding="utf-8")
    assert stat.S_IMODE(os.stat(schema).st_mode) == 0o640
    assert sorted(p.name for p in schema.parent.iterdir()) == ["_marts.yml"]


class CountedName(str):
    """A column name of the change set that counts how often it is compared."""

    comparisons = 0

    def __eq__(self, other):
        CountedName.comparisons += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_each_change_finds_its_column_without_scanning_the_others(tmp_path, monkeypatch):
    """Wide models (thousands of columns) are written in time linear in the
    columns: a change is not compared with every column before its own.  The
    first of two same-named entries is still the one updated, and comments
    and layout stay."""
    width = 3000
    entries = "".join(f"      - name: c{i}   # column {i}\n        description: old {i}\n" for i in range(width))
    path = tmp_path / "wide.yml"
    path.write_text("models:\n  - name: wide\n    columns:\n" + entries + "      - name: c7\n        description: twin\n")
    changes = {f"c{i}": f"new {i}" for i in reversed(range(width))}

    class CountingJson:
        @staticmethod
        def loads(text):
            change_set = json.loads(text)
            change_set["changes"] = {CountedName(k): v for k, v in change_set["changes"].items()}
            return change_set

    monkeypatch.setattr(modify_yaml_module, "json", CountingJson)
    CountedName.comparisons = 0
    modify_yaml(str(path), encoded({"modelName": "wide", "changes": changes}))
    assert CountedName.comparisons <= 2 * width
    written = path.read_text()
    assert written.startswith("models:\n  - name: wide\n    columns:\n      - name: c0   # column 0\n        description: new 0\n")
    assert "      - name: c7   # column 7\n        description: new 7\n" in written
    assert written.endswith("      - name: c7\n        description: twin\n")
