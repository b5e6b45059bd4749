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
// where dbt's summary and errors are.
constexpr Py_ssize_t SHOWN_OUTPUT = 60000;
// GitHub refuses a check-run summary or text of more than 65535 bytes
// (UTF-8), and with it the whole edit.
constexpr Py_ssize_t OUTPUT_BYTES = 65535;

Py_ssize_t utf8_size(py::handle text) {
    return py::len(text.attr("encode")("utf-8", "surrogatepass"));
}

// `text` as a code block: between fence lines of backticks only, longer than
// any backtick run inside, so neither a language tag nor an early close can
// eat the text; or, where such fences would take more than a tenth of the
// room, indented by four blanks (a block that no text can close).  When the
// text is cut, a line saying so stands before the block.
size_t longest_backtick_run(const py::str& text) {
    size_t longest = 0;
    for (py::handle run : qm::late("re", "findall")("`+", text)) longest = std::max(longest, py::len(run));
    return longest;
}

py::str fenced_form(const py::str& notice, const py::str& text) {
    py::str fence = py::str(std::string(std::max<size_t>(3, longest_backtick_run(text) + 1), '`'));
    bool line_ended = !qm::truthy(text) || qm::truthy(text.attr("endswith")("\n"));
    py::str close = line_ended ? fence : py::str(py::str("\n") + fence);
    return py::str(notice + fence + py::str("\n") + text + close);
}

py::str indented_form(const py::str& notice, const py::str& text) {
    py::list lines;
    for (auto line : text.attr("splitlines")()) lines.append(py::str("    ") + py::str(line));
    // An indented block cannot follow a paragraph directly.
    py::str gap = qm::truthy(notice) ? py::str("\n") : py::str("");
    return py::str(notice + gap + py::str("\n").attr("join")(lines));
}

using Form = py::str (*)(const py::str&, const py::str&);

// The block of the last `kept` characters of `text` in `form`.
py::str block_of_tail(const py::str& text, Py_ssize_t kept, Form form) {
    if (kept >= static_cast<Py_ssize_t>(py::len(text))) return form(py::str(""), text);
    py::str tail = kept == 0 ? py::str("") : py::str(text[py::slice(py::int_(-kept), py::none(), py::none())]);
    return form(py::str("\u2026 (cut to the last {} characters)\n").format(kept), tail);
}

// The end of `value`'s text as a code block of at most `room` bytes, the
// fences and the cut notice counted: its last SHOWN_OUTPUT characters, or as
// many as fit.
py::str fenced(py::handle value, Py_ssize_t room = OUTPUT_BYTES) {
    py::str text = py::str(value);
    Py_ssize_t most = std::min<Py_ssize_t>(py::len(text), SHOWN_OUTPUT);
    py::str block = block_of_tail(text, most, fenced_form);
    if (utf8_size(block) <= room) return block;
    py::str tail = most == 0 ? py::str("") : py::str(text[py::slice(py::int_(-most), py::none(), py::none())]);
    Py_ssize_t fences = 2 * static_cast<Py_ssize_t>(std::max<size_t>(3, longest_backtick_run(tail) + 1));
    Form form = fences <= room / 10 ? fenced_form : indented_form;
    block = block_of_tail(text, most, form);
    if (utf8_size(block) <= room) return block;
    // The longest tail that fits: a block grows with its tail.
    Py_ssize_t fits = 0, fails = most;
    py::str best = block_of_tail(text, 0, form);
    while (fails - fits > 1) {
        Py_ssize_t middle = fits + (fails - fits) / 2;
        block = block_of_tail(text, middle, form);
        if (utf8_size(block) <= room) {
            fits = middle;
            best = block;
        } else {
            fails = middle;
        }
    }
    return best;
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

// The nodes the build left out because they would write outside the CI
// schema, one list item a line, with which the check run's text begins; at
// most half the text's room.
py::str excluded_text(py::handle after) {
    py::object lines = py::getattr(after, "slim_ci_excluded", py::none());
    if (!qm::truthy(lines)) return py::str("");
    py::str text("");
    Py_ssize_t count = py::len(lines), shown = 0;
    for (auto line : lines) {
        py::str item = py::str("- {}\n").format(line);
        if (utf8_size(text) + utf8_size(item) > OUTPUT_BYTES / 2) break;
        text = py::str(text + item);
        ++shown;
    }
    if (shown < count) text = py::str(text + py::str("- \u2026 and {} more\n").format(count - shown));
    return text;
}

void report_failure(py::handle self, py::handle output, const py::str& excluded) {
    py::str shown = fenced(output);
    // The list, a blank line, then the output.
    py::str text = qm::truthy(excluded)
                       ? py::str(excluded + py::str("\n") + fenced(output, OUTPUT_BYTES - utf8_size(excluded) - 1))
                       : shown;
    self.attr("update_github_check_output")("title"_a = py::str(self.attr("name")) + py::str(" failed"),
                                            "summary"_a = shown, "text"_a = text);
}

// The report as the check run's summary.  One over GitHub's limit in bytes
// (the report counts characters) loses its details, then its table; the
// comment keeps the whole report.
py::object check_run_summary(py::handle transition, py::handle report) {
    if (utf8_size(report) <= OUTPUT_BYTES) return py::reinterpret_borrow<py::object>(report);
    py::object shorter = own("get_slim_ci_summary")(transition, "append_details"_a = false);
    if (utf8_size(shorter) <= OUTPUT_BYTES) return shorter;
    py::tuple parts = shorter.attr("partition")(" ### Summary\n");
    py::object report_module = py::module_::import("quillmere.cli.ci.checks.slim_ci");
    return parts[0] + parts[1] + report_module.attr("TRUNCATE_NOTIFICATION_HELPER") +
           report_module.attr("FULL_TRUNCATE_MSG");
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
    py::str excluded = excluded_text(after);

    py::object results = after.attr("get_run_results")();
    bool fresh = qm::truthy(results) && (earlier.is_none() || !qm::eq(invocation_id(after), earlier));
    if (fresh) {
        py::object summary = own("get_slim_ci_summary")(transition);
        self.attr("update_github_check_output")("title"_a = "Slim CI", "summary"_a = check_run_summary(transition, summary),
                                                "text"_a = excluded);
        a["create_comment"](py::str("Slim CI Results:\n") + summary);
        if (qm::truthy(own("get_slim_ci_success")(transition)) && qm::truthy(success)) {
            self.attr("on_success")();
            return;
        }
    }
    report_failure(self, stdout_, excluded);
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
        report_failure(self, e.value(), excluded_text(py::getattr(a["transition"], "after", py::none())));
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
