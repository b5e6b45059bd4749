// What the pull-request checks share with GitHub: the Actions event of the
// run, the pull request it concerns, and the check-run and merge-state texts.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.ci.github_models";

constexpr qm::Namespace own{MODULE};

// Each member's value is its name in lower case.
qm::EnumMembers lower_case_members(std::initializer_list<const char*> names) {
    qm::EnumMembers members;
    for (const char* name : names) {
        std::string value(name);
        for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        members.emplace_back(name, value);
    }
    return members;
}

// class NAME(str, Enum) with one `is_<value>` property per member, true when
// the member read from is that member.
void check_enum(py::module_& m, const char* name, std::initializer_list<const char*> names,
                const char* doc = nullptr) {
    qm::EnumMembers members = lower_case_members(names);
    qm::Class cls = qm::str_enum_class(m, name, members);
    if (doc) cls.doc(doc);
    for (const auto& [member, value] : members) {
        cls.property("is_" + value + "(self) -> bool", [member = member](qm::Args& a) -> py::object {
            py::object self = a["self"];
            return py::bool_(qm::eq(self, py::type::of(self).attr(member.c_str())));
        });
    }
    cls.build();
}

// The payload's value under `key`, None when absent.
py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// An address "<scheme>://<host>/repos/<owner>/<repo>/pulls/<number>" splits
// into exactly eight parts.  An enterprise server's API address has a longer
// path ("https://host/api/v3/repos/o/r/pulls/7"): it is taken when it ends in
// the same five parts.
bool ends_in_pull_request_path(const py::list& parts) {
    size_t n = parts.size();
    if (n <= 8) return false;
    auto part = [&](size_t from_end) { return py::str(parts[n - from_end]); };
    return qm::eq(part(5), "repos") && qm::truthy(part(4)) && qm::truthy(part(3)) && qm::eq(part(2), "pulls") &&
           qm::truthy(part(1));
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.ci.github_models") {
    qm::import(m, "json");
    qm::import(m, "os");
    qm::import(m, "pathlib");
    qm::from_import(m, "enum", {"Enum"});
    qm::from_import(m, "typing", {"Any", "Dict", "Optional", "Union"});
    qm::from_import(m, "pydantic", {"BaseModel"});

    // Pydantic validates the three annotated fields when the class is called, so
    // create_from_pull_request_url gets an error if `pr_number` is not an int.
    qm::Class(m, "PullRequestInfo", py::make_tuple(m.attr("BaseModel")))
        .doc("Contains information related to a pull request that can be used to construct other objects/URLs")
        .ann("owner", "str")
        .ann("repo", "str")
        .ann("pr_number", "int")
        .classmethod("create_from_pull_request_url(cls, pull_request_url: str) -> 'PullRequestInfo'",
                     [](qm::Args& a) -> py::object {
                         py::list parts = a["pull_request_url"].attr("split")("/");
                         size_t n = parts.size();
                         py::object owner, repo, number;
                         if (n == 8) {
                             owner = parts[4];
                             repo = parts[5];
                             number = parts[7];
                         } else if (ends_in_pull_request_path(parts)) {
                             owner = parts[n - 4];
                             repo = parts[n - 3];
                             number = parts[n - 1];
                         } else if (n > 8) {
                             qm::raise(PyExc_ValueError, "too many values to unpack (expected 8)");
                         } else {
                             qm::raise(PyExc_ValueError,
                                       "not enough values to unpack (expected 8, got " + std::to_string(n) + ")");
                         }
                         // `int` raises ValueError when the last part is not a number, as with
                         // "…/pulls/7/files".
                         return a["cls"]("owner"_a = owner, "repo"_a = repo,
                                         "pr_number"_a = qm::builtin("int")(number));
                     })
        .property("full_repo_path(self) -> str", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            // For owner "octo" and repo "hello", this gives "octo/hello".
            return py::str("{}/{}").format(self.attr("owner"), self.attr("repo"));
        })
        .property("pr_id(self) -> str", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            // For the same pull request number 7, this gives "octo_hello_7".
            return py::str("{}_{}_{}").format(self.attr("owner"), self.attr("repo"), self.attr("pr_number"));
        })
        .build();

    // Each enum gets one `is_` property per member; for example GithubCheckStatus.IN_PROGRESS has
    // the value "in_progress" and the property is_in_progress.
    check_enum(m, "GithubCheckStatus", {"QUEUED", "IN_PROGRESS", "COMPLETED"});
    check_enum(m, "GithubCheckConclusion",
               {"SUCCESS", "FAILURE", "NEUTRAL", "CANCELLED", "TIMED_OUT", "ACTION_REQUIRED", "SKIPPED"});
    check_enum(m, "MergeStateStatus",
               {"BEHIND", "BLOCKED", "CLEAN", "DIRTY", "DRAFT", "HAS_HOOKS", "UNKNOWN", "UNSTABLE"},
               "The merge state of a pull request, as GitHub's GraphQL API names it "
               "(the MergeStateStatus enumeration).");

    qm::Class(m, "GithubEvent")
        .doc("Takes the event payload of a GitHub Actions run and gives a simple interface to it.")
        .def("__init__(self, payload: Dict[str, Any])", [](qm::Args& a) -> py::object {
            // The payload is kept exactly as given; every property below reads it through `.get`
            // or indexing, so it must act like a dict.
            a["self"].attr("payload") = a["payload"];
            // The parsed PullRequestInfo is stored here on the first read of pull_request_info;
            // None means it has not been parsed yet.
            a["self"].attr("_pull_request_info") = py::none();
            return py::none();
        })
        .classmethod("from_obj(cls, obj: Dict[str, Any]) -> 'GithubEvent'",
                     [](qm::Args& a) -> py::object { return a["cls"]("payload"_a = a["obj"]); })
        .classmethod("from_path(cls, path: Union[str, pathlib.Path]) -> 'GithubEvent'", [](qm::Args& a) -> py::object {
            // The event file is UTF-8 JSON whatever the machine's locale.
            py::object file = qm::builtin("open")(own("pathlib").attr("Path")(a["path"]), "encoding"_a = "utf-8");
            // json.load runs inside the file's context, so the file is closed both when loading
            // returns and when it raises.
            py::object payload = qm::with_context(file, [&] { return own("json").attr("load")(file); });
            return a["cls"].attr("from_obj")(payload);
        })
        .classmethod("from_env(cls) -> 'GithubEvent'", [](qm::Args& a) -> py::object {
            // os.environ raises KeyError when GITHUB_EVENT_PATH is unset, that is, outside a
            // GitHub Actions run.
            return a["cls"].attr("from_path")(own("os").attr("environ")["GITHUB_EVENT_PATH"]);
        })
        .property("is_review(self) -> bool", [](qm::Args& a) -> py::object {
            // A missing, null or empty "review" all count as not a review.
            return py::bool_(qm::truthy(get(a["self"].attr("payload"), "review")));
        })
        .property("is_comment(self) -> bool", [](qm::Args& a) -> py::object {
            py::object comment = get(a["self"].attr("payload"), "comment");
            // A comment whose body is empty or missing does not count as a comment.
            return py::bool_(qm::truthy(comment) && qm::truthy(get(comment, "body")));
        })
        .property("is_comment_added(self) -> bool", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            // A payload with no "action" gives None, which differs from "deleted", so that comment
            // counts as added.
            return py::bool_(qm::truthy(self.attr("is_comment")) &&
                             qm::compare(get(self.attr("payload"), "action"), py::str("deleted"), Py_NE));
        })
        .property("is_pull_request(self) -> bool", [](qm::Args& a) -> py::object {
            return py::bool_(qm::truthy(get(a["self"].attr("payload"), "pull_request")));
        })
        .property("is_pull_request_closed(self) -> bool", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            return py::bool_(qm::truthy(self.attr("is_pull_request")) &&
                             qm::eq(get(self.attr("payload"), "action"), "closed"));
        })
        .property("pull_request_url(self) -> str", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            py::object payload = self.attr("payload");
            // The order matters: a payload holding more than one of review, comment and
            // pull_request takes its address from the first of them in this order.
            if (qm::truthy(self.attr("is_review"))) return payload["review"]["pull_request_url"];
            if (qm::truthy(self.attr("is_comment"))) return payload["issue"]["pull_request"]["url"];
            if (qm::truthy(self.attr("is_pull_request"))) return payload["pull_request"]["_links"]["self"]["href"];
            // No case matched, so this raises a plain Exception rather than a ValueError.
            qm::raise(PyExc_Exception, "Unable to determine pull request url");
        })
        .property("pull_request_info(self) -> PullRequestInfo", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            py::object cached = self.attr("_pull_request_info");
            // The check uses truthiness; if pull_request_url raises, nothing is stored, and the
            // next read tries again.
            if (qm::truthy(cached)) return cached;
            self.attr("_pull_request_info") =
                own("PullRequestInfo").attr("create_from_pull_request_url")(self.attr("pull_request_url"));
            return self.attr("_pull_request_info");
        })
        .property("pull_request_comment_body(self) -> Optional[str]", [](qm::Args& a) -> py::object {
            py::object self = a["self"];
            // A deleted comment, or an event that is not a comment, gives None rather than a body.
            if (!qm::truthy(self.attr("is_comment_added"))) return py::none();
            return self.attr("payload")["comment"]["body"];
        })
        .build();

    // An Exception subclass that adds nothing, so it is raised and caught by its name alone.
    qm::Class(m, "TestFailure", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception))).build();
}
