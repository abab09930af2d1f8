"""One whole host process, run and measured as the browser starts it: used by
the benchmarks that compare host processes side by side.

The host is started by a small C program (launch.c, compiled on first use),
not by the benchmark itself: on Linux a process's peak resident set carries
over an exec from the memory of the process it was forked from, so a host
started straight from a benchmark that holds a large frame would be charged
with the benchmark's memory."""

import atexit
import os
import subprocess
import tempfile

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
    launch = _launcher()
    stdin_path = os.path.join(_work.name, "stdin")
    stdout_path = os.path.join(_work.name, "stdout")
    with open(stdin_path, "wb") as f:
        f.write(stdin)
    line = subprocess.run([launch, stdin_path, stdout_path, host, "chrome-extension://bench/"], env=env, cwd=cwd,
                          stdout=subprocess.PIPE, text=True, check=True).stdout
    wall, peak, code = (int(x) for x in line.split())
    if code != 0:
        raise SystemExit(f"host exited {code}")
    with open(stdout_path, "rb") as f:
        out = f.read()
    return wall / 1e9, peak, out
