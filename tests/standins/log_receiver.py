"""A loopback stand-in for the hosted log service's ingestion endpoint.

It keeps every POST it receives (path, Authorization header and the
msgpack-decoded list of records) and answers with the status it is given
(202 by default, as the service does).
"""
from http.server import BaseHTTPRequestHandler

import msgpack

from standins.loopback import LoopbackServer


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


class LogReceiver(LoopbackServer):
    """``with LogReceiver() as receiver:`` serves on ``receiver.url``."""

    handler = _Handler

    def __init__(self, status=202):
        self.status = status

    def configure(self, server):
        server.status = self.status

    def records(self):
        """Every record received, in arrival order."""
        return [record for request in self.requests for record in request["records"]]


class SilentLogHost:
    """``with SilentLogHost() as host:`` a log host on ``host.url`` that takes
    connections (the kernel completes them) but never reads or answers."""

    def __enter__(self):
        import socket

        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(64)
        return self

    def __exit__(self, *exc):
        self._socket.close()

    @property
    def url(self):
        host, port = self._socket.getsockname()
        return f"http://{host}:{port}"
