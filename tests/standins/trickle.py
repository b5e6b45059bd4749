"""A raw loopback HTTP server that answers at its own pace, for deadline tests.

``with TrickleServer(head, rest, pace) as server:`` listens on
``server.url``.  On each connection it reads the request (its headers and a
body of the announced Content-Length), sends ``head`` at once, then ``rest``
one byte per ``pace`` seconds for as long as the client stays.  With
``read_request=False`` it reads nothing and answers nothing: a client's
request fills the socket buffers and its send waits.

``tls`` (an ssl.SSLContext for servers) serves https instead.

``closed`` is set once a client has closed its connection; ``requests``
counts the connections accepted.
"""
import select
import socket
import threading


class TrickleServer:
    def __init__(self, head=b"", rest=b"", pace=0.5, read_request=True, tls=None):
        self.head, self.rest, self.pace, self.read_request, self.tls = head, rest, pace, read_request, tls
        self.closed = threading.Event()
        self.requests = 0
        self._stop = threading.Event()

    def __enter__(self):
        self._listener = socket.socket()
        if not self.read_request:
            # A small window: a request of a few megabytes fills it.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self._listener.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._listener.close()

    @property
    def url(self):
        host, port = self._listener.getsockname()
        return f"{'https' if self.tls else 'http'}://{host}:{port}"

    def _serve(self):
        connections = []
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            self.requests += 1
            connections.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()
        for conn in connections:
            conn.close()

    def _answer(self, conn):
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            if self.read_request:
                self._read_request(conn)
            else:
                self._stop.wait()
                return
            conn.sendall(self.head)
            for index in range(len(self.rest)):
                if self._client_left(conn, self.pace):
                    return
                conn.sendall(self.rest[index : index + 1])
            while not self._client_left(conn, 0.05):
                pass
        except OSError:
            self.closed.set()
        finally:
            conn.close()

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            data += self._recv(conn)
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            body += self._recv(conn)

    def _recv(self, conn):
        data = conn.recv(65536)
        if not data:
            raise ConnectionResetError("the client left")
        return data

    def _client_left(self, conn, wait):
        """Waits up to ``wait`` seconds; true once the client has closed."""
        if self._stop.is_set():
            return True
        readable, _, _ = select.select([conn], [], [], wait)
        if readable and not conn.recv(1):
            self.closed.set()
            return True
        return False
