"""Files that other programs can touch, damaged or odd: the cookie file, the
store "data.db" and the session stored in it. Each gives the extension a
clear answer and the diagnostic log the cause, nothing hangs, and nothing
that was still readable is lost or made anew."""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import time
import unittest

from apple_standin import AppleStandIn
import mftest
from mftest import HostTestCase, ThrowawayCA

APPLE_ID = "files@example.com"
PASSWORD = "paper cuts"
RECORDS = ("client_id", "device_id", "login_info", "sign_in_result", "account", "auth_cookie")


class BadFilesTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.ca = ThrowawayCA(self.tmp)
        self.apple = AppleStandIn(self.ca)
        self.enterContext(self.apple)
        self.env.update(self.apple.env())
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False, iterations=1000)
        self.cookie_file = self.env["MARKFERRY_COOKIES"]
        os.makedirs(os.path.dirname(self.cookie_file))
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.code("getUserInfo"), 0)
        self.signed_in = self.stored()

    def tearDown(self):
        self.assertEqual(self.apple.violations, [])
        super().tearDown()

    def code(self, command, payload=None) -> int:
        return self.call(command, payload)["errorCode"]

    def login(self) -> int:
        return self.code("login", {"login": APPLE_ID, "password": PASSWORD})

    def store_tool(self, *args, cwd=None):
        return mftest.store_tool(cwd or self.cwd, self.env, *args)

    def stored(self) -> dict:
        run = self.store_tool("dump", *RECORDS)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def store_files(self) -> dict:
        """A digest of every file in the store's folder that holds anything."""
        folder = os.path.join(self.cwd, "data.db")
        out = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            if data:
                out[name] = hashlib.sha256(data).hexdigest()
        return out

    def log_since(self, mark: int) -> str:
        return self.host_log()[mark:]

    # -- the cookie file -----------------------------------------------------------

    def test_a_bad_cookie_file_stops_the_session_clearly_and_costs_nothing(self):
        lock_path = self.cookie_file + ".lock"

        def hold_lock():
            # A holder of the host's own platform, which under Wine is what a
            # Windows lock is checked against.
            held = mftest.popen([mftest.tool_exe("markferry_store_tool"), "lock", mftest.native_path(lock_path)],
                                cwd=self.cwd, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(held.wait, 60)
            self.addCleanup(held.communicate)
            self.assertEqual(held.stdout.readline().strip(), b"locked")

            class Release:
                def close(self):
                    held.communicate(timeout=60)  # ends its input and waits for the release
            return Release()

        rows = [
            # (name, make the file, expected getUserInfo code, cause in the log)
            ("a directory", lambda: os.mkdir(self.cookie_file), 50, "Is a directory"),
            ("empty", lambda: open(self.cookie_file, "w").close(), 0, None),
            ("garbage", lambda: open(self.cookie_file, "wb").write(b"\x00\x01garbage\xff"), 50, "json: "),
            ("huge", lambda: open(self.cookie_file, "w").write("[" + " " * (17 << 20) + "]"), 50,
             "larger than 16777216 bytes"),
            ("locked by another process for longer than its limit", hold_lock, 50,
             "file locked for too long; giving up"),
        ]
        for name, make, code, cause in rows:
            with self.subTest(name):
                made = make()
                mark = len(self.host_log())
                started = time.monotonic()
                self.assertEqual(self.code("getUserInfo"), code)
                self.assertEqual(self.login(), code)
                self.assertLess(time.monotonic() - started, 60)  # a lock wait is 3 s; nothing hangs
                if cause:
                    self.assertIn("cannot load cookies: ", self.log_since(mark))
                    self.assertIn(cause, self.log_since(mark))
                    self.assertEqual(self.stored(), self.signed_in)  # nothing stored was touched
                # Once the file is put right, the stored session is there as before.
                if hasattr(made, "close"):
                    made.close()
                if os.path.isdir(self.cookie_file):
                    os.rmdir(self.cookie_file)
                elif os.path.exists(self.cookie_file):
                    os.remove(self.cookie_file)
                self.assertEqual(self.code("getUserInfo"), 0)
                self.signed_in = self.stored()

    # -- the store -------------------------------------------------------------------

    def checkpoint(self):
        """Copies the store's log into its database file, as a store that was
        closed for good would be."""
        db = sqlite3.connect(os.path.join(self.cwd, "data.db", "store.sqlite"))
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()

    def test_a_damaged_store_is_reported_and_left_as_it_is(self):
        def truncate():
            with open(os.path.join(self.cwd, "data.db", "store.sqlite"), "r+b") as f:
                f.truncate(100)

        def zero():
            path = os.path.join(self.cwd, "data.db", "store.sqlite")
            size = os.path.getsize(path)
            with open(path, "wb") as f:
                f.write(b"\0" * size)

        # (A store whose key is gone is moved aside instead: test_keys.)
        rows = [
            ("truncated", truncate, "database disk image is malformed"),
            ("zeroed", zero, "store: "),
        ]
        pristine = os.path.join(self.tmp, "pristine")
        self.checkpoint()
        shutil.copytree(self.cwd, pristine)
        for name, damage, cause in rows:
            with self.subTest(name):
                shutil.rmtree(self.cwd)
                shutil.copytree(pristine, self.cwd)
                damage()
                files = self.store_files()
                mark = len(self.host_log())
                self.assertEqual(self.code("getUserInfo"), 50)
                self.assertEqual(self.login(), 50)
                self.assertIn(cause, self.log_since(mark))
                # Nothing was written over the damage, and nothing made anew.
                self.assertEqual(self.store_files(), files)
                self.assertEqual(self.store_tool("get", "client_id").returncode, 1)

    def entries(self) -> dict:
        """The store's sealed entries, by hashed name."""
        self.checkpoint()
        db = sqlite3.connect(os.path.join(self.cwd, "data.db", "store.sqlite"))
        rows = dict(db.execute("SELECT name, value FROM entries").fetchall())
        db.close()
        return rows

    def sealed_name(self, key: str) -> bytes:
        """The hashed name of key in this store (the hash is the store's
        own): the one entry whose sealed value changes when key is written
        again with its own value."""
        before = self.entries()
        value = mftest.store_get(self.cwd, self.env, key)
        self.assertEqual(self.store_tool("set", key, value.decode()).returncode, 0)
        changed = [name for name, sealed in self.entries().items() if before.get(name) != sealed]
        self.assertEqual(len(changed), 1)
        return changed[0]

    def test_a_corrupt_stored_session(self):
        def flip_a_sealed_byte():
            name = self.sealed_name("auth_cookie")
            self.checkpoint()
            db = sqlite3.connect(os.path.join(self.cwd, "data.db", "store.sqlite"))
            (value,), = db.execute("SELECT value FROM entries WHERE name = ?", (name,)).fetchall()
            damaged = bytearray(value)
            damaged[40] ^= 0x01
            db.execute("UPDATE entries SET value = ? WHERE name = ?", (bytes(damaged), name))
            db.commit()
            db.close()

        def store(value):
            return lambda: self.assertEqual(self.store_tool("set", "auth_cookie", value).returncode, 0)

        rows = [
            # (name, damage, getUserInfo code, cause in the log)
            ("a flipped byte in the sealed jar", flip_a_sealed_byte, 50, "store: the store is damaged"),
            ("a jar that is not JSON", store('[{"Name":"X-APPLE-WEBAUTH-TOKEN","Val'), 50, "json: "),
            ("a jar that is not a list of cookies", store('{"Name":"X-APPLE-WEBAUTH-TOKEN"}'), 51,
             "discarding cookies in invalid format"),
        ]
        for name, damage, code, cause in rows:
            with self.subTest(name):
                damage()
                mark = len(self.host_log())
                self.assertEqual(self.code("getUserInfo"), code)
                self.assertIn(cause, self.log_since(mark))
                kept = ("client_id", "device_id", "login_info", "account")
                run = self.store_tool("dump", *kept)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(json.loads(run.stdout), {key: self.signed_in[key] for key in kept})
                # A new sign-in replaces the unreadable jar; the identifiers stay.
                self.assertEqual(self.login(), 0)
                self.assertEqual(self.code("getUserInfo"), 0)
                now = self.stored()
                self.assertEqual((now["client_id"], now["device_id"]),
                                 (self.signed_in["client_id"], self.signed_in["device_id"]))
                self.signed_in = now


if __name__ == "__main__":
    unittest.main()
