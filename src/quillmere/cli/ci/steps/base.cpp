// The base of every pull-request check: a step reports on one GitHub check
// run, which the CI bot creates queued and hands over before any step runs.
// A subclass does its work in `run`; the other operations each make one edit
// of the check run, tried again when GitHub fails on the way.
#include "quillmere/cli/ci/check_run_edits.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr qm::Namespace own{"quillmere.cli.ci.steps.base"};

// Both helpers look up enum members through this module's import of github_models, for example
// status("COMPLETED").
py::object status(const char* member) { return own("GithubCheckStatus").attr(member); }
py::object conclusion(const char* member) { return own("GithubCheckConclusion").attr(member); }

// Every status change and output update goes through this one call with the object stored in
// check_run, which stays None until register_check_run sets it.
void edit(py::handle self, const py::dict& fields) { qm::ci::closing_edit(self.attr("check_run"), fields); }

}  // namespace

QUILLMERE_MODULE("quillmere.cli.ci.steps.base") {
    qm::from_import(m, "typing", {"Any", "Optional"});
    qm::from_import(m, "quillmere.cli.ci.github_models", {"GithubCheckConclusion", "GithubCheckStatus"});

    qm::Class(m, "BaseCIStep")
        .def("__init__(self, id: str, name: str)", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            self.attr("id") = a["id"];
            self.attr("name") = a["name"];
            // title, summary and text hold the last output sent by update_github_check_output.
            self.attr("title") = py::none();
            self.attr("summary") = py::none();
            self.attr("text") = py::none();
            self.attr("check_run") = py::none();
            return py::none();
        })
        .def("register_check_run(self, check_run: Any) -> None", [](qm::Args& a) -> py::object {
            a["self"].attr("check_run") = a["check_run"];
            return py::none();
        })
        .def("run(self) -> None", [](qm::Args&) -> py::object {
            // Subclasses override this method; the base raises NotImplementedError with no
            // message.
            qm::raise(PyExc_NotImplementedError, py::none());
        })
        .def("on_success(self) -> None", [](qm::Args& a) -> py::object {
            edit(a["self"], py::dict("status"_a = status("COMPLETED"), "conclusion"_a = conclusion("SUCCESS")));
            return py::none();
        })
        .def("on_complete(self, conclusion: GithubCheckConclusion) -> None", [](qm::Args& a) -> py::object {
            // Unlike on_success and on_fail, the caller picks the conclusion, for example SKIPPED
            // for the placeholder steps.
            edit(a["self"], py::dict("status"_a = status("COMPLETED"), "conclusion"_a = a["conclusion"]));
            return py::none();
        })
        .def("on_start(self) -> None", [](qm::Args& a) -> py::object {
            // This edit sends a status only, with no conclusion; the three closing methods send
            // COMPLETED together with a conclusion.
            edit(a["self"], py::dict("status"_a = status("IN_PROGRESS")));
            return py::none();
        })
        .def("on_fail(self) -> None", [](qm::Args& a) -> py::object {
            edit(a["self"], py::dict("status"_a = status("COMPLETED"), "conclusion"_a = conclusion("FAILURE")));
            return py::none();
        })
        .def("update_github_check_output(self, title: Optional[str], summary: Optional[str], "
             "text: Optional[str] = None) -> None",
             [](qm::Args& a) -> py::object {
                 py::object self = a["self"];
                 self.attr("title") = a["title"];
                 self.attr("summary") = a["summary"];
                 py::dict output;
                 // Title and summary are always sent, even when None, whereas text is sent only
                 // when truthy.
                 output["title"] = a["title"];
                 output["summary"] = a["summary"];
                 // An empty or None text leaves self.text holding the text from the previous call.
                 if (qm::truthy(a["text"])) {
                     self.attr("text") = a["text"];
                     output["text"] = a["text"];
                 }
                 // The output fields go to the check run as a single edit under the "output" key,
                 // separate from the status edits.
                 edit(self, py::dict("output"_a = output));
                 return py::none();
             })
        .build();
}
