"""A loopback stand-in for the cloud service: artifact upload and download,
workflow runs.

Every request is kept in arrival order (``requests``), each as a map with
``method``, ``path``, the raw ``query`` text and what its body held:

- ``fields``: the multipart text fields as (name, value) pairs in their
  order, and ``file``: (field name, file name, bytes) of the file part;
- ``json``: the JSON body as nested lists of (key, value) pairs, so the key
  order shows.

By default the service behaves like the real one: an upload whose form has
``org_id``, ``ref`` and ``token`` in this order and then the file part
``artifacts_zip_file`` named "artifacts.zip" is stored and answered with
``{"id": <number as text>, "ref": <ref>}``; ``GET /ci/job/artifacts/latest``
serves the organisation's last upload and ``/ci/job/artifacts/<id>`` the
upload of that id (404 "No artifacts found" otherwise); a workflow run is
answered 201. With ``token`` given, a request carrying another token gets
401. ``reply(route, ...)`` replaces the answers of one route ("upload",
"download" or "workflow_run") from then on.
"""
import json
import time
from email import policy
from email.parser import BytesParser
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, unquote, urlsplit

from standins.loopback import LoopbackServer

ARTIFACTS = "/ci/job/artifacts"


class Reply:
    """One configured answer: ``body`` bytes, text or JSON-able value;
    ``delay`` seconds before answering; ``drop`` closes the connection
    without any answer; ``partial`` closes it after that many bytes of the
    body (its whole length announced); ``pace`` sends the body one byte per
    that many seconds."""

    def __init__(self, status=200, body=b"", delay=0.0, drop=False, partial=None, pace=None):
        if isinstance(body, (bytes, bytearray)):
            self.content_type, self.body = "application/octet-stream", bytes(body)
        elif isinstance(body, str):
            self.content_type, self.body = "text/plain; charset=utf-8", body.encode()
        else:
            self.content_type, self.body = "application/json", json.dumps(body).encode()
        self.status, self.delay, self.drop = status, delay, drop
        self.partial, self.pace = partial, pace


def _pairs(pairs):
    return pairs


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        self._serve("POST")

    def do_GET(self):
        self._serve("GET")

    def _serve(self, method):
        url = urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        record = {"method": method, "path": url.path, "query": url.query}
        if method == "POST" and url.path == ARTIFACTS:
            route, answer = "upload", self._upload
            record.update(self._form(body))
        elif method == "POST" and url.path == "/workflow/run":
            route, answer = "workflow_run", self._workflow_run
            record["json"] = json.loads(body, object_pairs_hook=_pairs)
        elif method == "GET" and url.path.startswith(ARTIFACTS + "/"):
            route, answer = "download", self._download
        else:
            route, answer = None, lambda record: Reply(404, "Not found")
        with self.server.lock:
            self.server.received.append(record)
            configured = self.server.replies.get(route)
        reply = configured or answer(record)
        time.sleep(reply.delay)
        if reply.drop:
            self.close_connection = True
            return
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.content_type)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            if reply.partial is not None:
                self.wfile.write(reply.body[: reply.partial])
                self.close_connection = True
            elif reply.pace is not None:
                for index in range(len(reply.body)):
                    self.wfile.write(reply.body[index : index + 1])
                    self.wfile.flush()
                    time.sleep(reply.pace)
            else:
                self.wfile.write(reply.body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that gave up waiting (time-out tests)

    def _form(self, body):
        head = b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n"
        message = BytesParser(policy=policy.HTTP).parsebytes(head + body)
        fields, files = [], []
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            payload = part.get_payload(decode=True)
            if part.get_filename() is None:
                fields.append((name, payload.decode()))
            else:
                files.append((name, part.get_filename(), payload))
        return {"fields": fields, "file": files[0] if len(files) == 1 else files}

    def _token_refused(self, token):
        return self.server.token is not None and token != self.server.token

    def _upload(self, record):
        names = [name for name, _ in record["fields"]]
        file = record["file"]
        if names != ["org_id", "ref", "token"] or not isinstance(file, tuple) or file[:2] != (
            "artifacts_zip_file",
            "artifacts.zip",
        ):
            return Reply(400, f"Unexpected form: fields {names}, file {file and file[:2]}")
        fields = dict(record["fields"])
        if self._token_refused(fields["token"]):
            return Reply(401, "Invalid token")
        with self.server.lock:
            self.server.stored.append({"org": fields["org_id"], "ref": fields["ref"], "zip": file[2]})
            number = len(self.server.stored)
        return Reply(200, {"id": str(number), "ref": fields["ref"]})

    def _download(self, record):
        query = dict(parse_qsl(record["query"], keep_blank_values=True))
        if self._token_refused(query.get("token")):
            return Reply(401, "Invalid token")
        wanted = unquote(record["path"][len(ARTIFACTS) + 1 :])
        with self.server.lock:
            stored = list(enumerate(self.server.stored, start=1))
        if wanted == "latest":
            found = [item for _, item in stored if item["org"] == query.get("org_id")][-1:]
        else:
            found = [item for number, item in stored if str(number) == wanted]
        if not found:
            return Reply(404, "No artifacts found")
        return Reply(200, found[0]["zip"])

    def _workflow_run(self, record):
        body = dict(record["json"]) if isinstance(record["json"], list) else {}
        if self._token_refused(body.get("token")):
            return Reply(401, "Invalid token")
        return Reply(201, {"id": "run-1"})

    def log_message(self, *args):
        pass


class CloudService(LoopbackServer):
    """``with CloudService(token="t") as service:`` serves on ``service.url``."""

    handler = _Handler

    def __init__(self, token=None):
        self.token = token
        self.replies = {}
        self.stored = []

    def configure(self, server):
        server.token = self.token
        server.replies = self.replies
        server.stored = self.stored

    def reply(self, route, status=200, body=b"", delay=0.0, drop=False, partial=None, pace=None):
        """Answers every later request of ``route`` so."""
        self.replies[route] = Reply(status, body, delay, drop, partial, pace)

    def require_token(self, token):
        """From now on, refuses (401) a request carrying any other token."""
        self.token = self._server.token = token

    def store(self, org, ref, zip_bytes):
        """Keeps a zip as if it had been uploaded; returns its id."""
        with self._server.lock:
            self.stored.append({"org": org, "ref": ref, "zip": zip_bytes})
            return str(len(self.stored))

    @property
    def uploads(self):
        """The stored uploads, in order: maps with ``org``, ``ref`` and ``zip``."""
        with self._server.lock:
            return list(self.stored)
