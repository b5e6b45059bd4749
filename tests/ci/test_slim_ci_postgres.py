"""The slim CI build on PostgreSQL: schema names that keep their case, and
the profile's own schema never built into."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from quillmere.cli.ci.checks.slim_ci import run_slim_ci
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.dbt.utils import delete_schema
from quillmere.cli.transition import DBTTransition

DBT = str(Path(sys.executable).with_name("dbt"))


def pull_request_after_main_build(postgres_project, monkeypatch, *build_args, env=None):
    """Builds the project on its main branch (``dbt build`` with
    ``build_args``, ``env`` added to the environment), moves its artifacts
    aside, changes order_totals as a pull request, and returns the
    transition."""
    root = postgres_project.root
    monkeypatch.setenv("DBT_PROFILES_DIR", str(root))
    subprocess.run([DBT, "build", *build_args], cwd=root, env=dict(os.environ, **(env or {})), capture_output=True,
                   text=True, check=True)
    artifacts = root.parent / "artifacts" / "root" / "target"
    artifacts.parent.mkdir(parents=True)
    shutil.move(str(root / "target"), str(artifacts))
    (root / "models" / "order_totals.sql").write_text(
        "{{ config(materialized='view') }}\nselect count(*) as orders, max(amount) as top from {{ ref('orders') }}\n")
    return DBTTransition.create_for_ci(
        project_dir=str(root), target_dir=str(root / "quillmere-target"), artifacts_dir_main=str(artifacts),
        dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8, deps=False,
    )


@pytest.fixture
def pg_pull_request(postgres_project, monkeypatch):
    """The project built on its main branch, artifacts moved aside, and
    order_totals changed by a pull request."""
    return postgres_project, pull_request_after_main_build(postgres_project, monkeypatch)


class _LazyClient:
    """Enough of a GitHub client for the bot to name a pull request's schema."""

    def get_repo(self, full_name, lazy):
        return self

    def get_pull(self, number):
        return None

    get_issue = get_pull


def ci_schema(owner, repo, number):
    from quillmere.cli.ci.github_bot import CIConfig, GithubCIBot
    from quillmere.cli.ci.github_models import GithubEvent

    url = f"https://api.github.com/repos/{owner}/{repo}/pulls/{number}"
    event = GithubEvent({"pull_request": {"_links": {"self": {"href": url}}}})
    return GithubCIBot("t", CIConfig([]), event=event, client=_LazyClient()).ci_schema


def test_two_long_pull_requests_build_into_two_schemas_that_drop_cleanly(pg_pull_request):
    project, pair = pg_pull_request
    # A long repository name: PostgreSQL would cut both names at 63 bytes
    # into one schema, were the bot's names not kept distinct.
    repo = f"{project.schema}-warehouse.transformations-" + "x" * 30
    schemas = [ci_schema("Acme-Data", repo, number) for number in (101, 102)]
    assert schemas[0] != schemas[1] and schemas[0].startswith("quillmere_ci_Acme_Data_")
    try:
        for schema in schemas:
            stdout, stderr, success = run_slim_ci(pair, ci_schema=schema)
            assert success, stdout + stderr
        for schema in schemas:
            rows = project.query("select table_name from information_schema.tables where table_schema = %s",
                                 (schema,))
            assert rows == [("order_totals",)]

        for schema in schemas:
            delete_schema(pair.after, schema)
        assert project.query("select nspname from pg_namespace where nspname = any(%s)", (schemas,)) == []
    finally:
        for schema in schemas:
            project.query('drop schema if exists "{}" cascade'.format(schema))


def test_the_profile_s_own_schema_is_refused_before_dbt_runs(pg_pull_request):
    project, pair = pg_pull_request
    with pytest.raises(ValueError, match="is the profile target's own schema"):
        run_slim_ci(pair, ci_schema=project.schema.upper())
    assert not (project.root / "quillmere-target").exists()
    assert project.query("select count(*) from pg_namespace where lower(nspname) = lower(%s)", (project.schema,)) == [(1,)]


def test_the_output_dbt_target_picks_is_the_one_patched_and_guarded(postgres_project, monkeypatch):
    """The main branch built through the "prod" output, whose schema is
    templated: the pull request's build touches nothing but its CI schema."""
    root = postgres_project.root
    prod = postgres_project.schema + "_prod"
    profile = root / "profiles.yml"
    profile.write_text(profile.read_text().replace(
        f"schema: {prod}", "schema: \"{{{{ env_var('QM_PG_PROD_SCHEMA', '{}') }}}}\"".format(prod)))
    monkeypatch.setenv("DBT_TARGET", "prod")
    pair = pull_request_after_main_build(postgres_project, monkeypatch)
    before = postgres_project.relations()
    assert {schema for schema, *_ in before} == {prod}

    with pytest.raises(ValueError, match="is the profile target's own schema"):
        run_slim_ci(pair, ci_schema=prod.upper())
    ci = postgres_project.schema + "_ci"
    stdout, stderr, success = run_slim_ci(pair, ci_schema=ci)

    assert success, stdout + stderr
    after = postgres_project.relations()
    assert [relation for relation in after if relation[0] != ci] == before
    assert [name for schema, name, *_ in after if schema == ci] == ["order_totals"]


def test_a_pr_id_the_server_would_cut_onto_production_is_refused(postgres_project, monkeypatch):
    """Production built through the "prod" output into a schema of 63 bytes
    that comes from a secret the pull request's job lacks (so no output
    renders it for the job).  A pr id of that name plus "_pr_42", which
    PostgreSQL cuts back to it, is refused through the main branch's
    manifest, in any case."""
    root = postgres_project.root
    production = (postgres_project.schema + "_production_" + "x" * 63)[:63]
    profile = root / "profiles.yml"
    profile.write_text(profile.read_text().replace(
        f"schema: {postgres_project.schema}_prod", "schema: \"{{ env_var('QM_PG_PROD_SCHEMA') }}\""))
    pair = pull_request_after_main_build(postgres_project, monkeypatch, "--target", "prod",
                                         env={"QM_PG_PROD_SCHEMA": production})
    before = postgres_project.relations()
    assert {schema for schema, *_ in before} == {production}

    for pr_id in (production + "_pr_42", production.upper() + "_PR_42"):
        with pytest.raises(ValueError, match=rf"^ci_schema {pr_id} is the schema of model\.pg_shop\.\w+ in the main "
                                             r"branch's manifest$"):
            run_slim_ci(pair, ci_schema=pr_id)
    assert postgres_project.relations() == before
    assert not (root / "quillmere-target").exists()
