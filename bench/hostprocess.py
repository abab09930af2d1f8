"""One whole host process, run and measured as the browser starts it: used by
the benchmarks that compare host processes side by side.

The host is started by a small C program (launch.c, compiled on first use),
not by the benchmark itself: on Linux a process's peak resident set carries
over an exec from the memory of the process it was forked from, so a host
started straight from a benchmark that holds a large frame would be charged
with the benchmark's memory."""

import argparse
import atexit
import contextlib
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The benchmarks' Apple ID at the stand-in, signed in without a second factor.
APPLE_ID = "bench@example.com"
PASSWORD = "bench-password"

_work = None


def _launcher() -> str:
    global _work
    if _work is None:
        _work = tempfile.TemporaryDirectory(prefix="markferry-hostprocess-")
        atexit.register(_work.cleanup)
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", os.path.join(_work.name, "launch"),
                        os.path.join(here, "launch.c")], check=True)
    return os.path.join(_work.name, "launch")


def measure(host, stdin, env, cwd):
    """(wall seconds, peak RSS in KiB, standard output) of one host process
    given stdin; exits the benchmark if the host fails."""
    wall, peak, out, _ = measure_cpu(host, stdin, env, cwd)
    return wall, peak, out


def measure_cpu(host, stdin, env, cwd):
    """As measure, with the process's CPU seconds (user and system) last."""
    launch = _launcher()
    stdin_path = os.path.join(_work.name, "stdin")
    stdout_path = os.path.join(_work.name, "stdout")
    with open(stdin_path, "wb") as f:
        f.write(stdin)
    line = subprocess.run([launch, stdin_path, stdout_path, host, "chrome-extension://bench/"], env=env, cwd=cwd,
                          stdout=subprocess.PIPE, text=True, check=True).stdout
    wall, peak, code, cpu = (int(x) for x in line.split())
    if code != 0:
        raise SystemExit(f"host exited {code}")
    with open(stdout_path, "rb") as f:
        out = f.read()
    return wall / 1e9, peak, out, cpu / 1e9


def arguments(doc: str) -> argparse.ArgumentParser:
    """A benchmark's command line: its description from the module's text,
    and --host, the program measured (the release build's by default)."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "src", "markferry"))
    return parser


def parse(parser: argparse.ArgumentParser):
    """The arguments; exits when the host to measure is not there."""
    args = parser.parse_args()
    if not os.path.exists(args.host):
        raise SystemExit(f"{args.host} not found: build the release preset first")
    return args


def installed_env(tmp: str, apple) -> dict:
    """The host's settings for the stand-ins, as installed: no diagnostic log."""
    from mftest import host_env
    env = host_env(tmp, **apple.env())
    env.pop("MARKFERRY_LOG_FILE")
    return env


def response(out: bytes) -> dict:
    """The host's answer in one process's standard output."""
    from mftest import decode_response, unframe
    return decode_response(unframe(out)[0])


def sign_in(host: str, env: dict, cwd: str):
    """Signs the benchmark's Apple ID in, in the store of cwd; exits on failure."""
    from mftest import encode_request, frame
    _, _, out = measure(host, frame(encode_request("login", {"login": APPLE_ID, "password": PASSWORD})), env, cwd)
    if response(out)["errorCode"] != 0:
        raise SystemExit(f"login failed with {response(out)['errorCode']}")


@contextlib.contextmanager
def bookmark_services(tmp: str, leaves):
    """The stand-ins of Apple's sign-in and of CloudKit under a throwaway CA
    in tmp, with the benchmark's Apple ID and a Bookmarks Bar holding
    leaves(bar); yields (apple, cloudkit)."""
    from apple_standin import AppleStandIn
    from cloudkit_standin import CloudKitStandIn, folder
    from mftest import ThrowawayCA
    ca = ThrowawayCA(tmp)
    with AppleStandIn(ca) as apple, CloudKitStandIn(ca, apple) as cloudkit:
        apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        bar = folder("Favorites", None, name="BookmarksBar")
        cloudkit.zone.add(bar, *leaves(bar))
        yield apple, cloudkit


class InstalledKey:
    """The store's key as an installed host keeps it, for a benchmark's host
    processes: held by a real Secret Service (gnome-keyring in a private D-Bus
    session, tests/support/secretservice.py) when one can be started, else in
    a key file; warm(env) has it in the kernel's keyring cache for a day, as
    for every message but the first of a day, cold(env) fetches it from where
    it is kept in every process (loading libsecret, asking over D-Bus). A
    context manager; `place` says where the key is kept."""

    def __init__(self, work: str):
        import secretservice
        import unittest
        self.keyring = None
        self.place = "a key file"
        if secretservice.available():
            try:
                self.keyring = secretservice.Keyring(os.path.join(work, "keyring"))
                self.place = "the Secret Service"
            except unittest.SkipTest as e:
                self.place = f"a key file (no Secret Service: {e})"

    def _env(self, env: dict, lifetime: str) -> dict:
        out = dict(env, MARKFERRY_KEY_CACHE_SECONDS=lifetime)
        if self.keyring is not None:
            out["DBUS_SESSION_BUS_ADDRESS"] = self.keyring.address
        return out

    def warm(self, env: dict) -> dict:
        return self._env(env, "86400")

    def cold(self, env: dict) -> dict:
        return self._env(env, "0")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.keyring is not None:
            self.keyring.stop()
