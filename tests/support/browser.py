"""Helpers of the browser tests: run headless Chromium with the test extension
of tests/browser/extension, which sends native messages to a copy of the built
host and reports every answer to a loopback HTTP collector of the test.
Standard library only."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

import mftest

CHROMIUM = "/usr/bin/chromium"
HOST_NAME = "markferry"
EXTENSION_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "..", "browser", "extension"))

# Chromium's switches for an unattended run as root on a machine without a
# display or network: no sandbox (root), no GPU, nothing fetched in the
# background. The extension flags are added per run.
CHROMIUM_FLAGS = (
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
)


def chromium_exe() -> str:
    if not os.access(CHROMIUM, os.X_OK):
        raise unittest.SkipTest(f"{CHROMIUM} not installed")
    return CHROMIUM


def extension_id(public_key_b64: str) -> str:
    """The ID Chromium gives an extension with this "key": the first 32 hex
    digits of the SHA-256 of the DER public key, 0-9a-f mapped to a-p."""
    digest = hashlib.sha256(base64.b64decode(public_key_b64)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


# The ID that the "key" of the test extension's manifest gives it.
TEST_EXTENSION_ID = "plaldilklhkjhnflpkkeoihmcaincmpl"


def manifest_key() -> str:
    with open(os.path.join(EXTENSION_DIR, "manifest.json"), encoding="utf-8") as f:
        return json.load(f)["key"]


def origin_of(ext_id: str) -> str:
    return f"chrome-extension://{ext_id}/"


def message(command: str, payload=None, client_version: str = "1.0.0") -> dict:
    """A request envelope as the extension passes it to sendNativeMessage."""
    return json.loads(mftest.encode_request(command, payload, client_version))


class Collector:
    """The loopback HTTP server the extension talks to: it hands out the steps
    (GET /steps), records each outcome (POST /result) and the end of the run
    (POST /done). Use as a context manager."""

    def __init__(self, steps, allowed_origin: str):
        self.steps = list(steps)  # [{"name": ..., "message": {...}}]
        self.results = {}  # name -> {"response": ...} or {"error": text}
        self.done = threading.Event()
        self.worker_error = None  # set when the extension's own code failed
        self.browser_log = None  # path of Chromium's captured output (with its hosts' stderr), set by run_steps
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, body=b""):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", allowed_origin.rstrip("/"))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/steps":
                    self._answer(200, json.dumps(outer.steps).encode())
                else:
                    self._answer(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"{}")
                if self.path == "/result":
                    outcome = {k: v for k, v in body.items() if k != "name"}
                    outer.results[body["name"]] = outcome
                elif self.path == "/done":
                    outer.worker_error = body.get("error")
                    outer.done.set()
                else:
                    self._answer(404)
                    return
                self._answer(204)

        self._server = mftest.LoopbackServer(Handler)
        self.url = f"http://127.0.0.1:{self._server.port}"

    def __enter__(self):
        self._server.__enter__()
        return self

    def __exit__(self, *exc):
        self._server.__exit__(*exc)


def install_host(user_data_dir: str, host_path: str, origin: str) -> str:
    """Registers host_path as the native-messaging host "markferry" for this
    profile only; returns the manifest path."""
    directory = os.path.join(user_data_dir, "NativeMessagingHosts")
    os.makedirs(directory, exist_ok=True)
    manifest = {"name": HOST_NAME, "description": HOST_NAME, "path": os.path.abspath(host_path),
                "type": "stdio", "allowed_origins": [origin]}
    path = os.path.join(directory, HOST_NAME + ".json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
    return path


def copy_host(directory: str) -> str:
    """A private copy of the built host: the browser starts it in its own
    directory, where it keeps its store."""
    os.makedirs(directory, exist_ok=True)
    target = os.path.join(directory, os.path.basename(mftest.host_exe()))
    shutil.copy2(mftest.host_exe(), target)
    return target


def _kill_group(proc: subprocess.Popen):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def run_steps(tmp: str, steps, env: dict, host_path, timeout: float = 90, user_data_dir: str = None) -> Collector:
    """Starts headless Chromium with the test extension loaded, lets the
    extension run the steps, and returns the collector with their outcomes
    and the path of Chromium's captured standard output and error, which the
    hosts it starts share. With host_path, a fresh profile under tmp has that
    host registered; with host_path None, the test registers nothing and
    Chromium uses the profile at user_data_dir. Chromium's process group is
    killed whatever happens.

    Chromium looks for user-level hosts in <user data dir>/NativeMessagingHosts
    only. Headless Chromium without --user-data-dir uses a temporary profile,
    so the default profile's folder (~/.config/chromium) is passed explicitly."""
    chromium = chromium_exe()
    origin = origin_of(TEST_EXTENSION_ID)

    profile = user_data_dir or os.path.join(tmp, "profile")
    os.makedirs(profile, exist_ok=True)
    if host_path is not None:
        install_host(profile, host_path, origin)
    os.makedirs(tmp, exist_ok=True)

    with Collector(steps, origin) as collector:
        extension = os.path.join(tmp, "extension")
        shutil.copytree(EXTENSION_DIR, extension)
        with open(os.path.join(extension, "config.js"), "w", encoding="utf-8") as f:
            f.write(f"const COLLECTOR = {json.dumps(collector.url)};\n")

        log_path = collector.browser_log = os.path.join(tmp, "chromium.log")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(
                [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", f"--load-extension={extension}",
                 f"--disable-extensions-except={extension}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                start_new_session=True)
        try:
            deadline = time.monotonic() + timeout
            while not collector.done.wait(0.2):
                if proc.poll() is not None:
                    raise AssertionError(f"Chromium exited with {proc.returncode} before the extension was done\n"
                                         + _tail(log_path))
                if time.monotonic() > deadline:
                    raise AssertionError(f"the extension was not done within {timeout} s; outcomes so far: "
                                         f"{sorted(collector.results)}\n" + _tail(log_path))
        finally:
            _kill_group(proc)
        if collector.worker_error:
            raise AssertionError("the test extension failed: " + collector.worker_error + "\n" + _tail(log_path))
    return collector


def _tail(path: str, size: int = 4000) -> str:
    with open(path, "rb") as f:
        data = f.read()
    return "Chromium output (tail):\n" + data[-size:].decode(errors="replace")


class StepResponses:
    """For a test class whose `results` are run_steps' outcomes by step name:
    `response(name)` is that step's response, failing the test when the
    extension reported nothing for it or the browser refused the exchange."""

    def response(self, name: str) -> dict:
        self.assertIn(name, self.results, "the extension reported no outcome for this step")
        outcome = self.results[name]
        self.assertNotIn("error", outcome, "the browser refused the exchange")
        return outcome["response"]
