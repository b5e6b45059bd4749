// Moving a project's dbt artifacts to and from the cloud service.
//
// `save_artifacts` documents the project, zips its target directory (its
// contents at the zip's root) into "artifacts.zip" in the working directory
// and uploads it; `get_artifacts` downloads a saved zip into a directory as
// "artifacts.zip" and unpacks it there, so that directory serves as a dbt
// target directory.  Neither deletes its zip.
//
// A failed step never passes for success: a failed docs run stops the save
// before anything is zipped, a refused upload or download raises with the
// service's reply (the token hidden).
#include "quillmere/cloud/redaction.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using quillmere::cloud::redact;

constexpr const char* MODULE = "quillmere.cloud.artifacts";

constexpr qm::Namespace own{MODULE};

constexpr const char* ZIP_NAME = "artifacts.zip";

// How much of a refused upload's reply goes into the error.
constexpr long REPLY_EXCERPT = 1000;

// dbt's own error of a failed run: the text after its error heading, else
// its standard error, else its output.
py::str dbt_failure_text(py::handle stdout_text, py::handle stderr_text) {
    py::object extracted = own("DBTError").attr("extract_dbt_error")(stdout_text);
    if (qm::truthy(extracted)) return extracted;
    for (py::handle text : {stderr_text, stdout_text}) {
        if (!qm::truthy(text)) continue;
        py::str stripped = text.attr("strip")();
        if (qm::truthy(stripped)) return stripped;
    }
    return py::str("");
}

py::object client(qm::Args& a) { return own("QuillmereCloudAPI")("org"_a = a["org"], "token"_a = a["token"]); }

py::object save_artifacts(qm::Args& a) {
    py::object project = a["dbt_project"];
    py::tuple run = py::tuple(project.attr("dbt_docs_generate")("compile"_a = true));
    if (!qm::truthy(run[2])) {
        qm::raise(PyExc_Exception, py::str("dbt docs generate failed: ") + dbt_failure_text(run[0], run[1]));
    }
    own("logger").attr("info")("[artifacts] zipping artifacts...");
    own("shutil").attr("make_archive")("artifacts", "zip", "root_dir"_a = project.attr("target_path"));
    py::object api = client(a);
    own("logger").attr("info")("[artifacts] saving artifacts...");
    py::object zip_file = qm::builtin("open")(ZIP_NAME, "rb");
    return qm::finally(
        [&]() -> py::object {
            py::object resp = api.attr("upload_artifacts")("ref"_a = a["ref"], "file_buffer"_a = zip_file);
            if (!qm::truthy(resp.attr("ok"))) {
                py::str body = redact(resp.attr("text"), a["token"]);
                py::object excerpt = body[py::slice(0, REPLY_EXCERPT, 1)];
                qm::raise(PyExc_Exception, py::str("Error uploading artifacts: {} {}")
                                               .format(resp.attr("status_code"), excerpt));
            }
            return resp.attr("json")();
        },
        [&] { zip_file.attr("close")(); });
}

py::object get_artifacts(qm::Args& a) {
    py::object api = client(a);
    py::object resp = qm::truthy(a["artifact_id"]) ? api.attr("get_artifacts")("artifact_id"_a = a["artifact_id"])
                                                   : api.attr("get_latest_artifacts")();
    if (!qm::truthy(resp.attr("ok"))) {
        qm::raise(PyExc_Exception, py::str("Error downloading artifacts: ") + redact(resp.attr("text"), a["token"]));
    }
    py::object os = own("os");
    py::object target = a["target_filepath"];
    os.attr("makedirs")(target, "exist_ok"_a = true);
    py::object zip_path = os.attr("path").attr("join")(target, ZIP_NAME);
    // Written whole or not at all: a broken transfer never leaves half a zip
    // where the last good one was.
    own("write_file_atomically")(zip_path, resp.attr("content"));
    // unpack_archive skips entries whose names start with "/" or contain
    // "..", and makes no links: nothing lands outside `target`.
    if (qm::truthy(a["unzip"])) own("shutil").attr("unpack_archive")(zip_path, target, "zip");
    return target;
}

}  // namespace

QUILLMERE_MODULE("quillmere.cloud.artifacts") {
    qm::import(m, "os");
    qm::import(m, "shutil");
    qm::from_import(m, "typing", {"Optional"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.lib.logger", {"Logger"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.utils.files_and_directories", {"write_file_atomically"});
    qm::from_import(m, "quillmere.cloud.api", {"QuillmereCloudAPI"});

    m.attr("logger") = m.attr("Logger")("org"_a = "");

    qm::def(m, "save_artifacts(org: str, ref: str, token: str, dbt_project: DBTProject)", save_artifacts);
    qm::def(m,
            "get_artifacts(token: str, org: str, target_filepath: str, artifact_id: Optional[str] = None, "
            "unzip: bool = True) -> str",
            get_artifacts);
}
