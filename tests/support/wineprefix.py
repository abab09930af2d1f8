#!/usr/bin/env python3
"""Makes and removes the Wine prefix of one run of the Wine tier.

    wineprefix.py make WINE64 PREFIX     a fresh prefix (an old one is removed first),
                                         with its wineserver kept running
    wineprefix.py remove WINE64 PREFIX   stops its wineserver and removes it

The tests start hundreds of Windows programs; a wineserver that stays up
spares each of them starting one of its own.

Exit status 77 (skipped) when the wine64 loader is missing.
"""
import os
import shutil
import subprocess
import sys
import time

import terminal

SKIPPED = 77


def main(argv) -> int:
    if len(argv) != 4 or argv[1] not in ("make", "remove"):
        print(__doc__, file=sys.stderr)
        return 2
    action, wine64, prefix = argv[1:]
    if not os.path.exists(wine64):
        print(f"{wine64} not found (tools/install-deps.sh installs wine64)", file=sys.stderr)
        return SKIPPED
    env = dict(os.environ, WINEPREFIX=prefix)
    if os.path.isdir(prefix):
        subprocess.run([terminal.wineserver(wine64), "-k"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(prefix)
    if action == "remove":
        return 0
    started = time.monotonic()
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    subprocess.run([wine64, "wineboot", "--init"], env=env, capture_output=True, timeout=300, check=True)
    subprocess.run([terminal.wineserver(wine64), "-w"], env=env, timeout=300)
    # Persistent until "remove" stops it; it detaches by itself.
    # Its standard streams must not be the test runner's, which waits for them to close.
    subprocess.run([terminal.wineserver(wine64), "-p"], env=env, timeout=60, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Wine starts its system services (services.exe, rpcss, the device and
    # plug-and-play hosts) on the first program that needs them, and they
    # inherit that program's standard error and keep it open for the life of
    # the server: a test reading a host's output to its end would wait for
    # them forever. Booting the prefix once more starts them here, holding
    # nothing of any test.
    subprocess.run([wine64, "wineboot"], env=env, timeout=300, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"Wine prefix {prefix} made in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
