"""Opening a project: version flags, target/macro/packages directories, profiles lookup."""
import inspect
import os
from pathlib import Path

import pytest

from quillmere.cli import project as project_module
from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
from quillmere.cli.project import DBTProject

from project_model_helpers import make_project


def write_yml(root, text):
    root.mkdir(parents=True, exist_ok=True)
    (root / "dbt_project.yml").write_text(text)


@pytest.mark.parametrize(
    "version, as_tuple, dbt1_5, dbt1_6",
    [
        (DBTVersion.v1_3, (1, 3), False, False),
        (DBTVersion.v1_4, (1, 4), False, False),
        (DBTVersion.v1_5, (1, 5), True, False),
        (DBTVersion.v1_6, (1, 6), True, True),
        (DBTVersion.v1_8, (1, 8), True, True),
    ],
)
def test_version_flags(tmp_path, version, as_tuple, dbt1_5, dbt1_6):
    project = make_project(tmp_path, version=version)
    assert project.version is version
    assert (project.version_tuple, project.dbt1_5, project.dbt1_6) == (as_tuple, dbt1_5, dbt1_6)


def test_constructed_project_has_exactly_the_construction_attributes(tmp_path):
    project = make_project(tmp_path, unknown_option="ignored")
    assert list(vars(project)) == [
        "dbt_root_path", "dialect", "version", "version_tuple", "dbt1_5", "dbt1_6", "dbt_project_yml",
        "target_path", "manifest_path", "catalog_path", "compiled_sql_path", "run_sql_path",
        "run_results_path", "macro_path", "dbt_profiles_dir",
    ]
    for absent in ("deferral_target_path", "manifest", "catalog", "run_results", "model_graph",
                   "manifest_obj", "connection", "db", "packages_path", "env_vars", "unknown_option"):
        assert not hasattr(project, absent)
    assert project.dbt_project_yml is None
    target = tmp_path / "target"
    assert (project.manifest_path, project.catalog_path, project.compiled_sql_path,
            project.run_sql_path, project.run_results_path) == (
        str(target / "manifest.json"), str(target / "catalog.json"), str(target / "compiled"),
        str(target / "run"), str(target / "run_results.json"))
    assert project.macro_path == str(tmp_path / "macros")
    assert project.get_packages_path() == project.packages_path == str(tmp_path / "dbt_packages")
    assert DBTProject.max_threads == 4


def test_relative_and_home_paths_are_made_absolute(tmp_path, monkeypatch):
    (tmp_path / "proj").mkdir()
    monkeypatch.chdir(tmp_path)
    project = DBTProject(dbt_root_path="proj", dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                         target_path="out", deferral_target_path="~/state", dbt_profiles_dir="~/profiles")
    assert project.dbt_root_path == str(tmp_path / "proj")
    assert project.target_path == str(tmp_path / "out")
    assert project.manifest_path == str(tmp_path / "out" / "manifest.json")
    assert project.deferral_target_path == os.path.join(os.environ["HOME"], "state")
    assert project.dbt_profiles_dir == "~/profiles"  # kept exactly as passed


def test_constructor_signature_is_keyword_friendly():
    params = inspect.signature(DBTProject.__init__).parameters
    assert list(params) == ["self", "dbt_root_path", "dialect", "version", "target_path", "deferral_target_path",
                            "manifest_req", "catalog_req", "dbt_profiles_dir", "kwargs"]


def test_methods_stand_in_one_order_and_max_threads_is_four():
    methods = [name for name, value in vars(DBTProject).items()
               if callable(value) or isinstance(value, staticmethod)]
    methods = [name for name in methods if name == "__init__" or not name.startswith("__")]
    assert methods == [
        "__init__", "mount_manifest", "build_model_graph", "get_ancestors_and_descendants", "get_relation_name",
        "mount_catalog", "save_catalog", "get_project_yml_file", "get_target_paths", "get_macro_path",
        "get_packages_path", "dbt_runner", "dbt_cli", "generate_run_dbt_command", "run_dbt_command", "dbt_parse",
        "get_node_list", "dbt_compile", "dbt_docs_generate", "get_compiled_sql_path", "get_compiled_sql",
        "compile_missing_sql",
        "get_run_results", "dump_run_results_from_dir", "get_profiles_dir", "get_profile_target", "update_profile",
        "get_dbt_connection", "patch_module_temporarily", "patch_profile_temporarily", "set_schema_temporarily",
        "generate_run_sql_files", "get_db",
    ]
    assert DBTProject.max_threads == 4 and DBTProject.__bases__ == (object,)


TEMPLATED = 'target-path: "{{ env_var(\'X\') }}"\n'


@pytest.mark.parametrize(
    "yml, version, env, given, expected",
    [
        # dbt_project.yml's target-path counts up to 1.6 only
        ("target-path: build\n", DBTVersion.v1_6, None, None, "build"),
        ("target-path: build\n", DBTVersion.v1_7, None, None, "target"),
        # DBT_TARGET_PATH wins over the file, also over a templated value
        ("target-path: build\n", DBTVersion.v1_6, "env_target", None, "env_target"),
        (TEMPLATED, DBTVersion.v1_5, "env_target", None, "env_target"),
        (TEMPLATED, DBTVersion.v1_8, None, None, "target"),
        # an empty DBT_TARGET_PATH is the project directory itself
        (None, DBTVersion.v1_8, "", None, ""),
        # a given target ignores both; "" counts as not given
        (TEMPLATED, DBTVersion.v1_4, "env_target", "given", "/given"),
        ("target-path: build\n", DBTVersion.v1_4, None, "", "build"),
        (None, DBTVersion.v1_4, None, None, "target"),
        ("", DBTVersion.v1_4, None, None, "target"),
    ],
)
def test_target_directory_rules(tmp_path, monkeypatch, yml, version, env, given, expected):
    root = tmp_path / "proj"
    root.mkdir()
    if yml is not None:
        write_yml(root, yml)
    if env is not None:
        monkeypatch.setenv("DBT_TARGET_PATH", env)
    if given:
        given = str(tmp_path / given)
    project = make_project(root, version=version, target_path=given)
    if expected.startswith("/"):
        assert project.target_path == str(tmp_path) + expected
    else:
        assert project.target_path == os.path.join(str(root), expected)
    assert project.manifest_path == os.path.join(project.target_path, "manifest.json")


def test_absolute_dbt_target_path_is_taken_as_it_is(tmp_path, monkeypatch):
    monkeypatch.setenv("DBT_TARGET_PATH", str(tmp_path / "elsewhere"))
    assert make_project(tmp_path / "proj").target_path == str(tmp_path / "elsewhere")


def test_templated_target_path_is_refused_up_to_1_6(tmp_path):
    write_yml(tmp_path, TEMPLATED)
    with pytest.raises(Exception) as caught:
        make_project(tmp_path, version=DBTVersion.v1_6)
    assert str(caught.value) == ("Quillmere CLI does not support templated target paths. "
                                 "Please specify target explicitly or use DBT_TARGET_PATH")


def test_get_target_paths_again_keeps_the_target(tmp_path, monkeypatch):
    project = make_project(tmp_path)
    monkeypatch.setenv("DBT_TARGET_PATH", "other")
    project.target_path = str(tmp_path / "moved")
    project.get_target_paths()
    assert project.catalog_path == str(tmp_path / "moved" / "catalog.json")


@pytest.mark.parametrize(
    "macro_paths, expected",
    [
        ('["more", "macros"]', "macros"),
        ('["first", "second"]', "first"),
        ("[]", "macros"),
        (None, "macros"),
    ],
)
def test_macro_directory(tmp_path, macro_paths, expected):
    write_yml(tmp_path, "name: p\n" + (f"macro-paths: {macro_paths}\n" if macro_paths else ""))
    project = make_project(tmp_path)
    assert project.macro_path == project.get_macro_path() == str(tmp_path / expected)


def test_packages_directory_from_dbt_project_yml(tmp_path):
    write_yml(tmp_path, "name: p\npackages-install-path: vendor\n")
    project = make_project(tmp_path)
    assert not hasattr(project, "packages_path")
    assert project.get_packages_path() == str(tmp_path / "vendor")


def test_dbt_project_yml_keeps_comments_and_order(tmp_path):
    text = "name: p  # the name\nprofile: p\nmacro-paths:\n  - macros\n"
    write_yml(tmp_path, text)
    project = make_project(tmp_path)
    assert list(project.dbt_project_yml) == ["name", "profile", "macro-paths"]
    out = tmp_path / "out.yml"
    with open(out, "w") as fh:
        project_module.yaml.dump(project.dbt_project_yml, fh)
    assert out.read_text() == "name: p  # the name\nprofile: p\nmacro-paths:\n  - macros\n"


def test_yaml_writer_indentation():
    import io

    buffer = io.StringIO()
    project_module.yaml.dump({"outputs": {"dev": {"threads": 1}}, "items": ["a", "b"]}, buffer)
    assert buffer.getvalue() == "outputs:\n  dev:\n    threads: 1\nitems:\n  - a\n  - b\n"


def test_invalid_dbt_project_yml_raises_the_readers_error(tmp_path):
    write_yml(tmp_path, "name: [unclosed\n")
    with pytest.raises(Exception) as caught:
        make_project(tmp_path)
    assert "ruamel" in type(caught.value).__module__


class TestProfilesDirectory:
    def project(self, root):
        return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)

    def test_environment_wins_unchanged(self, tmp_path, monkeypatch):
        (tmp_path / "profiles.yml").write_text("{}")
        for value in ("relative/dir", ""):
            monkeypatch.setenv("DBT_PROFILES_DIR", value)
            assert self.project(tmp_path).dbt_profiles_dir == value

    def test_project_root_before_home(self, tmp_path):
        home_dbt = Path(os.environ["HOME"]) / ".dbt"
        home_dbt.mkdir()
        (home_dbt / "profiles.yml").write_text("{}")
        root = tmp_path / "proj"
        root.mkdir()
        assert self.project(root).dbt_profiles_dir == str(home_dbt)
        (root / "profiles.yml").write_text("{}")
        assert self.project(root).dbt_profiles_dir == str(root)

    def test_nowhere_to_be_found(self, tmp_path):
        with pytest.raises(Exception, match="^Could not find profiles.yml file$"):
            self.project(tmp_path)

    def test_missing_project_directory_is_reported_last(self, tmp_path):
        missing = tmp_path / "missing"
        with pytest.raises(Exception) as caught:
            make_project_without_mkdir(missing)
        assert str(caught.value) == "Project path do not exist: " + str(missing)
        # the profiles lookup fails first when it has nothing to go on
        with pytest.raises(Exception, match="^Could not find profiles.yml file$"):
            self.project(missing)

    def test_a_file_passes_the_existence_test(self, tmp_path):
        file = tmp_path / "file"
        file.write_text("")
        assert make_project_without_mkdir(file).dbt_root_path == str(file)


def make_project_without_mkdir(root):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                      dbt_profiles_dir=str(root.parent))
