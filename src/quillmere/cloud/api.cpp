// The client of the cloud service that keeps an organisation's zipped dbt
// artifacts and starts its workflow runs.
//
// Each operation is one HTTP request through requests, and returns the reply
// object as it is: the callers decide what a status means.  Nothing is
// retried.  The service address is the setting QUILLMERE_CLOUD_API_URL, read
// whenever a client is made.  A download's reply comes back as soon as its
// headers have arrived: the body, which may be large, is the caller's to
// read (and to close the reply after).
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

// Sends one request; a requests failure leaves as `raise <same class>(<text
// without the token>) from None`, so neither the message nor a chained
// exception shows the token.
template <typename Send>
py::object sending(py::handle client, Send send) {
    try {
        return send(own("requests"));
    } catch (py::error_already_set& e) {
        if (!e.matches(own("requests").attr("RequestException"))) throw;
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
    return sending(self, [&](py::handle requests) {
        return requests.attr("post")(self.attr("artifacts_url"), "files"_a = files, "data"_a = data,
                                     "timeout"_a = own("TIMEOUT"));
    });
}

// GET <artifacts_url>/<id>?token=...; the id is one path segment.
py::object get_artifacts(qm::Args& a) {
    py::object self = a["self"];
    py::object url = py::object(self.attr("artifacts_url")) + py::str("/") + quote_segment(a["artifact_id"]);
    py::list params;
    params.append(py::make_tuple("token", self.attr("token")));
    return sending(self, [&](py::handle requests) {
        return requests.attr("get")(url, "params"_a = params, "timeout"_a = own("TIMEOUT"), "stream"_a = true);
    });
}

// GET <artifacts_url>/latest?token=...&org_id=...
py::object get_latest_artifacts(qm::Args& a) {
    py::object self = a["self"];
    py::object url = py::object(self.attr("artifacts_url")) + py::str("/latest");
    py::list params;
    params.append(py::make_tuple("token", self.attr("token")));
    params.append(py::make_tuple("org_id", self.attr("org")));
    return sending(self, [&](py::handle requests) {
        return requests.attr("get")(url, "params"_a = params, "timeout"_a = own("TIMEOUT"), "stream"_a = true);
    });
}

// POST of the JSON object {org_id, token, job_key}.
py::object create_workflow_run(qm::Args& a) {
    py::object self = a["self"];
    py::dict body;
    body["org_id"] = self.attr("org");
    body["token"] = self.attr("token");
    body["job_key"] = a["job_key"];
    return sending(self, [&](py::handle requests) {
        return requests.attr("post")(self.attr("workflow_run_url"), "json"_a = body,
                                     "timeout"_a = own("REGISTRATION_TIMEOUT"));
    });
}

}  // namespace

QUILLMERE_MODULE("quillmere.cloud.api") {
    qm::import(m, "os");
    qm::import(m, "requests");

    m.attr("DEFAULT_API_URL") = DEFAULT_API_URL;
    // (connect, read) seconds of every request: the upload of a large target
    // directory may take minutes, an unreachable service should not.
    m.attr("TIMEOUT") = py::make_tuple(10, 300);
    // (connect, read) seconds of a workflow-run registration: one small
    // request, the first thing a run does.
    m.attr("REGISTRATION_TIMEOUT") = py::make_tuple(10, 30);
    // Seconds a download's body may take as a whole, whatever the pace of its
    // bytes; each read still waits at most TIMEOUT's read seconds.
    m.attr("DOWNLOAD_DEADLINE") = 1800;

    qm::Class(m, "QuillmereCloudAPI")
        .def("__init__(self, org, token)", init)
        .def("upload_artifacts(self, ref, file_buffer)", upload_artifacts)
        .def("get_artifacts(self, artifact_id: str)", get_artifacts)
        .def("get_latest_artifacts(self)", get_latest_artifacts)
        .def("create_workflow_run(self, job_key: str)", create_workflow_run)
        .build();
}
