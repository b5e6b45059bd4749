"""A loopback stand-in for the product-analytics ingestion endpoint.

It accepts every POST, answers 200 with an empty JSON object, and keeps the
decoded JSON bodies of the requests it received.
"""
import gzip
import json
import zlib
from http.server import BaseHTTPRequestHandler

from standins.loopback import LoopbackServer


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        encoding = (self.headers.get("Content-Encoding") or "").lower()
        if encoding == "gzip":
            body = gzip.decompress(body)
        elif encoding == "deflate":
            body = zlib.decompress(body)
        with self.server.lock:
            self.server.received.append({"path": self.path, "body": json.loads(body or b"{}")})
        payload = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


class AnalyticsReceiver(LoopbackServer):
    """``with AnalyticsReceiver() as receiver:`` serves on ``receiver.url``."""

    handler = _Handler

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
