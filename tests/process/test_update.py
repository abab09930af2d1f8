"""The self-update of a copy of the built host, against a loopback stand-in of
the maker's update server: the once-a-day stamp, the choice of the offer in
the manifest, the version comparison, a signed update that replaces the
executable, and every refusal, which leaves the old executable byte for byte
and nothing beside it."""

import datetime
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import mftest
import update_standin as us
from connectproxy import ConnectProxy

# A zone of our own (UTC+05:45, no daylight saving), so that "local midnight"
# is not UTC midnight.
TZ = "MFT-05:45"
ZONE = datetime.timezone(datetime.timedelta(hours=5, minutes=45))
DOWNLOAD = "/downloads/markferry-" + mftest.OS_NAME
# An operating system other than the host's.
OTHER_OS = "linux" if mftest.WINDOWS else "windows"
EXE = "markferry" + mftest.EXE_SUFFIX
BOGUS_SIGNATURE = "ed25519:" + "A" * 86 + "=="  # the form of a signature, 64 zero bytes
# A folder name in three scripts, as many Windows accounts have (accents, CJK).
INTL = "José Ñandú 日本"


def stamp_ns(when: datetime.datetime) -> int:
    return int(when.timestamp()) * 1_000_000_000


class UpdateTest(mftest.HostTestCase):

    @classmethod
    def setUpClass(cls):
        cls._class_tmp = tempfile.TemporaryDirectory(prefix="markferry-update-")
        try:
            ca = mftest.ThrowawayCA(cls._class_tmp.name)
            cls.ca_file = ca.cert
            cls.maker = us.Maker(cls._class_tmp.name)
            cls.server = us.UpdateServer(ca).__enter__()
        except BaseException:
            cls._class_tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls._class_tmp.cleanup()

    def setUp(self):
        super().setUp()
        # The host that updates itself is a copy in a directory of its own.
        self.appdir = os.path.join(self.tmp, "app")
        os.makedirs(self.appdir)
        self.exe = os.path.join(self.appdir, EXE)
        shutil.copy2(mftest.host_exe(), self.exe)
        with open(self.exe, "rb") as f:
            self.original = f.read()
        self.env.update({
            "MARKFERRY_UPDATE_URL": self.server.manifest_url,
            "MARKFERRY_CA_FILE": self.ca_file,
            "MARKFERRY_UPDATE_PUBLIC_KEY": self.maker.public_key,
            "TZ": TZ,
        })
        self.server.routes.clear()
        self.server.take()

    # Helpers.

    def run_exe(self, *args, stdin=b"", timeout=90) -> subprocess.CompletedProcess:
        return mftest.run([self.exe, *args], input=stdin, capture_output=True, cwd=self.cwd, env=self.env,
                          timeout=timeout)

    def update_host(self) -> subprocess.CompletedProcess:
        run = self.run_exe("updateHost")
        self.assertEqual(run.stdout, b"", "nothing on standard output")
        return run

    def offer(self, version: str, data: bytes = b"new build", signature=None, os_name=mftest.OS_NAME, **route):
        """Serves data as the release of version, signed for it unless a
        signature is given ("" for none), in a manifest with one entry."""
        if signature is None:
            signature = self.maker.sign(data, version)
        entry = {"os": os_name, "codebase": self.server.url(DOWNLOAD), "version": version}
        if signature:
            entry["signature"] = signature
        self.server.serve_manifest(us.gupdate(("markferry", [entry])))
        self.server.serve(DOWNLOAD, data, **route)

    def forget_check(self):
        if os.path.exists(self.exe + ".chk"):
            os.unlink(self.exe + ".chk")

    def write_stamp(self, ns: int):
        with open(self.exe + ".chk", "w") as f:
            f.write(str(ns))

    def assert_untouched(self, stamp=True, more=()):
        with open(self.exe, "rb") as f:
            self.assertTrue(f.read() == self.original, "the executable changed")
        want = {EXE, EXE + ".chk"} if stamp else {EXE}
        self.assertEqual(set(os.listdir(self.appdir)), want | set(more))

    def move_to(self, folder: str):
        """The copy of the host that updates itself is in folder from here on."""
        os.makedirs(folder)
        shutil.move(self.exe, os.path.join(folder, EXE))
        os.rmdir(self.appdir)
        self.appdir, self.exe = folder, os.path.join(folder, EXE)

    def stamp(self) -> bytes:
        with open(self.exe + ".chk", "rb") as f:
            return f.read()

    # The stamp.

    def test_stamp_is_written_before_the_fetch(self):
        before = time.time_ns()
        self.server.serve_manifest(b"", status=500)
        run = self.update_host()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH])
        with open(self.exe + ".chk", "rb") as f:
            text = f.read()
        self.assertRegex(text, rb"^[0-9]+$")
        self.assertTrue(before <= int(text) <= time.time_ns())
        if not mftest.WINDOWS:  # permission bits are POSIX's
            self.assertEqual(stat.S_IMODE(os.stat(self.exe + ".chk").st_mode), 0o644)

    def test_stamp_rules(self):
        self.offer("1.0.1")
        now = datetime.datetime.now(ZONE)
        midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
        cases = [
            ("checked a moment ago", stamp_ns(now) - 1_000_000_000, []),
            ("checked just after local midnight", stamp_ns(midnight) + 1_000_000_000, []),
            ("checked a minute before local midnight", stamp_ns(midnight - datetime.timedelta(minutes=1)),
             [us.MANIFEST_PATH]),
            ("a stamp that is not a number", None, [us.MANIFEST_PATH]),
        ]
        for name, ns, requests in cases:
            with self.subTest(name):
                if ns is None:
                    with open(self.exe + ".chk", "w") as f:
                        f.write("yesterday\n")
                else:
                    self.write_stamp(ns)
                run = self.update_host()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.server.take(), requests)

    def test_uninstall_removes_the_stamp_so_the_next_run_checks(self):
        self.offer("1.0.1")
        self.assertEqual(self.update_host().returncode, 0)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH])
        self.assertEqual(self.update_host().returncode, 0)
        self.assertEqual(self.server.take(), [])

        run = self.run_exe("uninstall")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(self.exe + ".chk"))
        self.assertEqual(self.update_host().returncode, 0)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH])

    def test_a_folder_named_in_three_scripts(self):
        # The stamp is written and read back (once a day), then an update is
        # swapped in, with the executable under "José Ñandú 日本".
        self.move_to(os.path.join(self.tmp, INTL))
        self.offer("1.0.1")
        self.assertEqual(self.update_host().returncode, 0)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH])
        self.assertRegex(self.stamp(), rb"^[0-9]+$")
        self.assertEqual(self.update_host().returncode, 0)
        self.assertEqual(self.server.take(), [], "checked twice the same day")

        self.forget_check()
        new = b"release 1.0.2 for " + INTL.encode()
        self.offer("1.0.2", new)
        run = self.update_host()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH, DOWNLOAD])
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertIn("Update is downloaded", self.host_log())

    def test_the_check_and_the_download_go_through_the_proxy_the_environment_names(self):
        server = f"{us.NAME}:{self.server.port}"
        direct = {"NO_PROXY": "", "no_proxy": ""}
        cases = [
            ("https_proxy", dict(direct, https_proxy="{proxy}"), True),
            ("HTTPS_PROXY", dict(direct, HTTPS_PROXY="{proxy}"), True),
            ("ALL_PROXY", dict(direct, ALL_PROXY="{proxy}"), True),
            ("NO_PROXY naming the server", {"HTTPS_PROXY": "{proxy}", "NO_PROXY": us.NAME}, False),
        ]
        base = dict(self.env)
        for name, env, via in cases:
            with self.subTest(name), ConnectProxy() as proxy:
                self.forget_check()
                self.offer("1.0.1")
                self.env = dict(base, **{k: v.format(proxy=proxy.url) for k, v in env.items()})
                for k in ("https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
                    if k not in env:
                        self.env.pop(k, None)
                run = self.update_host()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.server.take(), [us.MANIFEST_PATH])
                self.assertEqual(proxy.targets, [server] if via else [])

        # A whole update through it.
        with ConnectProxy() as proxy:
            self.forget_check()
            new = b"release 1.0.2, fetched through a proxy"
            self.offer("1.0.2", new)
            self.env = dict(base, HTTPS_PROXY=proxy.url, NO_PROXY="", no_proxy="")
            run = self.update_host()
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(proxy.targets, [server, server])
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), new)

    def test_a_link_at_the_stamps_name_is_not_followed(self):
        victim = os.path.join(self.tmp, "victim")
        with open(victim, "w") as f:
            f.write("not the host's")
        os.chmod(victim, 0o600)
        os.symlink(victim, self.exe + ".chk")
        self.offer("1.0.1")
        self.assertEqual(self.update_host().returncode, 0)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH])  # the link was no stamp either
        with open(victim) as f:
            self.assertEqual(f.read(), "not the host's")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
        self.assertFalse(os.path.islink(self.exe + ".chk"))
        self.assertRegex(self.stamp(), rb"^[0-9]+$")

    def test_a_bak_of_the_users_stays(self):
        bak = self.exe + ".bak"
        with open(bak, "wb") as f:
            f.write(b"the user's own copy")
        self.offer("1.0.1")
        runs = [("the check", ("updateHost",), {}), ("end of input", ("chrome-extension://test/",), {}),
                ("the check turned off", ("updateHost",), {"MARKFERRY_UPDATE_PUBLIC_KEY": ""})]
        for name, args, env in runs:
            with self.subTest(name):
                self.forget_check()
                saved = dict(self.env)
                self.env.update(env)
                try:
                    run = self.run_exe(*args)
                finally:
                    self.env = saved
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assert_untouched(stamp=not env, more={EXE + ".bak"})

        # An update: on Linux the swap needs no backup; on Windows the user's
        # file is not replaced by one, and the update waits.
        self.forget_check()
        new = b"release 1.0.2"
        self.offer("1.0.2", new)
        run = self.update_host()
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(bak, "rb") as f:
            self.assertEqual(f.read(), b"the user's own copy")
        if mftest.WINDOWS:
            self.assertIn("exists and is not a leftover of an update", self.host_log())
            self.assert_untouched(more={EXE + ".bak"})
        else:
            with open(self.exe, "rb") as f:
                self.assertEqual(f.read(), new)

    def test_plain_http_is_refused_for_the_manifest_and_the_download(self):
        with mftest.PlainListener() as plain:
            cases = [
                ("an http manifest", plain.url + us.MANIFEST_PATH, None, None),
                ("an http download", None, plain.url + DOWNLOAD, None),
                ("a redirect of the download to http", None, self.server.url(DOWNLOAD), plain.url + DOWNLOAD),
            ]
            for name, manifest_url, codebase, redirect in cases:
                with self.subTest(name):
                    self.forget_check()
                    log_size = len(self.host_log())
                    self.env["MARKFERRY_UPDATE_URL"] = manifest_url or self.server.manifest_url
                    if codebase:
                        entry = {"os": mftest.OS_NAME, "codebase": codebase, "version": "1.0.2",
                                 "signature": self.maker.sign(b"new build", "1.0.2")}
                        self.server.serve_manifest(us.gupdate(("markferry", [entry])))
                    if redirect:
                        self.server.serve(DOWNLOAD, b"", status=302, headers=(("Location", redirect),))
                    run = self.update_host()
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("refused", self.host_log()[log_size:])
                    self.server.take()
                    self.assert_untouched()
            self.assertEqual(plain.received, [], "something reached the plain-http listener")

    # The manifest and the versions.

    def test_manifest_table(self):
        def entry(os_name, version, path):
            # Well-formed signatures that verify nothing: the chosen download
            # is fetched, then refused.
            e = {"os": os_name, "codebase": self.server.url(path), "signature": BOGUS_SIGNATURE}
            if version:
                e["version"] = version
            return e

        mac, mine = "/downloads/mac", "/downloads/" + mftest.OS_NAME
        self.server.serve(mac, b"mac build")
        self.server.serve(mine, b"this platform's build")
        cases = [
            ("mac then this platform: this platform's entry",
             us.gupdate(("markferry", [entry("mac", "1.0.2", mac), entry(mftest.OS_NAME, "1.0.2", mine)])), [mine]),
            ("this platform's entry without a version: the first entry",
             us.gupdate(("markferry", [entry("mac", "1.0.2", mac), entry(mftest.OS_NAME, "", mine)])), [mac]),
            ("another app only", us.gupdate(("other", [entry(mftest.OS_NAME, "1.0.2", mine)])), []),
            ("wrong root", b"<update><app appid='markferry'/></update>", []),
            ("not XML", b"<html><body>Service unavailable", []),
        ]
        for name, xml, downloads in cases:
            with self.subTest(name):
                self.forget_check()
                self.server.serve_manifest(xml)
                run = self.update_host()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.server.take(), [us.MANIFEST_PATH, *downloads])
                self.assert_untouched()

    def test_versions(self):
        cases = [("1.0.1", False), ("1.0.2", True), ("1.1", True), ("1.0.1-beta", False), ("1.0", False),
                 ("not a version", False)]
        for version, newer in cases:
            with self.subTest(version):
                self.forget_check()
                self.offer(version, signature=BOGUS_SIGNATURE)
                run = self.update_host()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.server.take(), [us.MANIFEST_PATH, *([DOWNLOAD] if newer else [])])
                self.assert_untouched()
        self.assertIn("Already up to date", self.host_log())

    # A signed update.

    def test_signed_update_replaces_the_executable_and_runs(self):
        # The new release: the built host, stripped to stay under the size
        # cap (a sanitizer build is large), with a marker of its own appended.
        stripped = os.path.join(self.tmp, "stripped")
        strip = "x86_64-w64-mingw32-strip" if mftest.WINDOWS else "strip"
        subprocess.run([strip, "-o", stripped, self.exe], check=True, capture_output=True)
        with open(stripped, "rb") as f:
            new = f.read() + b"\0markferry release 1.0.2 for the update test"
        self.offer("1.0.2", new)
        run = self.update_host()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH, DOWNLOAD])
        with open(self.exe, "rb") as f:
            self.assertTrue(f.read() == new, "the executable is not the signed release")
        if mftest.WINDOWS:
            # The running program's old file cannot be removed: it stays as
            # the backup until the next run.
            self.assertLessEqual(set(os.listdir(self.appdir)), {EXE, EXE + ".chk", EXE + ".bak"})
        else:
            self.assertEqual(set(os.listdir(self.appdir)), {EXE, EXE + ".chk"})
            self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o755)
        self.assertIn("Update is downloaded", self.host_log())

        reply = self.run_exe(stdin=mftest.frame(mftest.encode_request("noSuchCommand")))
        self.assertEqual(reply.returncode, 0, reply.stderr)
        body, _ = mftest.unframe(reply.stdout)
        self.assertEqual(mftest.decode_response(body)["errorCode"], 1)
        # The next check (already done today) removes a backup the swap left.
        self.assertEqual(self.update_host().returncode, 0)
        self.assertEqual(set(os.listdir(self.appdir)), {EXE, EXE + ".chk"})

    def test_release_tool_cuts_a_release_the_host_takes(self):
        # The maker's key is for its owner only, and never overwritten.
        self.assertEqual(stat.S_IMODE(os.stat(self.maker.secret_key).st_mode), 0o600)
        again = subprocess.run([self.maker.tool, "keygen", self.maker.secret_key], capture_output=True, timeout=60)
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"never overwritten", again.stderr)

        manifest = os.path.join(self.tmp, "updates.xml")
        release = os.path.join(self.tmp, "markferry-1.1-" + mftest.OS_NAME)
        with open(release, "wb") as f:
            f.write(b"release 1.1")
        for platform in ("windows", "linux"):
            subprocess.run([self.maker.tool, "manifest", "--key", self.maker.secret_key, "--version", "1.1",
                            "--platform", platform, "--url", self.server.url("/downloads/markferry-1.1-" + platform),
                            "--manifest", manifest, release], check=True, capture_output=True, timeout=60)
        with open(manifest, "rb") as f:
            self.server.serve_manifest(f.read())
        self.server.serve("/downloads/markferry-1.1-" + mftest.OS_NAME, b"release 1.1")

        run = self.update_host()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server.take(), [us.MANIFEST_PATH, "/downloads/markferry-1.1-" + mftest.OS_NAME])
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), b"release 1.1")

    # Refusals.

    def test_refusals_leave_the_old_executable(self):
        data = b"new build" * 1000
        cases = [
            # name, offer arguments, exit status, what the log says
            ("bad signature", dict(signature=self.maker.sign(data + b"!", "1.0.2")), 0, "does not verify"),
            ("signed for another version", dict(signature=self.maker.sign(data, "1.0.3")), 0, "does not verify"),
            ("signed for another platform", dict(signature=self.maker.sign(data, "1.0.2", platform=OTHER_OS)), 0,
             "does not verify"),
            ("signed for another product", dict(signature=self.maker.sign(data, "1.0.2", product="markferry-helper")),
             0, "does not verify"),
            ("no signature", dict(signature=""), 0, "not signed"),
            ("status 404", dict(status=404), 0, "Unable to find the update: 404"),
            ("the server closes early", dict(mode="truncate"), 1, f"GET \"{self.server.url(DOWNLOAD)}\" failed"),
            ("a body without end", dict(mode="endless"), 0, "too large"),
        ]
        for name, route, status, logged in cases:
            with self.subTest(name):
                self.forget_check()
                log_size = len(self.host_log())
                self.offer("1.0.2", data, **route)
                run = self.update_host()
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(logged, self.host_log()[log_size:])
                self.assert_untouched()

    def test_a_stalled_download_times_out(self):
        self.offer("1.0.2", b"new build" * 1000, mode="stall", sent_before_stall=1000)
        started = time.monotonic()
        run = self.update_host()
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertLess(time.monotonic() - started, 60)
        self.assertIn("failed", self.host_log())
        self.assert_untouched()

    def test_kill_during_the_download(self):
        data = b"new build" * 100_000
        self.offer("1.0.2", data, mode="stall", sent_before_stall=len(data) // 2)
        started = self.server.started.setdefault(DOWNLOAD, threading.Event())
        started.clear()
        proc = mftest.popen([self.exe, "updateHost"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=self.cwd, env=self.env)
        try:
            self.assertTrue(started.wait(30), "the download did not start")
            time.sleep(0.5)  # let the host write what it got
            proc.send_signal(signal.SIGKILL)
        finally:
            proc.wait(30)
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        self.assert_untouched()

    # Network failures by run mode.

    def test_unreachable_server_by_run_mode(self):
        self.env["MARKFERRY_UPDATE_URL"] = mftest.UNREACHABLE + us.MANIFEST_PATH
        # Messaging: the browser's "updateHost" is answered 0 whatever the check did.
        run = self.run_exe("chrome-extension://test/", stdin=mftest.frame(mftest.encode_request("updateHost")))
        self.assertEqual(run.returncode, 0, run.stderr)
        body, rest = mftest.unframe(run.stdout)
        self.assertEqual(rest, b"")
        self.assertEqual(mftest.decode_response(body),
                         {"command": "updateHost", "hostVersion": "1.0.1", "errorCode": 0})
        self.assertIn('GET "https://unreachable.localhost:9/downloads/updates.xml" failed', self.host_log())
        # The command line and the end of input end with status 1.
        for args, stdin in ((("updateHost",), b""), (("chrome-extension://test/",), b"")):
            with self.subTest(args):
                self.forget_check()
                run = self.run_exe(*args, stdin=stdin)
                self.assertEqual((run.returncode, run.stdout), (1, b""), run.stderr)
        self.assert_untouched()

    def test_without_a_key_nothing_is_fetched(self):
        self.env["MARKFERRY_UPDATE_PUBLIC_KEY"] = ""
        self.offer("1.0.2")
        run = self.update_host()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server.take(), [])
        self.assertIn("Update check is off", self.host_log())
        self.assert_untouched(stamp=False)


if __name__ == "__main__":
    unittest.main()
