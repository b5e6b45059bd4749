// The log facade of the unattended commands and the cloud client: every
// message is printed bare on standard output and, when the installation has a
// log service token, shipped to the hosted log service with the organisation
// id as context.
//
// The service's source token comes from QUILLMERE_LOG_TOKEN and its host from
// QUILLMERE_LOG_HOST (the client library's default when unset), both read
// when a Logger is made.  Without a token nothing is shipped.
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

// The log service's handler, or None when there is no token or the client
// cannot be set up: logging must never stop the command it logs for.
py::object log_service_handler() {
    py::object token = setting("QUILLMERE_LOG_TOKEN");
    if (token.is_none()) return py::none();
    py::dict kwargs;
    kwargs["source_token"] = token;
    py::object host = setting("QUILLMERE_LOG_HOST");
    if (!host.is_none()) kwargs["host"] = host;
    try {
        return own("logtail").attr("LogtailHandler")(**kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        own("sys").attr("stderr").attr("write")(py::str("Log service unavailable, not shipping logs: {}\n").format(e.value()));
        return py::none();
    }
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
        .def("__init__(self, org)", [](qm::Args& a) -> py::object {
            py::object self = a["self"], logging = own("logging");
            self.attr("org") = a["org"];
            py::object logger = logging.attr("getLogger")(MODULE);
            self.attr("logger") = logger;
            logger.attr("setLevel")(logging.attr("INFO"));
            // Whatever an earlier instance attached is dropped, not closed.
            logger.attr("handlers") = py::list();
            py::object shipping = log_service_handler();
            if (!shipping.is_none()) logger.attr("addHandler")(shipping);
            logger.attr("addHandler")(logging.attr("StreamHandler")(own("sys").attr("stdout")));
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
