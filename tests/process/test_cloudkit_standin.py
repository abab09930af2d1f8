"""The CloudKit stand-in, driven directly over HTTPS with a session from the
Apple stand-in: pins the protocol that the host's bookmark tests rely on."""

import json
import os
import subprocess
import sys
import tempfile
import time
import types
import unittest
import uuid
import zlib

from apple_standin import BROWSER_USER_AGENT, AppleStandIn
from cloudkit_standin import (CHANGES_PATH, CLOSE, MODIFY_PATH, CloudKitStandIn, Stall, b64, decode_record,
                              deleted, encode_position, error, error_answer, error_record, folder, json_answer, leaf,
                              long_url_leaves, position_json, tab_group, zone_error)
from mftest import ThrowawayCA
from test_apple_standin import CLIENT_ID, Client

DEVICE = "5E1B9C3D-7A2F-4E60-B8D4-1C9F0A3E6B27"
MIB = 1024 * 1024


def create_op(title, parent, record_type="BookmarkLeaf", url="", sort_value=0, change_id=7, device=DEVICE,
              name=None) -> dict:
    """One create operation as the host builds it."""
    fields = {}
    if record_type == "BookmarkLeaf":
        fields["TitleURLAndIdentityHash_generation"] = {"value": 1}
    fields["ParentAndPosition_generation"] = {"value": 1}
    if record_type == "BookmarkLeaf":
        fields["TitleURLAndIdentityHash_deviceIdentifier"] = {"value": device, "type": "STRING"}
    fields["ParentAndPosition_deviceIdentifier"] = {"value": device, "type": "STRING"}
    fields["Title"] = {"value": b64(title), "type": "ENCRYPTED_BYTES"}
    fields["ParentFolder"] = {"value": {"recordName": parent, "action": "NONE"}, "type": "REFERENCE"}
    fields["Position"] = (None if sort_value == -1 else
                          {"value": encode_position(change_id, sort_value, device), "type": "BYTES"})
    if record_type == "BookmarkLeaf":
        fields["URL"] = {"value": b64(url), "type": "ENCRYPTED_BYTES"}
    if record_type == "BookmarkList":
        fields["TitleAndIdentityHash_generation"] = {"value": 1}
        fields["TitleAndIdentityHash_deviceIdentifier"] = {"value": device, "type": "STRING"}
    return {"operationType": "create", "record": {"recordName": name or str(uuid.uuid4()), "recordType": record_type,
                                                  "fields": fields, "deleted": False}}


def compact(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":")).encode()


class CloudKitClient(Client):
    """Signs in through the Apple stand-in, then calls CloudKit as the host does."""

    def __init__(self, apple, database_url, dsid):
        super().__init__(apple)
        self.database_url, self.dsid = database_url, dsid

    def sign_in_without_second_factor(self, apple_id, password) -> dict:
        _, signin, _ = self.sign_in(apple_id, password)
        status, _, body = self.account_login(signin["X-Apple-Session-Token"])
        assert status == 200, status
        return json.loads(body)

    def changes(self, token=None, limit=None, *, body=None, **headers):
        zone = {"zoneID": {"zoneName": "Bookmarks", "zoneType": "REGULAR_CUSTOM_ZONE"}}
        if token is not None:
            zone["syncToken"] = token
        zone["reverse"] = True
        if limit is not None:
            zone["resultsLimit"] = limit
        sent = {"Origin": self.apple.web_origin, "Content-Type": "application/json",
                "User-Agent": BROWSER_USER_AGENT, **headers}
        url = f"{self.database_url}{CHANGES_PATH}?clientId={CLIENT_ID}&dsid={self.dsid}"
        return self.post(url, {k: v for k, v in sent.items() if v is not None},
                         compact({"zones": [zone]}) if body is None else body)

    def page(self, token=None, limit=None) -> dict:
        status, _, body = self.changes(token, limit)
        assert status == 200, (status, body)
        zones = json.loads(body)["zones"]
        assert len(zones) == 1
        return zones[0]

    def modify(self, operations, *, body=None, query=None, **headers):
        sent = {"Origin": self.apple.web_origin, "Content-Type": "text/plain;charset=UTF-8", **headers}
        query = query or f"remapEnums=true&clientId={CLIENT_ID}&dsid={self.dsid}"
        if body is None:
            body = compact({"operations": operations, "zoneID": {"zoneName": "Bookmarks"}})
        return self.post(f"{self.database_url}{MODIFY_PATH}?{query}", {k: v for k, v in sent.items() if v is not None},
                         body)


class CloudKitStandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="markferry-cloudkit-")
        cls.ca = ThrowawayCA(cls._tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        self.apple = AppleStandIn(self.ca).__enter__()
        self.addCleanup(self.apple.__exit__, None, None, None)
        self.ck = CloudKitStandIn(self.ca, self.apple).__enter__()
        self.addCleanup(self.ck.__exit__, None, None, None)
        account = self.apple.add_account("user@example.com", "pw", second_factor=False)
        self.client = CloudKitClient(self.apple, self.ck.database_url, account.dsid)
        self.info = self.client.sign_in_without_second_factor("user@example.com", "pw")
        self.bar = folder("Favorites", None, name="BookmarksBar")

    def fetch_all(self, token=None):
        """(records, pages, last token) from the token to the end."""
        records, pages = [], 0
        while True:
            page = self.client.page(token)
            records += page["records"]
            pages += 1
            token = page["syncToken"]
            if not page["moreComing"]:
                return records, pages, token

    def test_the_account_record_leads_to_the_stand_in(self):
        self.assertEqual(self.info["webservices"]["ckdatabasews"]["url"], self.ck.database_url)
        self.assertEqual(self.info["dsInfo"]["dsid"], self.client.dsid)
        with CloudKitStandIn(self.ca, self.apple, with_443=True) as other:
            info = self.client.sign_in_without_second_factor("user@example.com", "pw")
            self.assertEqual(info["webservices"]["ckdatabasews"]["url"], other.database_url + ":443")

    def test_pages_to_the_end_by_sync_token(self):
        self.ck.default_results_limit = 2
        news = folder("News & Reading", self.bar, sort_value=1)
        gone = leaf("Old", "https://old.example/", self.bar)
        seeded = self.ck.zone.add(self.bar, news, leaf("Example", "https://example.com/a?b=1&c=2", news),
                                  tab_group("Trip", self.bar), gone, deleted(gone))
        first = self.client.page()
        self.assertEqual((len(first["records"]), first["moreComing"]), (2, True))
        self.assertEqual(first["zoneID"]["zoneName"], "Bookmarks")
        self.assertEqual(first["zoneID"]["zoneType"], "REGULAR_CUSTOM_ZONE")
        records, pages, last = self.fetch_all(first["syncToken"])
        self.assertEqual(pages, 2)
        self.assertEqual([r["recordName"] for r in first["records"] + records], [r["recordName"] for r in seeded])
        self.assertEqual(first["records"][0], seeded[0])

        plain = [decode_record(r) for r in first["records"] + records]
        self.assertEqual(plain[2]["title"], "Example")
        self.assertEqual(plain[2]["url"], "https://example.com/a?b=1&c=2")
        self.assertEqual(plain[2]["parent"], news["recordName"])
        self.assertEqual(plain[1]["position"]["default"]["sortValues"][0]["sortValue"], 1)
        self.assertTrue(plain[3]["is_tab_group"])
        self.assertTrue(plain[5]["deleted"])
        self.assertTrue(all(r["created"]["timestamp"] > 0 for r in first["records"] + records[:-1]))

        # The last token asks for nothing new: an empty last page, again and again.
        for _ in range(2):
            end = self.client.page(last)
            self.assertEqual((end["records"], end["moreComing"], end["syncToken"]), ([], False, last))
        # A request without a token starts over.
        self.assertEqual(self.client.page()["records"], first["records"])

        # The zone request's limit wins over the default, up to 200.
        self.assertEqual(len(self.client.page(limit=5)["records"]), 5)
        self.assertEqual(self.ck.violations, [])

    def test_results_limit_caps_large_pages(self):
        self.ck.zone.add(*long_url_leaves(201, self.bar, url_length=2000))
        status, _, body = self.client.changes(limit=500)
        page = json.loads(body)["zones"][0]
        self.assertEqual((status, len(page["records"]), page["moreComing"]), (200, 200, True))
        # Near 1 MiB as sent, beyond it once the host adds the decoded fields.
        decoded = sum(len(decode_record(r)["url"]) + len(decode_record(r)["title"]) + 100 for r in page["records"])
        self.assertLess(len(body), MIB)
        self.assertGreater(len(body) + decoded, MIB)

        status, _, body = self.client.changes(limit=50)
        self.assertEqual(len(json.loads(body)["zones"][0]["records"]), 50)
        self.assertLess(len(body), MIB // 3)
        self.assertEqual(self.ck.violations, [])

    def test_created_records_come_back_in_a_later_page(self):
        self.ck.zone.add(self.bar)
        _, _, last = self.fetch_all()
        ops = [create_op("Caf\u00e9 <\"&'>", "BookmarksBar", url="https://example.com/caf\u00e9?q=1&r=2",
                         sort_value=3, change_id=5),
               create_op("Reading", "BookmarksBar", "BookmarkList", sort_value=-1, change_id=6),
               create_op("", "", "", sort_value=0, change_id=6)]
        status, _, body = self.client.modify(ops)
        self.assertEqual(status, 200)
        answered = json.loads(body)["records"]
        self.assertEqual([r["recordName"] for r in answered], [op["record"]["recordName"] for op in ops])

        page = self.client.page(last)
        self.assertEqual((page["moreComing"], [r["recordName"] for r in page["records"]]),
                         (False, [op["record"]["recordName"] for op in ops]))
        bookmark, reading, untyped = page["records"]
        self.assertEqual(bookmark["fields"]["ParentFolder"]["value"]["zoneID"]["zoneName"], "Bookmarks")
        self.assertEqual(bookmark["fields"]["ParentAndPosition_generation"], {"value": 1, "type": "INT64"})
        self.assertNotIn("Position", reading["fields"])
        self.assertEqual((reading["recordType"], untyped["recordType"]), ("BookmarkList", ""))
        plain = decode_record(bookmark)
        self.assertEqual((plain["title"], plain["url"], plain["parent"]),
                         ("Caf\u00e9 <\"&'>", "https://example.com/caf\u00e9?q=1&r=2", "BookmarksBar"))
        self.assertEqual(plain["position"], json.loads(position_json(5, 3, DEVICE)))
        self.assertEqual(self.ck.violations, [])

    def test_session_and_account_checks(self):
        stranger = CloudKitClient(self.apple, self.ck.database_url, self.client.dsid)  # cookies of its own: none
        wrong_dsid = CloudKitClient(self.apple, self.ck.database_url, "20000099999")
        wrong_dsid.opener = self.client.opener  # the signed-in session's cookies

        # A session whose PCS cookie has expired, its cookies sent all the same.
        self.apple.pcs_cookie_expiry = -60
        expired_session = CloudKitClient(self.apple, self.ck.database_url, self.client.dsid)
        _, signin, _ = expired_session.sign_in("user@example.com", "pw")
        _, headers, _ = expired_session.account_login(signin["X-Apple-Session-Token"])
        expired = "; ".join(c.split(";")[0] for c in headers.get_all("Set-Cookie"))
        cases = [
            # (what, client, headers, words of the violation, or None: not the host's fault)
            ("no cookies", stranger, {}, None),
            ("expired PCS cookie", stranger, {"Cookie": expired}, None),
            ("another account's dsid", wrong_dsid, {}, "dsid"),
            ("session ended", self.client, {}, None),
        ]
        for what, client, extra, words in cases:
            with self.subTest(what):
                del self.ck.violations[:]
                if what == "session ended":
                    self.assertEqual(client.changes()[0], 200)
                    self.apple.end_web_sessions()
                status, _, body = client.changes(**extra)
                answer = json.loads(body)
                self.assertEqual((status, answer["serverErrorCode"]), (401, "AUTHENTICATION_FAILED"))
                self.assertTrue(answer["uuid"] and answer["reason"])
                self.assertEqual(client.modify([], **extra)[0], 401)
                if words is None:
                    self.assertEqual(self.ck.violations, [])
                else:
                    self.assertTrue(self.ck.violations and all(words in v for v in self.ck.violations),
                                    self.ck.violations)

    def test_requests_that_break_the_rules_are_refused_and_recorded(self):
        zone_id = {"zoneName": "Bookmarks", "zoneType": "REGULAR_CUSTOM_ZONE"}
        leaf_op = create_op("T", "BookmarksBar")

        def changed(op, record_type=None, **fields):
            op = json.loads(json.dumps(op))
            op["record"]["fields"].update(fields)
            if record_type is not None:
                op["record"]["recordType"] = record_type
            return op

        unescaped = b64(zlib.compress(position_json(1, 0, DEVICE).encode(), 6))
        cases = [
            # (what, call, words in the violation)
            ("wrong content type", lambda c: c.changes(**{"Content-Type": "text/plain"}), "Content-Type"),
            ("no origin", lambda c: c.changes(Origin=None), "Origin"),
            ("no browser user agent", lambda c: c.changes(**{"User-Agent": "curl/8"}), "User-Agent"),
            ("identity header", lambda c: c.changes(scnt="x"), "scnt"),
            ("empty sync token", lambda c: c.changes(""), "syncToken"),
            ("reverse false", lambda c: c.changes(body=compact({"zones": [{"zoneID": zone_id, "reverse": False}]})),
             "reverse"),
            ("not compact", lambda c: c.changes(body=json.dumps({"zones": [dict(zoneID=zone_id, reverse=True)]})
                                                .encode()), "compact"),
            ("not JSON", lambda c: c.changes(body=b"zones"), "not JSON"),
            ("modify as JSON", lambda c: c.modify([], **{"Content-Type": "application/json"}), "Content-Type"),
            ("modify without remapEnums", lambda c: c.modify([], query=f"clientId={CLIENT_ID}&dsid={c.dsid}"),
             "query"),
            ("lower-case clientId", lambda c: c.modify([], query=f"remapEnums=true&clientId={CLIENT_ID.lower()}"
                                                                 f"&dsid={c.dsid}"), "clientId"),
            ("zone type in modify", lambda c: c.modify([], body=compact({"operations": [], "zoneID": zone_id})),
             "zoneID"),
            ("upper-case record name", lambda c: c.modify([create_op("T", "B", name=str(uuid.uuid4()).upper())]),
             "recordName"),
            ("list fields on a leaf", lambda c: c.modify([changed(create_op("T", "B", "BookmarkList"),
                                                                  "BookmarkLeaf")]), "field keys"),
            ("generation as text", lambda c: c.modify([changed(leaf_op, ParentAndPosition_generation={
                "value": "1"})]), "ParentAndPosition_generation"),
            ("unpadded title", lambda c: c.modify([changed(leaf_op, Title={"value": "YWJ",
                                                                           "type": "ENCRYPTED_BYTES"})]), "Base64"),
            ("position not escaped", lambda c: c.modify([changed(leaf_op, Position={"value": unescaped,
                                                                                     "type": "BYTES"})]),
             "HTML-escaped"),
            ("position of another device", lambda c: c.modify([changed(leaf_op, Position={
                "value": encode_position(1, 0, "0" * 8 + DEVICE[8:]), "type": "BYTES"})]), "deviceIdentifier"),
            ("action other than NONE", lambda c: c.modify([changed(leaf_op, ParentFolder={
                "value": {"recordName": "B", "action": "DELETE_SELF"}, "type": "REFERENCE"})]), "ParentFolder"),
        ]
        for what, call, words in cases:
            with self.subTest(what):
                del self.ck.violations[:]
                status, _, body = call(self.client)
                self.assertEqual((status, json.loads(body)["serverErrorCode"]), (400, "BAD_REQUEST"))
                self.assertTrue(self.ck.violations and any(words in v for v in self.ck.violations),
                                self.ck.violations)
        self.assertEqual(self.ck.zone.history, [])

    def test_refusals_and_record_errors_the_service_answers(self):
        # Not the host's faults: no violations.
        status, _, body = self.client.changes("HwoAAAAAc29tZWJvZHkgZWxzZSdz")
        self.assertEqual((status, json.loads(body)["serverErrorCode"]), (400, "BAD_REQUEST"))

        ops = [create_op(f"B{i}", "BookmarksBar", change_id=i) for i in range(201)]
        status, _, body = self.client.modify(ops)
        self.assertEqual((status, json.loads(body)["serverErrorCode"]), (400, "BAD_REQUEST"))
        self.assertEqual(self.ck.zone.history, [])

        self.ck.record_errors = ["QUOTA_EXCEEDED", None]
        status, _, body = self.client.modify(ops[:3])
        answers = json.loads(body)["records"]
        self.assertEqual(status, 200)
        self.assertEqual(answers[0], {"recordName": ops[0]["record"]["recordName"], "reason": "quota exceeded",
                                      "serverErrorCode": "QUOTA_EXCEEDED"})
        self.assertEqual([a.get("serverErrorCode") for a in answers[1:]], [None, None])

        status, _, body = self.client.modify([ops[1], ops[3]])
        self.assertEqual([a.get("serverErrorCode") for a in json.loads(body)["records"]], ["CONFLICT", None])
        self.assertEqual([r["recordName"] for r in self.ck.zone.history],
                         [op["record"]["recordName"] for op in (ops[1], ops[2], ops[3])])
        self.assertEqual(self.ck.violations, [])

    def test_scripted_answers(self):
        self.ck.zone.add(self.bar)
        self.ck.script("changes", error(429, "THROTTLED", retry_after=30), error(421, "AUTHENTICATION_REQUIRED"),
                       Stall(0.5), CLOSE)
        self.ck.script("modify", error(500, "INTERNAL_ERROR"), error(503, "TRY_AGAIN_LATER"))

        status, _, body = self.client.changes()
        self.assertEqual((status, json.loads(body)["serverErrorCode"], json.loads(body)["retryAfter"]),
                         (429, "THROTTLED", 30))
        status, _, body = self.client.changes()
        self.assertEqual((status, json.loads(body)["serverErrorCode"]), (421, "AUTHENTICATION_REQUIRED"))
        started = time.monotonic()
        self.assertEqual(self.client.page()["records"], [self.bar])
        self.assertGreaterEqual(time.monotonic() - started, 0.5)
        with self.assertRaises(OSError):  # closed without an answer
            self.client.changes()
        self.assertEqual(self.client.changes()[0], 200)

        for want in ((500, "INTERNAL_ERROR"), (503, "TRY_AGAIN_LATER")):
            status, _, body = self.client.modify([create_op("T", "BookmarksBar")])
            self.assertEqual((status, json.loads(body)["serverErrorCode"]), want)
        self.assertEqual(len(self.ck.zone.history), 1)  # a scripted answer creates nothing
        self.assertEqual([r.status for r in self.ck.requests], [429, 421, 200, 0, 200, 500, 503])
        self.assertEqual(self.ck.received("modify")[0].parsed["zoneID"], {"zoneName": "Bookmarks"})
        self.assertEqual(self.ck.violations, [])

    def test_errors_inside_a_200_and_the_forms_of_throttling(self):
        gone = error_record("NOT_FOUND")
        self.ck.zone.add(self.bar, gone)
        self.assertEqual(self.client.page()["records"], [self.bar, gone])

        # The web kept out of the account's iCloud data: the zone, and every new record, is ACCESS_DENIED.
        self.ck.web_access_denied = True
        status, _, body = self.client.changes()
        zone = json.loads(body)["zones"][0]
        self.assertEqual((status, zone["serverErrorCode"], zone["zoneID"]["zoneName"], "records" in zone),
                         (200, "ACCESS_DENIED", "Bookmarks", False))
        ops = [create_op("T", "BookmarksBar"), create_op("U", "BookmarksBar")]
        status, _, body = self.client.modify(ops)
        self.assertEqual([r["serverErrorCode"] for r in json.loads(body)["records"]], ["ACCESS_DENIED"] * 2)
        self.ck.web_access_denied = False

        self.ck.record_errors = [("THROTTLED", 3), None]
        status, _, body = self.client.modify(ops)
        first, second = json.loads(body)["records"]
        self.assertEqual((first["serverErrorCode"], first["retryAfter"], second["recordName"]),
                         ("THROTTLED", 3, ops[1]["record"]["recordName"]))

        self.ck.script("changes", error(429, "THROTTLED", retry_after=5, wait_in="header"),
                       error(503, "TRY_AGAIN_LATER", retry_after=6, wait_in="body"), error(503, "TRY_AGAIN_LATER"),
                       zone_error("RETRY_LATER", retry_after=2), zone_error("ZONE_NOT_FOUND"),
                       error_answer("THROTTLED", retry_after=1), json_answer({}), json_answer({"zones": []}))
        seen = []
        for _ in range(8):
            status, headers, body = self.client.changes()
            doc = json.loads(body)
            item = doc["zones"][0] if doc.get("zones") else doc
            seen.append((status, dict(headers).get("Retry-After"), item.get("serverErrorCode"),
                         item.get("retryAfter")))
        self.assertEqual(seen, [(429, "5", "THROTTLED", None), (503, None, "TRY_AGAIN_LATER", 6),
                                (503, None, "TRY_AGAIN_LATER", None), (200, None, "RETRY_LATER", 2),
                                (200, None, "ZONE_NOT_FOUND", None), (200, None, "THROTTLED", 1),
                                (200, None, None, None), (200, None, None, None)])
        self.assertEqual(self.ck.violations, [])

    def test_demo_pages_through_a_zone_and_takes_new_records(self):
        with tempfile.TemporaryDirectory() as tmp:
            port_file = os.path.join(tmp, "standin.json")
            script = os.path.join(os.path.dirname(__file__), "..", "support", "cloudkit_standin.py")
            proc = subprocess.Popen([sys.executable, script, "--demo", "--ca-dir", os.path.join(tmp, "ca"),
                                     "--port-file", port_file], stderr=subprocess.PIPE)
            try:
                deadline = time.time() + 30
                while not os.path.exists(port_file) and proc.poll() is None and time.time() < deadline:
                    time.sleep(0.05)
                with open(port_file) as f:
                    env = json.load(f)
                demo = types.SimpleNamespace(
                    identity_base_url=env["MARKFERRY_IDENTITY_BASE_URL"], web_origin=env["MARKFERRY_WEB_ORIGIN"],
                    setup_base_url=env["MARKFERRY_SETUP_BASE_URL"], ca=types.SimpleNamespace(cert=env["MARKFERRY_CA_FILE"]))
                client = CloudKitClient(demo, None, None)
                _, signin, _ = client.sign_in("demo@example.com", "demo-password")
                session = client.session(signin)
                client.request_code(session)
                client.security_code(session, "123456")
                _, trust, _ = client.trust(session)
                info = json.loads(client.account_login(trust["X-Apple-Session-Token"])[2])
                url = info["webservices"]["ckdatabasews"]["url"]
                self.assertTrue(url.endswith(":443"), url)
                client.database_url, client.dsid = url.replace(":443", ""), info["dsInfo"]["dsid"]

                records, pages, token = [], 0, None
                while True:
                    page = client.page(token)
                    records, pages, token = records + page["records"], pages + 1, page["syncToken"]
                    if not page["moreComing"]:
                        break
                self.assertGreaterEqual(pages, 2)
                plain = [decode_record(r) for r in records]
                self.assertTrue(any(r["is_tab_group"] for r in plain))
                self.assertTrue(any(r["deleted"] for r in plain))

                op = create_op("Made in the demo", "BookmarksBar", "BookmarkList")
                self.assertEqual(client.modify([op])[0], 200)
                self.assertEqual([decode_record(r)["title"] for r in client.page(token)["records"]],
                                 ["Made in the demo"])
            finally:
                proc.terminate()
                _, err = proc.communicate(timeout=30)
            self.assertIn(b"demo@example.com", err)


if __name__ == "__main__":
    unittest.main()
