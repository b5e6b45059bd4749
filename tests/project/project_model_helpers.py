"""Small builders shared by the project model tests."""
import json
import os
from pathlib import Path

from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject


def make_project(root, version=DBTVersion.v1_8, dialect=DBTDialect.DUCKDB, **kwargs):
    """A project on `root` that finds its profiles in `root` (nothing runs dbt)."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    kwargs.setdefault("dbt_profiles_dir", str(root))
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=version, **kwargs)


def write_manifest(project, manifest):
    os.makedirs(project.target_path, exist_ok=True)
    Path(project.manifest_path).write_text(json.dumps(manifest))


class Recorder:
    """Stands in for a dbt-running method: records calls, answers a fixed triple."""

    def __init__(self, result=("", "", True), on_call=None):
        self.calls = []
        self.result = result
        self.on_call = on_call

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.on_call:
            self.on_call(*args, **kwargs)
        return self.result
