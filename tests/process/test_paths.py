"""The messages that read and write files, with the host's working directory
(its store), its home and its cookie file in folders named in three scripts,
as many Windows accounts are. Install, uninstall and the update have such
cases of their own in test_install and test_update."""

import json
import os

from apple_standin import AppleStandIn
import mftest

INTL = "José Ñandú 日本"
APPLE_ID = "user@example.com"
PASSWORD = "correct horse battery staple"


class PathsTest(mftest.HostTestCase):

    def test_sign_in_and_user_info_from_folders_named_in_three_scripts(self):
        apple = AppleStandIn(mftest.ThrowawayCA(self.tmp))
        self.enterContext(apple)
        apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        home = os.path.join(self.tmp, "home " + INTL)
        os.makedirs(home)
        self.cwd = os.path.join(self.tmp, INTL, "host")
        os.makedirs(self.cwd)
        self.env.update(apple.env())
        self.env.update(HOME=home, MARKFERRY_COOKIES=os.path.join(home, ".markferry-cookies"))

        self.assertEqual(self.call("getUserInfo")["errorCode"], 51)
        self.assertEqual(self.call("login", {"login": APPLE_ID, "password": PASSWORD})["errorCode"], 0)
        info = self.call("getUserInfo")
        self.assertEqual(info["errorCode"], 0)
        self.assertIn(APPLE_ID, json.dumps(info["payload"]))
        self.assertEqual(os.listdir(self.cwd), ["data.db"])
        self.assertEqual(apple.violations, [])


if __name__ == "__main__":
    import unittest
    unittest.main()
