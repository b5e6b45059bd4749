"""A loopback stand-in for the part of GitHub's REST API that the CI bot uses.

It keeps pull requests, their conversation comments and check runs in memory
and answers as GitHub does for the calls PyGithub makes:

    GET   /repos/{owner}/{repo}
    GET   /repos/{owner}/{repo}/pulls/{number}
    GET   /repos/{owner}/{repo}/issues/{number}
    GET   /repos/{owner}/{repo}/issues/{number}/comments   (Link paging with ``page_size``)
    POST  /repos/{owner}/{repo}/issues/{number}/comments
    PATCH /repos/{owner}/{repo}/issues/comments/{id}
    POST  /repos/{owner}/{repo}/check-runs
    PATCH /repos/{owner}/{repo}/check-runs/{id}

Every address it returns is absolute on its own base, which is the server
root or, for an enterprise server, ``/api/v3`` (``GithubStandIn(prefix="/api/v3")``).
Unknown objects give 404, a comment of someone else 403 on edit, invalid check
runs 422, a wrong token 401, in GitHub's words.  ``fail_next`` makes one
later request fail with one of these, with a 5xx, or by closing the
connection without an answer.  Only ``fail_next`` answers 5xx: a PyGithub
client with its default retry sends GET and POST again after one, so tests
that ask for them use clients without retry.

Each request is recorded as ``{"method", "path", "query", "body",
"authorization"}`` with ``path`` relative to the API base.
"""
import itertools
import json
import re
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from standins.loopback import LoopbackServer

DOCS = "https://docs.github.com/rest"

_MESSAGES = {
    401: "Bad credentials",
    403: "Resource not accessible by integration",
    404: "Not Found",
    422: "Validation Failed",
    500: "Server Error",
    502: "Bad Gateway",
    503: "Service Unavailable",
}

# ``fail_next`` with this status closes the connection without an answer.
DROP = "drop"


class _Dropped(Exception):
    pass

CHECK_STATUSES = {"queued", "in_progress", "completed", "waiting", "requested", "pending"}
CHECK_CONCLUSIONS = {
    "action_required", "cancelled", "failure", "neutral", "success", "skipped", "stale", "timed_out",
}


class GithubError(Exception):
    def __init__(self, status, message=None, **extra):
        super().__init__(status)
        self.status = status
        self.payload = {"message": message or _MESSAGES[status], "documentation_url": DOCS, **extra}
        self.payload["status"] = str(status)


class GithubStandIn(LoopbackServer):
    """``with GithubStandIn() as github:`` serves the API on ``github.url``."""

    def __init__(self, prefix="", token=None):
        self.prefix = prefix
        self.token = token
        self.page_size = None
        self.pulls = {}
        self.comments = []
        self.check_runs = {}
        self._failures = []
        self._ids = itertools.count(1001)

    handler = None  # _Handler, below

    def configure(self, server):
        server.standin = self

    @property
    def url(self):
        return super().url + self.prefix

    # ------------------------------------------------------------ test set-up

    def add_pull_request(self, owner, repo, number, head_sha="0123456789abcdef0123456789abcdef01234567"):
        self.pulls[(owner, repo, int(number))] = {"head_sha": head_sha}

    def add_comment(self, owner, repo, number, body, login="someone", editable=True):
        comment = {
            "id": next(self._ids), "owner": owner, "repo": repo, "number": int(number),
            "body": body, "login": login, "editable": editable,
        }
        self.comments.append(comment)
        return comment["id"]

    def fail_next(self, method, path_pattern, status, message=None, after=0):
        """The next request matching ``method`` and the regular expression
        ``path_pattern`` (on the path relative to the base), after ``after``
        such requests have passed, fails with ``status`` (401, 403, 404, 422,
        500, 502 or 503), or, with ``DROP``, gets no answer at all."""
        assert status in _MESSAGES or status == DROP
        self._failures.append({"method": method, "pattern": re.compile(path_pattern), "status": status,
                               "message": message, "after": after})

    def comment_bodies(self, owner, repo, number):
        return [c["body"] for c in self.comments if (c["owner"], c["repo"], c["number"]) == (owner, repo, number)]

    def requests_to(self, method, pattern=""):
        return [r for r in self.requests if r["method"] == method and re.search(pattern, r["path"])]

    # ------------------------------------------------------------ answers

    def _base(self):
        return super().url + self.prefix

    def _pull_json(self, owner, repo, number):
        pull = self.pulls[(owner, repo, number)]
        url = f"{self._base()}/repos/{owner}/{repo}/pulls/{number}"
        return {
            "url": url,
            "id": 5000 + number,
            "number": number,
            "state": "open",
            "title": f"Pull request {number}",
            "html_url": f"https://github.example/{owner}/{repo}/pull/{number}",
            "head": {"ref": "feature", "sha": pull["head_sha"], "label": f"{owner}:feature"},
            "base": {"ref": "main", "sha": "f" * 40, "label": f"{owner}:main"},
            "_links": {"self": {"href": url}},
        }

    def _issue_json(self, owner, repo, number):
        url = f"{self._base()}/repos/{owner}/{repo}/issues/{number}"
        return {
            "url": url,
            "id": 7000 + number,
            "number": number,
            "state": "open",
            "title": f"Pull request {number}",
            "comments_url": f"{url}/comments",
            "pull_request": {"url": f"{self._base()}/repos/{owner}/{repo}/pulls/{number}"},
        }

    def _comment_json(self, c):
        base = f"{self._base()}/repos/{c['owner']}/{c['repo']}"
        return {
            "id": c["id"],
            "url": f"{base}/issues/comments/{c['id']}",
            "issue_url": f"{base}/issues/{c['number']}",
            "html_url": f"https://github.example/{c['owner']}/{c['repo']}/pull/{c['number']}#issuecomment-{c['id']}",
            "body": c["body"],
            "user": {"login": c["login"], "id": 1, "type": "User"},
            "created_at": "2026-12-14T10:00:00Z",
            "updated_at": "2026-12-14T10:00:00Z",
        }

    def _check_run_json(self, run):
        return {
            "id": run["id"],
            "url": f"{self._base()}/repos/{run['owner']}/{run['repo']}/check-runs/{run['id']}",
            "html_url": f"https://github.example/{run['owner']}/{run['repo']}/runs/{run['id']}",
            "name": run["name"],
            "head_sha": run["head_sha"],
            "status": run["status"],
            "conclusion": run["conclusion"],
            "output": dict(run["output"]),
        }

    def handle(self, method, path, query, body, authorization):
        """Returns (status, payload, headers) or raises GithubError."""
        if self.token is not None and authorization not in (f"token {self.token}", f"Bearer {self.token}"):
            raise GithubError(401)
        for failure in list(self._failures):
            if failure["method"] == method and failure["pattern"].search(path):
                if failure["after"]:
                    failure["after"] -= 1
                    continue
                self._failures.remove(failure)
                if failure["status"] == DROP:
                    raise _Dropped()
                raise GithubError(failure["status"], failure["message"])
        for route_method, pattern, answer in _ROUTES:
            match = re.fullmatch(pattern, path)
            if route_method == method and match:
                return answer(self, query, body, *match.groups())
        raise GithubError(404)

    def _pull(self, owner, repo, number):
        if (owner, repo, number) not in self.pulls:
            raise GithubError(404)

    def get_repo(self, query, body, owner, repo):
        if not any(key[:2] == (owner, repo) for key in self.pulls):
            raise GithubError(404)
        return 200, {
            "id": 918273,
            "name": repo,
            "full_name": f"{owner}/{repo}",
            "owner": {"login": owner, "id": 4455, "type": "Organization"},
            "url": f"{self._base()}/repos/{owner}/{repo}",
            "default_branch": "main",
        }, {}

    def get_pull(self, query, body, owner, repo, number):
        self._pull(owner, repo, int(number))
        return 200, self._pull_json(owner, repo, int(number)), {}

    def get_issue(self, query, body, owner, repo, number):
        self._pull(owner, repo, int(number))
        return 200, self._issue_json(owner, repo, int(number)), {}

    def list_comments(self, query, body, owner, repo, number):
        number = int(number)
        self._pull(owner, repo, number)
        found = [self._comment_json(c) for c in self.comments if (c["owner"], c["repo"], c["number"]) == (owner, repo, number)]
        if not self.page_size:
            return 200, found, {}
        page = int(query.get("page", ["1"])[0])
        pages = max(1, -(-len(found) // self.page_size))
        chunk = found[(page - 1) * self.page_size: page * self.page_size]
        url = f"{self._base()}/repos/{owner}/{repo}/issues/{number}/comments"
        links = []
        if page < pages:
            links.append(f'<{url}?page={page + 1}>; rel="next"')
            links.append(f'<{url}?page={pages}>; rel="last"')
        if page > 1:
            links.append(f'<{url}?page=1>; rel="first"')
            links.append(f'<{url}?page={page - 1}>; rel="prev"')
        return 200, chunk, {"Link": ", ".join(links)} if links else {}

    def create_comment(self, query, body, owner, repo, number):
        number = int(number)
        self._pull(owner, repo, number)
        if not isinstance(body, dict) or not isinstance(body.get("body"), str):
            raise GithubError(422, errors=[{"resource": "IssueComment", "code": "missing_field", "field": "body"}])
        comment_id = self.add_comment(owner, repo, number, body["body"], login="quillmere-bot")
        comment = next(c for c in self.comments if c["id"] == comment_id)
        return 201, self._comment_json(comment), {}

    def edit_comment(self, query, body, owner, repo, comment_id):
        comment = next((c for c in self.comments if c["id"] == int(comment_id) and (c["owner"], c["repo"]) == (owner, repo)), None)
        if comment is None:
            raise GithubError(404)
        if not comment["editable"]:
            raise GithubError(403)
        if not isinstance(body, dict) or not isinstance(body.get("body"), str):
            raise GithubError(422, errors=[{"resource": "IssueComment", "code": "missing_field", "field": "body"}])
        comment["body"] = body["body"]
        return 200, self._comment_json(comment), {}

    def _check_fields(self, run, body):
        for key in ("name", "head_sha"):
            if key in body and not isinstance(body[key], str):
                raise GithubError(422, f"Invalid request.\n\nFor 'properties/{key}', {body[key]!r} is not a string.")
        if "status" in body and body["status"] not in CHECK_STATUSES:
            raise GithubError(422, f"Invalid request.\n\nFor 'properties/status', {body['status']!r} is not a valid status.")
        if "conclusion" in body and body["conclusion"] not in CHECK_CONCLUSIONS:
            raise GithubError(422, f"Invalid request.\n\nFor 'properties/conclusion', {body['conclusion']!r} is not a valid conclusion.")
        if "output" in body:
            output = body["output"]
            if not isinstance(output, dict) or "title" not in output or "summary" not in output:
                raise GithubError(422, "Invalid request.\n\n\"title\", \"summary\" weren't supplied.")
        for key in ("name", "head_sha", "status", "conclusion"):
            if key in body:
                run[key] = body[key]
        if "conclusion" in body:
            run["status"] = "completed"
        if "output" in body:
            run["output"] = dict(body["output"])
        if run["status"] == "completed" and run["conclusion"] is None:
            raise GithubError(422, "Invalid request.\n\nconclusion is required when status is completed.")

    def create_check_run(self, query, body, owner, repo):
        if not isinstance(body, dict) or "name" not in body or "head_sha" not in body:
            raise GithubError(422, "Invalid request.\n\n\"name\", \"head_sha\" weren't supplied.")
        run = {
            "id": next(self._ids), "owner": owner, "repo": repo, "name": None, "head_sha": None,
            "status": "queued", "conclusion": None, "output": {},
        }
        self._check_fields(run, body)
        self.check_runs[run["id"]] = run
        return 201, self._check_run_json(run), {}

    def edit_check_run(self, query, body, owner, repo, run_id):
        run = self.check_runs.get(int(run_id))
        if run is None or (run["owner"], run["repo"]) != (owner, repo):
            raise GithubError(404)
        if not isinstance(body, dict):
            raise GithubError(422, "Invalid request.")
        updated = dict(run)
        self._check_fields(updated, body)
        run.update(updated)
        return 200, self._check_run_json(run), {}


_NAME = r"([^/]+)"
_ROUTES = [
    ("GET", rf"/repos/{_NAME}/{_NAME}", GithubStandIn.get_repo),
    ("GET", rf"/repos/{_NAME}/{_NAME}/pulls/(\d+)", GithubStandIn.get_pull),
    ("GET", rf"/repos/{_NAME}/{_NAME}/issues/(\d+)", GithubStandIn.get_issue),
    ("GET", rf"/repos/{_NAME}/{_NAME}/issues/(\d+)/comments", GithubStandIn.list_comments),
    ("POST", rf"/repos/{_NAME}/{_NAME}/issues/(\d+)/comments", GithubStandIn.create_comment),
    ("PATCH", rf"/repos/{_NAME}/{_NAME}/issues/comments/(\d+)", GithubStandIn.edit_comment),
    ("POST", rf"/repos/{_NAME}/{_NAME}/check-runs", GithubStandIn.create_check_run),
    ("PATCH", rf"/repos/{_NAME}/{_NAME}/check-runs/(\d+)", GithubStandIn.edit_check_run),
]


class _Handler(BaseHTTPRequestHandler):
    def _serve(self):
        standin = self.server.standin
        parts = urlsplit(self.path)
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        path = parts.path
        record = {
            "method": self.command,
            "path": path[len(standin.prefix):] if path.startswith(standin.prefix) else path,
            "query": parse_qs(parts.query),
            "body": body,
            "authorization": self.headers.get("Authorization"),
        }
        with self.server.lock:
            self.server.received.append(record)
            try:
                if not path.startswith(standin.prefix + "/"):
                    raise GithubError(404)
                status, payload, headers = standin.handle(
                    self.command, record["path"], record["query"], body, record["authorization"]
                )
            except GithubError as error:
                status, payload, headers = error.status, error.payload, {}
            except _Dropped:
                self.close_connection = True
                return
        data = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for key, value in headers.items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PATCH = _serve

    def log_message(self, *args):
        pass


GithubStandIn.handler = _Handler
