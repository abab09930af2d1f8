"""The iCloud sign-in as Chromium drives it: the test extension sends "login",
"login2FaCommand" and "getUserInfo" in one browser run, each to a host process
of its own, against the loopback stand-in of Apple's services. The processes
share the store in the host's directory, where Chromium starts them."""

import json
import os
import re
import tempfile
import unittest

import browser
import mftest
from apple_standin import AppleStandIn

APPLE_ID = "user@example.com"
PASSWORD = "correct horse battery staple"
CODE = "246810"

# The account record "getUserInfo" answers with, key by key in this order. The
# stand-in's account-login body has one key more ("isRepairNeeded"), which the
# record does not know and drops.
ACCOUNT_KEYS = ["dsInfo", "hasMinimumDeviceForPhotosWeb", "iCDPEnabled", "webservices", "pcsEnabled",
                "configBag", "hsaTrustedBrowser", "appsOrder", "version", "isExtendedLogin",
                "pcsServiceIdentitiesIncluded", "hsaChallengeRequired", "requestInfo", "pcsDeleted", "iCloudInfo",
                "apps"]

# The time stamps and process ids that open the lines of the host's log, of the
# store's lines on standard error and of Chromium's own lines: a six-digit
# security code may turn up among their digits (microseconds, say) by chance.
LINE_PREFIX = re.compile(r"^(\[\d+:\d+:\d+/\d+\.\d+:|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ (\S+ )?\[\w+\] (\[\d+\] )?)",
                         re.MULTILINE)


class BrowserSignInTest(browser.StepResponses, unittest.TestCase):
    """One Chromium run signs in with a second factor and reads the account."""

    @classmethod
    def setUpClass(cls):
        browser.chromium_exe()
        cls._tmp = tempfile.TemporaryDirectory(prefix="markferry-browser-signin-")
        tmp = cls._tmp.name
        try:
            cls.apple = AppleStandIn(mftest.ThrowawayCA(tmp))
            with cls.apple:
                cls.account = cls.apple.add_account(APPLE_ID, PASSWORD, second_factor=True, code=CODE)
                host = browser.copy_host(os.path.join(tmp, "hostdir"))
                # Chromium hands its environment to the hosts it starts.
                cls.env = mftest.host_env(tmp, MARKFERRY_ALLOWED_ORIGINS=browser.origin_of(browser.TEST_EXTENSION_ID),
                                          TZ="UTC", **cls.apple.env())
                steps = [
                    {"name": "login", "message": browser.message("login", {"login": APPLE_ID, "password": PASSWORD})},
                    {"name": "login2FaCommand", "message": browser.message("login2FaCommand", {"code": CODE})},
                    {"name": "getUserInfo", "message": browser.message("getUserInfo")},
                ]
                run = browser.run_steps(tmp, steps, cls.env, host)
            cls.results = run.results
            with open(run.browser_log, encoding="utf-8", errors="replace") as f:
                cls.browser_output = f.read()
            log = cls.env["MARKFERRY_LOG_FILE"]
            cls.host_log = ""
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    cls.host_log = f.read()
        except BaseException:
            cls._tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_second_factor_sign_in_then_user_info(self):
        self.assertEqual(self.response("login"), {"command": "login", "hostVersion": "1.0.1", "errorCode": 103})
        self.assertEqual(self.response("login2FaCommand"),
                         {"command": "login2FaCommand", "hostVersion": "1.0.1", "errorCode": 0})
        # The envelope carries the payload's JSON base64-encoded.
        info = mftest.decode_response(json.dumps(self.response("getUserInfo")).encode())
        self.assertEqual((info["command"], info["errorCode"]), ("getUserInfo", 0))
        payload = info["payload"]
        self.assertEqual(list(payload), ACCOUNT_KEYS)
        self.assertEqual(payload["dsInfo"]["dsid"], self.account.dsid)
        self.assertEqual(payload["dsInfo"]["appleId"], APPLE_ID)
        for key in ACCOUNT_KEYS:
            if not isinstance(payload[key], dict):
                self.assertEqual(payload[key], self.account.account_body[key], key)
        # Each step reached the service once, in order: nothing was retried,
        # the password itself was never sent (SRP), and the code was asked for.
        self.assertEqual([r.endpoint for r in self.apple.requests],
                         ["signinPage", "init", "complete", "authState", "requestcode", "securitycode", "trust",
                          "accountLogin"])
        self.assertEqual(self.apple.received("securitycode")[0].status, 409)  # accepted, as the service answers today

    def test_the_host_sent_only_what_apple_accepts(self):
        self.assertEqual(self.apple.violations, [])

    def test_no_password_or_code_in_the_host_log_or_browser_output(self):
        # Both were written at all: the host's log, and the store's lines on the
        # hosts' standard error, which Chromium's output takes in.
        self.assertIn("sign-in", self.host_log)
        self.assertIn("data.db", self.browser_output)
        for place, text in (("diagnostic log", self.host_log), ("Chromium output", self.browser_output)):
            text = LINE_PREFIX.sub("", text)
            for secret in (PASSWORD, CODE):
                self.assertFalse(secret in text, f"a secret reached the {place}")


if __name__ == "__main__":
    unittest.main()
