// The CI bot: inside a GitHub Actions run on a pull request it queues one
// check run per configured step on the head commit, then runs the steps in
// order, and keeps one pull-request comment up to date.
#include "quillmere/cli/ci/check_run_edits.hpp"
#include "quillmere/runtime/toolkit.hpp"

#include <csignal>
#include <memory>
#include <utility>
#include <vector>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.ci.github_bot";

constexpr qm::Namespace own{MODULE};

// "# Quillmere CI <feather>\n\n": the comment the bot keeps starts with it.
constexpr const char* COMMENT_HEADER = "# Quillmere CI \xF0\x9F\xAA\xB6\n\n";

// PostgreSQL cuts identifiers at 63 bytes: a longer schema name is shortened
// to a prefix and a digest of the whole name, so that two pull requests never
// share a schema.
constexpr size_t IDENTIFIER_BYTES = 63;
constexpr size_t KEPT_CHARACTERS = 54;
constexpr size_t DIGEST_DIGITS = 8;

py::object shortened_identifier(py::object name) {
    py::bytes encoded = name.attr("encode")("utf-8");
    if (py::len(encoded) <= IDENTIFIER_BYTES) return name;
    py::object digest = own("hashlib").attr("sha256")(encoded).attr("hexdigest")();
    py::object prefix = name[py::slice(0, KEPT_CHARACTERS, 1)];
    py::object digits = digest[py::slice(0, DIGEST_DIGITS, 1)];
    return py::str("{}_{}").format(prefix, digits);
}

// The token travels in a request header, which carries tabs, spaces, visible
// ASCII and the characters U+0080-U+00FF only.  A token holding any other
// (a line break inside a pasted secret) is refused by its position, never
// shown: requests' own error would quote the header, token and all.
void require_header_token(py::handle token) {
    if (!py::isinstance<py::str>(token)) return;
    long position = 0;
    for (py::handle c : token) {
        long code = qm::builtin("ord")(c).cast<long>();
        if (code != '\t' && (code < 0x20 || code == 0x7F || code > 0xFF)) {
            qm::raise(PyExc_ValueError,
                      "the GitHub token holds a character that a request header cannot carry (position " +
                          std::to_string(position) + ")");
        }
        ++position;
    }
}

// A check run that was created for a step, whether the step has started, and
// whether it is the one running.
struct Queued {
    py::object step;
    py::object check_run;
    bool started = false;
    bool running = false;
};

using qm::ci::closing_edit;

void complete(const Queued& entry, const char* conclusion, py::object title, const char* summary) {
    py::dict output;
    output["title"] = title;
    output["summary"] = summary;
    py::dict fields;
    fields["status"] = own("GithubCheckStatus").attr("COMPLETED");
    fields["conclusion"] = own("GithubCheckConclusion").attr(conclusion);
    fields["output"] = output;
    closing_edit(entry.check_run, fields);
}

// Completes, as failed, the check run of a step whose `run` returned without
// completing it: a check run never stays open after its step.
void complete_if_open(const Queued& entry) {
    if (qm::eq(entry.check_run.attr("status"), own("GithubCheckStatus").attr("COMPLETED"))) return;
    complete(entry, "FAILURE", py::str("{} failed").format(entry.step.attr("name")),
             "The step ended without reporting a result.");
}

// Leaves no check run open when the run stops early: the check runs of the
// steps that never started are cancelled, and the step that raised is marked
// failed unless it completed its check run itself (the slim CI step does).
// A step that raised before it reported anything gets an output saying so;
// one that raised while in progress keeps the output it last sent.  Errors
// here are dropped: the error that stopped the run is the one to report.
void close_queued(const std::vector<Queued>& queued) {
    py::object statuses = own("GithubCheckStatus");
    for (const auto& entry : queued) {
        if (entry.started && !entry.running) continue;
        try {
            py::object name = entry.step.attr("name");
            if (!entry.started) {
                complete(entry, "CANCELLED", py::str("{} cancelled").format(name),
                         "Not run: the CI run stopped before this step.");
                continue;
            }
            py::object status = entry.check_run.attr("status");
            if (qm::eq(status, statuses.attr("QUEUED"))) {
                complete(entry, "FAILURE", py::str("{} failed").format(name),
                         "The step stopped with an error before it reported.");
            } else if (!qm::eq(status, statuses.attr("COMPLETED"))) {
                py::dict fields;
                fields["status"] = statuses.attr("COMPLETED");
                fields["conclusion"] = own("GithubCheckConclusion").attr("FAILURE");
                closing_edit(entry.check_run, fields);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// The signals that stop a CI run: SIGINT, and SIGTERM, which GitHub Actions
// sends 7.5 s after SIGINT when a run is cancelled (and a container stop
// sends alone), SIGKILL following 2.5 s later.  While the steps run, both
// raise in the main thread (KeyboardInterrupt, and SystemExit with status
// 143 for SIGTERM), so the run is closed out as after any error.  What
// catches the stop on the way (dbt catches every exception of its own runs,
// then waits for the model it runs to end) is made to let go: the stop is
// raised again every STOP_REPEAT seconds until the close-out begins, and
// once more when the step returns.  The close-out has until its deadline:
// SIGINT_CLOSE seconds after SIGINT, SIGTERM_CLOSE after SIGTERM.  While it
// runs, SIGTERM is held back (only bringing the deadline nearer); a second
// SIGINT still ends the run at once.  Handlers that the application set
// itself are left alone.
constexpr double STOP_REPEAT = 0.25;
constexpr double SIGINT_CLOSE = 6.0;
constexpr double SIGTERM_CLOSE = 2.0;

class StopSignals {
public:
    StopSignals() : state_(std::make_shared<State>()) {
        py::object threading = own("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        py::object signal = own("signal");
        auto state = state_;
        py::cpp_function handler([state](py::object signum, py::object) {
            int number = signum.cast<int>();
            if (number == SIGALRM) {
                if (!state->closing && state->received) raise_stop(state->received);
                return;
            }
            state->received = number;
            double now = own("time").attr("monotonic")().cast<double>();
            double deadline = now + (number == SIGINT ? SIGINT_CLOSE : SIGTERM_CLOSE);
            if (state->deadline == 0 || deadline < state->deadline) state->deadline = deadline;
            if (state->closing) {
                qm::ci::close_out_deadline = state->deadline;
                if (number != SIGINT) return;
            } else if (state->repeats && !state->repeating) {
                own("signal").attr("setitimer")(own("signal").attr("ITIMER_REAL"), STOP_REPEAT, STOP_REPEAT);
                state->repeating = true;
            }
            raise_stop(number);
        });
        watch(signal, "SIGINT", signal.attr("default_int_handler"), handler);
        watch(signal, "SIGTERM", signal.attr("SIG_DFL"), handler);
        state->repeats = watch(signal, "SIGALRM", signal.attr("SIG_DFL"), handler);
    }

    // The close-out begins: no more repeats, and the closing edits keep to
    // the deadline of the stop that caused it, if one did.
    void closing() {
        state_->closing = true;
        stop_repeating();
        qm::ci::close_out_deadline = state_->deadline;
    }

    // Raises the stop again when one came while the last step ran.
    void raise_if_received() const {
        if (state_->received) raise_stop(state_->received);
    }

    void restore() {
        stop_repeating();
        qm::ci::close_out_deadline = 0;
        py::object signal = own("signal");
        for (auto& [number, previous] : saved_) signal.attr("signal")(number, previous);
        saved_.clear();
    }

private:
    struct State {
        int received = 0;
        double deadline = 0;
        bool closing = false;
        bool repeats = false;
        bool repeating = false;
    };

    [[noreturn]] static void raise_stop(int signum) {
        if (signum == SIGINT) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        qm::raise_instance(qm::builtin("SystemExit")(128 + signum));
    }

    void stop_repeating() {
        if (!state_->repeating) return;
        py::object signal = own("signal");
        signal.attr("setitimer")(signal.attr("ITIMER_REAL"), 0);
        state_->repeating = false;
    }

    bool watch(py::handle signal, const char* name, py::handle expected, py::handle handler) {
        py::object number = signal.attr(name);
        py::object previous = signal.attr("getsignal")(number);
        if (!previous.is(expected)) return false;
        signal.attr("signal")(number, handler);
        saved_.emplace_back(number, previous);
        return true;
    }

    std::shared_ptr<State> state_;
    std::vector<std::pair<py::object, py::object>> saved_;
};

// The names `run` takes by position or keyword; keyword-only parameters and
// catch-all parameters receive nothing from the bot.
py::set run_parameter_names(py::handle step) {
    py::object parameter = own("inspect").attr("Parameter");
    py::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::set names;
    py::object signature = own("inspect").attr("signature")(step.attr("run"));
    for (auto p : signature.attr("parameters").attr("values")()) {
        if (qm::eq(p.attr("kind"), positional_or_keyword)) names.add(p.attr("name"));
    }
    return names;
}

bool takes_arguments(py::handle step, const py::dict& kwargs) {
    try {
        own("inspect").attr("signature")(step.attr("run")).attr("bind")(**kwargs);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

// Queues a check run for every configured step, then runs the steps in
// order.  Each step receives the offered keywords its `run` names.
void run_queued(py::handle self, py::dict& kwargs, std::vector<Queued>& queued, const StopSignals& stops) {
    py::object head_sha = self.attr("_pull_request").attr("head").attr("sha");
    for (auto step_class : self.attr("config").attr("steps")) {
        py::object step = step_class();
        py::object check_run = self.attr("_repo").attr("create_check_run")(
            "name"_a = step.attr("name"), "head_sha"_a = head_sha,
            "status"_a = own("GithubCheckStatus").attr("QUEUED"));
        queued.push_back({step, check_run});
        step.attr("register_check_run")(check_run);
        self.attr("queued_ci_steps").attr("append")(step);
    }
    for (auto step : self.attr("queued_ci_steps")) {
        py::set names = run_parameter_names(step);
        kwargs["ci_schema"] = self.attr("ci_schema");
        py::dict kept;
        for (auto item : kwargs) {
            if (names.contains(item.first)) kept[item.first] = item.second;
        }
        // A run that cannot take these arguments fails at the call without
        // starting; the call still raises the interpreter's own error for it.
        Queued* entry = nullptr;
        for (auto& e : queued) {
            if (e.step.is(step)) entry = &e;
        }
        if (entry && takes_arguments(step, kept)) entry->started = entry->running = true;
        step.attr("run")(**kept);
        if (entry) {
            complete_if_open(*entry);
            entry->running = false;
        }
        stops.raise_if_received();
    }
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.ci.github_bot") {
    qm::import(m, "hashlib");
    qm::import(m, "inspect");
    qm::import(m, "requests");
    qm::import(m, "signal");
    qm::import(m, "threading");
    qm::import(m, "time");
    qm::from_import(m, "typing", {"Any", "List", "Optional"});
    qm::from_import(m, "github", {"Github", "GithubException"});
    qm::from_import(m, "quillmere.cli.ci.github_models",
                    {"GithubCheckConclusion", "GithubCheckStatus", "GithubEvent"});

    // Tries of an edit that closes a check run, and the seconds before the
    // second try (doubled before each later one).
    m.attr("CLOSE_ATTEMPTS") = 3;
    m.attr("CLOSE_BACKOFF") = 1.0;

    qm::Class(m, "CIConfig")
        .ann("steps", "List[Any]")
        .def("__init__(self, steps: List[Any])", [](qm::Args& a) -> py::object {
            a["self"].attr("steps") = a["steps"];
            return py::none();
        })
        .build();

    qm::Class(m, "GithubCIBot")
        .def("__init__(self, token: str, config: CIConfig, event: Optional[GithubEvent] = None, "
             "github_api_url: Optional[str] = None, client: Optional[Github] = None)",
             [](qm::Args& a) -> py::object {
                 py::object self = a["self"];
                 require_header_token(a["token"]);
                 self.attr("_token") = a["token"];
                 if (!a.none("client")) {
                     self.attr("_client") = a["client"];
                 } else if (qm::truthy(a["github_api_url"])) {
                     self.attr("_client") = own("Github")("login_or_token"_a = a["token"],
                                                          "base_url"_a = a["github_api_url"]);
                 } else {
                     self.attr("_client") = own("Github")("login_or_token"_a = a["token"]);
                 }
                 self.attr("_event") = a.none("event") ? own("GithubEvent").attr("from_env")() : a["event"];
                 py::object info = self.attr("_event").attr("pull_request_info");
                 self.attr("_repo") = self.attr("_client").attr("get_repo")(info.attr("full_repo_path"), "lazy"_a = true);
                 self.attr("_pull_request") = self.attr("_repo").attr("get_pull")(info.attr("pr_number"));
                 self.attr("_issue") = self.attr("_repo").attr("get_issue")(info.attr("pr_number"));
                 self.attr("config") = a["config"];
                 self.attr("queued_ci_steps") = py::list();
                 return py::none();
             })
        .property("ci_schema(self) -> str", [](qm::Args& a) -> py::object {
            py::object pr_id = a["self"].attr("_event").attr("pull_request_info").attr("pr_id");
            py::object name = py::str("quillmere_ci_") + pr_id.attr("replace")("-", "_").attr("replace")(".", "_");
            return shortened_identifier(name);
        })
        .def("create_or_update_comment(self, contents: str) -> None", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            py::str header(COMMENT_HEADER);
            py::object body = header + a["contents"];
            py::object issue = self.attr("_issue");
            for (auto comment : issue.attr("get_comments")()) {
                py::object text = comment.attr("body");
                if (!py::isinstance<py::str>(text) || !qm::truthy(text.attr("startswith")(header))) continue;
                try {
                    comment.attr("edit")(body);
                    return py::none();
                } catch (py::error_already_set& e) {
                    // A comment the token may not edit (a person's copy of
                    // the header, say): the bot's own comment may come later
                    // in the listing.
                    if (!e.matches(own("GithubException"))) throw;
                    py::object status = e.value().attr("status");
                    if (!qm::eq(status, py::int_(403)) && !qm::eq(status, py::int_(404))) throw;
                }
            }
            issue.attr("create_comment")(body);
            return py::none();
        })
        .def("run_steps(self, **kwargs) -> None", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            py::dict kwargs = a["kwargs"];
            std::vector<Queued> queued;
            StopSignals stops;
            return qm::finally(
                [&]() -> py::object {
                    try {
                        run_queued(self, kwargs, queued, stops);
                    } catch (py::error_already_set&) {
                        stops.closing();
                        close_queued(queued);
                        // A run told to stop ends as stopped, whatever
                        // failed on the way out.
                        stops.raise_if_received();
                        throw;
                    }
                    return py::none();
                },
                [&] { stops.restore(); });
        })
        .build();
}
