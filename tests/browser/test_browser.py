"""The host as Chromium runs it: requests sent by a real extension with
chrome.runtime.sendNativeMessage reach a copy of the built host through a
per-profile host manifest, and the answers come back through the browser.

The test extension (tests/browser/extension) has the fixed ID
plaldilklhkjhnflpkkeoihmcaincmpl, from the public "key" in its manifest.
"""

import os
import struct
import tempfile
import unittest

import browser
import mftest

ONE_MIB = 1024 * 1024


# The most of a command name that a response echoes.
ECHOED_COMMAND_BYTES = 256


class BrowserTest(unittest.TestCase):
    """One Chromium run sends every step; the tests check the outcomes."""

    @classmethod
    def setUpClass(cls):
        browser.chromium_exe()
        cls._tmp = tempfile.TemporaryDirectory(prefix="markferry-browser-")
        tmp = cls._tmp.name
        try:
            cls.hostdir = os.path.join(tmp, "hostdir")
            host = browser.copy_host(cls.hostdir)
            cls.env = mftest.host_env(tmp, MARKFERRY_ALLOWED_ORIGINS=browser.origin_of(browser.TEST_EXTENSION_ID))
            cls.steps = {
                "unknown": browser.message("noSuchCommand", {"x": 1}),
                "loginWithoutPayload": browser.message("login"),
                # A command name the size of the browser's limit on a host's
                # message: echoed whole, its answer would be refused.
                "commandOfOneMiB": browser.message("é" * (ONE_MIB // 2)),
            }
            steps = [{"name": name, "message": msg} for name, msg in cls.steps.items()]
            cls.results = browser.run_steps(tmp, steps, cls.env, host).results
        except BaseException:
            cls._tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def outcome(self, name: str) -> dict:
        self.assertIn(name, self.results, "the extension reported no outcome for this step")
        return self.results[name]

    def test_extension_id_follows_from_the_manifest_key(self):
        self.assertEqual(browser.extension_id(browser.manifest_key()), browser.TEST_EXTENSION_ID)

    def test_unknown_command_round_trips_with_code_1_and_no_payload(self):
        self.assertEqual(self.outcome("unknown"),
                         {"response": {"command": "noSuchCommand", "hostVersion": "1.0.1", "errorCode": 1}})

    def test_login_without_payload_round_trips_with_code_2(self):
        self.assertEqual(self.outcome("loginWithoutPayload"),
                         {"response": {"command": "login", "hostVersion": "1.0.1", "errorCode": 2}})

    def test_a_long_command_is_answered_within_the_browsers_limit(self):
        # The browser takes no message from a host above 1 MiB: the answer
        # echoes the start of the command only, cut between characters.
        run = mftest.run_host(mftest.frame(mftest.encode_request(self.steps["commandOfOneMiB"]["command"])), self.env,
                              self.hostdir)
        self.assertLess(struct.unpack("<I", run.stdout[:4])[0], 1024)
        answer = self.outcome("commandOfOneMiB")
        self.assertNotIn("error", answer)
        response = answer["response"]
        self.assertEqual(response["errorCode"], 1)
        self.assertEqual(response["command"], "é" * (ECHOED_COMMAND_BYTES // 2))


if __name__ == "__main__":
    unittest.main()
