"""The store's key and files, seen as someone with a copy of them would: the
key is held by the operating system (a key file of mode 0600 where no Secret
Service answers, the Secret Service of a real gnome-keyring in a private D-Bus
session, DPAPI under Windows), a store whose key is gone is moved aside and
the extension is asked to sign in again (51), no file holds a password, the
files are the user's alone, a store of the earlier layout is re-sealed, and
`markferry forget` leaves no credential behind."""

import base64
import ctypes
import glob
import json
import os
import shutil
import sqlite3
import stat
import signal
import subprocess
import time
import unittest

from apple_standin import AppleStandIn
from secretservice import Keyring
import mftest
import srp6a
from mftest import HostTestCase, ThrowawayCA, host_exe

APPLE_ID = "keys@example.com"
PASSWORD = "correct horse battery"
WRONG_PASSWORD = "incorrect mule staple"
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(os.path.dirname(HERE), "fixtures", "store-v1", "data.db")
FIXTURE_ID = "fixture@example.com"


def all_bytes(*roots) -> dict:
    """Every file under the roots (files or folders), by path, with its bytes."""
    out = {}
    for root in roots:
        paths = [root] if os.path.isfile(root) else glob.glob(os.path.join(root, "**"), recursive=True)
        for path in paths:
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    out[path] = f.read()
    return out


class KeyTestCase(HostTestCase):
    def setUp(self):
        super().setUp()
        self.ca = ThrowawayCA(self.tmp)
        self.apple = AppleStandIn(self.ca)
        self.enterContext(self.apple)
        self.env.update(self.apple.env())
        self.account = self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False, iterations=1000)

    def tearDown(self):
        self.assertEqual(self.apple.violations, [])
        super().tearDown()

    def code(self, command, payload=None, **kw) -> int:
        return self.call(command, payload, **kw)["errorCode"]

    def login(self, password=PASSWORD, **kw) -> int:
        return self.code("login", {"login": APPLE_ID, "password": password}, **kw)

    def key_files(self, env=None) -> list:
        """The key files of the store's keeper (Linux without a Secret Service;
        under Windows the protected key in data.db)."""
        env = env or self.env
        if mftest.WINDOWS:
            return glob.glob(os.path.join(self.cwd, "data.db", "key.dpapi"))
        return glob.glob(os.path.join(env["XDG_CONFIG_HOME"], "markferry", "keys", "*"))

    def asides(self, cwd=None) -> list:
        return sorted(glob.glob(os.path.join(cwd or self.cwd, "data.db.unreadable-*")))

    def host_here(self) -> str:
        """A copy of the host in the working directory, whose store the verbs
        then work on (they take the store beside the program)."""
        exe = os.path.join(self.cwd, os.path.basename(host_exe()))
        if not os.path.exists(exe):
            shutil.copy2(host_exe(), exe)
        return exe

    def forget(self, env=None) -> subprocess.CompletedProcess:
        return mftest.run([self.host_here(), "forget"], capture_output=True, cwd=self.cwd, env=env or self.env,
                          timeout=60)


class KeyLostTest(KeyTestCase):
    def assert_lost_and_kept_aside(self, cwd, env, before: dict):
        """The next command answers 51, the old store lies beside a fresh one,
        byte for byte, and a new sign-in works."""
        mark = len(self.host_log())
        self.assertEqual(mftest.call("getUserInfo", env=env, cwd=cwd)["errorCode"], 51)
        self.assertIn("moved aside to", self.host_log()[mark:])
        asides = self.asides(cwd)
        self.assertEqual(len(asides), 1)
        moved = {os.path.relpath(p, asides[0]): b for p, b in all_bytes(asides[0]).items()}
        self.assertEqual(moved, {k: v for k, v in before.items() if k != "lock"})
        self.assertEqual(mftest.call("getUserInfo", env=env, cwd=cwd)["errorCode"], 51)
        self.assertEqual(mftest.call("login", {"login": APPLE_ID, "password": PASSWORD}, env=env,
                                     cwd=cwd)["errorCode"], 0)
        self.assertEqual(mftest.call("getUserInfo", env=env, cwd=cwd)["errorCode"], 0)
        self.assertEqual(self.asides(cwd), asides)  # kept, never overwritten

    def store_bytes(self, cwd) -> dict:
        folder = os.path.join(cwd, "data.db")
        return {os.path.relpath(p, folder): b for p, b in all_bytes(folder).items()}

    def test_a_copy_of_the_store_opened_by_another_user_answers_51(self):
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.code("getUserInfo"), 0)
        other = os.path.join(self.tmp, "other")
        other_env = mftest.host_env(other, **self.apple.env())
        other_env["MARKFERRY_LOG_FILE"] = self.env["MARKFERRY_LOG_FILE"]
        other_cwd = os.path.join(other, "hostdir")
        # The store's folder as it is, with its key file where one lies in it.
        shutil.copytree(os.path.join(self.cwd, "data.db"), os.path.join(other_cwd, "data.db"))
        self.assert_lost_and_kept_aside(other_cwd, other_env, self.store_bytes(other_cwd))
        # The original is untouched.
        self.assertEqual(self.code("getUserInfo"), 0)

    def test_a_store_whose_key_is_gone_answers_51(self):
        self.assertEqual(self.login(), 0)
        keys = self.key_files()
        self.assertEqual(len(keys), 1, keys)
        before = self.store_bytes(self.cwd)
        os.remove(keys[0])
        before.pop(os.path.relpath(keys[0], os.path.join(self.cwd, "data.db")), None)
        self.assert_lost_and_kept_aside(self.cwd, self.env, before)


class FilesTest(KeyTestCase):
    def test_no_file_holds_a_password_or_its_key(self):
        self.assertEqual(self.login(WRONG_PASSWORD), 100)
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.login(WRONG_PASSWORD), 100)
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.code("getUserInfo"), 0)
        secrets = []
        for password in (PASSWORD, WRONG_PASSWORD):
            p = srp6a.password_key(password, self.account.salt, self.account.iterations, self.account.protocol)
            secrets += [password.encode(), password.encode("utf-16-le"), p, p.hex().encode(), base64.b64encode(p)]
        files = all_bytes(os.path.join(self.cwd, "data.db"), self.env["MARKFERRY_LOG_FILE"],
                          os.path.join(self.env["HOME"]))
        self.assertTrue(any("store.sqlite" in p for p in files))
        for path, data in files.items():
            for secret in secrets:
                self.assertNotIn(secret, data, f"a secret in {path}")

    def test_files_are_the_users_alone(self):
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        self.assertEqual(self.login(), 0)
        log = self.env["MARKFERRY_LOG_FILE"]
        self.assertIn("protected by file permissions only", self.host_log())

        def modes():
            out = {path: stat.S_IMODE(os.stat(path).st_mode) for path in
                   [os.path.join(self.cwd, "data.db"), log, *self.key_files(),
                    os.path.dirname(self.key_files()[0])]}
            out.update({p: stat.S_IMODE(os.stat(p).st_mode) for p in all_bytes(os.path.join(self.cwd, "data.db"))})
            return out

        expected = {path: 0o700 if os.path.isdir(path) else 0o600 for path in modes()}
        self.assertEqual(modes(), expected)
        self.assertIn(os.path.join(self.cwd, "data.db", "store.sqlite-wal"), expected)
        # Found wider (a copy, an older version), narrowed by the next command.
        for path in expected:
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        self.assertEqual(self.code("getUserInfo"), 0)
        self.assertEqual(modes(), expected)


class MigrationTest(KeyTestCase):
    def test_a_store_of_the_earlier_layout_is_resealed_and_still_signed_in(self):
        shutil.copytree(FIXTURE, os.path.join(self.cwd, "data.db"))
        # Read only: a connection that may write would copy the log into the file as it closes.
        db = sqlite3.connect(f"file:{os.path.join(self.cwd, 'data.db', 'store.sqlite')}?mode=ro", uri=True)
        sealed = [v for (v,) in db.execute("SELECT value FROM items")]
        db.close()
        for leftover in ("store.sqlite-shm",):
            path = os.path.join(self.cwd, "data.db", leftover)
            if os.path.exists(path):
                os.remove(path)

        info = self.call("getUserInfo")
        self.assertEqual(info["errorCode"], 0)
        self.assertEqual(info["payload"]["dsInfo"]["appleId"], FIXTURE_ID)
        self.assertIn("re-sealed under a key of its own", self.host_log())
        self.assertEqual(len(self.key_files()), 1)
        # The login is kept, its password is not: the record as the store
        # holds it now, opened and read, not its sealed bytes.
        self.assertEqual(json.loads(mftest.store_get(self.cwd, self.env, "login_info")), {"login": FIXTURE_ID})
        status = mftest.run([self.host_here(), "status"], capture_output=True, cwd=self.cwd, env=self.env,
                            timeout=60)
        self.assertIn("password: asked for at the next re-login", status.stderr.decode())
        # The old sealed values are gone from every file of the store.
        files = all_bytes(os.path.join(self.cwd, "data.db"))
        for value in sealed:
            for path, data in files.items():
                self.assertNotIn(value[24:88], data, f"an old sealed value in {path}")
        self.assertEqual(self.code("getUserInfo"), 0)


def spare_uid() -> int:
    """A user id that no account of this machine has."""
    import pwd
    taken = {p.pw_uid for p in pwd.getpwall()}
    return next(uid for uid in range(64000, 65000) if uid not in taken)


class OwnerTest(KeyTestCase):
    def test_a_store_that_another_user_owns_is_refused(self):
        if not hasattr(os, "geteuid") or os.geteuid() != 0:
            self.skipTest("making files of another user takes root")
        other = spare_uid()
        # Under Wine a file of another Linux user is owned by a SID that is not the Windows user's.
        owner = r"S-1-[0-9-]+" if mftest.WINDOWS else f"uid {other}"

        def planted_folder(store):
            os.chmod(store, 0o777)
            for path in [store, *glob.glob(os.path.join(store, "*"))]:
                os.chown(path, other, other)

        def planted_file(store):
            with open(os.path.join(store, "store.sqlite-journal"), "wb") as f:
                f.write(b"planted")
            os.chown(os.path.join(store, "store.sqlite-journal"), other, other)

        def linked(store):
            planted_folder(store)
            os.rename(store, store + ".theirs")
            os.symlink(os.path.basename(store) + ".theirs", store)

        # Another user's old-layout store, signed in to their Apple ID.
        for name, plant in (("the folder", planted_folder), ("a file in it", planted_file),
                            ("a link to their folder", linked)):
            with self.subTest(name):
                store = os.path.join(self.cwd, "data.db")
                shutil.rmtree(store + ".theirs", ignore_errors=True)
                if os.path.islink(store):
                    os.remove(store)
                shutil.rmtree(store, ignore_errors=True)
                shutil.copytree(FIXTURE, store)
                plant(store)
                before = all_bytes(store + ("/" if os.path.islink(store) else ""))
                mark = len(self.host_log())
                self.assertEqual(self.code("getUserInfo"), 50)
                self.assertRegex(self.host_log()[mark:], f"is owned by {owner}, not by the user running this program")
                self.assertEqual(all_bytes(store + ("/" if os.path.islink(store) else "")), before)
                self.assertEqual((self.key_files(), self.asides()), ([], []))
                run = self.forget()
                self.assertEqual(run.returncode, 1)
                self.assertRegex(run.stderr.decode(), f"owned by {owner}")
                self.assertTrue(os.path.exists(os.path.join(store, "store.sqlite")))


class CoreDumpTest(KeyTestCase):
    def test_a_crash_leaves_no_core_file(self):
        import resource

        def unlimited():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        # A core limit of its own, and ASan's (which would turn dumps off itself) out of the way.
        env = dict(self.env, ASAN_OPTIONS="detect_leaks=0:disable_coredump=0")
        host = subprocess.Popen([host_exe(), "chrome-extension://test/"], cwd=self.cwd, env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=unlimited)
        try:
            host.stdin.write(b"\x40\x00")  # half a header: the host waits for the rest
            host.stdin.flush()
            limits = ""
            for _ in range(100):
                with open(f"/proc/{host.pid}/limits") as f:
                    limits = f.read()
                if "Max core file size        0" in limits:
                    break
                time.sleep(0.05)
            self.assertRegex(limits, r"Max core file size\s+0\s+0\s")
            if os.geteuid() != 0:  # a process that is not dumpable has its /proc folder given to root
                self.assertEqual(os.stat(f"/proc/{host.pid}").st_uid, 0)
            host.send_signal(signal.SIGQUIT)  # whose default is to dump core
            host.wait(30)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait(30)
        self.assertEqual(host.returncode, -signal.SIGQUIT)
        if not pattern.startswith("|"):
            self.assertEqual([f for f in os.listdir(self.cwd) if f.startswith("core")], [])


class ForgetTest(KeyTestCase):
    def test_forget_leaves_no_credential_behind(self):
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.code("getUserInfo"), 0)
        run = self.forget()
        self.assertEqual((run.returncode, run.stdout), (0, b""), run.stderr)
        said = run.stderr.decode()
        self.assertIn("removed the store ", said)
        self.assertIn("removed the store's key from ", said)
        # Nothing of the store remains, its lock file and folder included.
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "data.db")))
        self.assertEqual(self.key_files(), [])
        self.assertEqual(self.code("getUserInfo"), 51)
        again = self.forget()
        self.assertEqual(again.returncode, 0)

    def test_forget_removes_the_key_of_a_store_set_aside(self):
        # A store set aside for its lost key, whose key file comes back (from
        # a backup, say) after a new store was begun.
        self.assertEqual(self.login(), 0)
        (old_key,) = self.key_files()
        with open(old_key, "rb") as f:
            kept = f.read()
        os.remove(old_key)
        self.assertEqual(self.code("getUserInfo"), 51)
        self.assertEqual(len(self.asides()), 1)
        self.assertEqual(self.login(), 0)
        with open(old_key, "wb") as f:
            f.write(kept)
        os.chmod(old_key, 0o600)
        self.assertEqual(len(self.key_files()), 2)

        run = self.forget()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual((self.key_files(), self.asides()), ([], []))
        self.assertIn("removed the unreadable store ", run.stderr.decode())

    def test_uninstall_says_that_the_store_remains(self):
        self.assertEqual(self.login(), 0)
        run = mftest.run([self.host_here(), "uninstall"], capture_output=True, cwd=self.cwd, env=self.env,
                         timeout=60)
        self.assertEqual((run.returncode, run.stdout), (0, b""))
        self.assertIn("remains", run.stderr.decode())
        self.assertIn("markferry forget", run.stderr.decode())
        self.assertEqual(self.code("getUserInfo"), 0)


# -- the Secret Service and the kernel keyring (Linux) ------------------------------

KEYCTL_SETPERM, KEYCTL_SEARCH, KEYCTL_INVALIDATE, KEY_SPEC_USER_KEYRING = 5, 10, 21, -4


def kernel_cache(store_id: str, key: bytes) -> None:
    """Puts key in the kernel's user keyring as the store's cached key, with
    the permissions the host gives its own."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    serial = libc.syscall(248, b"user", f"markferry:store:{store_id}".encode(), key, ctypes.c_size_t(len(key)),
                          ctypes.c_long(KEY_SPEC_USER_KEYRING))
    if serial < 0 or libc.syscall(250, KEYCTL_SETPERM, ctypes.c_long(serial), ctypes.c_ulong(0x3f0b0000)) < 0:
        raise OSError(ctypes.get_errno(), "add_key or keyctl refused")


def kernel_cached(store_id: str) -> bool:
    """Whether the kernel's user keyring holds the key of the store."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    found = libc.syscall(250, KEYCTL_SEARCH, ctypes.c_long(KEY_SPEC_USER_KEYRING), b"user",
                         f"markferry:store:{store_id}".encode(), 0)
    return found >= 0


class SecretServiceTest(KeyTestCase):
    def setUp(self):
        super().setUp()
        self.keyring_home = os.path.join(self.tmp, "keyring-home")
        self.keyring = self.start_keyring()

    def start_keyring(self) -> Keyring:
        keyring = Keyring(self.keyring_home)
        self.addCleanup(keyring.stop)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address
        return keyring

    def store_id(self) -> str:
        db = sqlite3.connect(f"file:{os.path.join(self.cwd, 'data.db', 'store.sqlite')}?mode=ro", uri=True)
        (value,), = db.execute("SELECT value FROM meta WHERE CAST(name AS TEXT) = 'store_id'").fetchall()
        db.close()
        return value.decode() if isinstance(value, bytes) else value

    def test_the_key_is_kept_by_the_secret_service(self):
        self.assertEqual(self.login(), 0)
        self.assertIn("kept by the Secret Service", self.host_log())
        self.assertEqual(self.key_files(), [])
        self.assertEqual(self.code("getUserInfo"), 0)
        # The keyring reset (a new login keyring, the old one gone): the key is lost.
        self.keyring.stop()
        shutil.rmtree(self.keyring_home)
        self.keyring = self.start_keyring()
        self.assertEqual(self.code("getUserInfo"), 51)
        self.assertEqual(len(self.asides()), 1)
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.code("getUserInfo"), 0)

    def store_files(self) -> dict:
        folder = os.path.join(self.cwd, "data.db")
        return {os.path.relpath(p, folder): b for p, b in all_bytes(folder).items()}

    def without_bus(self) -> dict:
        """The environment of a host started where no session bus can be found."""
        env = {k: v for k, v in self.env.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                                                 "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "empty-runtime-dir")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        return env

    def timed(self, command, env) -> tuple:
        started = time.monotonic()
        code = mftest.call(command, env=env, cwd=self.cwd)["errorCode"]
        return code, time.monotonic() - started

    def test_a_keyring_that_cannot_be_reached_is_a_temporary_failure(self):
        self.assertEqual(self.login(), 0)
        self.assertIn("kept by the Secret Service", self.host_log())
        before = self.store_files()
        daemon = self.keyring.daemon_pid()

        def stopped():
            os.kill(daemon, signal.SIGSTOP)
            self.addCleanup(os.kill, daemon, signal.SIGCONT)
            return self.env

        # The kernel's cache is cold (the tests keep none): only the keyring has the key.
        for name, env in (("no session bus", self.without_bus), ("the keyring daemon stopped", stopped)):
            with self.subTest(name):
                mark = len(self.host_log())
                code, took = self.timed("getUserInfo", env())
                self.assertEqual(code, 50)
                self.assertLess(took, 5)
                self.assertIn("cannot ask the Secret Service", self.host_log()[mark:])
                self.assertEqual(self.store_files(), before)
                self.assertEqual(self.key_files(), [])
                self.assertEqual(self.asides(), [])
                # forget, too, removes nothing and says why.
                run = mftest.run([self.host_here(), "forget"], capture_output=True, cwd=self.cwd, env=env(),
                                 timeout=60)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("nothing was removed", run.stderr.decode())
                self.assertIn("Secret Service", run.stderr.decode())
                self.assertEqual(self.store_files(), before)
        os.kill(daemon, signal.SIGCONT)
        self.assertEqual(self.code("getUserInfo"), 0)
        # Back, forget removes it all, from the keyring too.
        run = self.forget()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("removed the store's key from the Secret Service", run.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "data.db")))
        self.assertEqual(self.keyring.items(application="markferry"), [])

    def test_a_locked_keyring_and_a_deleted_item_are_honoured_once_the_cache_lapses(self):
        self.env["MARKFERRY_KEY_CACHE_SECONDS"] = "2"
        self.assertEqual(self.login(), 0)
        try:
            self.check_lock_and_delete(self.store_id())
        finally:
            self.forget()  # never leave a key in the user's kernel keyring

    def check_lock_and_delete(self, store_id: str):
        before = self.store_files()
        self.keyring.lock()
        time.sleep(3)
        mark = len(self.host_log())
        self.assertEqual(self.code("getUserInfo"), 50)
        self.assertIn("locked", self.host_log()[mark:])
        self.assertEqual((self.store_files(), self.asides(), self.key_files()), (before, [], []))
        # Unlocked again (a new daemon on the same keyring, which opens it).
        self.keyring.stop()
        self.keyring = self.start_keyring()
        self.assertEqual(self.code("getUserInfo"), 0)

        items = self.keyring.items(application="markferry", store=store_id)
        self.assertEqual(len(items), 1)
        self.keyring.delete(items[0])
        time.sleep(3)
        self.assertEqual(self.code("getUserInfo"), 51)
        self.assertEqual(len(self.asides()), 1)

    def test_a_cached_key_that_no_longer_opens_the_store_gives_way_to_the_keyring(self):
        self.env["MARKFERRY_KEY_CACHE_SECONDS"] = "600"
        self.assertEqual(self.login(), 0)
        try:
            try:
                kernel_cache(self.store_id(), os.urandom(32))
            except OSError as e:
                self.skipTest(f"no kernel keyring here ({e})")
            self.assertEqual(self.code("getUserInfo"), 0)
            self.assertEqual(self.asides(), [])
            # The copy cached now is the keyring's again.
            self.keyring.stop()
            self.assertEqual(self.code("getUserInfo"), 0)
        finally:
            self.keyring = self.start_keyring()
            self.forget()

    def test_the_kernel_keyring_spares_the_secret_service_and_forget_empties_both(self):
        self.env["MARKFERRY_KEY_CACHE_SECONDS"] = "600"
        self.assertEqual(self.login(), 0)
        store_id = self.store_id()
        try:
            self.check_cache_and_forget(store_id)
        finally:
            self.forget()  # never leave a key in the user's kernel keyring

    def check_cache_and_forget(self, store_id: str):
        try:
            cached = kernel_cached(store_id)
        except (OSError, AttributeError):
            cached = False
        if not cached:
            self.skipTest("no kernel keyring here (add_key and keyctl refused)")
        # No Secret Service now, and the command still opens the store.
        self.keyring.stop()
        self.assertEqual(self.code("getUserInfo"), 0)
        self.keyring = self.start_keyring()  # the same keyring again, which holds the key
        run = self.forget()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("kernel's user keyring", run.stderr.decode())
        self.assertIn("Secret Service", run.stderr.decode())
        self.assertFalse(kernel_cached(store_id))
        self.assertEqual(self.code("getUserInfo"), 51)

if __name__ == "__main__":
    unittest.main()
