"""The host killed (SIGKILL) at random moments of the sign-in, of reading
bookmarks and of creating them: while it waits for an answer, just after an
answer arrived (as it writes the store and the session's jar), or at any
moment. After every kill the installation is still whole: the same
identifiers, a change counter that never hands out a number twice (not even
one that a killed process sent), a stored session that is the old or the new
one and never a mix, a cached page that is whole, a cookie file that parses,
and a next command that succeeds.

The same for the first start of this version on a store of the earlier
layout, which re-seals every entry under a key of its own: killed at any
instant, the next start finds the old store or the new one, whole.

The kills follow a seeded random sequence; the seed is printed, and
MARKFERRY_KILL_SEED replays one."""

import glob
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from apple_standin import AppleStandIn
from cloudkit_standin import CloudKitStandIn, decode_record, folder, leaf
import mftest
from mftest import HostRun, HostTestCase, Response, StandIn, ThrowawayCA, frame, encode_request, host_exe
from test_bookmarks import page_key

APPLE_ID = "kill@example.com"
PASSWORD = "nine lives"
CODE = "314159"
RECORDS = ("client_id", "device_id", "login_info", "sign_in_result", "trusted_token", "account", "auth_cookie")
KILLS = 40
MIGRATION_KILLS = 15
# A store of the earlier layout, signed in (tests/fixtures/store-v1).
FIXTURE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "store-v1", "data.db")
FIXTURE_RECORDS = ("client_id", "login_info", "sign_in_result", "account", "auth_cookie")

# The calls each command makes for certain, by the stand-ins' names for them.
CALLS = {
    "login": ["log", "signinPage", "init", "complete"],
    "login2FaCommand": ["log", "securitycode", "trust", "accountLogin"],
    "getUserInfo": ["log"],
    "getBookmarks": ["log", "changes"],
    "createBookmarks": ["log", "modify"],
}

# A cookie another program keeps in the cookie file; the host only reads it.
COOKIE_FILE = json.dumps([{
    "Name": "elsewhere", "Value": "kept", "Domain": "unrelated.localhost", "Path": "/", "Secure": True,
    "HttpOnly": False, "Persistent": True, "HostOnly": True, "Expires": "2099-01-01T00:00:00Z",
    "Creation": "2024-01-01T00:00:00Z", "LastAccess": "2024-01-01T00:00:00Z", "Updated": "2024-01-01T00:00:00Z",
    "CanonicalHost": "unrelated.localhost"}], separators=(",", ":")) + "\n"


class Trap:
    """Stops one host at one call: `wait` holds the call's answer and
    signals; `after` signals once the answer has been sent."""

    def __init__(self, endpoint: str, mode: str):
        self.endpoint, self.mode = endpoint, mode
        self.sprung = threading.Event()
        self.release = threading.Event()
        self._fired = False
        self._lock = threading.Lock()

    def _fire(self, endpoint: str) -> bool:
        with self._lock:
            if self._fired or endpoint != self.endpoint:
                return False
            self._fired = True
        self.sprung.set()
        return True

    def before(self, endpoint: str):
        if self.mode == "wait" and self._fire(endpoint):
            self.release.wait(60)

    def after(self, endpoint: str):
        if self.mode == "after":
            self._fire(endpoint)


class KillTest(HostTestCase):
    def setUp(self):
        super().setUp()
        seed = os.environ.get("MARKFERRY_KILL_SEED")
        self.seed = int(seed) if seed else random.SystemRandom().randrange(1 << 32)
        print(f"\nkill test seed: {self.seed} (replay with MARKFERRY_KILL_SEED={self.seed})", file=sys.stderr)
        self.rng = random.Random(self.seed)

        self.ca = ThrowawayCA(self.tmp)
        self.trap = None
        self.apple = AppleStandIn(self.ca)
        self.apple.before_answer = lambda rec: self.trap and self.trap.before(rec.endpoint)
        self.apple.after_answer = lambda rec: self.trap and self.trap.after(rec.endpoint)
        self.enterContext(self.apple)
        self.account = self.apple.add_account(APPLE_ID, PASSWORD, code=CODE, iterations=1000)
        self.page = "page:" + page_key(self.account.dsid)
        self.records = RECORDS + (self.page,)

        def log_post(req):
            if self.trap:
                self.trap.before("log")
            return Response(204)

        self.logs = StandIn(self.ca, ["logs.maker.localhost"], log_post)
        self.logs.after_answer = lambda req: self.trap and self.trap.after("log")
        self.enterContext(self.logs)
        self.env.update(self.apple.env())
        self.env["MARKFERRY_LOG_URL"] = self.logs.url() + "/api/logs"

        self.cloudkit = CloudKitStandIn(self.ca, self.apple)
        self.cloudkit.before_answer = lambda rec: self.trap and self.trap.before(rec.endpoint)
        self.cloudkit.after_answer = lambda rec: self.trap and self.trap.after(rec.endpoint)
        self.enterContext(self.cloudkit)
        bar = folder("Favorites", None, name="BookmarksBar")
        self.cloudkit.zone.add(bar, leaf("Example", "https://example.com/", bar))

        self.cookie_file = self.env["MARKFERRY_COOKIES"]
        os.makedirs(os.path.dirname(self.cookie_file))
        with open(self.cookie_file, "w") as f:
            f.write(COOKIE_FILE)

        self.ids = None         # (client_id, device_id) once both exist
        self.last_change = -1   # the last change number handed out
        self.stored = dict.fromkeys(self.records)
        self.tokens = set()     # every trust token the service issued

    def tearDown(self):
        if self.trap:
            self.trap.release.set()
        self.assertEqual(self.apple.violations, [])
        self.assertEqual(self.cloudkit.violations, [])
        super().tearDown()

    # -- the host and the store ------------------------------------------------

    def store_tool(self, *args) -> bytes:
        run = mftest.store_tool(self.cwd, self.env, *args)
        self.assertEqual(run.returncode, 0, f"store tool {args[0]}: {run.stderr!r}")
        return run.stdout

    def request(self, command) -> bytes:
        payload = {"login": {"login": APPLE_ID, "password": PASSWORD}, "login2FaCommand": {"code": CODE},
                   "getBookmarks": {},
                   "createBookmarks": {"bookmarks": [{"title": "New", "sortValue": 0, "parentId": "BookmarksBar",
                                                      "recordType": "BookmarkLeaf", "url": "https://example.com/n"}]}}
        return frame(encode_request(command, payload.get(command)))

    def run_command(self, command) -> int:
        run = mftest.run([host_exe(), "chrome-extension://test/"], input=self.request(command),
                             capture_output=True, cwd=self.cwd, env=self.env, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        return HostRun(run.returncode, run.stdout, run.stderr).response()["errorCode"]

    def kill_during(self, command, mode) -> str:
        """Runs command and kills it as mode says; returns where the kill
        landed ("" when the command ended first)."""
        if mode == "any":
            delay = self.rng.uniform(0.2, 1.0) * self.durations[command]
            trap = None
        else:
            trap = Trap(self.rng.choice(CALLS[command]), mode)
            delay = self.rng.uniform(0, 0.3) if mode == "after" else 0  # the time the answer's writes take
        self.trap = trap
        proc = mftest.popen([host_exe(), "chrome-extension://test/"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.cwd, env=self.env)
        try:
            proc.stdin.write(self.request(command))
            proc.stdin.close()
            proc.stdin = None
            start = time.monotonic()
            if trap is not None:
                while not trap.sprung.wait(0.005):
                    if proc.poll() is not None:
                        break
                start = time.monotonic()
            while proc.poll() is None and time.monotonic() - start < delay:
                time.sleep(0.001)
            landed = ""
            if proc.poll() is None:
                proc.kill()
                landed = f"{mode} {trap.endpoint}" if trap else mode
            proc.communicate(timeout=60)
            return landed
        finally:
            self.trap = None
            if trap is not None:
                trap.release.set()

    # -- what must hold after every kill -----------------------------------------

    def dump(self) -> dict:
        return {k: (v.encode() if v is not None else None)
                for k, v in json.loads(self.store_tool("dump", *self.records)).items()}

    def check_whole(self, what):
        now = self.dump()
        ids = (now["client_id"], now["device_id"])
        if self.ids is not None:
            self.assertEqual(ids, self.ids, f"{what}: identifiers changed")
        elif None not in ids:
            self.ids = ids
        # Every change number sent with a record, by killed processes too,
        # and the one the counter hands out now, are all different.
        sent = [decode_record(op["record"])["position"]["default"]["sortValues"][0]["changeID"]
                for r in self.cloudkit.received("modify") for op in r.parsed["operations"]]
        self.assertEqual(len(set(sent)), len(sent), f"{what}: a change number was sent twice: {sorted(sent)}")
        change = int(self.store_tool("change-id"))
        self.assertGreater(change, max([self.last_change, *sent]), f"{what}: a change number came round again")
        self.last_change = change

        if now["login_info"] is not None:
            kept = json.loads(now["login_info"])
            self.assertEqual((kept["login"], list(kept)), (APPLE_ID, ["login", "passwordKey", "salt", "iterations",
                                                                     "protocol"]), what)
        if now["trusted_token"] is not None:
            self.tokens.update(self.account.trust_tokens)
            self.assertIn(now["trusted_token"].decode(), self.tokens, what)
        if now["account"] is not None:
            self.assertEqual(json.loads(now["account"])["dsInfo"]["appleId"], APPLE_ID, what)
        jar = {}
        if now["auth_cookie"] is not None:
            entries = json.loads(now["auth_cookie"]) or []
            for e in entries:
                self.assertEqual(len(e), 13, what)
                jar[e["Name"]] = e["Value"]
            self.assertEqual(jar.get("elsewhere"), "kept", what)
        if now["sign_in_result"] is not None:
            result = json.loads(now["sign_in_result"])
            self.assertEqual(list(result), ["AuthType", "XAppleIdSessionId", "XAppleSessionToken", "Scnt",
                                            "StatusCode", "XAppleAuthAttributes", "CodeMode", "PhoneNumberId",
                                            "Domain", "PhoneNumberNonFTEU"], what)
            # The pending sign-in and the jar belong to one session: the
            # jar holds the cookie that this sign-in set.
            aasp = self.apple.session_cookie(result["XAppleIdSessionId"])
            self.assertIsNotNone(aasp, f"{what}: a sign-in result the service never gave")
            self.assertEqual(jar.get("aasp"), aasp, f"{what}: the sign-in result and the jar are of two sessions")
        if now[self.page] is not None:
            page = json.loads(now[self.page])
            self.assertEqual([r["recordName"] for r in page["zones"][0]["records"]][:2],
                             ["BookmarksBar", self.cloudkit.zone.history[1]["recordName"]], what)
        for key in self.records:  # records are only ever replaced, never lost
            if self.stored[key] is not None:
                self.assertIsNotNone(now[key], f"{what}: {key} was lost")
        changed = [key for key in self.records if now[key] != self.stored[key]]
        self.stored = now

        with open(self.cookie_file) as f:
            self.assertEqual(f.read(), COOKIE_FILE, f"{what}: the cookie file changed")
        return changed

    def check_next(self, command, what):
        code = self.run_command(command)
        expected = {"login": (0, 103)}.get(command, (0,))
        self.assertIn(code, expected, f"{what}: the next {command} answered {code}")
        self.assertFalse(os.path.exists(self.cookie_file + ".lock"), f"{what}: a lock file stayed behind")
        self.stored = self.dump()  # the next kill's checks cover what this command wrote
        return code

    # -- the test ------------------------------------------------------------------

    def test_killed_at_random_moments_the_installation_stays_whole(self):
        # A new counter hands out 0 twice (creating, then advancing); start past that.
        self.assertEqual([self.store_tool("change-id") for _ in range(2)], [b"0\n", b"0\n"])
        self.last_change = 0
        # A clean sign-in first, to time each command.
        self.durations = {}
        for command, expected in (("login", 103), ("login2FaCommand", 0), ("getUserInfo", 0), ("getBookmarks", 0),
                                  ("createBookmarks", 0)):
            start = time.monotonic()
            self.assertEqual(self.run_command(command), expected)
            self.durations[command] = time.monotonic() - start
        self.check_whole("after a clean sign-in")

        landed = []
        written = {}
        rounds = 0
        pending = False  # a sign-in waits for its security code
        started = time.monotonic()
        while len(landed) < KILLS and rounds < 3 * KILLS:
            rounds += 1
            if pending:
                command = "login2FaCommand"
            else:
                command = self.rng.choice(["login", "login", "getUserInfo", "getBookmarks", "createBookmarks",
                                           "createBookmarks"])
                if command == "login" and self.rng.random() < 0.5:
                    self.tokens.update(self.account.trust_tokens)
                    self.account.trust_tokens.clear()  # this sign-in asks for a security code again
            mode = self.rng.choice(["wait", "wait", "after", "after", "after", "any", "any"])
            where = self.kill_during(command, mode)
            what = f"kill {len(landed) + 1} ({command}, {where or 'missed'})"
            changed = self.check_whole(what)
            if where:
                landed.append(f"{command}: {where}")
                # What the killed process had written by then.
                key = ",".join(changed) or "nothing"
                written[key] = written.get(key, 0) + 1
            code = self.check_next(command, what)
            pending = command == "login" and code == 103

        counts = {}
        for where in landed:
            kind = where.split(": ")[1].split(" ")[0]
            counts[kind] = counts.get(kind, 0) + 1
        print(f"{len(landed)} kills in {rounds} rounds ({time.monotonic() - started:.0f} s): {counts}; "
              f"records the killed processes had written: {written}", file=sys.stderr)
        self.assertGreaterEqual(len(landed), KILLS)

    def test_killed_while_it_reseals_a_store_of_the_earlier_layout_nothing_is_lost(self):
        store = os.path.join(self.cwd, "data.db")

        def fresh_copy():
            shutil.rmtree(store, ignore_errors=True)
            shutil.copytree(FIXTURE, store)

        # What the store holds once re-sealed, and how long that takes.
        fresh_copy()
        start = time.monotonic()
        self.assertEqual(self.run_command("getUserInfo"), 0)
        duration = time.monotonic() - start
        expected = json.loads(self.store_tool("dump", *FIXTURE_RECORDS))
        self.assertNotIn(None, expected.values())

        def layout(folder) -> str:
            """Which store the killed process left: the earlier layout or the new one."""
            db = sqlite3.connect(f"file:{os.path.join(folder, 'store.sqlite')}?mode=ro", uri=True)
            try:
                (n,), = db.execute("SELECT count(*) FROM sqlite_schema WHERE name = 'items'").fetchall()
            finally:
                db.close()
            for leftover in glob.glob(os.path.join(folder, "*-shm")):
                os.remove(leftover)  # made by this read; the host keeps none
            return "earlier" if n else "new"

        found = {"earlier": 0, "new": 0}
        landed = 0
        for round_ in range(MIGRATION_KILLS):
            fresh_copy()
            proc = mftest.popen([host_exe(), "chrome-extension://test/"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.cwd, env=self.env)
            proc.stdin.write(self.request("getUserInfo"))
            proc.stdin.close()
            proc.stdin = None
            time.sleep(self.rng.uniform(0, duration))
            if proc.poll() is None:
                proc.kill()
                landed += 1
            proc.communicate(timeout=60)
            what = f"migration kill {round_ + 1}"
            found[layout(store)] += 1
            self.assertEqual(json.loads(self.store_tool("dump", *FIXTURE_RECORDS)), expected, what)
            self.assertEqual(self.run_command("getUserInfo"), 0, what)
            self.assertEqual(glob.glob(store + ".unreadable-*"), [], what)
        print(f"{landed} of {MIGRATION_KILLS} migrations killed; the store found after the kill: {found}",
              file=sys.stderr)
        self.assertGreater(landed, 0)


if __name__ == "__main__":
    unittest.main()
