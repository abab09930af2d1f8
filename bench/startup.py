#!/usr/bin/env python3
"""Start-up benchmark: what one host process costs, measured as the browser
pays it (the whole process, timed from outside), beside a trivial C host that
only reads one frame and writes one.

    bench/startup.py [--host PATH] [--baseline PATH] [--runs N] [--network-runs N]

For each command that needs no network (an unknown command, "getUserInfo" on a
signed-in store, a cached "getBookmarks" page when the host serves bookmarks)
it runs the host and the trivial host on the same frame in alternation and
prints the median of the per-pair time ratio and the median peak RSS of each.
While the local commands run, the stand-ins must see no request and no
connection: a run that makes one fails the benchmark. For the commands that go
to the network ("login", "login2FaCommand", a "getBookmarks" that fetches a
page, "createBookmarks" of 1,000 entries) it prints the HTTPS calls and the
connections each command makes, by service, and its time; for "login" the
median of --network-runs pairs and, with --baseline (another build of the
host, say one of main), the median ratio against it.

The store's key is held by a real Secret Service (gnome-keyring in a private
D-Bus session, tests/support/secretservice.py) when one can be started. The
local commands then run as a store fills: with 0, 30 and 300 other bookmark
pages of 120 kB in it, each with the key in the kernel's keyring cache (warm,
as every message but the first of a day) and without that cache (cold: each
process asks the Secret Service over D-Bus). Without gnome-keyring the key is
in a key file and only the warm rows are measured.

Everything runs on this machine: the services are the test stand-ins in
tests/support, under a throwaway CA made for the run. The C helpers (the
trivial host and the process timer, bench/startup/) are compiled with cc.
Timings on a busy machine are noisy: the pairing keeps the ratios meaningful,
and more runs make the medians steadier. --smoke runs everything a few times
only, to check that the benchmark still works.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tools")]

import mftest  # noqa: E402
import secretservice  # noqa: E402
from apple_standin import IDENTITY_NAME, SETUP_NAME, AppleStandIn  # noqa: E402

try:
    import cloudkit_standin
except ImportError:  # a tree without the bookmarks stand-in
    cloudkit_standin = None

APPLE_ID = "bench@example.com"
PASSWORD = "bench-password"
APPLE_ID_2FA = "bench-2fa@example.com"
CODE = "123456"
CREATED = 1000  # entries of the measured "createBookmarks"
BROWSER_ARG = "chrome-extension://plaldilklhkjhnflpkkeoihmcaincmpl/"
BOOKMARKS = 400  # records in the zone: more than one page, so the first page is cached
NAMES = {IDENTITY_NAME: "identity", SETUP_NAME: "setup"}


@dataclass
class Sample:
    wall: float  # seconds
    cpu: float   # seconds, user and system
    rss: int     # peak, KiB


def compile_helpers(workdir: str) -> tuple:
    here = os.path.join(ROOT, "bench", "startup")
    cc = os.environ.get("CC", "cc")
    out = []
    for name in ("runner", "trivial_host"):
        exe = os.path.join(workdir, name)
        subprocess.run([cc, "-O2", "-o", exe, os.path.join(here, name + ".c")], check=True)
        out.append(exe)
    return tuple(out)


def write_frame(path: str, command: str, payload=None) -> None:
    with open(path, "wb") as f:
        f.write(mftest.frame(mftest.encode_request(command, payload)))


def expect_answer(host: str, frame_file: str, env: dict, cwd: str, codes) -> dict:
    """Runs the host once on the frame and checks the answer before anything is timed."""
    with open(frame_file, "rb") as f:
        run = mftest.HostRun(*_run(host, f.read(), env, cwd))
    if run.status != 0:
        raise SystemExit(f"{host} exited {run.status}: {run.stderr[-500:]!r}")
    response = run.response()
    if response["errorCode"] not in codes:
        raise SystemExit(f"{host}: errorCode {response['errorCode']}, expected one of {codes}")
    return response


def _run(host: str, stdin: bytes, env: dict, cwd: str):
    proc = subprocess.run([host, BROWSER_ARG], input=stdin, capture_output=True, env=env, cwd=cwd, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def pairs(runner: str, runs: int, a: list, a_in: str, b: list, b_in: str, env: dict, cwd: str) -> dict:
    """Runs A and B alternately; returns per-command samples (wall s, cpu s, KiB) and the per-pair ratios."""
    proc = subprocess.run([runner, str(runs), a_in, b_in, "--", *a, "--", *b], env=env, cwd=cwd,
                          capture_output=True, text=True, check=True)
    got = {"A": [], "B": []}
    for line in proc.stdout.splitlines():
        label, wall_ns, cpu_ns, rss_kib, status = line.split()
        if status != "0":
            raise SystemExit(f"{(a if label == 'A' else b)[0]} exited {status} during the timed runs")
        got[label].append(Sample(int(wall_ns) / 1e9, int(cpu_ns) / 1e9, int(rss_kib)))
    pairs_ = list(zip(got["A"], got["B"]))
    return {"A": got["A"], "B": got["B"],
            "ratios": [x.wall / y.wall for x, y in pairs_],
            "cpu_ratios": [x.cpu / y.cpu for x, y in pairs_ if y.cpu > 0]}


def median_ms(samples) -> float:
    return statistics.median(s.wall for s in samples) * 1000


def median_rss_mib(samples) -> float:
    return statistics.median(s.rss for s in samples) / 1024


def spread(values) -> str:
    qs = statistics.quantiles(values, n=4) if len(values) >= 2 else [values[0]] * 3
    return f"{qs[0]:.2f}-{qs[2]:.2f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default=os.path.join(ROOT, "build", "release", "src", "markferry"),
                        help="the host to measure (default: the release build)")
    parser.add_argument("--baseline", help="another build of the host to compare with")
    parser.add_argument("--runs", type=int, default=200, help="pairs per local command (default 200)")
    parser.add_argument("--network-runs", type=int, default=30, help="pairs for the network command (default 30)")
    parser.add_argument("--smoke", action="store_true", help="a few runs of each, to check the benchmark works")
    parser.add_argument("--others", default="0,30,300",
                        help="numbers of other cached pages to measure with (default 0,30,300)")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.network_runs = 3, 2
        args.others = "0,3"
    host = os.path.abspath(args.host)
    if not os.path.exists(host):
        parser.error(f"{host} not found: build it with cmake --preset release && cmake --build --preset release")
    baseline = os.path.abspath(args.baseline) if args.baseline else None

    work = tempfile.mkdtemp(prefix="markferry-startup-")
    try:
        return measure(args, host, baseline, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(args, host: str, baseline, work: str) -> int:
    runner, trivial = compile_helpers(work)
    ca = mftest.ThrowawayCA(work)
    keyring = None
    if secretservice.available():
        try:
            keyring = secretservice.Keyring(os.path.join(work, "keyring"))
        except unittest.SkipTest as e:
            print(f"no Secret Service: {e}; the key is kept in a key file")
    try:
        return measure_with(args, host, baseline, work, runner, trivial, ca, keyring)
    finally:
        if keyring is not None:
            keyring.stop()


def measure_with(args, host, baseline, work, runner, trivial, ca, keyring) -> int:
    with AppleStandIn(ca) as apple:
        bookmarks = None
        if cloudkit_standin is not None:
            bookmarks = cloudkit_standin.CloudKitStandIn(ca, apple)
            bookmarks.__enter__()
        try:
            apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
            apple.add_account(APPLE_ID_2FA, PASSWORD, second_factor=True, code=CODE)
            if bookmarks is not None:
                bar = cloudkit_standin.folder("Favorites", parent=None, name="BookmarksBar")
                bookmarks.zone.add(bar, *(cloudkit_standin.leaf(f"Page {i}", f"https://example.com/{i}", parent=bar)
                                          for i in range(BOOKMARKS)))
            env = mftest.host_env(work, **apple.env())
            # An installed host keeps no diagnostic log unless asked to.
            env.pop("MARKFERRY_LOG_FILE", None)
            env["TZ"] = "UTC"
            # The key's cache as installed: a day in the kernel's keyring.
            env.pop("MARKFERRY_KEY_CACHE_SECONDS", None)
            if keyring is not None:
                env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address
            # A page cache that keeps every page the run puts in, however many are asked for.
            most = max(int(n) for n in args.others.split(","))
            env["MARKFERRY_PAGE_CACHE_PAGES"] = str(max(256, most + 2))
            env["MARKFERRY_PAGE_CACHE_MIB"] = str(max(32, (most + 2) * 120_000 // 2**20 + 8))
            standins = [apple] + ([bookmarks] if bookmarks is not None else [])
            return report(args, host, baseline, runner, trivial, env, work, bookmarks is not None, keyring is not None,
                          standins)
        finally:
            if bookmarks is not None:
                bookmarks.__exit__(None, None, None)


def fill_pages(host: str, env: dict, cwd: str, upto: int, have: int) -> None:
    """Puts other cached bookmark pages of 120 kB of the signed-in account in
    the store of cwd, under names of the kind the host gives its pages, until
    it holds upto."""
    tool = os.path.join(os.path.dirname(host), "markferry_store_tool")
    got = subprocess.run([tool, "get", "account"], env=env, cwd=cwd, check=True, capture_output=True, timeout=60)
    dsid = json.loads(got.stdout)["dsInfo"]["dsid"]
    page = "x" * 120_000
    for i in range(have, upto):
        subprocess.run([tool, "page-set", dsid, f"bookmarks_page:{len(dsid)}:{dsid}:other-sync-token-{i}", page],
                       env=env, cwd=cwd, check=True, capture_output=True, timeout=60)
    # The store as the host leaves it after answering a page (a cached page's
    # writes leave the log for the next commit to copy out).
    if upto > have:
        subprocess.run([tool, "page-get", f"bookmarks_page:{len(dsid)}:{dsid}:other-sync-token-{have}"],
                       env=env, cwd=cwd, check=True, capture_output=True, timeout=60)


def seen(standins) -> tuple:
    """What the stand-ins have received so far: requests and connections of each."""
    return tuple((len(s.requests), s.connections()) for s in standins)


def network_counts(host, env, work, apple, cloudkit) -> list:
    """Runs each network command once in a store of its own and returns rows
    (label, calls and connections by service, wall ms)."""
    import time
    rows = []

    def run(label, cwd, command, payload, codes):
        before_apple = {name: apple.connections(name) for name in NAMES}
        before_calls = (len(apple.requests), len(cloudkit.requests) if cloudkit else 0)
        before_ck = cloudkit.connections() if cloudkit else 0
        frame_in = os.path.join(work, f"net-{command}.in")
        write_frame(frame_in, command, payload)
        started = time.monotonic()
        expect_answer(host, frame_in, env, cwd, codes)
        elapsed = (time.monotonic() - started) * 1000
        calls = len(apple.requests) - before_calls[0] + ((len(cloudkit.requests) - before_calls[1]) if cloudkit else 0)
        conns = {label_: apple.connections(name) - before_apple[name] for name, label_ in NAMES.items()}
        if cloudkit:
            conns["CloudKit"] = cloudkit.connections() - before_ck
        rows.append((label, calls, conns, elapsed))

    signed = os.path.join(work, "net-signed")
    os.makedirs(signed)
    run("login", signed, "login", {"login": APPLE_ID, "password": PASSWORD}, (0,))
    second = os.path.join(work, "net-2fa")
    os.makedirs(second)
    expect_answer(host, _frame_file(work, "login", {"login": APPLE_ID_2FA, "password": PASSWORD}), env, second, (103,))
    run("login2FaCommand", second, "login2FaCommand", {"code": CODE}, (0,))
    if cloudkit is not None:
        first = expect_answer(host, _frame_file(work, "getBookmarks", {"syncToken": ""}), env, signed, (0,))
        token = first["payload"]["zones"][0]["syncToken"]
        run("getBookmarks (a page fetched)", signed, "getBookmarks", {"syncToken": token}, (0,))
        entries = [{"title": f"New {i}", "sortValue": i, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
                    "url": f"https://example.com/new/{i}"} for i in range(CREATED)]
        run(f"createBookmarks of {CREATED:,}", signed, "createBookmarks", {"bookmarks": entries}, (0,))
    return rows


def _frame_file(work, command, payload) -> str:
    path = os.path.join(work, f"aside-{command}.in")
    write_frame(path, command, payload)
    return path


def report(args, host, baseline, runner, trivial, env, work, with_bookmarks: bool, secret_service: bool,
           standins) -> int:
    hosts = [host] + ([baseline] if baseline else [])
    login_in = os.path.join(work, "login.in")
    write_frame(login_in, "login", {"login": APPLE_ID, "password": PASSWORD})
    cases = [("unknown command", "noSuchCommand", None, (1,))]
    cases.append(("getUserInfo", "getUserInfo", None, (0,)))
    if with_bookmarks:
        # 50: a build without the bookmarks service.
        cases.append(("getBookmarks (page)", "getBookmarks", {"syncToken": ""}, (0, 50)))

    # One signed-in store per host build (a build's store is its own business).
    dirs = {}
    for h in hosts:
        d = os.path.join(work, f"store-{len(dirs)}")
        os.makedirs(d)
        dirs[h] = d
        expect_answer(h, login_in, env, d, (0,))

    print(f"host: {host}")
    if baseline:
        print(f"baseline: {baseline}")
    print(f"pairs: {args.runs} per local command, {args.network_runs} for the network command; "
          "times are whole-process medians, ratios the median of per-pair ratios (quartiles after)")
    print()
    header = (f"{'command':34} {'host ms':>8} {'C ms':>6} {'ratio':>6} {'(q1-q3)':>11} {'cpu ratio':>9} "
              f"{'host MiB':>9} {'C MiB':>6}")
    others = [int(n) for n in args.others.split(",")]
    keys = [("warm", "86400")] + ([("cold", "0")] if secret_service else [])
    print(f"the store's key: {'the Secret Service' if secret_service else 'a key file'}; warm: in the kernel's "
          "keyring cache" + ("; cold: fetched from the Secret Service by each process" if secret_service else ""))
    for h in hosts:
        if baseline:
            print("baseline" if h == baseline else "host")
        print(header)
        have = 0
        for n in others:
            fill_pages(h, env, dirs[h], n, have)
            have = max(have, n)
            for key_label, lifetime in keys:
                run_env = dict(env, MARKFERRY_KEY_CACHE_SECONDS=lifetime)
                for label, command, payload, codes in cases:
                    if command == "noSuchCommand" and (n != others[0] or key_label != "warm"):
                        continue  # opens no store: once is enough
                    frame_in = os.path.join(work, command + ".in")
                    write_frame(frame_in, command, payload)
                    response = expect_answer(h, frame_in, run_env, dirs[h], codes)
                    if command == "getBookmarks" and response["errorCode"] != 0:
                        print(f"{label:34} skipped: this build serves no bookmarks")
                        continue
                    if command == "getBookmarks":
                        # The first page came from the service and is now in the store;
                        # from here on it is served from there.
                        if not response.get("payload", {}).get("zones", [{}])[0].get("moreComing", False):
                            print(f"{label:34} skipped: the first page is the last one")
                            continue
                    row = label if command == "noSuchCommand" else f"{label}, {n} others, {key_label}"
                    before = seen(standins)
                    r = pairs(runner, args.runs, [h, BROWSER_ARG], frame_in, [trivial], frame_in, run_env, dirs[h])
                    if seen(standins) != before:
                        raise SystemExit(f"{h}: {row}: the stand-ins saw requests or connections")
                    print(f"{row:34} {median_ms(r['A']):8.2f} {median_ms(r['B']):6.2f} "
                          f"{statistics.median(r['ratios']):6.2f} {spread(r['ratios']):>11} "
                          f"{statistics.median(r['cpu_ratios']):9.2f} "
                          f"{median_rss_mib(r['A']):9.2f} {median_rss_mib(r['B']):6.2f}")
        if not with_bookmarks:
            print(f"{'getBookmarks (cached page)':34} skipped: no bookmarks stand-in in this tree")
        print()

    apple, cloudkit = standins[0], (standins[1] if len(standins) > 1 else None)
    print("network commands, one run each in a store of their own: HTTPS calls, connections by service, wall time")
    for h in hosts:
        if baseline:
            print("baseline" if h == baseline else "host")
        for label, calls, conns, ms in network_counts(h, env, os.path.join(work, f"net-{hosts.index(h)}"), apple,
                                                      cloudkit):
            by = ", ".join(f"{k} {v}" for k, v in conns.items() if v)
            print(f"  {label:32} {calls:3} calls, {sum(conns.values()):3} connections ({by}); {ms:7.1f} ms")
    print()

    before_calls = len(apple.requests)
    expect_answer(host, login_in, env, dirs[host], (0,))
    print(f"network command: \"login\" against the loopback stand-in ({len(apple.requests) - before_calls} HTTPS calls)")
    if baseline:
        # Each build signs in on its own store (an older build may not read a newer store's layout); the
        # shell that enters the baseline's folder costs a millisecond of some 300.
        in_own_dir = ["/bin/sh", "-c", 'cd "$0" && exec "$1" "$2"', dirs[baseline], baseline, BROWSER_ARG]
        r = pairs(runner, args.network_runs, [host, BROWSER_ARG], login_in, in_own_dir, login_in, env, dirs[host])
        print(f"  host {median_ms(r['A']):.1f} ms, baseline {median_ms(r['B']):.1f} ms, "
              f"ratio {statistics.median(r['ratios']):.2f} ({spread(r['ratios'])}); "
              f"peak RSS {median_rss_mib(r['A']):.2f} / {median_rss_mib(r['B']):.2f} MiB")
    else:
        r = pairs(runner, args.network_runs, [host, BROWSER_ARG], login_in, [trivial], login_in, env, dirs[host])
        print(f"  host {median_ms(r['A']):.1f} ms, peak RSS {median_rss_mib(r['A']):.2f} MiB "
              "(give --baseline to compare with another build)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
