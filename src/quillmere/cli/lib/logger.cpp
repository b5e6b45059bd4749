// The log facade of the unattended commands and the cloud client: every
// message is printed bare on standard output and, when the installation has a
// log service token, shipped to the hosted log service with the organisation
// id as context.
//
// The service's source token comes from QUILLMERE_LOG_TOKEN and its host from
// QUILLMERE_LOG_HOST (the client library's default when unset), both read
// when a Logger is made.  Without a token nothing is shipped.
#include "quillmere/cli/lib/output.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.lib.logger";

constexpr qm::Namespace own{MODULE};

py::object setting(const char* name) {
    py::object value = own("os").attr("environ").attr("get")(name);
    return qm::truthy(value) ? value : py::none();
}

// Seconds one upload to the log service may take.
constexpr double UPLOAD_TIMEOUT = 2.0;
// Seconds a flush (at exit above all) waits for the queued records to go out.
constexpr double FLUSH_TIMEOUT = 3.0;

void notice(py::handle text) { own("sys").attr("stderr").attr("write")(text); }

// Shipping never holds the process.  The client's worker thread runs as a
// daemon, so the interpreter does not wait for it at exit (it retries a
// failing upload for more than a minute), and a flush, the one at exit
// included, waits at most FLUSH_TIMEOUT; after a flush that timed out the
// handler ships nothing more and later flushes return at once.
void bound_shipping(py::module_ m, py::object handler) {
    py::object ref = qm::late("weakref", "ref")(handler);
    handler.attr("ensure_flush_thread_alive") = qm::make_function(
        m, "ensure_flush_thread_alive()", [ref](qm::Args&) -> py::object {
            py::object h = ref();
            if (h.is_none()) return py::none();
            py::object current = h.attr("flush_thread");
            if (!current.is_none() && qm::truthy(current.attr("is_alive")())) return py::none();
            py::object worker = qm::late("logtail.flusher", "FlushWorker")(
                h.attr("uploader"), h.attr("pipe"), h.attr("buffer_capacity"), h.attr("flush_interval"),
                h.attr("check_interval"));
            worker.attr("daemon") = true;
            worker.attr("start")();
            h.attr("flush_thread") = worker;
            return py::none();
        });
    handler.attr("flush") = qm::make_function(m, "flush()", [ref](qm::Args&) -> py::object {
        py::object h = ref();
        if (h.is_none() || qm::truthy(py::getattr(h, "_gave_up", py::bool_(false)))) return py::none();
        py::object worker = h.attr("flush_thread");
        if (worker.is_none() || !qm::truthy(worker.attr("is_alive")())) return py::none();
        if (qm::truthy(worker.attr("flush")("timeout"_a = FLUSH_TIMEOUT))) return py::none();
        h.attr("_gave_up") = true;
        worker.attr("should_run") = false;
        notice(py::str("Log service did not take the logs within {} s; logs not yet shipped are dropped\n")
                   .format(FLUSH_TIMEOUT));
        return py::none();
    });
}

// The log service's handler, or None when there is no token or the client
// cannot be set up: logging must never stop the command it logs for.
py::object log_service_handler(py::module_ m) {
    py::object token = setting("QUILLMERE_LOG_TOKEN");
    if (token.is_none()) return py::none();
    py::dict kwargs;
    kwargs["source_token"] = token;
    py::object host = setting("QUILLMERE_LOG_HOST");
    if (!host.is_none()) kwargs["host"] = host;
    kwargs["timeout"] = UPLOAD_TIMEOUT;
    kwargs["flush_timeout"] = FLUSH_TIMEOUT;
    try {
        py::object handler = own("logtail").attr("LogtailHandler")(**kwargs);
        bound_shipping(m, handler);
        return handler;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        notice(py::str("Log service unavailable, not shipping logs: {}\n").format(e.value()));
        return py::none();
    }
}

// The handler that prints the messages on standard output.  A reader that
// went away (the log piped into a program that ended) ends the printing, not
// the run: the stream goes to the null device and the command carries on to
// its end (check runs closed, schema dropped) with the status it would have
// had.  Other failures are logging's own to report.
py::object printing_handler(py::module_ m) {
    py::object handler = own("logging").attr("StreamHandler")(own("sys").attr("stdout"));
    py::object ref = qm::late("weakref", "ref")(handler);
    handler.attr("handleError") = qm::make_function(m, "handleError(record)", [ref](qm::Args& a) -> py::object {
        py::object h = ref();
        if (h.is_none()) return py::none();
        py::object error = own("sys").attr("exc_info")()[py::int_(1)];
        if (!py::isinstance(error, py::handle(PyExc_BrokenPipeError))) {
            return own("logging").attr("StreamHandler").attr("handleError")(h, a["record"]);
        }
        if (!qm::output::to_null_device(h.attr("stream"))) {
            h.attr("setStream")(qm::builtin("open")(own("os").attr("devnull"), "w"));
        }
        return py::none();
    });
    return handler;
}

// Logs `message` at the shared logger's `level` method inside the log
// service context of the instance's organisation.
void log(qm::Args& a, const char* level, bool exc_info = false) {
    py::object self = a["self"];
    py::dict org;
    org["id"] = self.attr("org");
    qm::with_context(own("logtail").attr("context")("org"_a = org), [&] {
        py::object method = self.attr("logger").attr(level);
        if (exc_info) return method(a["message"], "exc_info"_a = true);
        return method(a["message"]);
    });
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.lib.logger") {
    qm::import(m, "os");
    qm::import(m, "sys");
    qm::import(m, "logging");
    qm::import(m, "logtail");

    qm::Class(m, "Logger")
        .def("__init__(self, org)", [m](qm::Args& a) -> py::object {
            py::object self = a["self"], logging = own("logging");
            self.attr("org") = a["org"];
            py::object logger = logging.attr("getLogger")(MODULE);
            self.attr("logger") = logger;
            logger.attr("setLevel")(logging.attr("INFO"));
            // Whatever an earlier instance attached is dropped, not closed.
            logger.attr("handlers") = py::list();
            py::object shipping = log_service_handler(m);
            if (!shipping.is_none()) logger.attr("addHandler")(shipping);
            logger.attr("addHandler")(printing_handler(m));
            return py::none();
        })
        .def("info(self, message)", [](qm::Args& a) -> py::object {
            log(a, "info");
            return py::none();
        })
        .def("error(self, message)", [](qm::Args& a) -> py::object {
            log(a, "error");
            return py::none();
        })
        .def("exception(self, message)", [](qm::Args& a) -> py::object {
            log(a, "exception", true);
            return py::none();
        })
        .build();
}
