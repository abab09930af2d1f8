"""Shared helpers of the process and browser tests: run the built host over
pipes, make a throwaway CA, and serve loopback HTTPS stand-ins of the outside
services. Standard library only (the CA is made with the openssl command)."""

import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from dataclasses import dataclass, field

import markferry_client as client

frame = client.frame
unframe = client.unframe
encode_request = client.encode_request
decode_response = client.decode_response

# Service URLs nobody listens on: a host started by a test never reaches the
# real services, whatever the test forgets to set.
UNREACHABLE = "https://unreachable.localhost:9"


def host_exe() -> str:
    exe = os.environ.get("MARKFERRY_HOST_EXE")
    if not exe or not os.path.exists(exe):
        raise unittest.SkipTest("MARKFERRY_HOST_EXE is not set; run through ctest")
    return exe


def tool_exe(name: str) -> str:
    path = os.path.join(os.environ.get("MARKFERRY_TEST_TOOLS", ""), name)
    if not os.path.exists(path):
        # Tools built next to the host live in sibling build directories.
        root = os.path.dirname(os.environ.get("MARKFERRY_TEST_TOOLS", ""))
        for dirpath, _, files in os.walk(root):
            if name in files:
                return os.path.join(dirpath, name)
        raise unittest.SkipTest(f"{name} not built")
    return path


def host_env(tmp: str, **overrides) -> dict:
    """Environment for one host process: every outside URL unreachable unless
    overridden, the log, cookie file, home and configuration folder inside tmp."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARKFERRY_") or k in (
        "MARKFERRY_HOST_EXE", "MARKFERRY_TEST_TOOLS")}
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    env.update({
        "HOME": home,
        # Where browsers look for native-messaging hosts: never the real user's.
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "MARKFERRY_LOG_FILE": os.path.join(tmp, "host.log"),
        "MARKFERRY_COOKIES": os.path.join(tmp, "cookies", "cookies.json"),
        "MARKFERRY_IDENTITY_BASE_URL": UNREACHABLE,
        "MARKFERRY_SETUP_BASE_URL": UNREACHABLE,
        "MARKFERRY_WEB_ORIGIN": "https://www.icloud.localhost",
        "MARKFERRY_UPDATE_URL": "",
        "MARKFERRY_LOG_URL": "",
        # Stand-ins live on loopback: never through a proxy the machine may have.
        "NO_PROXY": "localhost,.localhost,127.0.0.1",
        "no_proxy": "localhost,.localhost,127.0.0.1",
        # Leak reports would break the protocol on stderr only, but keep runs quiet.
        "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "detect_leaks=0"),
    })
    env.update({k: str(v) for k, v in overrides.items()})
    return env


@dataclass
class HostRun:
    status: int
    stdout: bytes
    stderr: bytes

    def response(self) -> dict:
        body, rest = unframe(self.stdout)
        if rest:
            raise AssertionError(f"{len(rest)} bytes after the response frame")
        return decode_response(body)


def run_host(stdin: bytes, env: dict, cwd: str, args=("chrome-extension://test/",), timeout=60) -> HostRun:
    proc = subprocess.run([host_exe(), *args], input=stdin, capture_output=True, cwd=cwd, env=env,
                          timeout=timeout)
    return HostRun(proc.returncode, proc.stdout, proc.stderr)


def call(command: str, payload=None, *, env: dict, cwd: str, **kw) -> dict:
    """One request, one response; fails the test when the exchange is not clean."""
    run = run_host(frame(encode_request(command, payload)), env, cwd, **kw)
    if run.status != 0:
        raise AssertionError(f"host exited {run.status}; stderr: {run.stderr[-2000:]!r}")
    return run.response()


class ThrowawayCA:
    """A certificate authority made for one test run, and server certificates
    issued by it."""

    def __init__(self, directory: str):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl command not found")
        self.dir = directory
        self.cert = os.path.join(directory, "ca.pem")
        self._key = os.path.join(directory, "ca.key")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", self._key, "-out", self.cert, "-days", "2", "-subj", "/CN=markferry test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._serial = 0

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def issue(self, names) -> tuple:
        """A server certificate for the DNS names; returns (cert path, key path)."""
        self._serial += 1
        base = os.path.join(self.dir, f"server{self._serial}")
        ext = base + ".ext"
        with open(ext, "w") as f:
            sans = ",".join(f"DNS:{n}" for n in names) + ",IP:127.0.0.1"
            f.write(f"subjectAltName={sans}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", base + ".key", "-out", base + ".csr", "-subj", f"/CN={names[0]}")
        self._openssl("x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self._key,
                      "-set_serial", str(1000 + self._serial), "-out", base + ".pem", "-days", "2",
                      "-extfile", ext)
        return base + ".pem", base + ".key"


@dataclass
class Request:
    method: str
    path: str  # with the query
    headers: list  # (name, value) pairs as received
    body: bytes

    def header(self, name: str, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_all(self, name: str) -> list:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)


@dataclass
class Response:
    status: int = 200
    headers: list = field(default_factory=list)  # (name, value) pairs, repeats allowed
    body: bytes = b""

    @staticmethod
    def json(obj, status=200, headers=()):
        return Response(status, [("Content-Type", "application/json"), *headers], json.dumps(obj).encode())


class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1 that serves in the background while
    the context is open, over TLS when given a server context. Every stand-in
    and helper server of the tests runs on it."""

    def __init__(self, handler_class, tls: ssl.SSLContext = None):
        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A client that went away mid-exchange (a time-out under test,
                # a browser killed with its keep-alive connections) is expected
                # here; anything else is worth seeing.
                exc = sys.exc_info()[1]
                if not isinstance(exc, (ConnectionError, ssl.SSLError, TimeoutError)):
                    super().handle_error(request, client_address)

        self._server = Server(("127.0.0.1", 0), handler_class)
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        if self._thread.is_alive():  # a server never started has no loop to stop
            self._server.shutdown()
        self._server.server_close()


class StandIn:
    """A loopback HTTPS server that records every request and answers through
    handler(request) -> Response; a handler that returns None has the
    connection closed without an answer. Use as a context manager."""

    def __init__(self, ca: ThrowawayCA, names, handler, crashes: list = None):
        self.names = list(names)
        self.handler = handler
        self.requests = []
        # A handler that raises answers 500 and is recorded here, so that a
        # test expecting a 500-driven outcome cannot pass on a broken stand-in.
        self.crashes = crashes if crashes is not None else []
        self._lock = threading.Lock()
        cert, key = ca.issue(self.names)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, list(self.headers.items()), body)
                with outer._lock:
                    outer.requests.append(req)
                try:
                    resp = outer.handler(req)
                except Exception as e:  # a broken stand-in answers 500, visibly
                    with outer._lock:
                        outer.crashes.append(f"stand-in crashed on {self.command} {self.path.split('?')[0]}: {e!r}")
                    resp = Response(500, [], f"stand-in error: {e!r}".encode())
                if resp is None:
                    self.close_connection = True
                    return
                self.send_response(resp.status)
                for k, v in resp.headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(resp.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(resp.body)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

        self._server = LoopbackServer(Handler, tls=ctx)
        self.port = self._server.port

    def url(self, name=None) -> str:
        return f"https://{name or self.names[0]}:{self.port}"

    def __enter__(self):
        self._server.__enter__()
        return self

    def __exit__(self, *exc):
        self._server.__exit__(*exc)

    def take(self) -> list:
        with self._lock:
            out, self.requests = self.requests, []
        return out


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HostTestCase(unittest.TestCase):
    """A temporary directory per test: the host's working directory (its
    store) and the home of its environment."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="markferry-test-")
        self.tmp = self._tmp.name
        self.cwd = os.path.join(self.tmp, "hostdir")
        os.makedirs(self.cwd)
        self.env = host_env(self.tmp)

    def tearDown(self):
        self._tmp.cleanup()

    def call(self, command, payload=None, **kw):
        return call(command, payload, env=self.env, cwd=self.cwd, **kw)

    def run_raw(self, stdin: bytes, **kw) -> HostRun:
        return run_host(stdin, self.env, self.cwd, **kw)

    def host_log(self) -> str:
        path = self.env.get("MARKFERRY_LOG_FILE")
        if path and os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        return ""
