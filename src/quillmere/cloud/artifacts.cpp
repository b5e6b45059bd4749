// Moving a project's dbt artifacts to and from the cloud service.
//
// `save_artifacts` documents the project, zips its target directory (its
// contents at the zip's root) into "artifacts.zip" in the working directory
// and uploads it; `get_artifacts` downloads a saved zip into a directory as
// "artifacts.zip" and unpacks it there, so that directory serves as a dbt
// target directory.  Neither deletes its zip.
//
// The destination may lie in a pull request's checkout, which can hold
// links anywhere: the download streams into a new file and unpacks into a
// new directory, and only then are the zip and the entries moved into place,
// replacing a link at their names rather than writing through it.
//
// A failed step never passes for success: a failed docs run stops the save
// before anything is zipped, a refused upload or download raises with the
// service's reply (the token hidden).
#include "quillmere/cli/utils/leftovers.hpp"
#include "quillmere/cli/utils/new_file.hpp"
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

// How much of a body is read per call, and how much of a refused
// download's reply goes into the error.
constexpr long READ_PIECE = 1 << 20;
constexpr long REFUSAL_EXCERPT = 1 << 16;

// urllib3's failures while a body is read, as the requests exceptions
// requests itself raises for them.
constexpr std::pair<const char*, const char*> READ_FAILURES[] = {
    {"ReadTimeoutError", "ReadTimeout"},  {"ProtocolError", "ChunkedEncodingError"},
    {"DecodeError", "ContentDecodingError"}, {"SSLError", "SSLError"},
    {"HTTPError", "ConnectionError"},
};

// Reads the body of a streamed reply as it arrives and hands each piece to
// `sink`, until the body ends or `limit` bytes have come (0: no limit).  The
// request's deadline covers the body too: a reply that trickles never holds
// the run.  Failures leave as requests exceptions with the token hidden;
// once the deadline has passed, as its Timeout.
template <typename Sink>
void read_body(py::handle resp, py::handle token, long limit, Sink sink) {
    py::object raw = resp.attr("raw");
    py::object exceptions = own("requests").attr("exceptions");
    long read = 0;
    while (limit == 0 || read < limit) {
        py::object piece;
        try {
            piece = raw.attr("read1")(READ_PIECE, "decode_content"_a = true);
        } catch (py::error_already_set& e) {
            for (const auto& [failure, raised] : READ_FAILURES) {
                if (e.matches(qm::late("urllib3.exceptions", failure))) {
                    py::object expired = resp.attr("connection").attr("expired")();
                    if (!expired.is_none()) qm::raise_from_none(expired);
                    qm::raise_from_none(exceptions.attr(raised)(redact(py::str(e.value()), token)));
                }
            }
            throw;
        }
        if (piece.is_none() || !qm::truthy(piece)) return;
        read += static_cast<long>(py::len(piece));
        sink(piece);
    }
}

// The start of a refused download's reply, as text.
py::str refusal_text(py::handle resp, py::handle token) {
    py::list pieces;
    read_body(resp, token, REFUSAL_EXCERPT, [&](py::handle piece) { pieces.append(piece); });
    py::object body = py::bytes("").attr("join")(pieces)[py::slice(0, REFUSAL_EXCERPT, 1)];
    py::object encoding = resp.attr("encoding");
    if (!qm::truthy(encoding)) encoding = py::str("utf-8");
    return redact(body.attr("decode")(encoding, "replace"), token);
}

bool is_link(py::handle path) { return qm::truthy(own("os").attr("path").attr("islink")(path)); }

// Makes `path` a real directory: a link there is removed, never followed,
// and a directory made in its place.  A file in the way stays, and the
// directory cannot be made.
void make_real_directory(py::handle path) {
    py::object os = own("os");
    if (is_link(path)) os.attr("unlink")(path);
    if (!qm::truthy(os.attr("path").attr("isdir")(path))) os.attr("mkdir")(path);
}

// Makes the destination directory.  A relative one lies in the working
// directory, which may be a checkout of somebody's pull request: every
// directory on its way is made real, so a committed link never leads the
// download elsewhere.  An absolute one is the caller's own choice.
void make_destination(py::handle target) {
    py::object os = own("os");
    py::object path = os.attr("path");
    if (qm::truthy(path.attr("isabs")(target))) {
        os.attr("makedirs")(target, "exist_ok"_a = true);
        return;
    }
    py::object on_the_way = py::str("");
    for (py::handle part : path.attr("normpath")(target).attr("split")(os.attr("sep"))) {
        on_the_way = path.attr("join")(on_the_way, part);
        if (qm::eq(part, ".") || qm::eq(part, "..")) continue;
        make_real_directory(on_the_way);
    }
}

// Moves what `unpacked` holds into `target`: directories are made real on
// the way, and each file replaces whatever stands at its name (a link
// itself, not what it points to).
void move_into_place(py::handle unpacked, py::handle target) {
    py::object os = own("os");
    py::object path = os.attr("path");
    for (py::handle level : os.attr("walk")(unpacked)) {
        py::list parts = qm::unpack(level, 3);
        py::object relative = path.attr("relpath")(parts[0], unpacked);
        py::object destination = path.attr("normpath")(path.attr("join")(target, relative));
        for (py::handle name : parts[1]) make_real_directory(path.attr("join")(destination, name));
        for (py::handle name : parts[2]) {
            os.attr("replace")(path.attr("join")(parts[0], name), path.attr("join")(destination, name));
        }
    }
}

// The download's own entries in the destination, named after the process:
// the zip while it streams in (".artifacts.<pid>.<random>.part") and the
// directory it is unpacked into (".artifacts.<pid>.<random>").  Both go when
// the download ends; a process stopped on the way (SIGTERM, SIGKILL) leaves
// them, and the next download into the directory removes them.
py::str own_prefix() { return py::str(".artifacts.{}.").format(own("os").attr("getpid")()); }

void remove_leftovers_of_ended_downloads(py::handle target) {
    py::object compile = qm::late("re", "compile");
    const char* stem = R"(\.artifacts\.(?P<pid>[0-9]+)\.[A-Za-z0-9_]+)";
    qm::leftovers::remove_leftovers(target, compile(std::string(stem) + R"(\.part)"), qm::leftovers::Kind::File);
    qm::leftovers::remove_leftovers(target, compile(stem), qm::leftovers::Kind::Directory);
}

// Streams the body into a new file in `target` and moves it into place as
// "artifacts.zip"; a failed transfer leaves no file behind and the earlier
// zip as it was.
py::object place_archive(py::handle resp, py::handle token, py::handle target) {
    py::object zip_path = own("os").attr("path").attr("join")(target, ZIP_NAME);
    qm::files::replace_with_new_file(
        zip_path, own_prefix(), ".part", "wb",
        [&](py::handle file) { read_body(resp, token, 0, [&](py::handle piece) { file.attr("write")(piece); }); },
        [&](py::handle tmp) { own("os").attr("chmod")(tmp, qm::files::new_file_mode()); });
    return zip_path;
}

// Unpacks the zip into a new directory beside the entries, then moves the
// entries into place.  unpack_archive skips names that start with "/" or
// contain "..", and makes no links: nothing lands outside `target`.
void unpack_into(py::handle zip_path, py::handle target) {
    py::object unpacked = own("tempfile").attr("mkdtemp")("prefix"_a = own_prefix(), "dir"_a = target);
    qm::finally(
        [&] {
            own("shutil").attr("unpack_archive")(zip_path, unpacked, "zip");
            move_into_place(unpacked, target);
            return py::none();
        },
        [&] { own("shutil").attr("rmtree")(unpacked, "ignore_errors"_a = true); });
}

py::object get_artifacts(qm::Args& a) {
    py::object api = client(a);
    py::object resp = qm::truthy(a["artifact_id"]) ? api.attr("get_artifacts")("artifact_id"_a = a["artifact_id"])
                                                   : api.attr("get_latest_artifacts")();
    py::object target = a["target_filepath"];
    qm::with_context(resp, [&]() -> py::object {
        if (!qm::truthy(resp.attr("ok"))) {
            qm::raise(PyExc_Exception, py::str("Error downloading artifacts: ") + refusal_text(resp, a["token"]));
        }
        make_destination(target);
        remove_leftovers_of_ended_downloads(target);
        py::object zip_path = place_archive(resp, a["token"], target);
        if (qm::truthy(a["unzip"])) unpack_into(zip_path, target);
        return py::none();
    });
    return target;
}

}  // namespace

QUILLMERE_MODULE("quillmere.cloud.artifacts") {
    qm::import(m, "os");
    qm::import(m, "requests");
    qm::import(m, "shutil");
    qm::import(m, "tempfile");
    qm::from_import(m, "typing", {"Optional"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.lib.logger", {"Logger"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cloud.api", {"QuillmereCloudAPI"});

    m.attr("logger") = m.attr("Logger")("org"_a = "");

    qm::def(m, "save_artifacts(org: str, ref: str, token: str, dbt_project: DBTProject)", save_artifacts);
    qm::def(m,
            "get_artifacts(token: str, org: str, target_filepath: str, artifact_id: Optional[str] = None, "
            "unzip: bool = True) -> str",
            get_artifacts);
}
