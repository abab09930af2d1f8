#!/usr/bin/env python3
"""A full sync as the extension runs it: "getBookmarks" page after page, each
its own host process, through a zone of 10,000 bookmarks on the loopback
CloudKit stand-in (200 records a page). Reports the host's CPU time (user and
system) per page, for the first pages, the middle and the last, its wall time,
and the HTTPS calls and connections of each page.

    cmake --preset release && cmake --build --preset release --target markferry
    bench/sync_process.py [--host build/release/src/markferry] [--records 10000] [--rounds 3]

The host runs as installed, the store's key in the kernel's keyring cache.
Each round syncs from the start into the same store, so every page but the
last is read from the cache in later rounds: only the first round's figures
are those of fetched pages, and later rounds are reported apart as cached.
Nothing leaves the machine: the stand-ins serve on loopback under a
throwaway CA.
"""

import os
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tools")]

from hostprocess import (InstalledKey, arguments, bookmark_services, installed_env, measure_cpu, parse,  # noqa: E402
                         response, sign_in)

from cloudkit_standin import leaf  # noqa: E402
from mftest import encode_request, frame  # noqa: E402


def main() -> int:
    parser = arguments(__doc__)
    parser.add_argument("--records", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parse(parser)

    with tempfile.TemporaryDirectory(prefix="markferry-bench-") as tmp, InstalledKey(tmp) as key:
        def records(bar):
            return (leaf(f"Page {i}", f"https://example.com/articles/{i}", bar, sort_value=i, change_id=i + 1)
                    for i in range(args.records - 1))

        with bookmark_services(tmp, records) as (apple, cloudkit):
            cwd = os.path.join(tmp, "host")
            os.makedirs(cwd)
            env = key.warm(installed_env(tmp, apple))
            sign_in(args.host, env, cwd)

            rounds = []
            for _ in range(args.rounds):
                token, pages = None, []
                while True:
                    calls, conns = len(cloudkit.requests), cloudkit.connections()
                    wall, peak, out, cpu = measure_cpu(args.host, frame(encode_request(
                        "getBookmarks", {} if token is None else {"syncToken": token})), env, cwd)
                    answer = response(out)
                    if answer["errorCode"] != 0:
                        raise SystemExit(f"getBookmarks failed with {answer['errorCode']}")
                    zone = answer["payload"]["zones"][0]
                    pages.append((cpu, wall, peak, len(cloudkit.requests) - calls, cloudkit.connections() - conns))
                    token = zone["syncToken"]
                    if not zone["moreComing"]:
                        break
                rounds.append(pages)

    print(f"a sync of {args.records} records, {len(rounds[0])} pages, the store's key: {key.place}, warm")
    for n, pages in enumerate(rounds):
        kind = "fetched" if n == 0 else "cached but the last"
        third = max(1, len(pages) // 3)
        parts = [("first", pages[:third]), ("middle", pages[third:-third]), ("last", pages[-third:])]
        cells = ", ".join(f"{name} {statistics.median(p[0] for p in part) * 1e3:.1f} ms"
                          for name, part in parts if part)
        print(f"round {n + 1} ({kind}): host CPU per page, median: {cells}; all pages "
              f"{statistics.median(p[0] for p in pages) * 1e3:.1f} ms CPU, "
              f"{statistics.median(p[1] for p in pages) * 1e3:.1f} ms wall, peak RSS "
              f"{statistics.median(p[2] for p in pages) / 1024:.1f} MiB; "
              f"{sum(p[3] for p in pages)} calls, {sum(p[4] for p in pages)} connections")
    return 0


if __name__ == "__main__":
    sys.exit(main())
