"""A loopback HTTP server that keeps what it receives, for the service stand-ins."""
import threading
from http.server import ThreadingHTTPServer


class LoopbackServer:
    """``with Stand_in() as server:`` serves ``handler`` on ``server.url``.

    Handlers append what they received to ``self.server.received`` under
    ``self.server.lock``; ``requests`` lists it in arrival order.
    """

    handler = None

    def __enter__(self):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self.handler)
        self._server.received = []
        self._server.lock = threading.Lock()
        self.configure(self._server)
        # A short poll interval: shutdown waits for the loop's next turn.
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def configure(self, server):
        """Sets what the handler reads from the server before it starts."""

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
