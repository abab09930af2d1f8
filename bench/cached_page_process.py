#!/usr/bin/env python3
"""Whole host processes side by side: a "getBookmarks" answered from the cache
for a page of 200 records near the browser's 1 MiB limit, against a request
for an unknown command, which does the least a host process can do. Reports
the median wall time of each, their ratio (goal: at most 2), the peak resident
set of each, and the difference in units of the page's size (goal: at most 4).

    cmake --preset release && cmake --build --preset release --target markferry
    bench/cached_page_process.py [--host build/release/src/markferry] [--runs 30]

The page is fetched once from the loopback CloudKit stand-in of the tests (a
throwaway CA, nothing leaves the machine), which leaves it in the host's
store; every measured "getBookmarks" then reads it from there.
"""

import argparse
import base64
import json
import os
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tools")]

from hostprocess import measure  # noqa: E402

from apple_standin import AppleStandIn  # noqa: E402
from cloudkit_standin import CloudKitStandIn, folder, long_url_leaves  # noqa: E402
from mftest import decode_response, encode_request, frame, host_env, unframe, ThrowawayCA  # noqa: E402

URL_LENGTH = 900  # 200 such records make a response just under 1 MiB


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "src", "markferry"))
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    if not os.path.exists(args.host):
        raise SystemExit(f"{args.host} not found: build the release preset first")

    with tempfile.TemporaryDirectory(prefix="markferry-bench-") as tmp:
        ca = ThrowawayCA(tmp)
        with AppleStandIn(ca) as apple, CloudKitStandIn(ca, apple) as cloudkit:
            apple.add_account("bench@example.com", "bench-password", second_factor=False)
            bar = folder("Favorites", None, name="BookmarksBar")
            cloudkit.zone.add(bar, *long_url_leaves(400, bar, url_length=URL_LENGTH))
            cwd = os.path.join(tmp, "host")
            os.makedirs(cwd)
            env = host_env(tmp, **apple.env())
            env.pop("MARKFERRY_LOG_FILE")  # as installed: no diagnostic log

            _, _, out = measure(args.host, frame(encode_request("login", {"login": "bench@example.com",
                                                                          "password": "bench-password"})), env, cwd)
            get = frame(encode_request("getBookmarks", {}))
            _, _, out = measure(args.host, get, env, cwd)  # fetches the page and caches it
            body, _ = unframe(out)
            response = decode_response(body)
            if response["errorCode"] != 0 or not response["payload"]["zones"][0]["moreComing"]:
                raise SystemExit(f"unexpected first page: code {response['errorCode']}")
            records, framed = len(response["payload"]["zones"][0]["records"]), len(body)
            payload = len(base64.b64decode(json.loads(body)["payload"]))
            fetched = len(cloudkit.received("changes"))

            unknown = frame(encode_request("noSuchCommand", {}))
            times = {"unknown": [], "cached": []}
            rss = {"unknown": [], "cached": []}
            for _ in range(args.runs):
                for name, stdin in (("unknown", unknown), ("cached", get)):
                    elapsed, peak, out = measure(args.host, stdin, env, cwd)
                    times[name].append(elapsed)
                    rss[name].append(peak)
            if len(cloudkit.received("changes")) != fetched:
                raise SystemExit("a cached page was fetched again")

    t_unknown, t_cached = statistics.median(times["unknown"]), statistics.median(times["cached"])
    r_unknown, r_cached = statistics.median(rss["unknown"]), statistics.median(rss["cached"])
    extra = (r_cached - r_unknown) * 1024
    print(f"page: {records} records, {payload} bytes of JSON, {framed} bytes framed (limit 1048576)")
    print(f"wall time, median of {args.runs}: unknown command {t_unknown * 1e3:.1f} ms, "
          f"cached getBookmarks {t_cached * 1e3:.1f} ms, ratio {t_cached / t_unknown:.2f} (goal <= 2)")
    print(f"peak RSS, median: unknown command {r_unknown / 1024:.1f} MiB, cached getBookmarks "
          f"{r_cached / 1024:.1f} MiB, difference {extra / payload:.2f} x the page's JSON, "
          f"{extra / framed:.2f} x the framed response (goal <= 4)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
