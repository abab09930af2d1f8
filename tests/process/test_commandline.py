"""The command line as a person meets it: --help (-h, /?) and --version
print to standard error and exit 0; started by hand at a terminal without a
command, the program says that the browser starts it and ends with status 1
instead of waiting; the verbs work on the store beside the program, from
whatever folder they are typed in, while the message exchange keeps the
working directory the browser gives it; and the diagnostic log is written at
the path it is given, in a folder named in three scripts."""

import os
import shutil
import unittest

import mftest
import terminal

INTL = "José Ñandú 日本"
VERBS = ("install", "uninstall", "status [--json]", "forget", "updateHost", "--help, -h, /?", "--version")


class CommandLineTest(mftest.HostTestCase):

    def setUp(self):
        super().setUp()
        self.appdir = os.path.join(self.tmp, INTL)
        os.makedirs(self.appdir)
        self.exe = os.path.join(self.appdir, "markferry" + mftest.EXE_SUFFIX)
        shutil.copy2(mftest.host_exe(), self.exe)

    def run_exe(self, *args, cwd=None):
        return mftest.run([self.exe, *args], capture_output=True, cwd=cwd or self.cwd, env=self.env, timeout=60)

    def in_terminal(self, *args):
        """Runs the program with a terminal for its standard streams; its exit
        status and what it showed there."""
        status, shown = terminal.in_terminal(
            lambda tty: mftest.popen([self.exe, *args], stdin=tty, stdout=tty, stderr=tty, cwd=self.cwd, env=self.env),
            60 * (mftest.WINE_SLOWDOWN if mftest.WINDOWS else 1))
        return status, shown.decode("utf-8", "replace").replace("\r", "")

    def test_help_and_version(self):
        for args in (("--help",), ("-h",), ("/?",), ("--help", "status")):
            with self.subTest(args=args):
                run = self.run_exe(*args)
                self.assertEqual((run.returncode, run.stdout), (0, b""), run.stderr)
                said = run.stderr.decode()
                self.assertTrue(said.startswith("markferry 1.0.1: "), said)
                self.assertIn("usage: markferry COMMAND\n", said)
                for verb in VERBS:
                    self.assertIn("\n  " + verb + " ", said)
                self.assertEqual("cmd /c markferry.exe status" in said, mftest.WINDOWS, said)
        run = self.run_exe("--version")
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b"markferry 1.0.1\n"))

    def test_started_by_hand_at_a_terminal_says_so_and_ends(self):
        status, shown = self.in_terminal()
        self.assertEqual(status, 1, shown)
        self.assertIn("markferry: this program is started by your browser for the markferry extension, not by hand",
                      shown)
        for verb in VERBS:
            self.assertIn("\n  " + verb + " ", shown)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "data.db")))
        # From a pipe it is the message exchange: end of input, nothing written, status 0.
        run = mftest.run([self.exe], input=b"", capture_output=True, cwd=self.cwd, env=self.env, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (0, b""), run.stderr)

    def test_the_verbs_use_the_store_beside_the_program(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        mftest.store_set(self.appdir, self.env, "client_id", "beside-the-program")
        mftest.store_set(elsewhere, self.env, "client_id", "elsewhere")
        mftest.store_set(elsewhere, self.env, "login_info", '{"login":"elsewhere@example.com"}')
        store = mftest.native_path(os.path.join(self.appdir, "data.db"))

        run = self.run_exe("status", cwd=elsewhere)
        said = run.stderr.decode()
        self.assertIn(f"store: {store}\n  ready, 1 entry\n", said)
        self.assertIn("account: not signed in\n", said)

        self.env["MARKFERRY_ALLOWED_ORIGINS"] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
        self.assertEqual(self.run_exe("install", cwd=elsewhere).returncode, 0)
        run = self.run_exe("uninstall", cwd=elsewhere)
        self.assertEqual((run.returncode, run.stdout), (0, b""))
        self.assertEqual(run.stderr.decode(), f"markferry uninstall: the store {store} remains (the Apple ID, the "
                                              "session, cached bookmark pages); `markferry forget` removes it and "
                                              "its key\n")

        run = self.run_exe("forget", cwd=elsewhere)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"removed the store {store}: ", run.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(self.appdir, "data.db", "store.sqlite")))
        self.assertEqual(mftest.store_get(elsewhere, self.env, "client_id"), b"elsewhere")

        # The message exchange reads the store of its working directory.
        got = mftest.call("getUserInfo", env=self.env, cwd=elsewhere, timeout=60)
        self.assertEqual(got["errorCode"], 51)
        self.assertEqual(mftest.store_get(elsewhere, self.env, "client_id"), b"elsewhere")
        self.assertFalse(os.path.exists(os.path.join(self.appdir, "data.db", "store.sqlite")))

    def test_the_log_file_in_a_folder_named_in_three_scripts(self):
        folder = os.path.join(self.tmp, "logs " + INTL)
        os.makedirs(folder)
        self.env["MARKFERRY_LOG_FILE"] = os.path.join(folder, "markferry 日本.log")
        before = set(os.listdir(self.tmp))
        self.assertEqual(mftest.call("nope", env=self.env, cwd=self.cwd)["errorCode"], 1)
        self.assertEqual(os.listdir(folder), ["markferry 日本.log"])
        with open(self.env["MARKFERRY_LOG_FILE"], encoding="utf-8") as f:
            self.assertIn("Current os: ", f.read())
        self.assertEqual(set(os.listdir(self.tmp)), before)


if __name__ == "__main__":
    unittest.main()
