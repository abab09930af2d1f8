"""A loopback HTTP proxy for the tests: CONNECT only, relayed to 127.0.0.1,
each target it was asked for recorded. A host told of it (https_proxy and the
like) reaches the stand-ins through it; TLS still ends at the stand-in."""

import select
import socket
import socketserver
import threading


class ConnectProxy:
    """A loopback HTTP proxy that serves CONNECT only, to 127.0.0.1, and
    records each target it was asked for."""

    def __init__(self):
        self.targets = []
        outer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                line = self.rfile.readline().decode("latin-1").split()
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                if len(line) < 2 or line[0] != "CONNECT":
                    self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                outer.targets.append(line[1])
                upstream = socket.create_connection(("127.0.0.1", int(line[1].rsplit(":", 1)[1])))
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                relay(self.connection, upstream)

        self._server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"

    def __enter__(self):
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


def relay(a: socket.socket, b: socket.socket) -> None:
    with b:
        while True:
            ready, _, _ = select.select([a, b], [], [], 10)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
