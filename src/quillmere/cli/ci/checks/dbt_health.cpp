// Whether a dbt project is in working order: debug, deps, parse and docs
// generate in turn, each announced with its outcome and dbt's output; the
// first stage that fails ends the check.
#include "quillmere/runtime/toolkit.hpp"

#include <functional>

namespace {
namespace py = pybind11;

struct Stage {
    const char* name;
    std::function<py::object(py::handle)> run;
};

py::object command(py::handle project, const char* word) {
    return project.attr("run_dbt_command")(qm::words({word}));
}

void say(py::handle value) { qm::builtin("print")(value); }

py::object run_dbt_health_check(qm::Args& a) {
    py::object project = a["dbt_project"];
    const Stage stages[] = {
        {"dbt debug", [](py::handle p) { return command(p, "debug"); }},
        {"dbt deps", [](py::handle p) { return command(p, "deps"); }},
        {"dbt parse", [](py::handle p) { return p.attr("dbt_parse")(); }},
        {"dbt docs generate", [](py::handle p) { return p.attr("dbt_docs_generate")(); }},
    };
    for (const Stage& stage : stages) {
        std::string name(stage.name);
        say(py::str("Running " + name + "..."));
        py::list outcome = qm::unpack(stage.run(project), 3);
        py::object stdout_ = outcome[0], stderr_ = outcome[1], success = outcome[2];
        if (qm::truthy(success)) {
            say(py::str("\u2705 " + name + " successful"));
            say(stdout_);
            continue;
        }
        say(py::str("\u274c " + name + " failed"));
        say(stdout_);
        say(stderr_);
        qm::raise(qm::builtin("Exception"), name + " failed");
    }
    return py::none();
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.ci.checks.dbt_health") {
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::def(m, "run_dbt_health_check(dbt_project: DBTProject)", run_dbt_health_check);
}
