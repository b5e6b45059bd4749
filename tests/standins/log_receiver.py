"""A loopback stand-in for the hosted log service's ingestion endpoint.

It keeps every POST it receives (path, Authorization header and the
msgpack-decoded list of records) and answers with the status it is given
(202 by default, as the service does).
"""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import msgpack


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with self.server.lock:
            self.server.received.append(
                {
                    "path": self.path,
                    "authorization": self.headers.get("Authorization"),
                    "content_type": self.headers.get("Content-Type"),
                    "records": msgpack.unpackb(body, raw=False),
                }
            )
        self.send_response(self.server.status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class LogReceiver:
    """``with LogReceiver() as receiver:`` serves on ``receiver.url``."""

    def __init__(self, status=202):
        self.status = status

    def __enter__(self):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.received = []
        self._server.lock = threading.Lock()
        self._server.status = self.status
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    @property
    def url(self):
        host, port = self._server.server_address
        return f"http://{host}:{port}"

    @property
    def requests(self):
        with self._server.lock:
            return list(self._server.received)

    def records(self):
        """Every record received, in arrival order."""
        return [record for request in self.requests for record in request["records"]]
