"""The dbt health check of a project."""
import pytest

from quillmere.cli.ci.checks.dbt_health import run_dbt_health_check
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject


def open_project(root):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)


def test_healthy_project_passes_every_stage(sample_project, capsys):
    assert run_dbt_health_check(open_project(sample_project)) is None

    lines = capsys.readouterr().out.splitlines()
    stages = ["dbt debug", "dbt deps", "dbt parse", "dbt docs generate"]
    announced = [line for line in lines if line.startswith("Running ")]
    outcomes = [line for line in lines if line[:1] in ("\u2705", "\u274c")]
    assert announced == [f"Running {stage}..." for stage in stages]
    assert outcomes == [f"\u2705 {stage} successful" for stage in stages]
    assert (sample_project / "target" / "catalog.json").exists()


def test_broken_profile_stops_at_debug(sample_project, capsys, monkeypatch):
    (sample_project / "profiles.yml").write_text(
        "duck_shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
        f"      path: {sample_project}/no/such/dir/x.duckdb\n      schema: main\n"
    )
    project = open_project(sample_project)
    ran = []
    real = project.run_dbt_command

    def spy(command, **kwargs):
        ran.append(command)
        result = real(command, **kwargs)
        spy.result = result
        return result

    project.run_dbt_command = spy
    project.dbt_parse = lambda: pytest.fail("parse ran")

    with pytest.raises(Exception) as raised:
        run_dbt_health_check(project)

    assert type(raised.value) is Exception and str(raised.value) == "dbt debug failed"
    assert ran == [["debug"]]
    stdout, stderr, success = spy.result
    assert not success
    assert capsys.readouterr().out == f"Running dbt debug...\n\u274c dbt debug failed\n{stdout}\n{stderr}\n"


ALL_PASS_EMPTY = "".join(
    f"Running {stage}...\n\u2705 {stage} successful\n\n"
    for stage in ("dbt debug", "dbt deps", "dbt parse", "dbt docs generate")
)


@pytest.mark.parametrize(
    "results, error, out",
    [
        # A successful stage shows its stdout, even an empty one, and never its stderr.
        ([("", "noise", True)] * 4, None, ALL_PASS_EMPTY),
        ([("ok", "", True), ("deps out", "deps err", False)], "dbt deps failed",
         "Running dbt debug...\n\u2705 dbt debug successful\nok\n"
         "Running dbt deps...\n\u274c dbt deps failed\ndeps out\ndeps err\n"),
    ],
)
def test_outcome_lines_of_each_stage(capsys, results, error, out):
    calls = iter(results)

    class Stub:
        def run_dbt_command(self, command):
            return next(calls)

        def dbt_parse(self):
            return next(calls)

        def dbt_docs_generate(self):
            return next(calls)

    if error:
        with pytest.raises(Exception, match=error):
            run_dbt_health_check(Stub())
    else:
        run_dbt_health_check(Stub())
    assert capsys.readouterr().out == out
