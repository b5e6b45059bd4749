// The slim CI check: builds what the pull request changed and reports the
// outcome on its check run and in the pull-request comment.
#include "quillmere/runtime/toolkit.hpp"

#include <algorithm>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.ci.steps.slim_ci";
constexpr qm::Namespace own{MODULE};

// The most of dbt's output (or of an error text) a check run shows: its end,
// where dbt's summary and errors are.  GitHub refuses outputs of more than
// 65535 characters.
constexpr Py_ssize_t SHOWN_OUTPUT = 60000;

// `text` as a fenced code block: its last SHOWN_OUTPUT characters, between
// fence lines of backticks only, longer than any backtick run inside, so
// neither a language tag nor an early close can eat the text.  When cut, a
// line saying so stands before the block.
py::str fenced(py::handle value) {
    py::str text = py::str(value);
    py::str notice("");
    if (py::len(text) > static_cast<size_t>(SHOWN_OUTPUT)) {
        text = py::str(text[py::slice(py::int_(-SHOWN_OUTPUT), py::none(), py::none())]);
        notice = py::str("\u2026 (cut to the last {} characters)\n").format(SHOWN_OUTPUT);
    }
    size_t longest = 0;
    for (py::handle run : qm::late("re", "findall")("`+", text)) longest = std::max(longest, py::len(run));
    py::str fence = py::str(std::string(std::max<size_t>(3, longest + 1), '`'));
    bool line_ended = !qm::truthy(text) || qm::truthy(text.attr("endswith")("\n"));
    py::str close = line_ended ? fence : py::str(py::str("\n") + fence);
    return py::str(notice + fence + py::str("\n") + text + close);
}

// The invocation id of the run results a project holds, or None.
py::object invocation_id(py::handle project) {
    if (!py::hasattr(project, "run_results")) return py::none();
    py::object document = project.attr("run_results");
    if (!py::isinstance<py::dict>(document)) return py::none();
    py::object metadata = document.attr("get")("metadata");
    if (!py::isinstance<py::dict>(metadata)) return py::none();
    return metadata.attr("get")("invocation_id");
}

void report_failure(py::handle self, py::handle output) {
    py::str shown = fenced(output);
    self.attr("update_github_check_output")("title"_a = py::str(self.attr("name")) + py::str(" failed"),
                                            "summary"_a = shown, "text"_a = shown);
}

// The check passes when the build wrote run results of its own, every node
// in them passed, and dbt itself reported success.
void check(py::handle self, qm::Args& a) {
    py::object transition = a["transition"];
    py::object after = transition.attr("after");
    // A retry leaves the earlier run's results in place when it dies before
    // writing its own: those are not this build's.
    py::object earlier = invocation_id(after);
    py::list outcome = qm::unpack(
        own("run_slim_ci")(transition, "ci_schema"_a = a["ci_schema"], "retry"_a = a["retry"]), 3);
    py::object stdout_ = outcome[0], success = outcome[2];

    py::object results = after.attr("get_run_results")();
    bool fresh = qm::truthy(results) && (earlier.is_none() || !qm::eq(invocation_id(after), earlier));
    if (fresh) {
        py::object summary = own("get_slim_ci_summary")(transition);
        self.attr("update_github_check_output")("title"_a = "Slim CI", "summary"_a = summary);
        a["create_comment"](py::str("Slim CI Results:\n") + summary);
        if (qm::truthy(own("get_slim_ci_success")(transition)) && qm::truthy(success)) {
            self.attr("on_success")();
            return;
        }
    }
    report_failure(self, stdout_);
    self.attr("on_fail")();
}

py::object run(qm::Args& a) {
    py::object self = a["self"];
    self.attr("on_start")();
    try {
        check(self, a);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("on_fail")();
        report_failure(self, e.value());
        throw;
    }
    return py::none();
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.ci.steps.slim_ci") {
    qm::import(m, "re");
    qm::from_import(m, "quillmere.cli.ci.checks.slim_ci",
                    {"get_slim_ci_success", "get_slim_ci_summary", "run_slim_ci"});
    qm::from_import(m, "quillmere.cli.ci.steps.base", {"BaseCIStep"});

    qm::Class(m, "SlimCICheck", py::make_tuple(m.attr("BaseCIStep")))
        .def("__init__(self)",
             [](qm::Args& a) -> py::object {
                 qm::builtin("super")(own("SlimCICheck"), a["self"])
                     .attr("__init__")("id"_a = "slim_ci", "name"_a = "Slim CI");
                 return py::none();
             })
        .def("run(self, transition, ci_schema, retry, create_comment)", run)
        .build();
}
