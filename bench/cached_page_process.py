#!/usr/bin/env python3
"""Whole host processes side by side: a "getBookmarks" answered from the cache
for a page of 200 records near the browser's 1 MiB limit, and one that fetches
that page (in a store of its own whose page cache keeps nothing), against a request for
an unknown command, which does the least a host process can do. Reports the
median wall time of each, the cached page's ratio (goal: at most 2), the peak
resident set of each, and the difference in units of the page's size (goal:
at most 2 for the cached page, 3 for the fetched one).

    cmake --preset release && cmake --build --preset release --target markferry
    bench/cached_page_process.py [--host build/release/src/markferry] [--runs 30]

The page is fetched once from the loopback CloudKit stand-in of the tests (a
throwaway CA, nothing leaves the machine), which leaves it in the host's
store; every measured "getBookmarks" then reads it from there, and the run
fails if the stand-in saw a request or a connection meanwhile. The host runs
as installed, the store's key in the kernel's keyring cache (warm); the same
figures with the key fetched by each process (cold) follow.
"""

import base64
import json
import os
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tools")]

from hostprocess import (InstalledKey, arguments, bookmark_services, installed_env, measure, parse,  # noqa: E402
                         response, sign_in)

from cloudkit_standin import long_url_leaves  # noqa: E402
from mftest import decode_response, encode_request, frame, unframe  # noqa: E402

URL_LENGTH = 900  # 200 such records make a response just under 1 MiB


def main() -> int:
    parser = arguments(__doc__)
    parser.add_argument("--runs", type=int, default=30)
    args = parse(parser)

    with tempfile.TemporaryDirectory(prefix="markferry-bench-") as tmp, InstalledKey(tmp) as key:
        def records(bar):
            return long_url_leaves(400, bar, url_length=URL_LENGTH)

        with bookmark_services(tmp, records) as (apple, cloudkit):
            cwd = os.path.join(tmp, "host")
            os.makedirs(cwd)
            env = installed_env(tmp, apple)
            warm = key.warm(env)

            sign_in(args.host, warm, cwd)
            get = frame(encode_request("getBookmarks", {}))
            _, _, out = measure(args.host, get, warm, cwd)  # fetches the page and caches it
            body, _ = unframe(out)
            first = decode_response(body)
            if first["errorCode"] != 0 or not first["payload"]["zones"][0]["moreComing"]:
                raise SystemExit(f"unexpected first page: code {first['errorCode']}")
            records, framed = len(first["payload"]["zones"][0]["records"]), len(body)
            payload = len(base64.b64decode(json.loads(body)["payload"]))
            # The same page fetched every time: a store whose page cache keeps none.
            fetch_cwd = os.path.join(tmp, "fetching")
            os.makedirs(fetch_cwd)
            fetching = dict(warm, MARKFERRY_PAGE_CACHE_PAGES="0")
            sign_in(args.host, fetching, fetch_cwd)

            unknown = frame(encode_request("noSuchCommand", {}))
            results = {}
            for label, run_env in (("warm", warm), ("cold", key.cold(env))):
                fetch_env = dict(run_env, MARKFERRY_PAGE_CACHE_PAGES="0")
                times = {"unknown": [], "cached": [], "fetched": []}
                rss = {"unknown": [], "cached": [], "fetched": []}
                for _ in range(args.runs):
                    for name, stdin in (("unknown", unknown), ("cached", get), ("fetched", get)):
                        seen = (len(apple.requests), len(cloudkit.requests), apple.connections(),
                                cloudkit.connections())
                        fetched = name == "fetched"
                        elapsed, peak, out = measure(args.host, stdin, fetch_env if fetched else run_env,
                                                     fetch_cwd if fetched else cwd)
                        if stdin is not unknown and response(out)["errorCode"] != 0:
                            raise SystemExit(f"a {name} getBookmarks failed")
                        now = (len(apple.requests), len(cloudkit.requests), apple.connections(),
                               cloudkit.connections())
                        if name == "cached" and now != seen:
                            raise SystemExit("a cached page made a request or a connection")
                        if fetched and now[1] == seen[1]:
                            raise SystemExit("a page to be fetched was not")
                        times[name].append(elapsed)
                        rss[name].append(peak)
                results[label] = times, rss

    print(f"page: {records} records, {payload} bytes of JSON, {framed} bytes framed (limit 1048576)")
    print(f"the store's key: {key.place}; warm: in the kernel's keyring cache; cold: fetched by each process")
    print("no request and no connection reached the stand-ins while the cached page was read")
    for label, (times, rss) in results.items():
        t = {name: statistics.median(v) for name, v in times.items()}
        r = {name: statistics.median(v) for name, v in rss.items()}
        print(f"{label}: wall time, median of {args.runs}: unknown command {t['unknown'] * 1e3:.1f} ms, "
              f"cached getBookmarks {t['cached'] * 1e3:.1f} ms, ratio {t['cached'] / t['unknown']:.2f} (goal <= 2); "
              f"fetched {t['fetched'] * 1e3:.1f} ms")
        for name, goal in (("cached", 2), ("fetched", 3)):
            extra = (r[name] - r["unknown"]) * 1024
            print(f"{label}: peak RSS, median: unknown command {r['unknown'] / 1024:.1f} MiB, {name} getBookmarks "
                  f"{r[name] / 1024:.1f} MiB, difference {extra / payload:.2f} x the page's JSON, "
                  f"{extra / framed:.2f} x the framed response (goal <= {goal})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
