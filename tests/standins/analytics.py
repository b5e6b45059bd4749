"""A loopback stand-in for the product-analytics ingestion endpoint.

It accepts every POST, answers 200 with an empty JSON object, and keeps the
decoded JSON bodies of the requests it received.
"""
import gzip
import json
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        encoding = (self.headers.get("Content-Encoding") or "").lower()
        if encoding == "gzip":
            body = gzip.decompress(body)
        elif encoding == "deflate":
            body = zlib.decompress(body)
        self.server.received.append({"path": self.path, "body": json.loads(body or b"{}")})
        payload = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


class AnalyticsReceiver:
    """``with AnalyticsReceiver() as receiver:`` serves on ``receiver.url``."""

    def __enter__(self):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.received = []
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
        return list(self._server.received)

    def events(self):
        """Every event received, whatever the batch layout of the client."""
        found = []
        for request in self.requests:
            body = request["body"]
            for key in ("batch", "events", "data"):
                if isinstance(body, dict) and isinstance(body.get(key), list):
                    found.extend(body[key])
                    break
            else:
                found.append(body)
        return found
