"""The iCloud bookmarks across host processes, against the stand-ins of
Apple's sign-in and of CloudKit: paging the zone by sync token with the page
cache (one account's pages), pages made to fit through the browser, one
re-login when CloudKit refuses the session, the waits CloudKit asks for, error
answers and error dictionaries that are never taken for pages, refused and
partial writes, and new records coming back decoded."""

import base64
import json
import os
import threading
import time
import unittest

from apple_standin import AppleStandIn
from cloudkit_standin import (CloudKitStandIn, deleted, error, folder, json_answer, leaf, long_url_leaves, tab_group,
                              zone_error)
import mftest
from mftest import HostTestCase, ThrowawayCA, decode_response, encode_request, frame, run_host, unframe

APPLE_ID = "user@example.com"
PASSWORD = "correct horse battery staple"
OTHER_ID = "other@example.com"
ONE_MIB = 1024 * 1024


def page_key(dsid: str, token: str = None) -> str:
    """The store key of the host's cached page for the account and the sync token (none: the first page)."""
    return f"bookmarks_page:{len(dsid)}:{dsid}:{token or 'bookmarks_initial_sync_token'}"


def entries(count, start=0) -> list:
    return [{"title": f"B{i}", "sortValue": i, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
             "url": f"https://example.com/{i}"} for i in range(start, start + count)]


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
        self.initial_page = page_key(self.account.dsid)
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

    def page_get(self, key):
        return mftest.page_get(self.cwd, self.env, key)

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

    def test_each_call_sends_the_web_token_cloudkit_renewed_last(self):
        # CloudKit hands out a new web token with every answer; here it also
        # refuses the older ones, so that a stale one would force a sign-in.
        self.cloudkit.stale_web_token_refused = True
        self.cloudkit.default_results_limit = 2
        self.cloudkit.zone.add(self.bar, *[leaf(f"L{i}", f"https://example.com/{i}", self.bar) for i in range(4)])
        _, zones, _ = self.page_to_the_end()
        self.assertEqual(len(zones), 3)
        self.assertEqual(self.create(*entries(201)), 0)  # two calls in one command
        calls = self.cloudkit.received("changes") + self.cloudkit.received("modify")
        self.assertEqual([(r.endpoint, r.status, r.sent_newest_token) for r in calls],
                         [("changes", 200, True)] * 3 + [("modify", 200, True)] * 2)
        self.assertEqual(len(self.apple.received("complete")), 1)  # never signed in again
        self.assertIn("kept the cookies of 2 CloudKit answer(s) with the session", self.host_log())

    def test_a_last_page_whose_more_coming_is_null_is_fetched_again(self):
        self.cloudkit.zone.add(self.bar)
        page = self.zone()
        self.cloudkit.script("changes", json_answer({"zones": [dict(page, moreComing=None)]}))
        self.assertEqual(self.zone(page["syncToken"])["moreComing"], False)
        self.assertEqual(self.zone(page["syncToken"])["records"], [])  # not answered from the cache
        self.assertEqual(self.changes_requests(), 3)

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
        cases = (
            (error(503, "TRY_AGAIN_LATER"), "CloudKit changes/zone answered 503 TRY_AGAIN_LATER"),  # no wait named
            (error(500, "INTERNAL_ERROR"), "CloudKit changes/zone answered 500 INTERNAL_ERROR"),
            (error(429, "THROTTLED"), "CloudKit changes/zone answered 429 THROTTLED"),
            (json_answer({}), "CloudKit changes/zone answered 200 without a zone"),
            (json_answer({"zones": []}), "CloudKit changes/zone answered 200 without a zone"),
            (zone_error("ZONE_NOT_FOUND"), "a zone of the answer is an error ZONE_NOT_FOUND"),
        )
        for answer, words in cases:
            with self.subTest(words):
                cached = self.page_get(self.initial_page)  # the last page: asked for again every time
                self.cloudkit.script("changes", answer)
                self.assertEqual(self.get()["errorCode"], 50)
                self.assertEqual(self.page_get(self.initial_page), cached)
                self.assertIn(words, self.host_log())
                # The next request asks CloudKit again and gets the page.
                before = self.changes_requests()
                self.assertEqual(len(self.zone()["records"]), 1)
                self.assertEqual(self.changes_requests(), before + 1)
                self.assertIsNotNone(self.page_get(self.initial_page))

    def test_icloud_data_kept_from_the_web_is_a_failure_that_says_why(self):
        self.cloudkit.zone.add(self.bar)
        self.cloudkit.web_access_denied = True
        self.assertEqual(self.get()["errorCode"], 50)
        self.assertIsNone(self.page_get(self.initial_page))
        self.assertEqual(self.create(*entries(2)), 50)
        self.assertEqual(len(self.cloudkit.zone.history), 1)
        log = self.host_log()
        self.assertIn("a zone of the answer is an error ACCESS_DENIED", log)
        self.assertIn("CloudKit refused 2 of 2 new records: ACCESS_DENIED", log)
        self.assertEqual(log.count("iCloud data on the web is turned off for this account"), 2)

    def test_waits_that_cloudkit_asks_for(self):
        self.cloudkit.zone.add(self.bar)
        # Waited for, then served; never cached while throttled.
        self.cloudkit.script("changes", error(503, "TRY_AGAIN_LATER", retry_after=1, wait_in="header"))
        started = time.monotonic()
        self.assertEqual(len(self.zone()["records"]), 1)
        self.assertGreaterEqual(time.monotonic() - started, 1)
        self.assertEqual(self.changes_requests(), 2)

        # A call of createBookmarks sent again carries the same records, so
        # none is lost or created twice: after a throttled answer, and after
        # records that were each answered with a wait.
        self.cloudkit.script("modify", error(429, "THROTTLED", retry_after=1, wait_in="body"))
        self.assertEqual(self.create(*entries(3)), 0)
        self.cloudkit.record_errors = [("TRY_AGAIN_LATER", 1)] * 2
        self.assertEqual(self.create(*entries(2, start=3)), 0)
        calls = self.cloudkit.received("modify")
        self.assertEqual(len(calls), 4)
        self.assertEqual((calls[0].body, calls[2].body), (calls[1].body, calls[3].body))
        self.assertEqual(len(self.cloudkit.zone.history), 1 + 5)

        # Past the bound of 10 s (the default): at once, without waiting.
        self.cloudkit.script("changes", error(429, "THROTTLED", retry_after=30))
        started = time.monotonic()
        self.assertEqual(self.get("x")["errorCode"], 50)
        self.assertLess(time.monotonic() - started, 10)
        self.assertIn("CloudKit asked for a wait of 30 s", self.host_log())
        # A smaller bound is a setting.
        self.env["MARKFERRY_CLOUDKIT_MAX_WAIT"] = "0"
        self.cloudkit.script("changes", error(503, "TRY_AGAIN_LATER", retry_after=1))
        self.assertEqual(self.get("y")["errorCode"], 50)
        self.assertEqual(self.changes_requests(), 4)
        self.assertIn("CloudKit asked for a wait of 1 s; a command waits at most 0 s", self.host_log())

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
        self.assertEqual(asked, [None, len(first["records"])])
        records, _, _ = self.page_to_the_end(first["syncToken"])
        self.assertEqual(len(first["records"]) + len(records), 251)

    def test_an_uneven_page_is_answered_in_smaller_pages_to_the_end(self):
        # One bookmark of about 240 kB (a data: URL) first, then small ones:
        # 200 records make about 1.5 MB as written.
        big = leaf("Big", "data:text/plain;base64," + "A" * 240_000, self.bar)
        small = long_url_leaves(199, self.bar, url_length=2000)
        self.cloudkit.zone.add(big, *small)
        records, token = [], None
        while True:
            run = run_host(frame(encode_request("getBookmarks", {} if token is None else {"syncToken": token})),
                           self.env, self.cwd)
            body, _ = unframe(run.stdout)
            self.assertLessEqual(len(body), ONE_MIB)
            response = decode_response(body)
            self.assertEqual(response["errorCode"], 0)
            zone = response["payload"]["zones"][0]
            records += zone["records"]
            token = zone["syncToken"]
            if not zone["moreComing"]:
                break
        self.assertEqual([r["recordName"] for r in records], [r["recordName"] for r in [big, *small]])
        self.assertEqual(records[0]["fields"]["URLEnriched"]["value"], "data:text/plain;base64," + "A" * 240_000)
        self.assertLessEqual(self.changes_requests(), 5)

    def test_a_record_too_large_alone_goes_out_with_its_large_field_empty(self):
        huge = leaf("Huge", "https://example.com/?" + "q" * 1_500_000, self.bar)
        after = leaf("After", "https://example.com/after", self.bar)
        self.cloudkit.zone.add(self.bar, huge, after)
        records, _, _ = self.page_to_the_end()
        self.assertEqual([r["recordName"] for r in records], [self.bar["recordName"], huge["recordName"],
                                                                after["recordName"]])
        fields = records[1]["fields"]
        self.assertEqual((fields["URL"]["value"], fields["URLEnriched"]["value"]), ("", ""))
        self.assertEqual(fields["TitleEnriched"]["value"], "Huge")  # what fits stays
        self.assertIn(f'bookmark record "{huge["recordName"]}" takes', self.host_log())
        self.assertIn("without the values of URL, URLEnriched", self.host_log())
        # The value stays in iCloud as it was: nothing was written back.
        self.assertEqual(self.cloudkit.received("modify"), [])

    def test_another_account_never_sees_the_first_accounts_pages(self):
        self.cloudkit.default_results_limit = 1
        self.cloudkit.zone.add(self.bar, leaf("A's", "https://a.example/", self.bar))
        self.assertTrue(self.zone()["moreComing"])  # cached: more pages follow it
        first = self.initial_page
        self.assertIsNotNone(self.page_get(first))

        other = self.apple.add_account(OTHER_ID, PASSWORD, second_factor=False)
        self.assertEqual(self.run_command("login", {"login": OTHER_ID, "password": PASSWORD})["errorCode"], 0)
        self.assertIsNone(self.page_get(first))  # dropped at the sign-in
        before = self.changes_requests()
        self.zone()
        self.assertEqual(self.changes_requests(), before + 1)  # asked of CloudKit, not answered from A's cache
        self.assertEqual(self.cloudkit.received("changes")[-1].query_value("dsid"), other.dsid)
        self.assertIsNotNone(self.page_get(page_key(other.dsid)))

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
        many = entries(450)
        self.assertEqual(self.create(*many), 0)
        calls = self.cloudkit.received("modify")
        self.assertEqual([len(r.parsed["operations"]) for r in calls], [200, 200, 50])
        titles = [base64.b64decode(op["record"]["fields"]["Title"]["value"]).decode()
                  for r in calls for op in r.parsed["operations"]]
        self.assertEqual(titles, [e["title"] for e in many])
        self.assertEqual(len(self.cloudkit.zone.history), 450)

    def test_the_calls_of_a_command_share_one_connection(self):
        # A service that ends every connection after its answer, unannounced,
        # gets a new one for each call, and every call still goes through.
        for closes, connections in ((False, 1), (True, 3)):
            with self.subTest(closes_after_answer=closes):
                self.cloudkit.close_after_answer = closes
                calls, before = len(self.cloudkit.received("modify")), self.cloudkit.connections()
                self.assertEqual(self.create(*entries(450)), 0)
                self.assertEqual(len(self.cloudkit.received("modify")) - calls, 3)
                self.assertEqual(self.cloudkit.connections() - before, connections)

    def test_no_call_waits_on_the_store_and_a_late_failure_says_what_was_created(self):
        # The store is held by another process from the first call on: every
        # number was taken before it, and no call needs the store.
        held = open(os.path.join(self.cwd, "data.db", "lock"), "a")
        self.addCleanup(held.close)
        taken = threading.Event()

        def hold_store(request):
            if request.endpoint == "modify" and not taken.is_set():
                mftest.hold_lock(held)
                taken.set()
        self.cloudkit.before_answer = hold_store
        self.assertEqual(self.create(*entries(401)), 0)
        self.assertTrue(taken.is_set())
        # The renewed cookies, written once the calls are done, wait for the
        # store in vain: said in the log, and the command still succeeds.
        self.assertIn("cannot keep the cookies CloudKit set: store is in use by another process", self.host_log())
        self.assertEqual([len(r.parsed["operations"]) for r in self.cloudkit.received("modify")], [200, 200, 1])
        self.assertEqual(len(self.cloudkit.zone.history), 401)
        held.close()

        # The second call fails after the first created its records: 50, the
        # third is not sent, and the log names what was created.
        first_call = len(self.cloudkit.received("modify"))

        def fail_the_next(request):
            if request.endpoint == "modify" and len(self.cloudkit.received("modify")) == first_call + 1:
                self.cloudkit.script("modify", error(500, "INTERNAL_ERROR"))
        self.cloudkit.before_answer = fail_the_next
        self.assertEqual(self.create(*entries(401, start=401)), 50)
        calls = self.cloudkit.received("modify")[first_call:]
        self.assertEqual(len(calls), 2)
        created = calls[0].parsed["operations"]
        self.assertEqual(len(self.cloudkit.zone.history), 401 + 200)
        self.assertIn(f"200 new records were created before the failure: the first "
                      f"{created[0]['record']['recordName']}, the last {created[-1]['record']['recordName']}",
                      self.host_log())

    def test_nothing_is_sent_while_the_store_cannot_be_read(self):
        with open(os.path.join(self.cwd, "data.db", "lock"), "a") as held:
            mftest.hold_lock(held)
            self.assertEqual(self.create({"title": "T", "sortValue": -1, "parentId": "BookmarksBar",
                                          "recordType": "BookmarkLeaf", "url": "https://example.com/"}), 50)
        self.assertEqual(self.cloudkit.received("modify"), [])
        self.assertIn("createBookmarks failed: store is in use by another process", self.host_log())

    def test_an_empty_device_identifier_is_made_anew(self):
        self.store_set("device_id", "")
        self.assertEqual(self.create(*entries(1)), 0)
        device = self.store_get("device_id").decode()
        self.assertEqual(len(device), 36)
        sent = self.cloudkit.received("modify")[0].parsed["operations"][0]["record"]["fields"]
        self.assertEqual(sent["ParentAndPosition_deviceIdentifier"]["value"], device)
        self.assertIn("the stored device identifier was empty: a new one was made", self.host_log())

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
