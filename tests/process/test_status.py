"""`markferry status` as a person or a script runs it: the report on standard
error (one JSON object with --json), status 0 when a browser can use the host
and 1 with the first problem named otherwise; the browsers' registrations
(this installation's, another's), the store, the account with its Apple ID
masked, the cached pages and the update check. It changes nothing (no store,
key, lock file or folder made, no byte or time of the store's files touched)
and shows no secret."""

import glob
import json
import os
import shutil
import sqlite3
import tempfile
import unittest
from datetime import datetime, timezone

from apple_standin import AppleStandIn
from cloudkit_standin import CloudKitStandIn
import mftest
from mftest import HostTestCase, ThrowawayCA

ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
OTHER_ORIGIN = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"
APPLE_ID = "status@example.com"
PASSWORD = "correct horse battery staple"
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(os.path.dirname(HERE), "fixtures", "store-v1", "data.db")
# The registry keys of Google Chrome, Chromium and Microsoft Edge.
KEYS = ("HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\markferry",
        "HKCU\\Software\\Chromium\\NativeMessagingHosts\\markferry",
        "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\markferry")
SESSION_COOKIE_PREFIXES = ("x-apple-webauth-", "x-apple-ds-web-session-token")


def snapshot(*roots) -> dict:
    """Every file and folder under the roots: path -> (bytes, mtime) for
    files, None for folders."""
    out = {}
    for root in roots:
        for path in [root] + glob.glob(os.path.join(root, "**"), recursive=True):
            if os.path.isdir(path):
                out[path] = None
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[path] = (f.read(), os.stat(path).st_mtime_ns)
    return out


class StatusTest(HostTestCase):

    def setUp(self):
        super().setUp()
        self.appdir = os.path.join(self.tmp, "José Ñandú 日本")
        os.makedirs(self.appdir)
        self.exe = os.path.join(self.appdir, "markferry" + mftest.EXE_SUFFIX)
        shutil.copy2(mftest.host_exe(), self.exe)
        self.manifest = os.path.join(self.appdir, "markferry.json")
        # The browser starts the host in its folder, where the store is.
        self.cwd = self.appdir
        self.env["MARKFERRY_ALLOWED_ORIGINS"] = ORIGIN
        if mftest.WINDOWS:
            for key in KEYS:
                mftest.registry_delete(key, self.env)

    def run_exe(self, *args) -> mftest.subprocess.CompletedProcess:
        return mftest.run([self.exe, *args], capture_output=True, cwd=self.cwd, env=self.env, timeout=60)

    def install(self):
        run = self.run_exe("install")
        self.assertEqual(run.returncode, 0, run.stderr)

    def register_with_chrome(self, manifest):
        """Makes Google Chrome's entry name another manifest."""
        if mftest.WINDOWS:
            mftest.registry_set_default(KEYS[0], mftest.windows_path(manifest), self.env)
        else:
            entry = os.path.join(self.env["XDG_CONFIG_HOME"], "google-chrome", "NativeMessagingHosts",
                                 "markferry.json")
            os.unlink(entry)
            os.symlink(manifest, entry)

    def start_elsewhere(self) -> str:
        """Makes this installation's manifest start another program; its path."""
        with open(self.manifest, encoding="utf-8") as f:
            manifest = json.load(f)
        manifest["path"] = mftest.native_path(os.path.join(self.tmp, "elsewhere", "markferry"))
        with open(self.manifest, "w", encoding="utf-8") as f:
            json.dump(manifest, f)
        return manifest["path"]

    def status(self, usable: bool):
        """(the text report, the JSON report), each checked for its status and
        an empty standard output."""
        text = self.run_exe("status")
        self.assertEqual((text.returncode, text.stdout), (0 if usable else 1, b""), text.stderr)
        as_json = self.run_exe("status", "--json")
        self.assertEqual((as_json.returncode, as_json.stdout), (0 if usable else 1, b""), as_json.stderr)
        lines = as_json.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, as_json.stderr)
        report = json.loads(lines[0])
        self.assertEqual(report["usable"], usable)
        return text.stderr.decode(), report

    def key_places(self) -> list:
        """Where the store's key may be kept (the key files, or DPAPI's file in the store)."""
        if mftest.WINDOWS:
            return [os.path.join(self.cwd, "data.db", "key.dpapi")]
        return [os.path.join(self.env["XDG_CONFIG_HOME"], "markferry", "keys")]

    def sign_in(self, second_factor: bool) -> int:
        self.env.update(self.apple.env())
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=second_factor, iterations=1000)
        return self.call("login", {"login": APPLE_ID, "password": PASSWORD})["errorCode"]

    def start_apple(self, cloudkit=False):
        self.ca = ThrowawayCA(self.tmp)
        self.apple = self.enterContext(AppleStandIn(self.ca))
        if cloudkit:
            self.cloudkit = self.enterContext(CloudKitStandIn(self.ca, self.apple, with_443=True))

    # -- registration ---------------------------------------------------------------

    def test_not_installed_names_the_problem_and_makes_nothing(self):
        before = snapshot(self.tmp)
        text, report = self.status(usable=False)
        problem = ("no browser's registration names this installation's manifest "
                   f"{mftest.native_path(self.manifest)}: run `markferry install`")
        self.assertEqual(text.splitlines()[-1], "markferry status: not usable: " + problem)
        self.assertEqual(report["problem"], problem)
        self.assertEqual(report["executable"], mftest.native_path(self.exe))
        self.assertEqual([b["registered"] for b in report["browsers"]], [False] * len(report["browsers"]))
        self.assertEqual(report["store"]["state"], "absent")
        self.assertEqual(report["updateCheck"], {"state": "off", "last": None})
        # The log file is the one thing the run may write.
        after = snapshot(self.tmp)
        after.pop(self.env["MARKFERRY_LOG_FILE"], None)
        before.pop(self.env["MARKFERRY_LOG_FILE"], None)
        if mftest.WINDOWS:  # Wine makes its own folders in the home
            after = {p: v for p, v in after.items() if p in before or not p.startswith(self.env["HOME"])}
        self.assertEqual(after, before)

    def test_another_installations_entry_is_named_and_this_one_still_serves(self):
        self.install()
        other = os.path.join(self.tmp, "other", "markferry.json")
        other_exe = os.path.join(self.tmp, "other", "markferry" + mftest.EXE_SUFFIX)
        os.makedirs(os.path.dirname(other))
        with open(other, "w") as f:
            json.dump({"name": "markferry", "description": "markferry", "path": mftest.native_path(other_exe),
                       "type": "stdio", "allowed_origins": [OTHER_ORIGIN]}, f)
        self.register_with_chrome(other)
        chrome, chromium = 0, 1

        text, report = self.status(usable=True)
        browsers = report["browsers"]
        self.assertEqual({k: browsers[chrome][k] for k in ("registered", "thisInstallation", "manifest",
                                                            "executable", "allowedOrigins", "problem")},
                         {"registered": True, "thisInstallation": False, "manifest": mftest.native_path(other),
                          "executable": mftest.native_path(other_exe), "allowedOrigins": [OTHER_ORIGIN],
                          "problem": None})
        self.assertEqual({k: browsers[chromium][k] for k in ("browser", "thisInstallation", "manifest",
                                                              "executable", "allowedOrigins")},
                         {"browser": "Chromium", "thisInstallation": True,
                          "manifest": mftest.native_path(self.manifest), "executable": mftest.native_path(self.exe),
                          "allowedOrigins": [ORIGIN]})
        self.assertIn(f"{browsers[chrome]['browser']}: another installation, {mftest.native_path(other)} (", text)
        self.assertIn(f"starts {mftest.native_path(other_exe)}; allowed origins: {OTHER_ORIGIN}", text)
        self.assertIsNone(report["problem"])

    def test_a_manifest_that_starts_another_program_is_not_usable(self):
        self.install()
        elsewhere = self.start_elsewhere()
        text, report = self.status(usable=False)
        self.assertIn("starts " + elsewhere + ", not this program", report["problem"])
        self.assertTrue(text.splitlines()[-1].startswith("markferry status: not usable: Google Chrome"), text)

    def test_this_installations_problem_is_named_before_another_installations(self):
        # Google Chrome holds another installation's manifest, which cannot be
        # read; Chromium this one's, which starts another program.
        self.install()
        other = os.path.join(self.tmp, "other", "markferry.json")
        os.makedirs(os.path.dirname(other))
        with open(other, "w") as f:
            f.write("{not json")
        self.register_with_chrome(other)
        elsewhere = self.start_elsewhere()

        _, report = self.status(usable=False)
        self.assertIn("is not a JSON object", report["browsers"][0]["problem"])
        self.assertTrue(report["problem"].startswith("Chromium: the manifest "), report["problem"])
        self.assertIn("starts " + elsewhere + ", not this program", report["problem"])

    # -- the store and the account --------------------------------------------------

    def test_signed_in(self):
        self.check_account_state(second_factor=False, code=0, signed_in=True, pending=False)

    def test_waiting_for_a_security_code(self):
        self.check_account_state(second_factor=True, code=103, signed_in=False, pending=True)

    def check_account_state(self, second_factor, code, signed_in, pending):
        self.start_apple(cloudkit=signed_in)
        self.install()
        self.assertEqual(self.sign_in(second_factor), code)
        if signed_in:
            self.assertEqual(self.call("getBookmarks", {})["errorCode"], 0)
        # The secrets as stored, read before the look (the store tool opens the store to write).
        secrets = [APPLE_ID, PASSWORD]
        login_info = json.loads(mftest.store_get(self.cwd, self.env, "login_info"))
        if login_info.get("passwordKey"):
            secrets.append(login_info["passwordKey"])
        trust = mftest.store_get(self.cwd, self.env, "trusted_token")
        if trust:
            secrets.append(trust.decode())
        jar = json.loads(mftest.store_get(self.cwd, self.env, "auth_cookie"))
        secrets += [c["Value"] for c in jar if len(c.get("Value", "")) >= 8]
        expiries = [c["Expires"] for c in jar if c.get("Value") and c.get("Persistent")
                    and c["Name"].lower().startswith(SESSION_COOKIE_PREFIXES)]
        pages = self.pages_in_store()

        before = snapshot(os.path.join(self.cwd, "data.db"), *self.key_places())
        text, report = self.status(usable=True)
        self.assertEqual(snapshot(os.path.join(self.cwd, "data.db"), *self.key_places()), before)
        self.assertEqual(glob.glob(os.path.join(self.cwd, "data.db.unreadable-*")), [])

        account = report["account"]
        self.assertEqual((account["signedIn"], account["secondFactorPending"], account["appleId"]),
                         (signed_in, pending, "s\u2022\u2022\u2022@example.com"))
        self.assertEqual(report["pages"], {"count": pages[0], "bytes": pages[1]})
        if signed_in:
            self.assertGreater(pages[0], 0)
            latest = max(datetime.fromisoformat(e.replace("Z", "+00:00")) for e in expiries)
            self.assertEqual(account["sessionUntil"], latest.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
            self.assertIn("account: s\u2022\u2022\u2022@example.com, signed in\n", text)
            self.assertIn(f"  session holds until {account['sessionUntil']}\n", text)
        else:
            self.assertIn("account: s\u2022\u2022\u2022@example.com, waiting for a security code\n", text)
        self.assertEqual(report["store"]["state"], "ready")
        self.assertTrue(report["store"]["keyReachable"])
        place = "the file " + mftest.native_path(self.key_places()[0]) if mftest.WINDOWS else "the key file "
        self.assertTrue(report["store"]["keyPlace"].startswith(place), report["store"]["keyPlace"])
        for secret in secrets:
            self.assertNotIn(secret, text)
            self.assertNotIn(secret, json.dumps(report, ensure_ascii=False))

    def pages_in_store(self):
        """(count, bytes) of the cached pages, read from a copy of the store's files."""
        with tempfile.TemporaryDirectory(prefix="markferry-status-") as copy:
            for name in os.listdir(os.path.join(self.cwd, "data.db")):
                if name.startswith("store.sqlite"):
                    shutil.copy(os.path.join(self.cwd, "data.db", name), copy)
            db = sqlite3.connect(os.path.join(copy, "store.sqlite"))
            try:
                return db.execute("SELECT count(*), coalesce(sum(size), 0) FROM pages").fetchone()
            finally:
                db.close()

    def test_a_store_whose_key_cannot_be_reached_is_not_usable_and_stays(self):
        self.start_apple()
        self.install()
        self.assertEqual(self.sign_in(second_factor=False), 0)
        for place in self.key_places():
            shutil.rmtree(place) if os.path.isdir(place) else os.remove(place)
        before = snapshot(os.path.join(self.cwd, "data.db"))
        text, report = self.status(usable=False)
        self.assertEqual(report["store"]["state"], "keyUnreachable")
        self.assertIn("no key is kept for the store", report["store"]["problem"])
        self.assertTrue(report["problem"].startswith("the store's key cannot be reached: "), report["problem"])
        self.assertIsNone(report["account"])
        self.assertEqual(text.splitlines()[-1], "markferry status: not usable: " + report["problem"])
        # Not moved aside, not started afresh, no key made.
        self.assertEqual(snapshot(os.path.join(self.cwd, "data.db")), before)
        self.assertEqual(glob.glob(os.path.join(self.cwd, "data.db.unreadable-*")), [])
        for place in self.key_places():
            self.assertFalse(os.path.exists(place), place)

    def test_a_store_of_the_earlier_layout_is_read_as_it_is(self):
        self.install()
        shutil.copytree(FIXTURE, os.path.join(self.cwd, "data.db"))
        before = snapshot(os.path.join(self.cwd, "data.db"))
        text, report = self.status(usable=True)
        self.assertEqual(report["store"]["state"], "earlierLayout")
        self.assertEqual((report["account"]["signedIn"], report["account"]["appleId"]),
                         (True, "f\u2022\u2022\u2022@example.com"))
        self.assertIn("a store of an earlier version", text)
        self.assertEqual(snapshot(os.path.join(self.cwd, "data.db")), before, "the store was re-sealed")
        for place in self.key_places():
            self.assertFalse(os.path.exists(place), place)


if __name__ == "__main__":
    unittest.main()
