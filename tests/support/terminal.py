"""Running a program with a terminal for its standard streams, as a user at a
console starts it, and the Wine server beside a Wine loader: shared by the
Windows smoke test (tools/windows-smoke.py), the Wine prefix (wineprefix.py) and
the test modules."""

import fcntl
import os
import pty
import select
import shutil
import struct
import subprocess
import termios
import time


def in_terminal(start, seconds: float) -> tuple:
    """Starts a program with start(tty) -> subprocess.Popen, tty the terminal
    to give it as standard input, output and error; reads what it shows there
    until it ends or `seconds` pass (then it is killed). Gives its exit status
    and the bytes shown."""
    master, slave = pty.openpty()
    # Wide enough that no message is wrapped.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
    proc = start(slave)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                try:
                    data = os.read(master, 4096)
                except OSError:  # the terminal's other side is closed
                    break
                if not data:
                    break
                shown += data
            elif proc.poll() is not None:
                break
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
    return proc.wait(60), shown


def wineserver(wine: str) -> str:
    """The Wine server that goes with the loader wine."""
    for name in ("wineserver64", "wineserver"):
        path = os.path.join(os.path.dirname(wine), name)
        if os.path.exists(path):
            return path
    return shutil.which("wineserver") or "wineserver"
