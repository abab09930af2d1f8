"""A real Secret Service for tests and benchmarks: Debian's gnome-keyring in a
private D-Bus session (dbus-run-session), its login keyring made and unlocked
with a test password under a home of its own. Nothing of the user's own
session bus or keyring is touched."""

import os
import re
import shutil
import subprocess
import unittest

PASSWORD = "test keyring password"


def available() -> bool:
    return all(shutil.which(tool) for tool in ("dbus-run-session", "gnome-keyring-daemon"))


class Keyring:
    """Started on construction; `address` is the session bus to hand the
    host (DBUS_SESSION_BUS_ADDRESS). stop() ends the bus and the daemon; the
    keyring's files stay in home, so that a new Keyring on the same home finds
    the same items."""

    def __init__(self, home: str):
        if not available():
            raise unittest.SkipTest("dbus-run-session or gnome-keyring-daemon not installed (tools/install-deps.sh)")
        self.home = home
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_RUNTIME_DIR": os.path.join(home, "run"), "MFTEST_KEYRING_PASSWORD": PASSWORD}
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        # The daemon reads the password on standard input; the shell then
        # waits on its own input, which stop() closes.
        script = ('printf %s "$MFTEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets '
                  '>/dev/null && echo "$DBUS_SESSION_BUS_ADDRESS" && exec cat')
        self.proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            self.stop()
            raise unittest.SkipTest("gnome-keyring did not start in a private D-Bus session")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(30)
        # The daemon ends with its bus; a straggler of the group goes too.
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass

    def dbus(self, path: str, method: str, *args, dest="org.freedesktop.secrets") -> str:
        """A method call on the private bus (dbus-send), its reply as text."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        return subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={dest}", path, method, *args],
                              env=env, capture_output=True, text=True, timeout=30, check=True).stdout

    def daemon_pid(self) -> int:
        """The process that provides the Secret Service on the bus."""
        reply = self.dbus("/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          "string:org.freedesktop.secrets", dest="org.freedesktop.DBus")
        return int(reply.split()[-1])

    def items(self, **attributes) -> list:
        """The object paths of the items whose attributes match, locked or not."""
        pairs = ",".join(f"{k},{v}" for k, v in attributes.items())
        reply = self.dbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                          f"dict:string:string:{pairs}")
        return re.findall(r'object path "(/org/freedesktop/secrets/collection/[^"]+)"', reply)

    def delete(self, item: str) -> None:
        self.dbus(item, "org.freedesktop.Secret.Item.Delete")

    def lock(self) -> None:
        """Locks the login keyring (unlocking takes its password: a new Keyring on the same home)."""
        self.dbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                  "array:objpath:/org/freedesktop/secrets/collection/login")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
