"""The iCloud bookmarks across host processes, against the stand-ins of
Apple's sign-in and of CloudKit: paging the zone by sync token with the page
cache, one re-login when CloudKit refuses the session, error answers that are
never taken for pages, refused writes, and new records coming back decoded."""

import base64
import json
import os
import unittest

from apple_standin import AppleStandIn
from cloudkit_standin import (CloudKitStandIn, deleted, error, folder, leaf, long_url_leaves, tab_group)
import mftest
from mftest import HostTestCase, ThrowawayCA, decode_response, encode_request, frame, run_host, unframe

APPLE_ID = "user@example.com"
PASSWORD = "correct horse battery staple"
ONE_MIB = 1024 * 1024
INITIAL_PAGE = "bookmarks_page:bookmarks_initial_sync_token"


class BookmarksTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.ca = ThrowawayCA(self.tmp)
        self.apple = self.enterContext(AppleStandIn(self.ca))
        self.cloudkit = self.enterContext(CloudKitStandIn(self.ca, self.apple, with_443=True))
        self.env.update(self.apple.env())
        self.stderr = b""
        # No second factor, so that a re-login needs nobody.
        self.account = self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        self.bar = folder("Favorites", None, name="BookmarksBar")
        self.assertEqual(self.run_command("login", {"login": APPLE_ID, "password": PASSWORD})["errorCode"], 0)

    def tearDown(self):
        self.assertEqual(self.apple.violations, [], "the host sent what Apple would refuse")
        self.assertEqual(self.cloudkit.violations, [], "the host sent what CloudKit would refuse")
        super().tearDown()

    # -- helpers ---------------------------------------------------------------

    def run_command(self, command, payload=None) -> dict:
        run = run_host(frame(encode_request(command, payload)), self.env, self.cwd)
        self.stderr += run.stderr
        self.assertEqual(run.status, 0)
        return run.response()

    def get(self, token=None) -> dict:
        """The response to "getBookmarks" for the token (none: the first page)."""
        return self.run_command("getBookmarks", {} if token is None else {"syncToken": token})

    def zone(self, token=None) -> dict:
        response = self.get(token)
        self.assertEqual(response["errorCode"], 0)
        return response["payload"]["zones"][0]

    def page_to_the_end(self, token=None):
        """(records, zones of every page, last token)."""
        records, zones = [], []
        while True:
            zone = self.zone(token)
            zones.append(zone)
            records += zone["records"]
            token = zone["syncToken"]
            if not zone["moreComing"]:
                return records, zones, token

    def create(self, *entries) -> int:
        return self.run_command("createBookmarks", {"bookmarks": list(entries)})["errorCode"]

    def store_get(self, key):
        return mftest.store_get(self.cwd, self.env, key)

    def store_set(self, key, value):
        mftest.store_set(self.cwd, self.env, key, value)

    def changes_requests(self) -> int:
        return len(self.cloudkit.received("changes"))

    @staticmethod
    def decoded(record) -> dict:
        f = record["fields"]
        position = f["PositionEnriched"]["value"]
        return {"name": record["recordName"], "type": record["recordType"], "title": f["TitleEnriched"]["value"],
                "url": f["URLEnriched"]["value"], "parent": f["ParentFolder"]["value"]["recordName"],
                "position": json.loads(position) if position else None, "deleted": record["deleted"]}

    # -- reading -----------------------------------------------------------------

    def test_pages_through_the_zone_with_the_cache(self):
        self.cloudkit.default_results_limit = 3
        news = folder("News & Reading", self.bar, sort_value=1)
        gone = leaf("Old", "https://old.example/", self.bar)
        seeded = self.cloudkit.zone.add(self.bar, news, leaf("Caf\u00e9 <\"&'>", "https://example.com/a?b=1&c=2", news,
                                                             sort_value=4, change_id=9),
                                        tab_group("Trip", self.bar), gone, deleted(gone), leaf("X", "https://x/", news))
        records, zones, last = self.page_to_the_end()
        self.assertEqual(len(zones), 3)
        self.assertEqual([r["recordName"] for r in records], [r["recordName"] for r in seeded])
        # Each page's token asked for the next one; the first request had none.
        sent = [r.parsed["zones"][0].get("syncToken") for r in self.cloudkit.received("changes")]
        self.assertEqual(sent, [None] + [z["syncToken"] for z in zones[:-1]])
        plain = self.decoded(records[2])
        self.assertEqual((plain["title"], plain["url"], plain["parent"]),
                         ("Caf\u00e9 <\"&'>", "https://example.com/a?b=1&c=2", news["recordName"]))
        self.assertEqual(plain["position"]["default"]["sortValues"][0]["changeID"], 9)
        self.assertTrue(records[5]["deleted"])
        for r in records:
            self.assertEqual(len(r["fields"]), 25)
            self.assertEqual(r["pluginFields"], {})

        # A page that more pages follow comes from the store, even with the
        # web session over; a last page is fetched again.
        self.apple.end_web_sessions()
        before = self.changes_requests()
        self.assertEqual(self.zone(zones[0]["syncToken"]), zones[1])
        self.assertEqual(self.zone(), zones[0])
        self.assertEqual(self.changes_requests(), before)
        self.assertEqual(self.zone(zones[1]["syncToken"])["syncToken"], last)  # signed in again on the way
        self.assertEqual(self.changes_requests(), before + 2)
        self.assertEqual(len(self.apple.received("complete")), 2)

    def test_refused_session_signs_in_again_once(self):
        self.cloudkit.zone.add(self.bar)
        self.cloudkit.script("changes", error(401, "AUTHENTICATION_FAILED"))
        self.assertEqual(len(self.zone()["records"]), 1)
        self.assertEqual((self.changes_requests(), len(self.apple.received("complete"))), (2, 2))

        # Refused again after the new sign-in: 51, and no third request.
        self.cloudkit.script("changes", error(401, "AUTHENTICATION_FAILED"), error(401, "AUTHENTICATION_FAILED"))
        self.assertEqual(self.get("another")["errorCode"], 51)
        self.assertEqual((self.changes_requests(), len(self.apple.received("complete"))), (4, 3))

        # 421 ("authentication required") is a refused session too.
        self.cloudkit.script("changes", error(421, "AUTHENTICATION_REQUIRED"))
        self.assertEqual(self.get()["errorCode"], 0)
        self.assertEqual((self.changes_requests(), len(self.apple.received("complete"))), (6, 4))

    def test_an_error_answer_is_not_a_page_and_is_not_cached(self):
        self.cloudkit.zone.add(self.bar)
        for status, code in ((503, "TRY_AGAIN_LATER"), (500, "INTERNAL_ERROR"), (429, "THROTTLED")):
            with self.subTest(code):
                self.cloudkit.script("changes", error(status, code))
                self.assertEqual(self.get()["errorCode"], 50)
                self.assertIsNone(self.store_get(INITIAL_PAGE))
                self.assertIn(f"CloudKit changes/zone answered {status} {code}", self.host_log())
        # The next request asks CloudKit again and gets the page.
        before = self.changes_requests()
        self.assertEqual(len(self.zone()["records"]), 1)
        self.assertEqual(self.changes_requests(), before + 1)
        self.assertIsNotNone(self.store_get(INITIAL_PAGE))

    def test_a_sync_token_cannot_reach_other_store_entries(self):
        account = self.store_get("account")
        for token in ("account", "auth_cookie", "login_info"):
            with self.subTest(token):
                before = self.changes_requests()
                # Asked of CloudKit, which knows no such token: not read from the store entry of that name.
                self.assertEqual(self.get(token)["errorCode"], 50)
                self.assertEqual(self.changes_requests(), before + 1)
        self.assertEqual(self.store_get("account"), account)
        self.assertEqual(self.run_command("getUserInfo")["errorCode"], 0)

    def test_every_page_fits_through_the_browser(self):
        self.cloudkit.zone.add(self.bar, *long_url_leaves(250, self.bar, url_length=2000))
        run = run_host(frame(encode_request("getBookmarks", {})), self.env, self.cwd)
        body, _ = unframe(run.stdout)
        self.assertLessEqual(len(body), ONE_MIB)
        first = decode_response(body)["payload"]["zones"][0]
        self.assertTrue(first["moreComing"])
        self.assertLess(len(first["records"]), 200)
        asked = [r.parsed["zones"][0].get("resultsLimit") for r in self.cloudkit.received("changes")]
        self.assertEqual(asked[0], None)
        self.assertEqual(asked[1], len(first["records"]))
        self.assertLessEqual(len(asked), 3)
        records, _, _ = self.page_to_the_end(first["syncToken"])
        self.assertEqual(len(first["records"]) + len(records), 251)

        # One record alone too large: code 50, nothing cached.
        self.cloudkit.zone.add(*long_url_leaves(1, self.bar, url_length=800_000))
        self.assertEqual(self.get(self.cloudkit.zone.token(251))["errorCode"], 50)
        self.assertIn("does not fit", self.host_log())

    # -- writing -----------------------------------------------------------------

    def test_created_records_come_back_decoded(self):
        self.cloudkit.zone.add(self.bar)
        _, _, last = self.page_to_the_end()
        self.store_set("change_id", "41")
        self.assertEqual(self.create(
            {"title": "Reading", "sortValue": 2, "parentId": "BookmarksBar", "recordType": "BookmarkList"},
            {"title": "Caf\u00e9 <\"&'>", "sortValue": 0, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
             "url": "https://example.com/caf\u00e9?q=1&r=2"},
            {"title": "Unplaced", "sortValue": -1, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
             "url": "https://example.com/"}), 0)
        device = self.store_get("device_id").decode()

        zone = self.zone(last)
        self.assertFalse(zone["moreComing"])
        plain = [self.decoded(r) for r in zone["records"]]
        self.assertEqual([(p["type"], p["title"], p["url"], p["parent"]) for p in plain], [
            ("BookmarkList", "Reading", "", "BookmarksBar"),
            ("BookmarkLeaf", "Caf\u00e9 <\"&'>", "https://example.com/caf\u00e9?q=1&r=2", "BookmarksBar"),
            ("BookmarkLeaf", "Unplaced", "https://example.com/", "BookmarksBar")])
        self.assertEqual([p["position"] for p in plain[:2]], [
            {"default": {"sortValues": [{"changeID": 41, "sortValue": 2, "deviceIdentifier": device}]}},
            {"default": {"sortValues": [{"changeID": 42, "sortValue": 0, "deviceIdentifier": device}]}}])
        self.assertIsNone(plain[2]["position"])
        self.assertEqual(self.store_get("change_id"), b"43")
        self.assertEqual(zone["records"][1]["fields"]["ParentAndPosition_deviceIdentifier"]["value"], device)

    def test_a_refused_write_is_not_a_success(self):
        entry = {"title": "T", "sortValue": 0, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
                 "url": "https://example.com/"}
        for status, code in ((500, "INTERNAL_ERROR"), (503, "TRY_AGAIN_LATER")):
            self.cloudkit.script("modify", error(status, code))
            self.assertEqual(self.create(entry), 50)
            self.assertIn(f"CloudKit records/modify answered {status} {code}", self.host_log())

        self.cloudkit.record_errors = [None, "QUOTA_EXCEEDED"]
        self.assertEqual(self.create(entry, entry, entry), 50)
        self.assertIn("CloudKit refused 1 of 3 new records: QUOTA_EXCEEDED", self.host_log())

        # 421 signs in again, and the retry goes through.
        self.cloudkit.script("modify", error(421, "AUTHENTICATION_REQUIRED"))
        self.assertEqual(self.create(entry), 0)
        self.assertEqual(len(self.apple.received("complete")), 2)

    def test_many_new_records_go_in_calls_of_at_most_200(self):
        entries = [{"title": f"B{i}", "sortValue": i, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
                    "url": f"https://example.com/{i}"} for i in range(450)]
        self.assertEqual(self.create(*entries), 0)
        calls = self.cloudkit.received("modify")
        self.assertEqual([len(r.parsed["operations"]) for r in calls], [200, 200, 50])
        titles = [base64.b64decode(op["record"]["fields"]["Title"]["value"]).decode()
                  for r in calls for op in r.parsed["operations"]]
        self.assertEqual(titles, [e["title"] for e in entries])
        self.assertEqual(len(self.cloudkit.zone.history), 450)

        # A failing call stops the rest.
        self.cloudkit.script("modify", error(503, "TRY_AGAIN_LATER"))
        self.assertEqual(self.create(*entries), 50)
        self.assertEqual(len(self.cloudkit.received("modify")), 4)

    def test_no_record_is_sent_without_the_stored_identity(self):
        with open(os.path.join(self.cwd, "data.db", "lock"), "a") as held:
            mftest.hold_lock(held)
            # Without a position: the device identifier is all this record reads from the store.
            self.assertEqual(self.create({"title": "T", "sortValue": -1, "parentId": "BookmarksBar",
                                          "recordType": "BookmarkLeaf", "url": "https://example.com/"}), 50)
        self.assertEqual(self.cloudkit.received("modify"), [])
        self.assertIn("createBookmarks failed: device identifier: store is in use by another process",
                      self.host_log())

    # -- secrets -----------------------------------------------------------------

    def test_no_title_url_token_or_secret_reaches_a_log(self):
        self.cloudkit.default_results_limit = 2
        self.cloudkit.zone.add(self.bar, leaf("Private title one", "https://secret.example/one?k=v", self.bar),
                               leaf("Private title two", "https://secret.example/two", self.bar))
        _, zones, last = self.page_to_the_end()
        self.cloudkit.script("changes", error(401, "AUTHENTICATION_FAILED"))
        self.zone(last)
        self.cloudkit.record_errors = ["CONFLICT"]
        self.assertEqual(self.create({"title": "Private title three", "sortValue": 0, "parentId": "BookmarksBar",
                                      "recordType": "BookmarkLeaf", "url": "https://secret.example/three"}), 50)
        self.assertEqual(self.create({"title": "Private title four", "sortValue": 0, "parentId": "BookmarksBar",
                                      "recordType": "BookmarkLeaf", "url": "https://secret.example/four"}), 0)

        secrets = {PASSWORD, "Private title", "secret.example", "UHJpdmF0ZSB0aXRsZ"}  # the last: base64 of a title
        secrets |= {z["syncToken"] for z in zones}
        for r in self.apple.requests + self.cloudkit.requests:
            for name, value in getattr(r, "response_headers", []) or []:
                if name.lower() == "set-cookie":
                    secrets.add(value.split(";")[0].partition("=")[2].strip('"'))
        secrets.discard("")
        log = self.host_log()
        self.assertIn("CloudKit changes/zone answered", log)  # the log was written at all
        for place, text in (("diagnostic log", log), ("standard error", self.stderr.decode(errors="replace"))):
            leaked = [s for s in secrets if s in text]
            self.assertTrue(not leaked, f"{len(leaked)} secret(s) found in the {place}")


if __name__ == "__main__":
    unittest.main()
