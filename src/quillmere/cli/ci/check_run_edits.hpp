// Edits of GitHub check runs.  Every edit, a step's own and the bot's
// closing ones, goes through `closing_edit`: a check run left behind in a
// wrong state stays that way on the pull request, and PyGithub's own retry
// never sends a PATCH again.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

namespace qm::ci {

namespace py = pybind11;

// The settings and the clients live in the bot's module, read at call time.
inline py::object bot_module(const char* name) { return qm::late("quillmere.cli.ci.github_bot", name); }

// While a stopped run closes its check runs: the time.monotonic() by which
// it must be done (GitHub's cancellation sends SIGTERM 7.5 s after SIGINT,
// and SIGKILL 2.5 s after SIGTERM).  0 otherwise.
inline double close_out_deadline = 0.0;

// Whether a failed request may pass when sent again: GitHub's 5xx, or the
// connection failing on the way.
inline bool transient(const py::error_already_set& e) {
    if (e.matches(bot_module("GithubException"))) {
        py::object status = e.value().attr("status");
        return py::isinstance<py::int_>(status) && status.cast<long>() >= 500;
    }
    py::object exceptions = bot_module("requests").attr("exceptions");
    return e.matches(exceptions.attr("ConnectionError")) || e.matches(exceptions.attr("Timeout"));
}

// PyGithub spaces writes a second apart; a close-out that has to be done
// within a couple of seconds cannot wait for that.  The check run gets a
// requester of its own, the same but for the spacing.
inline void unthrottle(py::handle check_run) {
    py::object requester = py::getattr(check_run, "requester", py::none());
    py::object settings = py::getattr(requester, "kwargs", py::none());
    if (!py::isinstance<py::dict>(settings)) return;
    py::dict kwargs = py::reinterpret_borrow<py::dict>(settings);
    if (kwargs.attr("get")("seconds_between_requests").is_none() &&
        kwargs.attr("get")("seconds_between_writes").is_none()) {
        return;
    }
    kwargs["seconds_between_requests"] = py::none();
    kwargs["seconds_between_writes"] = py::none();
    check_run.attr("_requester") = py::type::of(requester)(**kwargs);
}

// One check-run edit.  A transient failure is tried again, up to
// CLOSE_ATTEMPTS times, after CLOSE_BACKOFF seconds and twice that each time
// after.  While a stopped run closes out, no wait takes more than a third of
// the time left before its deadline (what is left serves the other check
// runs), nothing is tried once the deadline has passed, and PyGithub's
// spacing of writes is left out.  Edits set
// fields to given values, so sending one twice does no harm.
inline void closing_edit(py::handle check_run, const py::dict& fields) {
    long attempts = bot_module("CLOSE_ATTEMPTS").cast<long>();
    double pause = bot_module("CLOSE_BACKOFF").cast<double>();
    py::object time = bot_module("time");
    if (close_out_deadline > 0) unthrottle(check_run);
    for (long attempt = 1;; ++attempt) {
        try {
            check_run.attr("edit")(**fields);
            return;
        } catch (py::error_already_set& e) {
            if (attempt >= attempts || !transient(e)) throw;
            if (close_out_deadline > 0) {
                double left = close_out_deadline - time.attr("monotonic")().cast<double>();
                if (left <= 0) throw;
                pause = std::min(pause, left / 3);
            }
        }
        time.attr("sleep")(pause);
        pause *= 2;
    }
}

}  // namespace qm::ci
