// The steps that report on their check run without checking anything yet:
// a running message, a fixed wait, then a message pointing to the cloud
// dashboard, and the conclusion skipped.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

namespace qm::ci {

struct Placeholder {
    const char* module;
    const char* class_name;
    const char* id;
    const char* name;  // also the title of both outputs
    const char* running_summary;
    int wait_seconds;
    const char* final_summary;
};

inline void placeholder_step(py::module_& m, const Placeholder& p) {
    qm::from_import(m, "quillmere.cli.ci.github_models", {"GithubCheckConclusion"});
    qm::from_import(m, "quillmere.cli.ci.steps.base", {"BaseCIStep"});
    qm::import(m, "time");
    Class(m, p.class_name, py::make_tuple(m.attr("BaseCIStep")))
        .def("__init__(self)",
             [p](Args& a) -> py::object {
                 Namespace own{p.module};
                 builtin("super")(own(p.class_name), a["self"])
                     .attr("__init__")("id"_a = p.id, "name"_a = p.name);
                 return py::none();
             })
        .def("run(self) -> None",
             [p](Args& a) -> py::object {
                 Namespace own{p.module};
                 py::object self = a["self"];
                 self.attr("on_start")();
                 self.attr("update_github_check_output")("title"_a = p.name, "summary"_a = p.running_summary);
                 own("time").attr("sleep")(p.wait_seconds);
                 self.attr("update_github_check_output")("title"_a = p.name, "summary"_a = p.final_summary);
                 self.attr("on_complete")(own("GithubCheckConclusion").attr("SKIPPED"));
                 return py::none();
             })
        .build();
}

}  // namespace qm::ci
