"""The three-model duckdb project of the pull-request CI tests, and a
workspace that holds its main build."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

DBT = str(Path(sys.executable).with_name("dbt"))

SNAPSHOT = ("{%% snapshot snap %%}\n{{ config(target_schema='snapshots', unique_key='id', strategy='check', "
            "check_cols='all') }}\nselect id, id * %s as amount from {{ ref('a') }}\n{%% endsnapshot %%}\n")

SHOP_FILES = {
    "dbt_project.yml": 'name: ci_shop\nversion: "1.0.0"\nconfig-version: 2\nprofile: ci_shop\n'
    'model-paths: ["models"]\nmodels:\n  ci_shop:\n    +materialized: table\n',
    "profiles.yml": "ci_shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
    "      path: \"{{ env_var('QUILLMERE_DUCKDB_PATH') }}\"\n      schema: main\n      threads: 1\n",
    "models/a.sql": "select 1 as id union all select 2 as id\n",
    "models/b.sql": "select id, id * 10 as amount from {{ ref('a') }}\n",
    "models/c.sql": "select id, amount from {{ ref('b') }}\n",
    "models/schema.yml": "version: 2\nmodels:\n  - name: c\n    columns:\n      - name: id\n        data_tests:\n          - not_null\n",
    # Production's snapshot, in a schema of its own whatever the target.
    "snapshots/snap.sql": SNAPSHOT % "10",
}

# The profile with a second output, "prod", whose schema is given; "dev"
# (the profile's default) builds into dev_s.
def two_output_profile(prod_schema):
    output = ("      type: duckdb\n      path: \"{{ env_var('QUILLMERE_DUCKDB_PATH') }}\"\n"
              "      schema: %s\n      threads: 1\n")
    return ("ci_shop:\n  target: dev\n  outputs:\n    dev:\n" + output % "dev_s"
            + "    prod:\n" + output % prod_schema)


# Edits of model b for a pull request: one that builds, one whose rows make
# the test on c fail, and one that dies while dbt parses the project.
B_CHANGED = "select id, id * 100 as amount from {{ ref('a') }}\n"
B_NULL_IDS = "select cast(null as integer) as id, id as amount from {{ ref('a') }}\n"
B_BROKEN = "select id from {{ ref('a' }}\n"


class CiWorkspace:
    """A private copy of the built main branch: ``shop`` is the pull
    request's project, ``artifacts`` the main branch's target directory and
    ``warehouse`` the duckdb file both use."""

    def __init__(self, root):
        self.root = root
        self.shop = root / "shop"
        self.artifacts = root / "artifacts" / "root" / "target"
        self.target = self.shop / "quillmere-target"
        self.warehouse = root / "warehouse.duckdb"

    def relations(self, mark=False):
        """Every relation of the warehouse (see root_conftest.duckdb_relations)."""
        from root_conftest import duckdb_relations

        return duckdb_relations(self.warehouse, mark=mark)

    def edit_b(self, text):
        (self.shop / "models" / "b.sql").write_text(text)

    def transition(self, **kwargs):
        from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
        from quillmere.cli.transition import DBTTransition

        kwargs.setdefault("deps", False)
        return DBTTransition.create_for_ci(
            project_dir=str(self.shop),
            target_dir=str(self.target),
            artifacts_dir_main=str(self.artifacts),
            dialect=DBTDialect.DUCKDB,
            version=DBTVersion.v1_8,
            **kwargs,
        )

    def run_results(self):
        return json.loads((self.target / "run_results.json").read_text())

    def executed(self):
        """Names of the nodes in the pull request's run results, sorted."""
        return sorted(r["unique_id"].split(".")[2] for r in self.run_results()["results"])

    def query(self, sql, *params, write=False):
        """Rows of one statement, run by a child process once dbt has closed the file."""
        code = (
            "import duckdb, json, sys\n"
            "con = duckdb.connect(sys.argv[1], read_only=sys.argv[2] == 'read')\n"
            "rows = con.execute(sys.argv[3], json.loads(sys.argv[4])).fetchall()\n"
            "print(json.dumps(rows))\n"
        )
        out = subprocess.run([sys.executable, "-c", code, str(self.warehouse), "write" if write else "read", sql,
                              json.dumps(params)], capture_output=True, text=True, check=True)
        return [tuple(row) for row in json.loads(out.stdout)]

    def tables(self, schema):
        """Tables of a schema."""
        rows = self.query("select table_name from information_schema.tables where table_schema = ?", schema)
        return sorted(row[0] for row in rows)

    def schemas(self):
        return sorted(row[0] for row in self.query("select schema_name from information_schema.schemata"))




# `python -m quillmere` with every wait cut short: the placeholder steps' 5
# and 30 seconds and PyGithub's throttling.
WITHOUT_WAITS = ("import runpy, time; wait = time.sleep; time.sleep = lambda seconds: wait(min(seconds, 0.05)); "
                 "runpy.run_module('quillmere', run_name='__main__', alter_sys=True)")


def run_quillmere(*args, env=None, cwd=None, waits=True):
    """``python -m quillmere ...`` in a child process, as from an activated venv;
    ``waits=False`` keeps the command line and cuts every wait short."""
    full_env = dict(os.environ)
    full_env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + full_env.get("PATH", "")
    full_env.update(env or {})
    start = ["-m", "quillmere"] if waits else ["-c", WITHOUT_WAITS]
    return subprocess.run([sys.executable, *start, *[str(a) for a in args]],
                          capture_output=True, text=True, env=full_env, cwd=cwd)
