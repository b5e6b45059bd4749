// The client of the cloud service that keeps an organisation's zipped dbt
// artifacts and starts its workflow runs.
//
// Each operation is one HTTP request through requests, and returns the reply
// object as it is: the callers decide what a status means.  Nothing is
// retried.  The service address is the setting QUILLMERE_CLOUD_API_URL, read
// whenever a client is made.  A download's or a registration's reply comes
// back as soon as its headers have arrived: the body, which may be large (or
// never needed), is the caller's to read or leave (and to close the reply).
//
// Every request has an overall deadline from its start, covering the
// connection, the request, the status line and headers and the body
// (REGISTRATION_DEADLINE for a workflow run, DOWNLOAD_DEADLINE for the
// transfers): before each connect, send and read, the socket's time-out is
// set to the time left (or to the request's own, shorter time-out).  No
// server can stretch a request by trickling bytes, and no thread watches
// the clock: the process stays single-threaded.  A request whose deadline
// passed raises requests' Timeout.
//
// The token travels as the service wants it (a query value of the downloads,
// a form field of the upload, a key of the workflow-run body).  It never
// leaves in an error: a transport failure is raised again as the same
// requests exception with the token, in every encoded form, written "***".
#include "quillmere/cloud/redaction.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using quillmere::cloud::redact;

constexpr const char* MODULE = "quillmere.cloud.api";

constexpr qm::Namespace own{MODULE};

// The address used when QUILLMERE_CLOUD_API_URL is not set.  A reserved name
// that never resolves, so a run without the setting fails at its first request.
constexpr const char* DEFAULT_API_URL = "https://api.quillmere.invalid";

// A new exception of the class of `error` (requests' exceptions take the
// message alone), or a plain RequestException when that class will not be
// made from a message.
py::object same_kind(py::handle error, py::handle message) {
    try {
        return py::type::handle_of(error)(message);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return own("requests").attr("RequestException")(message);
    }
}

// The seconds a socket may wait now: those left before `ends` (on
// time.monotonic()), or `limit` when that is a shorter number.  With none
// left, the socket time-out itself ("timed out"), which the HTTP libraries
// handle as any other.
py::object time_left(py::handle ends, py::handle limit) {
    py::object left = py::reinterpret_borrow<py::object>(ends) - own("time").attr("monotonic")();
    if (!qm::less(py::int_(0), left)) qm::raise(PyExc_TimeoutError, "timed out");
    bool number = py::isinstance<py::int_>(limit) || py::isinstance<py::float_>(limit);
    return number && qm::less(limit, left) ? py::reinterpret_borrow<py::object>(limit) : left;
}

py::object super_of(const char* cls, py::handle self) { return qm::builtin("super")(own(cls), self); }

// _DeadlineReader(raw, sock, ends): the raw stream of a reply (the socket's
// own), each read waiting at most the time left, or the read time-out the
// socket had when the reply began when that is shorter.
py::object reader_init(qm::Args& a) {
    py::object self = a["self"];
    self.attr("_raw") = a["raw"];
    self.attr("_sock") = a["sock"];
    self.attr("_ends") = a["ends"];
    self.attr("_idle") = a["sock"].attr("gettimeout")();
    return py::none();
}

py::object reader_readinto(qm::Args& a) {
    py::object self = a["self"];
    self.attr("_sock").attr("settimeout")(time_left(self.attr("_ends"), self.attr("_idle")));
    return self.attr("_raw").attr("readinto")(a["b"]);
}

py::object reader_close(qm::Args& a) {
    py::object self = a["self"];
    if (!qm::truthy(self.attr("closed"))) self.attr("_raw").attr("close")();
    return super_of("_DeadlineReader", self).attr("close")();
}

// The connection of one request (plain or TLS), made by the pool with
// `ends` among its keywords: it connects and sends within the time left,
// and its replies read through a _DeadlineReader.
py::object connection_init(qm::Args& a) {
    py::object self = a["self"];
    py::dict kwargs = a["kwargs"];
    py::object ends = kwargs.attr("pop")("ends");
    super_of("_DeadlineConnection", self).attr("__init__")(*py::tuple(a["args"]), **kwargs);
    self.attr("ends") = ends;
    return py::none();
}

py::object connection_connect(qm::Args& a) {
    py::object self = a["self"];
    self.attr("timeout") = time_left(self.attr("ends"), self.attr("timeout"));
    return super_of("_DeadlineConnection", self).attr("connect")();
}

// A send waits at most the time left: sendall's time-out covers the whole
// of what it sends.
py::object connection_send(qm::Args& a) {
    py::object self = a["self"];
    if (self.attr("sock").is_none()) self.attr("connect")();
    self.attr("sock").attr("settimeout")(time_left(self.attr("ends"), py::none()));
    return super_of("_DeadlineConnection", self).attr("send")(a["data"]);
}

// Called by http.client as `self.response_class(sock, method=...)`.
py::object connection_response(qm::Args& a) {
    py::object sock = a["sock"];
    py::object response = qm::late("http.client", "HTTPResponse")(sock, *py::tuple(a["args"]), **py::dict(a["kwargs"]));
    py::object raw = response.attr("fp").attr("detach")();
    response.attr("fp") = own("io").attr("BufferedReader")(own("_DeadlineReader")(raw, sock, a["self"].attr("ends")));
    return response;
}

// _DeadlineAdapter(seconds): the transport of one request, whose deadline
// starts when it is made.
py::object adapter_init(qm::Args& a) {
    py::object self = a["self"];
    super_of("_DeadlineAdapter", self).attr("__init__")();
    self.attr("seconds") = a["seconds"];
    self.attr("ends") = own("time").attr("monotonic")() + a["seconds"];
    return py::none();
}

py::object adapter_connection(qm::Args& a) {
    py::object self = a["self"];
    py::object pool = super_of("_DeadlineAdapter", self)
                          .attr("get_connection_with_tls_context")(a["request"], a["verify"], "proxies"_a = a["proxies"],
                                                                   "cert"_a = a["cert"]);
    pool.attr("ConnectionCls") =
        own(qm::eq(pool.attr("scheme"), "https") ? "_DeadlineHTTPSConnection" : "_DeadlineHTTPConnection");
    pool.attr("conn_kw")["ends"] = self.attr("ends");
    return pool;
}

// The Timeout to raise when the deadline has passed, else None.
py::object adapter_expired(qm::Args& a) {
    py::object self = a["self"];
    if (qm::less(own("time").attr("monotonic")(), self.attr("ends"))) return py::none();
    return own("requests").attr("Timeout")(
        py::str("The request to the cloud service did not end within {} seconds").format(self.attr("seconds")));
}

// Sends one request through a session of its own, with the deadline named
// by `deadline`.  A requests failure leaves as `raise <same class>(<text
// without the token>) from None`, so neither the message nor a chained
// exception shows the token; once the deadline has passed, as the
// deadline's Timeout.
template <typename Send>
py::object sending(py::handle client, const char* deadline, Send send) {
    py::object adapter = own("_DeadlineAdapter")(own(deadline));
    try {
        py::object session = own("requests").attr("Session")();
        return qm::with_context(session, [&]() -> py::object {
            session.attr("mount")("http://", adapter);
            session.attr("mount")("https://", adapter);
            return send(session);
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(own("requests").attr("RequestException"))) throw;
        py::object expired = adapter.attr("expired")();
        if (!expired.is_none()) qm::raise_from_none(expired);
        qm::raise_from_none(same_kind(e.value(), redact(py::str(e.value()), client.attr("token"))));
    }
}

py::object quote_segment(py::handle value) {
    return qm::late("urllib.parse", "quote")(py::str(value), "safe"_a = "");
}

py::object init(qm::Args& a) {
    py::object self = a["self"];
    py::object api_url = own("os").attr("environ").attr("get")("QUILLMERE_CLOUD_API_URL", own("DEFAULT_API_URL"));
    self.attr("api_url") = api_url;
    self.attr("artifacts_url") = api_url + py::str("/ci/job/artifacts");
    self.attr("workflow_run_url") = api_url + py::str("/workflow/run");
    self.attr("org") = a["org"];
    self.attr("token") = a["token"];
    return py::none();
}

// Multipart form: org_id, ref and token, then the zip as "artifacts.zip".
py::object upload_artifacts(qm::Args& a) {
    py::object self = a["self"];
    py::dict data;
    data["org_id"] = self.attr("org");
    data["ref"] = a["ref"];
    data["token"] = self.attr("token");
    py::dict files;
    files["artifacts_zip_file"] = py::make_tuple("artifacts.zip", a["file_buffer"]);
    return sending(self, "DOWNLOAD_DEADLINE", [&](py::handle session) {
        return session.attr("post")(self.attr("artifacts_url"), "files"_a = files, "data"_a = data,
                                    "timeout"_a = own("TIMEOUT"));
    });
}

// GET <artifacts_url>/<id>?token=...; the id is one path segment.
py::object get_artifacts(qm::Args& a) {
    py::object self = a["self"];
    py::object url = py::object(self.attr("artifacts_url")) + py::str("/") + quote_segment(a["artifact_id"]);
    py::list params;
    params.append(py::make_tuple("token", self.attr("token")));
    return sending(self, "DOWNLOAD_DEADLINE", [&](py::handle session) {
        return session.attr("get")(url, "params"_a = params, "timeout"_a = own("TIMEOUT"), "stream"_a = true);
    });
}

// GET <artifacts_url>/latest?token=...&org_id=...
py::object get_latest_artifacts(qm::Args& a) {
    py::object self = a["self"];
    py::object url = py::object(self.attr("artifacts_url")) + py::str("/latest");
    py::list params;
    params.append(py::make_tuple("token", self.attr("token")));
    params.append(py::make_tuple("org_id", self.attr("org")));
    return sending(self, "DOWNLOAD_DEADLINE", [&](py::handle session) {
        return session.attr("get")(url, "params"_a = params, "timeout"_a = own("TIMEOUT"), "stream"_a = true);
    });
}

// POST of the JSON object {org_id, token, job_key}.  The reply comes back
// on its status line and headers; its body is left unread.
py::object create_workflow_run(qm::Args& a) {
    py::object self = a["self"];
    py::dict body;
    body["org_id"] = self.attr("org");
    body["token"] = self.attr("token");
    body["job_key"] = a["job_key"];
    return sending(self, "REGISTRATION_DEADLINE", [&](py::handle session) {
        return session.attr("post")(self.attr("workflow_run_url"), "json"_a = body,
                                    "timeout"_a = own("REGISTRATION_TIMEOUT"), "stream"_a = true);
    });
}

}  // namespace

QUILLMERE_MODULE("quillmere.cloud.api") {
    qm::import(m, "io");
    qm::import(m, "os");
    qm::import(m, "requests");
    qm::import(m, "time");

    m.attr("DEFAULT_API_URL") = DEFAULT_API_URL;
    // (connect, read) seconds of every wait of a transfer: the upload of a
    // large target directory may take minutes, an unreachable service
    // should not.
    m.attr("TIMEOUT") = py::make_tuple(10, 300);
    // (connect, read) seconds of every wait of a workflow-run registration:
    // one small request, the first thing a run does.
    m.attr("REGISTRATION_TIMEOUT") = py::make_tuple(10, 30);
    // Seconds a transfer (download or upload) may take as a whole, from its
    // start to the end of the reply's body, whatever the pace of its bytes.
    m.attr("DOWNLOAD_DEADLINE") = 1800;
    // Seconds a workflow-run registration may take as a whole.
    m.attr("REGISTRATION_DEADLINE") = 60;

    qm::Class(m, "_DeadlineReader", py::make_tuple(m.attr("io").attr("RawIOBase")))
        .def("__init__(self, raw, sock, ends)", reader_init)
        .def("readable(self)", [](qm::Args&) -> py::object { return py::bool_(true); })
        .def("readinto(self, b)", reader_readinto)
        .def("close(self)", reader_close)
        .build();
    qm::Class(m, "_DeadlineConnection")
        .def("__init__(self, *args, **kwargs)", connection_init)
        .def("connect(self)", connection_connect)
        .def("send(self, data)", connection_send)
        .def("response_class(self, sock, *args, **kwargs)", connection_response)
        .build();
    py::object connection = py::module_::import("urllib3.connection");
    for (const char* kind : {"HTTPConnection", "HTTPSConnection"}) {
        qm::Class(m, std::string("_Deadline") + kind, py::make_tuple(m.attr("_DeadlineConnection"), connection.attr(kind)))
            .build();
    }
    qm::Class(m, "_DeadlineAdapter", py::make_tuple(py::module_::import("requests.adapters").attr("HTTPAdapter")))
        .def("__init__(self, seconds)", adapter_init)
        .def("get_connection_with_tls_context(self, request, verify, proxies=None, cert=None)", adapter_connection)
        .def("expired(self)", adapter_expired)
        .build();

    qm::Class(m, "QuillmereCloudAPI")
        .def("__init__(self, org, token)", init)
        .def("upload_artifacts(self, ref, file_buffer)", upload_artifacts)
        .def("get_artifacts(self, artifact_id: str)", get_artifacts)
        .def("get_latest_artifacts(self)", get_latest_artifacts)
        .def("create_workflow_run(self, job_key: str)", create_workflow_run)
        .build();
}
