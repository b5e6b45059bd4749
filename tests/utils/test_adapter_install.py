"""The dbt adapter installer, run by the interpreter of a throwaway virtual
environment whose pip installs from a folder of small local wheels."""
import json
import os
import textwrap

import pytest

from standins.wheels import ThrowawayVenv, build_wheel

WHEELS = [
    ("dbt-core", "1.7.3", []),
    ("dbt-core", "1.8.2", []),
    ("dbt-adapters", "1.3.0", []),
    ("dbt-duckdb", "1.7.1", ["dbt-core~=1.7.0"]),
    # From 1.8 on the adapter no longer pins dbt-core.
    ("dbt-duckdb", "1.8.1", ["dbt-adapters>=1.0"]),
    # A different distribution whose name holds "dbt-duckdb".
    ("dbt_duckdb.extras", "1.8.0", []),
    # Installs, but leaves dbt-core out: still no dbt 1.6 afterwards.
    ("dbt-redshift", "1.6.0", []),
]

# Runs setup_dbt in the throwaway environment and reports its pair with the
# pip subcommands it ran.  "fail-list" makes the first `pip list` fail.
DRIVER = textwrap.dedent(
    """
    import json, subprocess, sys

    calls, depth = [], [0]
    fail_list = sys.argv[3:] == ["fail-list"]

    def spy(real):
        def call(args, *rest, **kwargs):
            args = list(args)
            if depth[0] == 0:
                calls.append(args[3:] if args[:3] == [sys.executable, "-m", "pip"] else args)
                if fail_list and args[3] == "list" and calls.count(args[3:]) == 1:
                    raise subprocess.CalledProcessError(2, args)
            depth[0] += 1
            try:
                return real(args, *rest, **kwargs)
            finally:
                depth[0] -= 1
        return call

    subprocess.run = spy(subprocess.run)
    subprocess.check_output = spy(subprocess.check_output)

    from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
    from quillmere.cli.lib.install import setup_dbt

    pair = setup_dbt(dialect=DBTDialect(sys.argv[1]), version=DBTVersion(sys.argv[2]))
    print(json.dumps({"pair": pair, "calls": calls}))
    """
)

LIST = ["list", "--format=json", "--disable-pip-version-check"]
FREEZE = ["freeze", "--disable-pip-version-check"]


@pytest.fixture(scope="module")
def environment(tmp_path_factory):
    wheelhouse = tmp_path_factory.mktemp("wheelhouse")
    for name, version, requires in WHEELS:
        build_wheel(wheelhouse, name, version, requires)
    return ThrowawayVenv(tmp_path_factory.mktemp("venv") / "env", wheelhouse)


@pytest.fixture
def venv(environment):
    installed = list(environment.installed())
    if installed:
        environment.pip("uninstall", "-y", *installed)
    return environment


DOWNLOADS = "<downloads>"


def setup_dbt(venv, dialect, version, *flags):
    """The pair and the pip calls, with the temporary download directory
    shown as DOWNLOADS (and checked to be gone afterwards)."""
    out = venv.run("-c", DRIVER, dialect, version, *flags)
    report = json.loads(out.stdout)
    calls = []
    for call in report["calls"]:
        downloads = [arg for arg in call if os.path.basename(arg).startswith("quillmere-dbt-")]
        assert not any(os.path.exists(path) for path in downloads)
        calls.append([DOWNLOADS if arg in downloads else arg for arg in call])
    return tuple(report["pair"]), calls


def wheel(*requirements):
    return ["wheel", "--wheel-dir", DOWNLOADS, "--disable-pip-version-check", *requirements]


def install(*requirements):
    return ["install", "--no-index", "--find-links", DOWNLOADS, "--disable-pip-version-check", *requirements]


def test_install_reuse_and_switch(venv):
    venv.pip("install", "dbt_duckdb.extras==1.8.0")

    # The other distribution does not count as the adapter; it is removed
    # with every other dbt package.
    pair, calls = setup_dbt(venv, "duckdb", "1.8")
    assert pair == ("", "dbt-duckdb 1.8 has been successfully installed")
    assert calls == [
        LIST,
        wheel("dbt-duckdb~=1.8.0", "dbt-core~=1.8.0"),
        FREEZE,
        ["uninstall", "-y", "--disable-pip-version-check", "dbt_duckdb.extras"],
        install("dbt-duckdb~=1.8.0", "dbt-core~=1.8.0"),
        LIST,
    ]
    assert venv.installed() == {"dbt-duckdb": "1.8.1", "dbt-core": "1.8.2", "dbt-adapters": "1.3.0"}

    pair, calls = setup_dbt(venv, "duckdb", "1.8")
    assert pair == ("", "dbt-duckdb 1.8 is already installed")
    assert calls == [LIST]

    pair, calls = setup_dbt(venv, "duckdb", "1.7")
    assert pair == ("", "dbt-duckdb 1.7 has been successfully installed")
    assert calls[1] == wheel("dbt-duckdb~=1.7.0")
    uninstall = calls[3]
    assert uninstall[:3] == ["uninstall", "-y", "--disable-pip-version-check"]
    assert sorted(uninstall[3:]) == ["dbt-adapters", "dbt-core", "dbt-duckdb"]
    assert calls[4] == install("dbt-duckdb~=1.7.0")
    assert venv.installed() == {"dbt-duckdb": "1.7.1", "dbt-core": "1.7.3"}


@pytest.mark.parametrize(
    "before, dialect, version, missing",
    [
        ([], "postgres", "1.8", "dbt-postgres"),
        # An adapter that cannot be fetched, or a version that does not exist,
        # leaves the installed dbt in place.
        (["dbt-duckdb==1.8.1", "dbt-core==1.8.2"], "postgres", "1.8", "dbt-postgres"),
        (["dbt-duckdb==1.8.1", "dbt-core==1.8.2"], "duckdb", "1.6", "dbt-duckdb"),
    ],
)
def test_failed_fetch_uninstalls_nothing_and_is_reported(venv, before, dialect, version, missing):
    if before:
        venv.pip("install", *before)
    installed = venv.installed()
    pair, calls = setup_dbt(venv, dialect, version)
    error, output = pair
    assert missing in error and "ERROR" in error
    requirement = f"dbt-{dialect}~={version}.0"
    wanted = [requirement, f"dbt-core~={version}.0"] if version == "1.8" else [requirement]
    assert calls == [LIST, wheel(*wanted)]
    assert venv.installed() == installed


def test_install_that_succeeds_without_dbt_still_fails(venv):
    # pip is content (exit status 0, nothing on stderr), but dbt-core is missing.
    pair, calls = setup_dbt(venv, "redshift", "1.6")
    assert pair[0] == "dbt-redshift 1.6 is not installed after pip install dbt-redshift~=1.6.0 (exit status 0)"
    assert "Successfully installed dbt-redshift-1.6.0" in pair[1]


def test_failing_pip_list_leads_to_a_reinstall(venv):
    venv.pip("install", "dbt-duckdb==1.8.1", "dbt-core==1.8.2")
    pair, calls = setup_dbt(venv, "duckdb", "1.8", "fail-list")
    assert pair == ("", "dbt-duckdb 1.8 has been successfully installed")
    assert [call[0] for call in calls] == ["list", "wheel", "freeze", "uninstall", "install", "list"]
    assert venv.installed() == {"dbt-duckdb": "1.8.1", "dbt-core": "1.8.2", "dbt-adapters": "1.3.0"}


@pytest.mark.parametrize("dialect, version", [("duckdb; rm -rf /", "1.8"), ("duckdb", "--index-url=x")])
def test_unknown_dialects_and_versions_are_refused(dialect, version):
    from quillmere.cli.lib.install import is_dbt_installed, setup_dbt

    with pytest.raises(ValueError):
        is_dbt_installed(dialect=dialect, version=version)
    with pytest.raises(ValueError):
        setup_dbt(dialect=dialect, version=version)
