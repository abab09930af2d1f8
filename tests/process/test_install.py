"""Registration of a copy of the built host with the user's browsers:
"install" writes the manifest beside the executable and points the browsers
at it (on Linux a link in their NativeMessagingHosts folders under
$XDG_CONFIG_HOME; on Windows a key under HKEY_CURRENT_USER whose default value
is the manifest's path); "uninstall" takes out what is this installation's."""

import json
import os
import shutil
import stat
import subprocess
import sys
import unittest

import mftest

ORIGINS = ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
           "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]
# A folder name in three scripts, as many Windows accounts have (accents, CJK).
INTL = "José Ñandú 日本"
ALWAYS = ("google-chrome", "chromium")
WHEN_PRESENT = ("microsoft-edge", os.path.join("BraveSoftware", "Brave-Browser"), "vivaldi", "google-chrome-beta",
                "google-chrome-unstable")
# The Windows registry keys, Google Chrome's, Chromium's and Microsoft Edge's.
KEYS = ("HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\markferry",
        "HKCU\\Software\\Chromium\\NativeMessagingHosts\\markferry",
        "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\markferry")


def json_string(s: str) -> str:
    """A JSON string as the host writes it: "<", ">", "&" as \\u escapes."""
    return (json.dumps(s, ensure_ascii=False)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))


def expected_manifest(exe: str, origins) -> bytes:
    lines = ["{",
             '  "name": "markferry",',
             '  "description": "markferry",',
             f'  "path": {json_string(exe)},',
             '  "type": "stdio",',
             '  "allowed_origins": [',
             ",\n".join(f"    {json_string(o)}" for o in origins),
             "  ]",
             "}"]
    return "\n".join(lines).encode()


class InstallTest(mftest.HostTestCase):

    def setUp(self):
        super().setUp()
        # A directory name that needs escaping in JSON (on Windows, where '"', '<',
        # '>' and '\\' cannot be in a name, the path's own backslashes do).
        name = 'app one & two' if mftest.WINDOWS else 'app "one" <two> & back\\slash'
        self.appdir = os.path.join(self.tmp, name)
        os.makedirs(self.appdir)
        self.exe = os.path.join(self.appdir, "markferry" + mftest.EXE_SUFFIX)
        shutil.copy2(mftest.host_exe(), self.exe)
        self.manifest = os.path.join(self.appdir, "markferry.json")
        self.config = self.env["XDG_CONFIG_HOME"]
        self.env["MARKFERRY_ALLOWED_ORIGINS"] = ",".join(ORIGINS)
        if mftest.WINDOWS:
            # The prefix's registry outlives a test: each starts with no
            # registration, whatever an earlier one (another installation) left.
            for key in KEYS:
                mftest.registry_delete(key, self.env)

    def run_exe(self, *args, exe=None) -> subprocess.CompletedProcess:
        return mftest.run([exe or self.exe, *args], capture_output=True, cwd=self.cwd, env=self.env, timeout=60)

    def copy_host(self, folder):
        """A copy of the host in folder (str, or bytes for a name that is not UTF-8); its path."""
        os.makedirs(folder)
        exe = os.path.join(folder, b"markferry" if isinstance(folder, bytes) else "markferry" + mftest.EXE_SUFFIX)
        shutil.copy2(mftest.host_exe(), exe)
        return exe

    def entry(self, browser: str) -> str:
        return os.path.join(self.config, browser, "NativeMessagingHosts", "markferry.json")

    def assert_clean_run(self, run, status=0):
        self.assertEqual((run.returncode, run.stdout, run.stderr), (status, b"", b""))

    def assert_uninstalled(self, run):
        """Status 0, nothing on standard output, and one line on standard
        error: the store remains, and how to forget it."""
        self.assertEqual((run.returncode, run.stdout), (0, b""))
        lines = run.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertTrue(lines[0].startswith("markferry uninstall: the store "), lines[0])
        self.assertIn("markferry forget", lines[0])

    def assert_installed(self, browsers, exe=None):
        exe = exe or self.exe
        manifest = os.path.join(os.path.dirname(exe), "markferry.json")
        with open(manifest, "rb") as f:
            self.assertEqual(f.read(), expected_manifest(mftest.native_path(exe), ORIGINS))
        if mftest.WINDOWS:
            for key in KEYS:
                self.assertEqual(mftest.registry_default(key, self.env), mftest.windows_path(manifest), key)
            return
        self.assertEqual(stat.S_IMODE(os.stat(manifest).st_mode), 0o644)
        for browser in browsers:
            self.assertEqual(os.readlink(self.entry(browser)), manifest, browser)

    def entries(self, browsers=ALWAYS) -> list:
        """The browsers' entries as the log names them."""
        return list(KEYS) if mftest.WINDOWS else [self.entry(b) for b in browsers]

    def assert_no_entries(self, browsers=ALWAYS):
        if mftest.WINDOWS:
            for key in KEYS:
                self.assertIsNone(mftest.registry_default(key, self.env), key)
            return
        for browser in browsers:
            self.assertFalse(os.path.lexists(self.entry(browser)), browser)

    def test_install_writes_the_manifest_and_links_it_for_each_browser(self):
        self.assert_clean_run(self.run_exe("install"))
        self.assert_installed(ALWAYS)
        for browser in WHEN_PRESENT:
            self.assertFalse(os.path.exists(os.path.join(self.config, browser)), browser)
        for entry in self.entries():
            self.assertIn("Installed: " + entry, self.host_log())

        # A second install gives the same result.
        self.assert_clean_run(self.run_exe("install"))
        self.assert_installed(ALWAYS)
        if not mftest.WINDOWS:
            self.assertEqual(sorted(os.listdir(os.path.dirname(self.entry("chromium")))), ["markferry.json"])

        self.assert_uninstalled(self.run_exe("uninstall"))
        self.assertEqual(os.listdir(self.appdir), [os.path.basename(self.exe)])
        self.assert_no_entries()

    def test_a_folder_and_a_home_named_in_three_scripts(self):
        # The executable under "José Ñandú 日本", the home (and with it the
        # browsers' folders on Linux) and the cookie file under such names too.
        exe = self.copy_host(os.path.join(self.tmp, INTL))
        home = os.path.join(self.tmp, "home " + INTL)
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        MARKFERRY_COOKIES=os.path.join(home, "cookies.json"))
        self.config = self.env["XDG_CONFIG_HOME"]
        self.assert_clean_run(self.run_exe("install", exe=exe))
        self.assert_installed(ALWAYS, exe)
        self.assert_uninstalled(self.run_exe("uninstall", exe=exe))
        self.assertEqual(os.listdir(os.path.dirname(exe)), [os.path.basename(exe)])
        self.assert_no_entries()

    def test_uninstalling_another_copy_leaves_this_ones_entries(self):
        self.assert_clean_run(self.run_exe("install"))
        other = self.copy_host(os.path.join(self.tmp, "other copy"))
        self.assert_uninstalled(self.run_exe("uninstall", exe=other))
        self.assert_installed(ALWAYS)
        log = self.host_log()
        for entry in self.entries():
            self.assertIn("left alone: " + entry, log)

    def test_an_entry_of_another_installation_is_replaced_and_said(self):
        other_manifest = os.path.join(self.tmp, "other", "markferry.json")
        if mftest.WINDOWS:
            foreign = mftest.windows_path(other_manifest)
            mftest.registry_set_default(KEYS[0], foreign, self.env)
            replaced = f"replaced {KEYS[0]}, which was a value naming {foreign}"
        else:
            os.makedirs(os.path.dirname(self.entry("google-chrome")))
            os.symlink(other_manifest, self.entry("google-chrome"))
            replaced = f"replaced {self.entry('google-chrome')}, which was a link to {other_manifest}"
        run = self.run_exe("install")
        self.assertEqual((run.returncode, run.stdout), (0, b""), run.stderr)
        self.assertEqual(run.stderr.decode().splitlines(), ["markferry install: " + replaced])
        self.assertIn(replaced, self.host_log())
        self.assert_installed(ALWAYS)

    def test_a_folder_whose_name_is_not_utf8_fails_the_install(self):
        # The manifest is JSON, which holds UTF-8 only: no "path" could name this folder.
        folder = os.path.join(os.fsencode(self.tmp), b"caf\xe9")
        exe = self.copy_host(folder)
        run = subprocess.run([exe, "install"], capture_output=True, cwd=self.cwd, env=self.env, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        self.assertEqual(run.stderr.decode().splitlines(),
                         [f"markferry install: the path of the folder {self.tmp}/caf\\xe9 is not valid UTF-8, and "
                          "the browser's manifest can name only such a path: move the program to a folder whose path is"])
        self.assertEqual(os.listdir(folder), [b"markferry"])
        self.assert_no_entries()

    def test_an_executable_replaced_since_it_started_refuses_to_install(self):
        # The program runs from a file that an update (another host) has
        # replaced since: its /proc/self/exe reads ".../markferry (deleted)".
        replacement = self.exe + ".new"
        shutil.copy2(self.exe, replacement)
        start_replaced = ("import os, sys\n"
                          "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                          "os.rename(sys.argv[2], sys.argv[1])\n"
                          "os.execve(fd, [sys.argv[1], 'install'], os.environ)\n")
        run = subprocess.run([sys.executable, "-c", start_replaced, self.exe, replacement], capture_output=True,
                             cwd=self.cwd, env=self.env, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        self.assertEqual(run.stderr.decode().splitlines(),
                         ["markferry install: cannot find the executable: the file it was started from was replaced "
                          f"or removed since ({self.exe} (deleted))"])
        self.assertEqual(os.listdir(self.appdir), [os.path.basename(self.exe)])
        self.assert_no_entries()

    def test_a_read_only_browser_folder_is_named_with_the_real_cause(self):
        folder = os.path.dirname(self.entry("chromium"))
        os.makedirs(folder)
        lock, unlock, reason = self.read_only(folder)
        try:
            run = self.run_exe("install")
        finally:
            subprocess.run(unlock, check=True)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        lines = run.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(f"markferry install: cannot register with {self.entry('chromium')}: "
                                            f"cannot write in the folder {folder}: "), lines[0])
        self.assertTrue(lines[0].endswith(reason), lines[0])

    def read_only(self, folder):
        """Makes folder unwritable (for root, whom permission bits do not
        stop, immutable); returns (lock command, unlock command, the system's
        reason) after locking, or skips the test where that cannot be done."""
        if os.geteuid() == 0:
            lock, unlock, reason = ["chattr", "+i", folder], ["chattr", "-i", folder], "Operation not permitted"
        else:
            lock, unlock, reason = ["chmod", "0555", folder], ["chmod", "0755", folder], "Permission denied"
        if subprocess.run(lock, capture_output=True).returncode != 0:
            self.skipTest("cannot make a directory unwritable here")
        return lock, unlock, reason

    def test_other_browsers_when_their_folders_exist(self):
        for browser in WHEN_PRESENT:
            os.makedirs(os.path.join(self.config, browser))
        self.assert_clean_run(self.run_exe("install"))
        self.assert_installed(ALWAYS + WHEN_PRESENT)
        self.assert_uninstalled(self.run_exe("uninstall"))
        for browser in ALWAYS + WHEN_PRESENT:
            self.assertFalse(os.path.lexists(self.entry(browser)), browser)

    def test_uninstall_with_nothing_installed_goes_through_every_step(self):
        self.assert_uninstalled(self.run_exe("uninstall"))
        log = self.host_log()
        missing = [("open " if mftest.WINDOWS else "no entry at ") + self.entries()[1],
                   mftest.native_path(self.manifest) + ": no such file",
                   mftest.native_path(self.exe) + ".chk: no such file"]
        for line in missing + ["Uninstalled: " + entry for entry in self.entries()]:
            self.assertIn(line, log)
        self.assertEqual(os.listdir(self.appdir), [os.path.basename(self.exe)])
        self.assert_no_entries()
        if not mftest.WINDOWS:  # (under Wine, Wine itself makes folders there)
            self.assertFalse(os.path.exists(self.config))
        if not mftest.WINDOWS:  # (under Wine, Wine itself makes folders there)
            self.assertFalse(os.path.exists(self.config))

    def test_uninstall_leaves_other_programs_entries_alone(self):
        self.assert_clean_run(self.run_exe("install"))
        other_manifest = os.path.join(self.tmp, "other", "markferry.json")
        os.makedirs(os.path.dirname(other_manifest))
        with open(other_manifest, "w") as f:
            f.write('{"name": "markferry", "path": "/opt/other/markferry"}')
        os.unlink(self.entry("google-chrome"))
        os.symlink(other_manifest, self.entry("google-chrome"))
        os.unlink(self.entry("chromium"))
        shutil.copy(other_manifest, self.entry("chromium"))

        self.assert_uninstalled(self.run_exe("uninstall"))
        self.assertEqual(os.readlink(self.entry("google-chrome")), other_manifest)
        with open(self.entry("chromium")) as f:
            self.assertIn("/opt/other/markferry", f.read())
        self.assertFalse(os.path.exists(self.manifest))
        self.assertIn("left alone: " + self.entry("chromium"), self.host_log())

    def test_a_copy_made_by_install_is_removed(self):
        # Where links are refused, install leaves a copy of the manifest.
        self.assert_clean_run(self.run_exe("install"))
        os.unlink(self.entry("chromium"))
        shutil.copy(self.manifest, self.entry("chromium"))
        self.assert_uninstalled(self.run_exe("uninstall"))
        self.assertFalse(os.path.lexists(self.entry("chromium")))

    def test_failed_install_exits_1_with_one_line_on_standard_error(self):
        not_a_folder = os.path.join(self.tmp, "config-file")
        with open(not_a_folder, "w") as f:
            f.write("not a folder")
        cases = [
            ("no allowed origins", {"MARKFERRY_ALLOWED_ORIGINS": ""}, "MARKFERRY_ALLOWED_ORIGINS"),
            ("a malformed origin", {"MARKFERRY_ALLOWED_ORIGINS": ORIGINS[0] + ",https://example.com/"},
             "MARKFERRY_ALLOWED_ORIGINS is malformed"),
        ]
        if not mftest.WINDOWS:  # the registry of Windows needs no folder
            cases.append(("the browsers' folder cannot be made", {"XDG_CONFIG_HOME": not_a_folder},
                          "cannot register with " + self.entry("google-chrome").replace(self.config, not_a_folder)))
        for name, env, message in cases:
            with self.subTest(name):
                saved = dict(self.env)
                self.env.update(env)
                try:
                    run = self.run_exe("install")
                finally:
                    self.env = saved
                self.assertEqual((run.returncode, run.stdout), (1, b""))
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("markferry install: "), lines[0])
                self.assertIn(message, lines[0])

    def test_install_into_an_unwritable_directory_fails(self):
        lock, unlock, reason = self.read_only(self.appdir)
        try:
            run = self.run_exe("install")
        finally:
            subprocess.run(unlock, check=True)
        self.assertEqual((run.returncode, run.stdout), (1, b""))
        if mftest.WINDOWS:
            reason = "Access denied"
        self.assertEqual(run.stderr.decode().splitlines(),
                         [f"markferry install: cannot write the manifest: create {mftest.native_path(self.manifest)}: "
                          f"{reason}"])
        self.assert_no_entries()  # no browser was pointed at a missing manifest
        if not mftest.WINDOWS:  # (under Wine, Wine itself makes folders there)
            self.assertFalse(os.path.exists(self.config), "no browsers' folder was made")

    def test_remote_events(self):
        ca = mftest.ThrowawayCA(self.tmp)
        self.env["MARKFERRY_CA_FILE"] = ca.cert
        with mftest.StandIn(ca, ["logs.maker.localhost"], lambda req: mftest.Response(204)) as logs:
            self.env["MARKFERRY_LOG_URL"] = logs.url() + "/api/logs"
            self.run_exe("install")
            self.run_exe("uninstall")
            self.env["MARKFERRY_ALLOWED_ORIGINS"] = ""
            self.run_exe("install")
            events = [(e["severity"], e["message"]) for e in (json.loads(p.body) for p in logs.take())]
        self.assertEqual(events, [("info", "installing"), ("info", "uninstalling"), ("info", "installing"),
                                  ("error", "installing")])


if __name__ == "__main__":
    unittest.main()
