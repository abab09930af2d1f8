"""Many host processes on one installation at once, as the browser starts them
when the extension sends several messages together (account information,
cached bookmark pages, new bookmarks): every process answers with one
well-formed frame, the processes take the store in turns (a process gives
up only after waiting its full time), no change number is handed out twice,
and nothing stored is lost."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest

from apple_standin import WEB_TOKEN_COOKIE, AppleStandIn
from cloudkit_standin import CloudKitStandIn, decode_record, folder, leaf
import mftest
from mftest import HostRun, HostTestCase, Response, StandIn, ThrowawayCA, frame, encode_request, host_exe, tool_exe
from test_bookmarks import page_key

APPLE_ID = "crowd@example.com"
PASSWORD = "many hands"
KEPT = ("client_id", "device_id", "login_info", "sign_in_result", "account", "auth_cookie")
# How long a host waits for the store before it answers 50.
STORE_WAIT_SECONDS = 2.0
NEW_BOOKMARK = {"bookmarks": [{"title": "New", "sortValue": 0, "parentId": "BookmarksBar",
                               "recordType": "BookmarkLeaf", "url": "https://example.com/new"}]}


class CrowdTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.ca = ThrowawayCA(self.tmp)
        self.apple = AppleStandIn(self.ca)
        self.enterContext(self.apple)
        self.logs = StandIn(self.ca, ["logs.maker.localhost"], lambda req: Response(204))
        self.enterContext(self.logs)
        self.env.update(self.apple.env())
        self.env["MARKFERRY_LOG_URL"] = self.logs.url() + "/api/logs"
        self.cloudkit = CloudKitStandIn(self.ca, self.apple)
        self.enterContext(self.cloudkit)
        bar = folder("Favorites", None, name="BookmarksBar")
        self.cloudkit.zone.add(bar, leaf("One", "https://example.com/1", bar), leaf("Two", "https://example.com/2", bar))
        self.cloudkit.default_results_limit = 2  # more pages follow the first: it is answered from the cache
        account = self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False, iterations=1000)
        self.kept = KEPT + ("page:" + page_key(account.dsid),)
        self.assertEqual(self.call("login", {"login": APPLE_ID, "password": PASSWORD})["errorCode"], 0)
        self.assertEqual(self.call("getBookmarks", {})["errorCode"], 0)
        # A new counter hands out 0 twice (creating, then advancing); start past that.
        self.assertEqual(self.store_tool("change-id"), b"0\n")

    def tearDown(self):
        self.assertEqual(self.apple.violations, [])
        self.assertEqual(self.cloudkit.violations, [])
        super().tearDown()

    def store_tool(self, *args) -> bytes:
        run = mftest.store_tool(self.cwd, self.env, *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def stored(self) -> dict:
        return json.loads(self.store_tool("dump", *self.kept))

    def crowd(self, jobs) -> list:
        """Starts one process per job (a command, or "change-id" for the store
        tool taking a change number), then hands every host its request at
        once; returns (job, HostRun, seconds from the request to the exit)
        triples."""
        procs = []
        for job in jobs:
            argv = ([tool_exe("markferry_store_tool"), "change-id"] if job == "change-id"
                    else [host_exe(), "chrome-extension://test/"])
            procs.append(mftest.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, cwd=self.cwd, env=self.env))
        handed = []
        for job, proc in zip(jobs, procs):
            if job != "change-id":
                proc.stdin.write(frame(encode_request(job, {"getBookmarks": {}, "createBookmarks": NEW_BOOKMARK}.get(job))))
            proc.stdin.close()
            proc.stdin = None  # closed: nothing more for communicate to send
            handed.append(time.monotonic())
        # One waiter per process, so that each exit is timed when it happens.
        results = [None] * len(procs)

        def finish(i):
            out, err = procs[i].communicate(timeout=240)
            results[i] = (out, err, time.monotonic())

        waiters = [threading.Thread(target=finish, args=(i,)) for i in range(len(procs))]
        for waiter in waiters:
            waiter.start()
        for waiter in waiters:
            waiter.join()
        runs = []
        for i, job in enumerate(jobs):
            self.assertIsNotNone(results[i], f"process {i} ({job}) did not end")
            out, err, ended = results[i]
            runs.append((job, HostRun(procs[i].returncode, out, err), ended - handed[i]))
        return runs

    def check_crowd(self, jobs) -> int:
        """Runs a crowd and checks what every crowd must keep: among others,
        that a host answers 50 only after waiting its full time for the store.
        Returns how many hosts answered code 50."""
        before = self.stored()
        first = int(self.store_tool("change-id"))
        sent_before = len(self.cloudkit.received("modify"))
        zone_before = len(self.cloudkit.zone.history)
        runs = self.crowd(jobs)
        codes, numbers, created = [], [], 0
        for job, run, seconds in runs:
            if job == "change-id":
                if run.status != 4:  # 4: the store stayed busy for the tool too
                    self.assertEqual(run.status, 0, run.stderr[-2000:])
                    numbers.append(int(run.stdout))
                continue
            self.assertEqual(run.status, 0, run.stderr[-2000:])
            response = run.response()  # exactly one frame, nothing after it
            codes.append(response["errorCode"])
            if response["errorCode"] != 0:
                # A host that gave up waited its turn first, however loaded the machine.
                self.assertGreaterEqual(seconds, STORE_WAIT_SECONDS, f"{job} answered 50 after {seconds:.2f} s")
                continue
            if job == "getUserInfo":
                self.assertEqual(response["payload"]["dsInfo"]["appleId"], APPLE_ID)
            elif job == "getBookmarks":
                self.assertEqual(len(response["payload"]["zones"][0]["records"]), 2)
            else:
                created += 1
        self.assertEqual(set(codes) - {0, 50}, set())
        if 50 in codes:
            # Only because the store stayed busy, never anything else.
            self.assertIn("store is in use by another process", self.host_log())
        # Numbers are handed out once each, to the tool and to new records
        # alike (a host that failed after taking one leaves a gap).
        modify = self.cloudkit.received("modify")[sent_before:]
        numbers += [decode_record(op["record"])["position"]["default"]["sortValues"][0]["changeID"]
                    for r in modify for op in r.parsed["operations"]]
        self.assertEqual(len(set(numbers)), len(numbers), sorted(numbers))
        self.assertTrue(all(n > first for n in numbers), sorted(numbers))
        self.assertGreater(int(self.store_tool("change-id")), max(numbers, default=first))
        # Every bookmark answered as created is in the zone; nothing stored is lost.
        self.assertEqual(len(self.cloudkit.zone.history) - zone_before, created)
        after = self.stored()
        jars = [json.loads(stored.pop("auth_cookie")) for stored in (dict(before), after)]
        # Compared without printing them: the records hold the session's tokens.
        changed = sorted(k for k in set(after) | set(before) if k != "auth_cookie" and after.get(k) != before.get(k))
        self.assertEqual(changed, [], "stored records changed")
        # The session's cookies stay, but for the web token CloudKit renews:
        # the one kept is one CloudKit handed out for this session.
        cookies = [{e["Name"]: e["Value"] for e in jar if e["Value"]} for jar in jars]
        self.assertEqual(set(cookies[1]), set(cookies[0]))
        self.assertEqual(sorted(k for k in cookies[0] if k != WEB_TOKEN_COOKIE and cookies[0][k] != cookies[1][k]),
                         [], "session cookies changed")
        self.assertIsNotNone(self.apple.web_session(cookies[1]))
        return codes.count(50)

    def test_fifty_processes_at_once(self):
        jobs = ["getUserInfo", "getBookmarks", "createBookmarks"] * 14 + ["change-id"] * 8
        started = time.monotonic()
        failed = self.check_crowd(jobs)
        # A host waits up to 2 s for each store access it makes (one to four),
        # while 49 others queue for the same store. How many get through
        # depends on the machine and its load (on two cores under the
        # sanitizers: none with the machine to itself, 14 in a run with
        # another test module and the library builds beside it): it is
        # printed, and check_crowd holds every host that gave up to its
        # full wait.
        print(f"\n50 processes at once: {failed} of 42 hosts answered 50 "
              f"({time.monotonic() - started:.1f} s)", file=sys.stderr)
        self.assertLess(failed, 42, "no host got through")

    def test_change_numbers_of_eight_processes_creating_bookmarks_at_once(self):
        count = 30
        payload = {"bookmarks": [{"title": f"T{i}", "sortValue": i, "parentId": "BookmarksBar",
                                  "recordType": "BookmarkLeaf", "url": f"https://example.com/{i}"}
                                 for i in range(count)]}
        procs = [mftest.popen([host_exe(), "chrome-extension://test/"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.cwd, env=self.env)
                 for _ in range(8)]
        request = frame(encode_request("createBookmarks", payload))
        for proc in procs:
            proc.stdin.write(request)
            proc.stdin.close()
            proc.stdin = None
        for proc in procs:
            out, err = proc.communicate(timeout=240)
            self.assertEqual(proc.returncode, 0, err[-2000:])
            self.assertEqual(HostRun(0, out, err).response()["errorCode"], 0)
        numbers = []
        for call in self.cloudkit.received("modify"):
            mine = [decode_record(op["record"])["position"]["default"]["sortValues"][0]["changeID"]
                    for op in call.parsed["operations"]]
            # Each host's numbers follow each other in payload order.
            self.assertEqual(mine, list(range(mine[0], mine[0] + count)))
            numbers += mine
        self.assertEqual(len(numbers), 8 * count)
        self.assertEqual(len(set(numbers)), len(numbers))

    def test_a_burst_of_eight_all_succeed(self):
        failed = 0
        for _ in range(3):
            failed += self.check_crowd(["getUserInfo", "getBookmarks", "createBookmarks", "getBookmarks"] * 2)
        print(f"\nbursts of 8: {failed} of 24 answered 50", file=sys.stderr)
        self.assertEqual(failed, 0)


if __name__ == "__main__":
    unittest.main()
