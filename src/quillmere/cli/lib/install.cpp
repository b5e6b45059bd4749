// Makes sure the running interpreter's environment holds the dbt adapter of a
// dialect at a dbt minor version, installing it with pip when it does not.
//
// Every pip run goes through the running interpreter (`sys.executable -m
// pip`), so the check looks at the environment the install changes.  From
// dbt 1.8 on adapters no longer pin dbt-core, so dbt-core of the same minor
// version is installed with the adapter and is part of the check.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.lib.install";

constexpr qm::Namespace own{MODULE};

// [sys.executable, "-m", "pip", <arguments>..., "--disable-pip-version-check"]
py::list pip(std::initializer_list<const char*> arguments) {
    py::list command;
    command.append(own("sys").attr("executable"));
    command.append("-m");
    command.append("pip");
    for (const char* argument : arguments) command.append(argument);
    command.append("--disable-pip-version-check");
    return command;
}

py::object run_captured(const py::list& command) {
    return own("subprocess").attr("run")(command, "capture_output"_a = true, "text"_a = true);
}

// A distribution name in its normalised form: lower case, runs of "-", "_"
// and "." as one "-".
py::object normalised(py::handle name) {
    return own("re").attr("sub")("[-_.]+", "-", name).attr("lower")();
}

// The value texts of the two enumerations; plain texts are accepted and
// checked against them.
py::str dialect_text(py::handle dialect) { return own("DBTDialect")(dialect).attr("value"); }
py::str version_text(py::handle version) { return own("DBTVersion")(version).attr("value"); }

bool same_minor(py::handle installed, py::handle wanted) {
    py::list have = installed.attr("split")(".");
    py::list want = wanted.attr("split")(".");
    return have[py::slice(0, 2, 1)].equal(want[py::slice(0, 2, 1)]);
}

// Adapters of dbt 1.8 and later leave dbt-core to the installer.
bool core_installed_separately(const py::str& version) {
    py::list parts = version.attr("split")(".");
    py::object numbers = py::make_tuple(py::int_(parts[0]), py::int_(parts[1]));
    return numbers >= py::make_tuple(1, 8);
}

py::list requirements(const py::str& dialect, const py::str& version) {
    py::list wanted;
    wanted.append(py::str("dbt-{}~={}.0").format(dialect, version));
    if (core_installed_separately(version)) wanted.append(py::str("dbt-core~={}.0").format(version));
    return wanted;
}

// Names of the installed distributions whose normalised name starts with
// "dbt-", read from `pip freeze` lines in pip's order.
py::list dbt_distributions() {
    py::object freeze = run_captured(pip({"freeze"}));
    py::object name_pattern = own("re").attr("compile")("[A-Za-z0-9][A-Za-z0-9._-]*");
    py::list names;
    for (auto line : freeze.attr("stdout").attr("splitlines")()) {
        py::object found = name_pattern.attr("match")(line);
        if (found.is_none()) continue;
        py::object name = found.attr("group")(0);
        if (qm::truthy(normalised(name).attr("startswith")("dbt-"))) names.append(name);
    }
    return names;
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.lib.install") {
    qm::import(m, "json");
    qm::import(m, "re");
    qm::import(m, "shutil");
    qm::import(m, "subprocess");
    qm::import(m, "sys");
    qm::import(m, "tempfile");
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect", "DBTVersion"});

    // True when the adapter and dbt-core are both installed at the wanted
    // minor version; False also when pip cannot list the environment.
    qm::def(m, "is_dbt_installed(dialect: DBTDialect, version: DBTVersion)", [](qm::Args& a) -> py::object {
        py::str adapter = py::str("dbt-") + dialect_text(a["dialect"]);
        py::str version = version_text(a["version"]);
        py::object listing;
        try {
            listing = own("subprocess").attr("check_output")(pip({"list", "--format=json"}));
        } catch (py::error_already_set& e) {
            if (e.matches(own("subprocess").attr("CalledProcessError"))) return py::bool_(false);
            throw;
        }
        py::dict installed;
        for (auto package : own("json").attr("loads")(listing.attr("decode")("utf-8"))) {
            installed[normalised(package["name"])] = package["version"];
        }
        for (py::str name : {adapter, py::str("dbt-core")}) {
            if (!installed.contains(name) || !same_minor(installed[name], version)) return py::bool_(false);
        }
        return py::bool_(true);
    });

    // (error text, message): both dbt packages at the wanted version, or pip's
    // error text and output when they are still not installed afterwards.
    //
    // The new packages are fetched (as wheels, into a temporary directory)
    // before anything is uninstalled, and installed from there: a fetch that
    // fails (offline, no such version) leaves the installed dbt as it was.
    qm::def(m, "setup_dbt(dialect: DBTDialect, version: DBTVersion)", [](qm::Args& a) -> py::object {
        py::str dialect = dialect_text(a["dialect"]);
        py::str version = version_text(a["version"]);
        py::object is_installed = own("is_dbt_installed");
        if (qm::truthy(is_installed("dialect"_a = a["dialect"], "version"_a = a["version"]))) {
            return py::make_tuple("", py::str("dbt-{} {} is already installed").format(dialect, version));
        }
        py::list wanted = requirements(dialect, version);
        py::str listed = py::str(" ").attr("join")(wanted);
        py::object download_dir = own("tempfile").attr("mkdtemp")("prefix"_a = "quillmere-dbt-");
        auto failure = [&](py::handle outcome, const char* what) -> py::object {
            py::object error = outcome.attr("stderr");
            if (!qm::truthy(error.attr("strip")())) {
                error = py::str("dbt-{} {} is not installed after pip {} {} (exit status {})")
                            .format(dialect, version, what, listed, outcome.attr("returncode"));
            }
            return py::make_tuple(error, outcome.attr("stdout"));
        };
        return qm::finally(
            [&]() -> py::object {
                py::list fetch = pip({"wheel", "--wheel-dir"});
                fetch.insert(5, download_dir);
                for (auto requirement : wanted) fetch.append(requirement);
                py::object fetched = run_captured(fetch);
                if (!py::int_(0).equal(fetched.attr("returncode"))) return failure(fetched, "wheel");

                py::list installed = dbt_distributions();
                if (py::len(installed)) {
                    py::list uninstall = pip({"uninstall", "-y"});
                    for (auto name : installed) uninstall.append(name);
                    run_captured(uninstall);
                }
                py::list install = pip({"install", "--no-index", "--find-links"});
                install.insert(6, download_dir);
                for (auto requirement : wanted) install.append(requirement);
                py::object outcome = run_captured(install);
                if (qm::truthy(is_installed("dialect"_a = a["dialect"], "version"_a = a["version"]))) {
                    return py::make_tuple("",
                                          py::str("dbt-{} {} has been successfully installed").format(dialect, version));
                }
                return failure(outcome, "install");
            },
            [&] { own("shutil").attr("rmtree")(download_dir, "ignore_errors"_a = true); });
    });
}
