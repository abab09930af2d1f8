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
REFUSED = "Error when communicating with the native messaging host."


def echoed_command_of_response_size(size: int) -> str:
    """A command name whose code-1 response (which echoes it) is size bytes of JSON."""
    overhead = len(b'{"command":"","hostVersion":"1.0.1","errorCode":1}')
    return "x" * (size - overhead)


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
                "responseOfOneMiB": browser.message(echoed_command_of_response_size(ONE_MIB)),
                "responseOverOneMiB": browser.message(echoed_command_of_response_size(ONE_MIB + 1)),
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

    def test_browser_refuses_host_responses_over_one_mib(self):
        # The host really writes frames of these sizes (checked over pipes),
        # so the browser's limit is what separates the two outcomes.
        for name, size in (("responseOfOneMiB", ONE_MIB), ("responseOverOneMiB", ONE_MIB + 1)):
            run = mftest.run_host(mftest.frame(mftest.encode_request(self.steps[name]["command"])), self.env,
                                  self.hostdir)
            self.assertEqual(struct.unpack("<I", run.stdout[:4])[0], size, name)

        accepted = self.outcome("responseOfOneMiB")
        self.assertNotIn("error", accepted)
        self.assertEqual(accepted["response"]["command"], self.steps["responseOfOneMiB"]["command"])
        self.assertEqual(self.outcome("responseOverOneMiB"), {"error": REFUSED})


if __name__ == "__main__":
    unittest.main()
