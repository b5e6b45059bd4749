// Telling the cloud service that a workflow run of an organisation started.
// The service's refusal is the result False; a failure to reach it raises.
// The status line decides: the reply's body is never read, and the
// connection is closed at once.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr qm::Namespace own{"quillmere.cloud.workflows"};

py::object register_run(qm::Args& a, const char* job_key) {
    py::object api = own("QuillmereCloudAPI")("org"_a = a["org"], "token"_a = a["token"]);
    py::object reply = api.attr("create_workflow_run")("job_key"_a = job_key);
    return qm::with_context(reply, [&]() -> py::object { return reply.attr("ok"); });
}

}  // namespace

QUILLMERE_MODULE("quillmere.cloud.workflows") {
    qm::from_import(m, "quillmere.cloud.api", {"QuillmereCloudAPI"});

    qm::def(m, "create_ci_workflow_run(org: str, token: str)",
            [](qm::Args& a) { return register_run(a, "CI_JOB"); });
    qm::def(m, "create_refresh_artifacts_workflow_run(org: str, token: str)",
            [](qm::Args& a) { return register_run(a, "REFRESH_ARTIFACTS"); });
}
