#!/usr/bin/env python3
"""Whole "createBookmarks" host processes against the loopback CloudKit
stand-in of the tests: 200 and 1,000 new bookmarks, on a store without cached
bookmark pages and on one holding 300 of them. Reports the median wall time
of each, and beside it the time of one store access on each store (the
store tool reading one key, less the tool starting without opening the
store): the host makes four store accesses per
"createBookmarks" whatever the number of entries (the account and cookie jar,
the client identifier, the device identifier, the change numbers), so its
store time is about four of those.

    cmake --preset release && cmake --build --preset release
    bench/create_bookmarks_process.py [--host build/release/src/markferry] [--runs 5]

The host runs as installed, the store's key in the kernel's keyring cache
(warm); the same command with the key fetched by each process (cold) is
timed beside it on the store without pages. Each row also gives the HTTPS
calls and connections of one command. Nothing leaves the machine: the
stand-ins serve on loopback under a throwaway CA. The cached pages are fetched through the host itself, a page
of 20 bookmarks with 2,000-character URLs each (about 110 kB as kept).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tools")]

from hostprocess import (InstalledKey, arguments, bookmark_services, installed_env, measure, parse,  # noqa: E402
                         response, sign_in)

from cloudkit_standin import long_url_leaves  # noqa: E402
from mftest import encode_request, frame  # noqa: E402

PAGE_RECORDS = 20


def entries(count: int) -> dict:
    return {"bookmarks": [{"title": f"New bookmark {i}", "sortValue": i, "parentId": "BookmarksBar",
                           "recordType": "BookmarkLeaf", "url": f"https://example.com/articles/{i}?from=bench"}
                          for i in range(count)]}


def main() -> int:
    parser = arguments(__doc__)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--pages", type=int, default=300)
    args = parse(parser)
    store_tool = os.path.join(os.path.dirname(args.host), "markferry_store_tool")

    with tempfile.TemporaryDirectory(prefix="markferry-bench-") as tmp, InstalledKey(tmp) as key:
        def records(bar):
            return long_url_leaves(args.pages * PAGE_RECORDS, bar, url_length=2000)

        with bookmark_services(tmp, records) as (apple, cloudkit):
            cloudkit.default_results_limit = PAGE_RECORDS
            env = installed_env(tmp, apple)
            # A page cache that keeps every page the run fetches, however many are asked for.
            env["MARKFERRY_PAGE_CACHE_PAGES"] = str(max(256, args.pages))
            env["MARKFERRY_PAGE_CACHE_MIB"] = str(max(32, args.pages // 2))
            cold = key.cold(env)
            env = key.warm(env)

            results = {}
            cwds = {}
            for pages in (0, args.pages):
                cwd = cwds[pages] = os.path.join(tmp, f"host-{pages}")
                os.makedirs(cwd)
                sign_in(args.host, env, cwd)
                token = None
                for _ in range(pages):
                    _, _, out = measure(args.host, frame(encode_request(
                        "getBookmarks", {} if token is None else {"syncToken": token})), env, cwd)
                    token = response(out)["payload"]["zones"][0]["syncToken"]
                results[(pages, "size")] = sum(os.path.getsize(os.path.join(d, f))
                                               for d, _, fs in os.walk(os.path.join(cwd, "data.db")) for f in fs)

                # One store access: the store tool reading a key, less the same
                # tool refusing its arguments (no store opened).
                access = []
                if os.path.exists(store_tool):
                    for _ in range(30):
                        started = time.monotonic()
                        subprocess.run([store_tool, "get", "client_id"], cwd=cwd, env=env, check=True,
                                       capture_output=True)
                        middle = time.monotonic()
                        subprocess.run([store_tool], cwd=cwd, env=env, capture_output=True)
                        access.append((middle - started) - (time.monotonic() - middle))
                results[(pages, "access")] = statistics.median(access) if access else None

            # The two stores in turn, so that the machine's load and the
            # stand-in's growing zone weigh on both alike.
            for count in (200, 1000):
                request = frame(encode_request("createBookmarks", entries(count)))
                times = {0: [], args.pages: [], "cold": []}
                for _ in range(args.runs):
                    for pages in times:
                        calls, conns = len(cloudkit.requests), cloudkit.connections()
                        elapsed, _, out = measure(args.host, request, cold if pages == "cold" else env,
                                                  cwds[0 if pages == "cold" else pages])
                        if response(out)["errorCode"] != 0:
                            raise SystemExit(f"createBookmarks of {count} failed")
                        times[pages].append(elapsed)
                        results[(count, "calls")] = (len(cloudkit.requests) - calls, cloudkit.connections() - conns)
                for pages, spent in times.items():
                    results[(pages, count)] = statistics.median(spent)

    print(f"createBookmarks, whole host process, median of {args.runs} (loopback stand-in, release build; "
          f"the store's key: {key.place}, warm):")
    for pages in (0, args.pages):
        access = results[(pages, "access")]
        line = (f"  {pages:3} cached pages (store {results[(pages, 'size')] / 1e6:.1f} MB): "
                f"200 entries {results[(pages, 200)] * 1000:.0f} ms, 1000 entries {results[(pages, 1000)] * 1000:.0f} ms")
        if access is not None:
            line += f"; one store access about {access * 1000:.1f} ms"
        print(line)
    for count in (200, 1000):
        calls, conns = results[(count, "calls")]
        print(f"  {count} entries: {results[(args.pages, count)] / results[(0, count)]:.2f}x the time "
              f"with {args.pages} cached pages; {results[('cold', count)] * 1000:.0f} ms with the key cold "
              f"(0 cached pages); {calls} HTTPS calls, {conns} connections")
    return 0


if __name__ == "__main__":
    sys.exit(main())
