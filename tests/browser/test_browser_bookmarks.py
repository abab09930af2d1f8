"""The iCloud bookmarks as Chromium drives them: after the two-factor sign-in,
the test extension sends "createBookmarks" with a folder and a bookmark, then
pages "getBookmarks" from the start to the last page, each request to a host
process of its own, against the loopback stand-ins of Apple's services and of
CloudKit."""

import base64
import json
import os
import tempfile
import unittest

import browser
import mftest
from apple_standin import AppleStandIn
from cloudkit_standin import CloudKitStandIn, demo_zone

APPLE_ID = "user@example.com"
PASSWORD = "correct horse battery staple"
CODE = "246810"
FAVORITES = "BookmarksBar"
NEW_FOLDER = {"title": "Caf\u00e9 & Co", "sortValue": 7, "parentId": FAVORITES, "recordType": "BookmarkList"}
NEW_BOOKMARK = {"title": "Debian <stable>", "sortValue": 8, "parentId": FAVORITES, "recordType": "BookmarkLeaf",
                "url": "https://www.debian.org/releases/?lang=fr&x=\u00e9"}


class BrowserBookmarksTest(browser.StepResponses, unittest.TestCase):
    """One Chromium run signs in, creates two records and pages the zone."""

    @classmethod
    def setUpClass(cls):
        browser.chromium_exe()
        cls._tmp = tempfile.TemporaryDirectory(prefix="markferry-browser-bookmarks-")
        tmp = cls._tmp.name
        try:
            ca = mftest.ThrowawayCA(tmp)
            cls.apple = AppleStandIn(ca)
            cls.cloudkit = CloudKitStandIn(ca, cls.apple, with_443=True)
            with cls.apple, cls.cloudkit:
                cls.apple.add_account(APPLE_ID, PASSWORD, second_factor=True, code=CODE)
                demo_zone(cls.cloudkit.zone)
                cls.seeded = len(cls.cloudkit.zone.history)
                cls.cloudkit.default_results_limit = 4
                host = browser.copy_host(os.path.join(tmp, "hostdir"))
                env = mftest.host_env(tmp, MARKFERRY_ALLOWED_ORIGINS=browser.origin_of(browser.TEST_EXTENSION_ID),
                                      TZ="UTC", **cls.apple.env())
                steps = [
                    {"name": "login", "message": browser.message("login", {"login": APPLE_ID, "password": PASSWORD})},
                    {"name": "login2FaCommand", "message": browser.message("login2FaCommand", {"code": CODE})},
                    {"name": "getUserInfo", "message": browser.message("getUserInfo")},
                    {"name": "createBookmarks",
                     "message": browser.message("createBookmarks", {"bookmarks": [NEW_FOLDER, NEW_BOOKMARK]})},
                    {"name": "getBookmarks", "message": browser.message("getBookmarks", {}), "pageThrough": True},
                ]
                cls.results = browser.run_steps(tmp, steps, env, host).results
        except BaseException:
            cls._tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def pages(self) -> list:
        """The first zone of every "getBookmarks" page, in order."""
        zones, n = [], 1
        while f"getBookmarks#{n}" in self.results:
            response = self.response(f"getBookmarks#{n}")
            self.assertEqual(response["errorCode"], 0, f"page {n}")
            payload = json.loads(base64.b64decode(response["payload"]))
            zones.append(payload["zones"][0])
            n += 1
        return zones

    def test_created_records_come_back_decoded_at_the_end_of_the_zone(self):
        for step in ("login2FaCommand", "getUserInfo", "createBookmarks"):
            self.assertEqual(self.response(step)["errorCode"], 0, step)
        zones = self.pages()
        # Four changes a page: the demo zone's and the two new records.
        self.assertEqual(len(zones), -(-(self.seeded + 2) // 4))
        self.assertEqual([z["moreComing"] for z in zones], [True] * (len(zones) - 1) + [False])
        records = [r for z in zones for r in z["records"]]
        self.assertEqual(len(records), self.seeded + 2)
        folder, bookmark = records[-2:]
        for record, entry in ((folder, NEW_FOLDER), (bookmark, NEW_BOOKMARK)):
            fields = record["fields"]
            self.assertEqual(record["recordType"], entry["recordType"])
            self.assertEqual(fields["TitleEnriched"]["value"], entry["title"])
            self.assertEqual(fields["URLEnriched"]["value"], entry.get("url", ""))
            self.assertEqual(fields["ParentFolder"]["value"]["recordName"], FAVORITES)
            position = json.loads(fields["PositionEnriched"]["value"])["default"]["sortValues"][0]
            self.assertEqual(position["sortValue"], entry["sortValue"])
            self.assertEqual(position["deviceIdentifier"], fields["ParentAndPosition_deviceIdentifier"]["value"])
        self.assertNotEqual(folder["recordName"], bookmark["recordName"])

    def test_the_host_sent_only_what_the_services_accept(self):
        self.assertEqual(self.apple.violations, [])
        self.assertEqual(self.cloudkit.violations, [])
        self.assertEqual(len(self.cloudkit.received("modify")), 1)


if __name__ == "__main__":
    unittest.main()
