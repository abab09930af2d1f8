#!/usr/bin/env python3
"""Smoke test of the Windows build: runs markferry.exe under Wine, in a Wine
prefix made for this run, over pipes as the browser does, and checks a few
exchanges byte for byte:

- an unknown command is answered with code 1;
- frames whose length prefix holds the bytes 0x0A, 0x0D or 0x1A (CR LF among
  them), and a request body holding CR LF and 0x1A, go through unchanged (no
  text-mode translation);
- end of input before a header ends the process quietly with status 0;
- one HTTPS call (the remote event of the command) reaches a loopback stand-in
  whose certificate comes from a throwaway CA named by MARKFERRY_CA_FILE;
- a failed "install" started from a console (cmd.exe in a terminal, no
  redirection) shows its one-line message there, though the program is of the
  GUI subsystem and has no standard error of its own; a successful one shows
  nothing, and "uninstall" shows its one line saying that the store remains;
  "--version" there shows the version and ends with status 0;
- the program carries no debug information (no .debug_* section): that is
  kept in markferry.exe.debug beside it in the build, which it names.

    windows-smoke.py PATH/markferry.exe

Environment: MARKFERRY_WINE (the wine64 loader, default /usr/lib/wine/wine64).
Ends with a line "N passed, N failed"; the exit status is 1 when a check
failed, and 77 (skipped) when Wine or the program is missing.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "tests", "support")]
import mftest  # noqa: E402  (helpers of the process tests)
import terminal  # noqa: E402

WINE = os.environ.get("MARKFERRY_WINE", "/usr/lib/wine/wine64")


def windows_path(path: str) -> str:
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unknown(command: str) -> bytes:
    """The exact response body to an unknown command."""
    return json.dumps({"command": command, "hostVersion": "1.0.1", "errorCode": 1}, separators=(",", ":")).encode()


class Smoke:
    def __init__(self, exe: str, tmp: str):
        self.exe = exe
        self.tmp = tmp
        self.cwd = os.path.join(tmp, "hostdir")
        os.makedirs(self.cwd)
        self.log = os.path.join(tmp, "host.log")
        self.env = mftest.host_env(tmp)
        self.env.update({
            "WINEPREFIX": os.path.join(tmp, "wineprefix"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono or Gecko installers
            "MARKFERRY_LOG_FILE": windows_path(self.log),
            "MARKFERRY_COOKIES": windows_path(os.path.join(tmp, "cookies", "cookies.json")),
        })
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.passed = 0
        self.failed = 0

    def boot(self):
        started = time.monotonic()
        subprocess.run([WINE, "wineboot", "--init"], env=self.env, capture_output=True, timeout=300, check=True)
        subprocess.run([self.wineserver(), "-w"], env=self.env, timeout=300)
        print(f"wine prefix ready in {time.monotonic() - started:.1f} s")

    def wineserver(self) -> str:
        return terminal.wineserver(WINE)

    def shutdown(self):
        subprocess.run([self.wineserver(), "-k"], env=self.env, capture_output=True, timeout=60)

    def run(self, stdin: bytes, env=None, args=("chrome-extension://test/",)):
        started = time.monotonic()
        proc = subprocess.run([WINE, self.exe, *args], input=stdin, capture_output=True, cwd=self.cwd,
                              env=env or self.env, timeout=120)
        return proc, time.monotonic() - started

    def check(self, name: str, ok: bool, detail: str = ""):
        if ok:
            self.passed += 1
            print(f"PASS {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}")

    def exchange(self, name: str, body: bytes, want_body: bytes, env=None):
        proc, seconds = self.run(mftest.frame(body), env=env)
        want = mftest.frame(want_body)
        self.check(f"{name} ({seconds:.1f} s)", proc.returncode == 0 and proc.stdout == want,
                   f"exit {proc.returncode}, stdout {proc.stdout[:120]!r}, want {want[:120]!r}, "
                   f"stderr {proc.stderr[-300:]!r}")
        return proc

    def host_log(self) -> str:
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stripped(self):
        """The shipped program has no debug sections; they are in its .debug file, which it names."""
        proc = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", self.exe], capture_output=True, text=True)
        names = [line.split()[1] for line in proc.stdout.splitlines() if line.strip()[:1].isdigit()]
        debug = [n for n in names if n.startswith(".debug")]
        self.check("no debug sections in the program", proc.returncode == 0 and names and not debug,
                   f"objdump exit {proc.returncode}; debug sections: {debug}")
        kept = self.exe + ".debug"
        proc = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", kept], capture_output=True, text=True)
        self.check("the debug information is kept beside it", proc.returncode == 0 and ".debug_info" in proc.stdout
                   and ".gnu_debuglink" in names, f"{kept}: objdump exit {proc.returncode}")

    def all(self):
        self.stripped()
        self.exchange("unknown command", b'{"command":"nope"}', unknown("nope"))
        self.check("host log names the platform", "Current os: windows" in self.host_log(), self.host_log()[-500:])

        # Response frames whose length prefix starts with 0x0A, 0x0D and 0x1A.
        for byte in (0x0A, 0x0D, 0x1A):
            length = 0x100 + byte
            command = "x" * (length - len(unknown("")))
            assert len(unknown(command)) == length
            self.exchange(f"response length prefix {bytes([byte]).hex()}", json.dumps({"command": command}).encode(),
                          unknown(command))

        # Requests whose length prefixes are 0D 0A 00 00 (CR LF) and 0A 0D 1A 00.
        for length in (0x0A0D, 0x1A0D0A):
            head, tail = b'{"command":"nope","pad":"', b'"}'
            request = head + b"p" * (length - len(head) - len(tail)) + tail
            assert len(request) == length
            self.exchange(f"request length prefix {struct.pack('<I', length).hex(' ')}", request, unknown("nope"))

        # CR LF as JSON white space, and 0x1A after the JSON value inside the frame.
        self.exchange("request body with CR LF and 0x1A", b'{"command":\r\n"nope"}\x1a\x1a\r\n', unknown("nope"))

        proc, seconds = self.run(b"")
        self.check(f"end of input before a header ({seconds:.1f} s)", proc.returncode == 0 and proc.stdout == b"",
                   f"exit {proc.returncode}, stdout {proc.stdout[:80]!r}")

        self.https()
        self.console()

    def in_terminal(self, argv, env) -> tuple:
        """Runs argv with a terminal for its standard streams; gives the exit
        status and what appeared on the terminal."""
        status, shown = terminal.in_terminal(
            lambda tty: subprocess.Popen(argv, stdin=tty, stdout=tty, stderr=tty, cwd=self.cwd, env=env), 120)
        return status, shown.decode("utf-8", "replace")

    def console(self):
        """install from cmd.exe in a terminal: the GUI program reaches the console it was started from."""
        app = os.path.join(self.tmp, "app")
        os.makedirs(app)
        shutil.copy(self.exe, os.path.join(app, "markferry.exe"))
        command = [WINE, "cmd", "/c", windows_path(os.path.join(app, "markferry.exe")) + " install"]
        status, shown = self.in_terminal(command, dict(self.env, MARKFERRY_ALLOWED_ORIGINS=""))
        self.check("failed install from a console shows its message there",
                   "markferry install: " in shown and "MARKFERRY_ALLOWED_ORIGINS" in shown,
                   f"exit {status}, terminal: {shown[-500:]!r}")
        origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
        env = dict(self.env, MARKFERRY_ALLOWED_ORIGINS=origin)
        command[-1] = windows_path(os.path.join(app, "markferry.exe")) + " install"
        status, shown = self.in_terminal(command, env)
        self.check("install from a console shows nothing", "markferry" not in shown,
                   f"exit {status}, terminal: {shown[-500:]!r}")
        command[-1] = windows_path(os.path.join(app, "markferry.exe")) + " uninstall"
        status, shown = self.in_terminal(command, env)
        said = [line for line in shown.replace("\r", "\n").split("\n") if "markferry" in line]
        self.check("uninstall from a console says only that the store remains",
                   status == 0 and len(said) == 1 and "markferry uninstall: the store " in said[0]
                   and "remains" in said[0] and "markferry forget" in said[0],
                   f"exit {status}, terminal: {shown[-500:]!r}")
        command[-1] = windows_path(os.path.join(app, "markferry.exe")) + " --version"
        status, shown = self.in_terminal(command, env)
        self.check("--version from a console shows the version", status == 0 and "markferry 1.0.1" in shown,
                   f"exit {status}, terminal: {shown[-500:]!r}")

    def https(self):
        """The command's remote event goes to a stand-in trusted through MARKFERRY_CA_FILE."""
        os.makedirs(os.path.join(self.tmp, "ca"))
        ca = mftest.ThrowawayCA(os.path.join(self.tmp, "ca"))
        with mftest.StandIn(ca, ["log.markferry.localhost"], lambda req: mftest.Response(200)) as log:
            env = dict(self.env, MARKFERRY_LOG_URL=log.url() + "/events", MARKFERRY_CA_FILE=windows_path(ca.cert))
            before = len(self.host_log())
            self.exchange("unknown command with an HTTPS event post", b'{"command":"nope"}', unknown("nope"), env=env)
            got = log.take()
            self.check("HTTPS event post reached the stand-in (Schannel trusts MARKFERRY_CA_FILE)",
                       len(got) == 1 and got[0].method == "POST",
                       f"{len(got)} requests; host log: {self.host_log()[before:][-800:]}")

            # A CA file of another authority: the stand-in must not be trusted.
            os.makedirs(os.path.join(self.tmp, "other-ca"))
            other = mftest.ThrowawayCA(os.path.join(self.tmp, "other-ca"))
            env["MARKFERRY_CA_FILE"] = windows_path(other.cert)
            before = len(self.host_log())
            self.exchange("unknown command, event post to an untrusted stand-in", b'{"command":"nope"}',
                          unknown("nope"), env=env)
            got = log.take()
            self.check("HTTPS event post to a server of another CA is refused",
                       not got and "remote event not posted" in self.host_log()[before:],
                       f"{len(got)} requests; host log: {self.host_log()[before:][-800:]}")


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = os.path.abspath(sys.argv[1])
    if not os.path.exists(WINE):
        print(f"{WINE} not found (tools/install-deps.sh installs wine64)", file=sys.stderr)
        return 77
    if not os.path.exists(exe):
        print(f"{exe} not found (tools/build-windows.sh builds it)", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="markferry-wine-") as tmp:
        smoke = Smoke(exe, tmp)
        try:
            smoke.boot()
            smoke.all()
        finally:
            smoke.shutdown()
        print(f"{smoke.passed} passed, {smoke.failed} failed")
        return 1 if smoke.failed else 0


if __name__ == "__main__":
    sys.exit(main())
