"""A loopback HTTPS stand-in of the maker's update server
(updates.markferry.localhost), for the update tests: it serves a "gupdate"
manifest and release files, and can be scripted to answer any status, cut a
body short, send a body that never ends, or stall. Standard library only."""

import http.server
import os
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass
from xml.sax.saxutils import quoteattr

import mftest

NAME = "updates.markferry.localhost"
MANIFEST_PATH = "/downloads/updates.xml"


@dataclass
class Route:
    """How one path is answered.

    mode: "normal" (the whole body with its length), "truncate" (announces
    the whole length, sends the first half, closes), "endless" (no length,
    bytes until the client goes away), "stall" (announces the whole length,
    sends `sent_before_stall` bytes, then waits until the server stops),
    "stall_headers" (sends nothing at all until the server stops)."""
    body: bytes = b""
    status: int = 200
    mode: str = "normal"
    sent_before_stall: int = 0
    content_type: str = "application/octet-stream"
    headers: tuple = ()  # more (name, value) pairs, a redirect's Location say


def gupdate(*apps) -> bytes:
    """A manifest: apps are (appid, [entries]) with each entry a dict of
    updatecheck attributes (os, codebase, version, signature...)."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           "<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>"]
    for appid, entries in apps:
        out.append(f"  <app appid={quoteattr(appid)}>")
        for entry in entries:
            attrs = " ".join(f"{k}={quoteattr(v)}" for k, v in entry.items())
            out.append(f"    <updatecheck {attrs}/>")
        out.append("  </app>")
    out.append("</gupdate>")
    return "\n".join(out).encode()


class UpdateServer:
    """Use as a context manager. `routes` maps a path to its Route;
    `requests` lists the paths asked for, in order; `started` has an Event
    per path, set once the first body bytes of its answer are out."""

    def __init__(self, ca: mftest.ThrowawayCA):
        self.routes = {}
        self.requests = []
        self.started = {}
        self._stop = threading.Event()
        self._lock = threading.Lock()
        cert, key = ca.issue([NAME])
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with outer._lock:
                    outer.requests.append(path)
                    route = outer.routes.get(path)
                    started = outer.started.setdefault(path, threading.Event())
                if route is None:
                    route = Route(b"not found", 404, content_type="text/plain")
                try:
                    outer._answer(self, route, started)
                except (ConnectionError, ssl.SSLError, TimeoutError):
                    pass  # the client went away: expected in several tests
                self.close_connection = True

        self._server = mftest.LoopbackServer(Handler, tls=ctx)
        self.port = self._server.port

    def _answer(self, h, route: Route, started: threading.Event):
        if route.mode == "stall_headers":
            self._stop.wait(120)
            return
        h.send_response(route.status)
        h.send_header("Content-Type", route.content_type)
        for name, value in route.headers:
            h.send_header(name, value)
        if route.mode == "endless":
            h.send_header("Connection", "close")
            h.end_headers()
            chunk = b"\0" * 65536
            started.set()
            while not self._stop.is_set():
                h.wfile.write(chunk)
            return
        h.send_header("Content-Length", str(len(route.body)))
        h.end_headers()
        if route.mode == "truncate":
            h.wfile.write(route.body[: len(route.body) // 2])
            h.wfile.flush()
            started.set()
            return
        if route.mode == "stall":
            h.wfile.write(route.body[: route.sent_before_stall])
            h.wfile.flush()
            started.set()
            self._stop.wait(120)
            return
        h.wfile.write(route.body)
        started.set()

    # Scripting.

    def url(self, path: str) -> str:
        return f"https://{NAME}:{self.port}{path}"

    @property
    def manifest_url(self) -> str:
        return self.url(MANIFEST_PATH)

    def serve(self, path: str, body: bytes = b"", **kw):
        with self._lock:
            self.routes[path] = Route(body, **kw)

    def serve_manifest(self, xml: bytes, status: int = 200):
        self.serve(MANIFEST_PATH, xml, status=status, content_type="application/xml")

    def take(self) -> list:
        with self._lock:
            out, self.requests = self.requests, []
        return out

    def __enter__(self):
        self._server.__enter__()
        return self

    def __exit__(self, *exc):
        self._stop.set()  # stalled answers end
        self._server.__exit__(*exc)


class Maker:
    """The maker's side, through the built markferry-release tool: one key
    pair, and signatures of release files."""

    def __init__(self, directory: str):
        self.tool = mftest.maker_tool_exe("markferry-release")
        self.secret_key = os.path.join(directory, "maker.key")
        self.public_key = self._run("keygen", self.secret_key).strip()
        self._dir = directory

    def _run(self, *args) -> str:
        proc = subprocess.run([self.tool, *args], capture_output=True, text=True, timeout=60)
        if proc.returncode != 0:
            raise AssertionError(f"markferry-release {args[0]} failed: {proc.stderr}")
        return proc.stdout

    def sign(self, data: bytes, version: str, platform: str = mftest.OS_NAME, product: str = "markferry") -> str:
        path = os.path.join(self._dir, f"release-{time.monotonic_ns()}")
        with open(path, "wb") as f:
            f.write(data)
        try:
            return self._run("sign", "--key", self.secret_key, "--version", version, "--platform", platform,
                             "--product", product, path).strip()
        finally:
            os.unlink(path)
