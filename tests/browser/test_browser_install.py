"""The host as a user installs it: `markferry install` in a scratch home,
`markferry status` then says it is usable, and Chromium with the default
profile of that home reaches the host with no manifest placed by the test;
after `markferry uninstall` the extension gets Chromium's "host not found"
error. The same run checks that "updateHost"
from the browser is answered 0 while the update server is unreachable."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import browser
import mftest

NOT_FOUND = "Specified native messaging host not found."


class BrowserInstallTest(unittest.TestCase):

    def test_install_and_uninstall_through_the_browser(self):
        browser.chromium_exe()
        with tempfile.TemporaryDirectory(prefix="markferry-browser-install-") as tmp:
            origin = browser.origin_of(browser.TEST_EXTENSION_ID)
            env = mftest.host_env(
                tmp, MARKFERRY_ALLOWED_ORIGINS=origin,
                MARKFERRY_UPDATE_URL=mftest.UNREACHABLE + "/downloads/updates.xml",
                MARKFERRY_UPDATE_PUBLIC_KEY=base64.b64encode(bytes(range(32))).decode())
            # Chromium's own default: ~/.config of the scratch home.
            del env["XDG_CONFIG_HOME"]
            home = env["HOME"]
            host = browser.copy_host(os.path.join(home, ".local", "share", "markferry"))
            profile = os.path.join(home, ".config", "chromium")

            def markferry(command):
                run = subprocess.run([host, command], capture_output=True, env=env, cwd=tmp, timeout=60)
                # uninstall says that the store remains and how to forget it
                said = b"" if command != "uninstall" else run.stderr
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", said), command)
                self.assertTrue(command != "uninstall" or b"markferry forget" in said, said)

            markferry("install")
            self.assertTrue(os.path.islink(os.path.join(profile, "NativeMessagingHosts", "markferry.json")))
            status = subprocess.run([host, "status", "--json"], capture_output=True, env=env, cwd=tmp, timeout=60)
            self.assertEqual((status.returncode, status.stdout), (0, b""), status.stderr)
            report = json.loads(status.stderr)
            self.assertTrue(report["usable"], report)
            chromium = next(b for b in report["browsers"] if b["browser"] == "Chromium")
            self.assertEqual((chromium["thisInstallation"], chromium["allowedOrigins"]), (True, [origin]))
            steps = [{"name": "unknown", "message": browser.message("noSuchCommand")},
                     {"name": "updateHost", "message": browser.message("updateHost")}]
            results = browser.run_steps(os.path.join(tmp, "installed"), steps, env, None,
                                        user_data_dir=profile).results
            self.assertEqual(results.get("unknown"),
                             {"response": {"command": "noSuchCommand", "hostVersion": "1.0.1", "errorCode": 1}})
            self.assertEqual(results.get("updateHost"),
                             {"response": {"command": "updateHost", "hostVersion": "1.0.1", "errorCode": 0}})
            with open(env["MARKFERRY_LOG_FILE"], encoding="utf-8", errors="replace") as f:
                self.assertIn('GET "https://unreachable.localhost:9/downloads/updates.xml" failed', f.read())

            markferry("uninstall")
            self.assertFalse(os.path.lexists(os.path.join(profile, "NativeMessagingHosts", "markferry.json")))
            # The extension's worker keeps the script it was installed with,
            # which names the first run's collector: the second run starts
            # from a fresh profile in the same user data folder.
            shutil.rmtree(os.path.join(profile, "Default"))
            steps = [{"name": "unknown", "message": browser.message("noSuchCommand")}]
            results = browser.run_steps(os.path.join(tmp, "uninstalled"), steps, env, None,
                                        user_data_dir=profile).results
            self.assertEqual(results.get("unknown"), {"error": NOT_FOUND})


if __name__ == "__main__":
    unittest.main()
