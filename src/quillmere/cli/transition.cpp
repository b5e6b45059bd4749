// The two projects a pull-request check compares: the main branch's, known
// only through the artifacts of its last build, and the pull request's
// working tree.  All preparation happens while the pair is built.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.transition";
constexpr qm::Namespace own{MODULE};

// Installs the pull request's packages when asked, makes the main branch's
// manifest present and loaded and its target the pull request's deferral
// target when deferring, and copies an earlier run's results in.
py::object init(qm::Args& a) {
    py::object self = a["self"];
    py::object before = a["before_project"], after = a["after_project"];
    self.attr("before") = before;
    self.attr("after") = after;
    self.attr("defer") = a["defer"];

    bool deps = a.truthy("deps");
    if (deps) after.attr("run_dbt_command")(qm::words({"deps"}));
    if (a.truthy("defer")) {
        // The main branch's packages matter only when its manifest has to be
        // made by parsing.
        bool have_manifest = qm::truthy(own("os").attr("path").attr("exists")(before.attr("manifest_path")));
        if (!have_manifest && deps) before.attr("run_dbt_command")(qm::words({"deps"}));
        before.attr("mount_manifest")();
        after.attr("deferral_target_path") = before.attr("target_path");
    }
    if (a.truthy("prior_run_results_dir")) after.attr("dump_run_results_from_dir")(a["prior_run_results_dir"]);
    return py::none();
}

// The pair from directories: the main branch's project is rooted at the
// parent of its artifacts directory and uses that directory as its target.
// Downloaded artifacts have no profiles.yml beside them: without
// DBT_PROFILES_DIR, the main branch's project then reads the pull request's
// profiles, which is what a checkout of the main branch would have had.
py::object create_for_ci(qm::Args& a) {
    py::object DBTProject = own("DBTProject");
    py::object os_path = own("os").attr("path");
    py::object before_root = os_path.attr("dirname")(a["artifacts_dir_main"]);
    auto build_after = [&] {
        return DBTProject("dbt_root_path"_a = a["project_dir"], "target_path"_a = a["target_dir"],
                          "dialect"_a = a["dialect"], "version"_a = a["version"]);
    };
    py::dict before_options("dbt_root_path"_a = before_root, "target_path"_a = a["artifacts_dir_main"],
                            "dialect"_a = a["dialect"], "version"_a = a["version"]);
    py::object root = qm::late("quillmere.cli.utils.files_and_directories", "adjust_path")(before_root);
    bool own_profiles = qm::contains(own("os").attr("environ"), py::str("DBT_PROFILES_DIR")) ||
                        qm::truthy(os_path.attr("exists")(os_path.attr("join")(root, "profiles.yml")));
    py::object before, after;
    if (own_profiles) {
        before = DBTProject(**before_options);
        after = build_after();
    } else {
        after = build_after();
        before_options["dbt_profiles_dir"] = after.attr("dbt_profiles_dir");
        before = DBTProject(**before_options);
    }
    return a["cls"]("before_project"_a = before, "after_project"_a = after, "defer"_a = a["defer"],
                    "deps"_a = a["deps"], "prior_run_results_dir"_a = a["artifacts_dir_last_run"]);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.transition") {
    qm::import(m, "os");
    qm::from_import(m, "typing", {"Optional"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect", "DBTVersion"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});

    qm::Class(m, "DBTTransition")
        .ann("before", "DBTProject")
        .ann("after", "DBTProject")
        .ann("defer", "bool")
        .def("__init__(self, before_project: DBTProject, after_project: DBTProject, defer=True, deps=False, "
             "prior_run_results_dir: Optional[str] = None)",
             init)
        .classmethod("create_for_ci(cls, project_dir: str, target_dir: str, artifacts_dir_main: str, "
                     "dialect: DBTDialect, version: DBTVersion, deps: bool = True, defer: bool = True, "
                     "artifacts_dir_last_run: Optional[str] = None)",
                     create_for_ci)
        .build();
}
