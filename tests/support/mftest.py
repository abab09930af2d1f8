"""Shared helpers of the process and browser tests: run the built host over
pipes, make a throwaway CA, and serve loopback HTTPS stand-ins of the outside
services. Standard library only (the CA is made with the openssl command).

The same tests run against the Windows build under Wine: MARKFERRY_HOST_EXE
then names markferry.exe and MARKFERRY_HOST_RUNNER the program that runs it
(the wine64 loader). Every program of the host's side (the host and the
helper tools beside it) is started through command() and windows_env(), which
put the runner in front and give path settings in the form a Windows program
reads; tests that cannot hold under Wine are listed in WINE_SKIPS."""

import http.server
import json
import os
import re
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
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


# The program that runs a Windows executable here (empty: programs run themselves).
RUNNER = shlex.split(os.environ.get("MARKFERRY_HOST_RUNNER", ""))
# The host under test is the Windows build.
WINDOWS = os.environ.get("MARKFERRY_HOST_EXE", "").lower().endswith(".exe")
EXE_SUFFIX = ".exe" if WINDOWS else ""
# The host's name for its operating system in the update manifest.
OS_NAME = "windows" if WINDOWS else "linux"

# Tests that do not run against the Windows build, by unittest id
# ("module.Class.test", or a module or class for all its tests), each with its
# reason. runtests.py skips them when WINDOWS is set; nothing else skips a test
# for Windows or Wine.
WINE_SKIPS = {
    # Nothing of the host runs in these: the stand-ins are tested by the Linux tier.
    "test_apple_standin": "tests the Python stand-in of Apple's sign-in alone; the host is not involved",
    "test_cloudkit_standin": "tests the Python stand-in of CloudKit alone; the host is not involved",
    # Linux behaviour that Windows does not have: Windows registers through
    # registry keys, which the other tests of the module check.
    "test_install.InstallTest.test_other_browsers_when_their_folders_exist":
        "Linux only: Windows registers with Google Chrome, Chromium and Microsoft Edge through registry keys, "
        "which the other tests of the module check, and has no folders to look for",
    "test_install.InstallTest.test_uninstall_leaves_other_programs_entries_alone":
        "Linux only: links and copies of another manifest exist only in the browsers' folders "
        "(test_uninstalling_another_copy_leaves_this_ones_entries is the registry's case)",
    "test_install.InstallTest.test_a_folder_whose_name_is_not_utf8_fails_the_install":
        "Linux only: Windows names files in UTF-16, and every such name has a UTF-8 form",
    "test_install.InstallTest.test_a_read_only_browser_folder_is_named_with_the_real_cause":
        "Linux only: Windows registers through registry keys, not folders",
    "test_install.InstallTest.test_an_executable_replaced_since_it_started_refuses_to_install":
        "Linux only: a running Windows program's file cannot be replaced, and Windows has no /proc/self/exe",
    "test_http_client.HttpClientTest.test_tls_secrets_are_never_written_out":
        "Wine's Schannel runs over the Linux GnuTLS, which writes a key log by the Linux environment's "
        "SSLKEYLOGFILE, out of a Windows program's reach; Windows' Schannel writes none, and the Windows build's "
        "libcurl has no key log of its own",
    "test_update.UpdateTest.test_a_link_at_the_stamps_name_is_not_followed":
        "Linux only: Wine shows a Linux symbolic link to a Windows program as the file it points at",
    "test_install.InstallTest.test_a_copy_made_by_install_is_removed":
        "Linux only: links and copies of the manifest exist only in the browsers' folders",
    # The store's key under Windows is protected by DPAPI; these hold for the Linux keepers.
    "test_keys.KeyLostTest.test_a_copy_of_the_store_opened_by_another_user_answers_51":
        "every program of the Wine tier runs as the one Windows user of one prefix, and DPAPI binds the key "
        "to the Windows user, not to HOME: another user cannot be made there. The key-lost path itself runs "
        "in test_a_store_whose_key_is_gone_answers_51",
    "test_keys.FilesTest.test_files_are_the_users_alone":
        "POSIX permission bits: a Windows user's files are theirs by their folder's access list",
    "test_keys.SecretServiceTest": "Linux only: the Secret Service and the kernel's keyring",
    "test_keys.CoreDumpTest": "Linux only: core dumps, their size limit and /proc; Windows Error Reporting is "
                              "not run under Wine",
    "test_keys.ForgetTest.test_forget_removes_the_key_of_a_store_set_aside":
        "Linux keepers only: under Windows a store's key lies in its own folder (key.dpapi) and is set aside "
        "with it, so no key of a store set aside stays kept elsewhere",
    "test_keys.ForgetTest.test_uninstall_says_that_the_store_remains":
        "uninstall writes the registry that the install modules hold under Wine (wine_registry); the note is "
        "the same code on every platform",
}

# Settings that name a file: a Windows program is given them as Windows paths.
PATH_SETTINGS = ("MARKFERRY_LOG_FILE", "MARKFERRY_COOKIES", "MARKFERRY_CA_FILE")


def wine_skip_reason(test_id: str):
    """Why the test does not run against the Windows build, or None."""
    parts = test_id.split(".")
    for n in range(len(parts), 0, -1):
        reason = WINE_SKIPS.get(".".join(parts[:n]))
        if reason is not None:
            return reason
    return None


def host_exe() -> str:
    exe = os.environ.get("MARKFERRY_HOST_EXE")
    if not exe or not os.path.exists(exe):
        raise unittest.SkipTest("MARKFERRY_HOST_EXE is not set; run through ctest")
    return exe


def _find_tool(directory: str, name: str) -> str:
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        # Tools built next to the host live in sibling build directories.
        for dirpath, _, files in os.walk(os.path.dirname(directory)):
            if name in files:
                return os.path.join(dirpath, name)
        raise unittest.SkipTest(f"{name} not built")
    return path


def tool_exe(name: str) -> str:
    """A helper program built for the host's platform, beside the host."""
    return _find_tool(os.environ.get("MARKFERRY_TEST_TOOLS", ""), name + EXE_SUFFIX)


def store_tool(cwd: str, env: dict, *args) -> subprocess.CompletedProcess:
    """markferry_store_tool with args on the store of the host run in cwd, its output captured."""
    return run([tool_exe("markferry_store_tool"), *args], cwd=cwd, env=env, capture_output=True, timeout=60)


def _tool_value(cwd: str, env: dict, command: str, key: str, what: str):
    """What the store tool's command prints for key (bytes), or None where the
    store holds nothing under it (status 3); fails on any other error."""
    got = store_tool(cwd, env, command, key)
    if got.returncode == 3:
        return None
    if got.returncode != 0:
        raise AssertionError(f"store tool failed for {what} with status {got.returncode}: {got.stderr!r}")
    return got.stdout


def store_get(cwd: str, env: dict, key: str):
    """The stored value of key in the store of the host run in cwd (bytes), or
    None where there is none; fails on any other error of the store tool."""
    return _tool_value(cwd, env, "get", key, key)


def page_get(cwd: str, env: dict, key: str):
    """The cached bookmark page under key in the store of the host run in cwd
    (bytes), or None where there is none."""
    return _tool_value(cwd, env, "page-get", key, "a page")


def store_set(cwd: str, env: dict, key: str, value) -> None:
    store_tool(cwd, env, "set", key, value).check_returncode()


def maker_tool_exe(name: str) -> str:
    """A program of the maker's side (the release tool), which runs here
    whatever platform the host is built for."""
    return _find_tool(os.environ.get("MARKFERRY_MAKER_TOOLS") or os.environ.get("MARKFERRY_TEST_TOOLS", ""), name)


def windows_path(path: str) -> str:
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def native_path(path: str) -> str:
    """The path as the host names it in its log and its files."""
    return windows_path(path) if WINDOWS else path


def command(argv) -> list:
    """The command line that starts argv[0]: through the runner when it is a
    Windows program."""
    argv = [str(a) for a in argv]
    return [*RUNNER, *argv] if argv[0].lower().endswith(".exe") else argv


def windows_env(env: dict) -> dict:
    """The environment for a program of the host's platform: under Wine, the
    path settings as Windows paths."""
    if not WINDOWS or env is None:
        return env
    out = dict(env)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):  # nothing of the host needs a screen
        out.pop(name, None)
    for name in PATH_SETTINGS:
        if out.get(name, "").startswith("/"):
            out[name] = windows_path(out[name])
    return out


def registry_default(key: str, env: dict):
    """Under Wine, the default value of a registry key, or None when the key
    or its default value is missing. Read from `reg export`, which writes
    UTF-16: `reg query` prints through the console's code page, which turns
    "José" into other bytes and "日本" into "??"."""
    with tempfile.TemporaryDirectory(prefix="markferry-reg-") as tmp:
        out = os.path.join(tmp, "key.reg")
        proc = subprocess.run([*RUNNER, "reg", "export", key, windows_path(out), "/y"], env=windows_env(env),
                              capture_output=True, timeout=120)
        if proc.returncode != 0 or not os.path.exists(out):
            return None
        with open(out, "rb") as f:
            text = f.read().decode("utf-16")
    for line in text.splitlines():
        if line.startswith('@="') and line.endswith('"'):
            return re.sub(r"\\(.)", r"\1", line[3:-1])
    return None


def registry_delete(key: str, env: dict) -> None:
    """Under Wine, deletes a registry key if it is there."""
    subprocess.run([*RUNNER, "reg", "delete", key, "/f"], env=windows_env(env), capture_output=True, timeout=120)


def registry_set_default(key: str, value: str, env: dict) -> None:
    """Under Wine, sets the default value of a registry key (made if missing)."""
    subprocess.run([*RUNNER, "reg", "add", key, "/ve", "/d", value, "/f"], env=windows_env(env),
                   capture_output=True, timeout=120, check=True)


def hold_lock(f):
    """Takes an exclusive lock on the open file f as another process holding
    the host's lock file would: flock on Linux; under Wine, a POSIX record
    lock of the whole file, which is where Wine's LockFileEx meets the locks
    of Linux processes."""
    import fcntl
    if WINDOWS:
        fcntl.lockf(f, fcntl.LOCK_EX)
    else:
        fcntl.flock(f, fcntl.LOCK_EX)


# Under Wine a program starts and runs several times slower (the Debug build,
# Wine's own start, a loaded machine): its time-out against hangs is longer.
WINE_SLOWDOWN = 4


def run(argv, *, env=None, **kw) -> subprocess.CompletedProcess:
    """subprocess.run for a program of the host's platform."""
    if WINDOWS and kw.get("timeout") and command(argv) != list(argv):
        kw["timeout"] *= WINE_SLOWDOWN
    return subprocess.run(command(argv), env=windows_env(env), **kw)


def popen(argv, *, env=None, **kw) -> subprocess.Popen:
    """subprocess.Popen for a program of the host's platform."""
    return subprocess.Popen(command(argv), env=windows_env(env), **kw)


def host_env(tmp: str, **overrides) -> dict:
    """Environment for one host process: every outside URL unreachable unless
    overridden, the log, cookie file, home and configuration folder inside tmp."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARKFERRY_") or k in (
        "MARKFERRY_HOST_EXE", "MARKFERRY_TEST_TOOLS", "MARKFERRY_MAKER_TOOLS", "MARKFERRY_HOST_RUNNER")}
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
        # The store's key never goes to the Secret Service or the kernel
        # keyring of the user running the tests: no session bus answers (the
        # host keeps the key in a file under the scratch home), and nothing is
        # cached. Tests of those keepers set up their own (test_keys).
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "no-session-bus"),
        "MARKFERRY_KEY_CACHE_SECONDS": "0",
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
    proc = run([host_exe(), *args], input=stdin, capture_output=True, cwd=cwd, env=env, timeout=timeout)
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
        self._signed(lambda: self._openssl(
            "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", self._key, "-out", self.cert, "-days", "2", "-subj", "/CN=markferry test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"),
            self.cert)
        self._serial = 0

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def _signed(self, make, pem: str):
        """Runs make until the certificate in pem carries an ECDSA signature
        whose r and s are both 32 bytes wide. About one signature in 128 has a
        shorter one; Wine's certificate chain check refuses such a signature
        as invalid (Windows and OpenSSL accept it), which failed a sign-in at
        random under Wine. ECDSA signs with a fresh random number each time,
        so signing again gives another signature."""
        for _ in range(20):
            make()
            if _ecdsa_signature_is_full_width(subprocess.run(
                    ["openssl", "x509", "-in", pem, "-outform", "DER"], check=True, capture_output=True).stdout):
                return
        raise AssertionError(f"no full-width signature for {pem} in 20 tries")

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
        self._signed(lambda: self._openssl(
            "x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self._key,
            "-set_serial", str(1000 + self._serial), "-out", base + ".pem", "-days", "2", "-extfile", ext),
            base + ".pem")
        return base + ".pem", base + ".key"


def _der_item(data: bytes, at: int) -> tuple:
    """(tag, start of the contents, end) of the DER item at offset at."""
    tag, length, at = data[at], data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[at:at + count], "big"), at + count
    return tag, at, at + length


def _ecdsa_signature_is_full_width(cert_der: bytes) -> bool:
    """Whether both integers of the certificate's P-256 ECDSA signature take
    32 bytes, not counting the zero byte that DER puts before a value whose
    top bit is set."""
    _, at, _ = _der_item(cert_der, 0)          # Certificate ::= SEQUENCE
    _, _, at = _der_item(cert_der, at)         # tbsCertificate
    _, _, at = _der_item(cert_der, at)         # signatureAlgorithm
    _, bits, _ = _der_item(cert_der, at)       # signatureValue BIT STRING
    _, at, _ = _der_item(cert_der, bits + 1)   # Ecdsa-Sig-Value ::= SEQUENCE, after the unused-bits byte
    _, r, r_end = _der_item(cert_der, at)
    _, s, s_end = _der_item(cert_der, r_end)

    def width(start, end):
        return end - start - (1 if cert_der[start] == 0 else 0)
    return width(r, r_end) == 32 and width(s, s_end) == 32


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
    stall_after: int = None  # set: send this many bytes of the body, then wait stall_seconds
    stall_seconds: float = 0.0

    @staticmethod
    def json(obj, status=200, headers=()):
        return Response(status, [("Content-Type", "application/json"), *headers], json.dumps(obj).encode())


class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1 that serves in the background while
    the context is open, over TLS when given a server context. Every stand-in
    and helper server of the tests runs on it.

    Answers go out without Nagle's delay (TCP_NODELAY), as a real service's
    do: a head and a body written apart would otherwise wait for the
    client's delayed acknowledgement, some 40 ms per answer. `connections`
    lists every connection accepted, in order, as the server name its client
    asked for in the TLS handshake (None without TLS or without a name)."""

    def __init__(self, handler_class, tls: ssl.SSLContext = None):
        outer = self
        self.connections = []
        self._connections_lock = threading.Lock()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            # Closing the server does not wait for the connections' threads:
            # under Wine a killed host's connection can stay open (the
            # wineserver holds its socket), and its thread would hold the
            # test's end for ever.
            block_on_close = False

            def finish_request(self, request, client_address):
                request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if isinstance(request, ssl.SSLSocket):
                    request.settimeout(120)
                    request.do_handshake()
                with outer._connections_lock:
                    outer.connections.append(getattr(request, "mftest_server_name", None))
                super().finish_request(request, client_address)

            def handle_error(self, request, client_address):
                # A client that went away mid-exchange (a time-out under test,
                # a browser killed with its keep-alive connections) is expected
                # here; anything else is worth seeing.
                exc = sys.exc_info()[1]
                if not isinstance(exc, (ConnectionError, ssl.SSLError, TimeoutError)):
                    super().handle_error(request, client_address)

        self._server = Server(("127.0.0.1", 0), handler_class)
        if tls is not None:
            def note_name(sock, name, _ctx):
                sock.mftest_server_name = name
            tls.sni_callback = note_name
            # The TLS handshake runs in the connection's own thread (see
            # finish_request), not in accept(): a client that connects and
            # then says nothing (under Wine, a killed host whose socket the
            # wineserver keeps open) must not stop the server from taking the
            # next connection.
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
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
    connection closed without an answer. after_answer(request), when set,
    runs once the answer has been sent. With close_after_answer, every
    connection is closed once its answer is out, unannounced (no
    "Connection: close"), as by a server whose keep-alive time ran out. Use
    as a context manager."""

    def __init__(self, ca: ThrowawayCA, names, handler, crashes: list = None):
        self.names = list(names)
        self.handler = handler
        self.after_answer = None
        self.close_after_answer = False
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
            # A connection that says nothing for this long is dropped: no
            # host under test waits that long between two requests.
            timeout = 120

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
                    body = resp.body
                    if resp.stall_after is not None:  # part of the body, then silence
                        self.wfile.write(body[:resp.stall_after])
                        self.wfile.flush()
                        time.sleep(resp.stall_seconds)
                        body = body[resp.stall_after:]
                    self.wfile.write(body)
                self.wfile.flush()
                if outer.close_after_answer:
                    self.close_connection = True
                if outer.after_answer is not None:
                    outer.after_answer(req)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

        self._server = LoopbackServer(Handler, tls=ctx)
        self.port = self._server.port

    def url(self, name=None) -> str:
        return f"https://{name or self.names[0]}:{self.port}"

    def connections(self, name=None) -> int:
        """How many connections were accepted so far: all, or those made to one server name."""
        with self._server._connections_lock:
            return sum(1 for n in self._server.connections if name is None or n == name)

    def __enter__(self):
        self._server.__enter__()
        return self

    def __exit__(self, *exc):
        self._server.__exit__(*exc)

    def take(self) -> list:
        with self._lock:
            out, self.requests = self.requests, []
        return out


class PlainListener:
    """A plain-TCP listener on 127.0.0.1 that records whatever any client
    sends it (`received`, one bytes value per connection) and answers every
    request 200, so that a test can show that nothing reached it. Use as a
    context manager; `url` is its http:// URL."""

    def __init__(self):
        self.received = []
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self._sock.settimeout(0.2)
        self.url = f"http://127.0.0.1:{self._sock.getsockname()[1]}"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(2)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                except OSError:
                    pass
                with self._lock:
                    self.received.append(data)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()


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
