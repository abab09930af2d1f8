"""One whole host process, run and measured as the browser starts it: used by
the benchmarks that compare host processes side by side."""

import os
import subprocess
import time


def measure(host, stdin, env, cwd):
    """(wall seconds, peak RSS in KiB, standard output) of one host process
    given stdin; exits the benchmark if the host fails."""
    started = time.perf_counter()
    proc = subprocess.Popen([host, "chrome-extension://bench/"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, cwd=cwd)
    proc.stdin.write(stdin)
    proc.stdin.close()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - started
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"host exited {code}")
    return elapsed, usage.ru_maxrss, out
