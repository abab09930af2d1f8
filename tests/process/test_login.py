"""The iCloud sign-in across host processes, against the stand-in of Apple's
identity and setup services: result codes, the records each answer leaves in
the store, what the host sends, and that no secret reaches a log."""

import base64
import json
import os
import unittest

import srp6a
from apple_standin import BROWSER_USER_AGENT, IDENTITY_NAME, PCS_COOKIE, SETUP_NAME, AppleStandIn
from cloudkit_standin import CloudKitStandIn
import mftest
from mftest import HostTestCase, Response, StandIn, ThrowawayCA, run_host, frame, encode_request

APPLE_ID = "user@example.com"
PASSWORD = "correct horse battery staple"
CODE = "246810"
RECORDS = ("login_info", "sign_in_result", "trusted_token", "account", "auth_cookie")


class SignInTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.ca = ThrowawayCA(self.tmp)
        self.apple = AppleStandIn(self.ca)
        self.enterContext(self.apple)
        self.env.update(self.apple.env())
        self.env["TZ"] = "UTC"
        self.stderr = b""

    def tearDown(self):
        self.assertEqual(self.apple.violations, [], "the host sent what Apple would refuse")
        super().tearDown()

    # -- helpers ---------------------------------------------------------------

    def assertSecretEqual(self, got, expected, what):
        """Compares tokens and session identifiers without printing them."""
        self.assertTrue(got == expected, f"{what} differs")

    def run_command(self, command, payload=None) -> dict:
        run = run_host(frame(encode_request(command, payload)), self.env, self.cwd)
        self.stderr += run.stderr
        self.assertEqual(run.status, 0)
        return run.response()

    def code(self, command, payload=None) -> int:
        return self.run_command(command, payload)["errorCode"]

    def login(self, apple_id=APPLE_ID, password=PASSWORD) -> int:
        return self.code("login", {"login": apple_id, "password": password})

    def second_factor(self, code=CODE) -> int:
        return self.code("login2FaCommand", {"code": code})

    def store_get(self, key):
        return mftest.store_get(self.cwd, self.env, key)

    def store_set(self, key, value):
        mftest.store_set(self.cwd, self.env, key, value)

    def snapshot(self) -> dict:
        return {key: self.store_get(key) for key in RECORDS}

    def changed(self, before: dict) -> list:
        after = self.snapshot()
        return [key for key in RECORDS if before[key] != after[key]]

    # -- the transitions of "login" ----------------------------------------------

    def test_login_answers_and_the_records_they_leave(self):
        rows = [
            # (name, account options, stand-in knobs, expected code, records written)
            # Nothing of a login is kept before the identity service took the password.
            ("wrong password", {"password": "other"}, {}, 100, []),
            ("locked", {"locked": True}, {}, 102, []),
            ("second factor needed", {}, {}, 103, ["login_info", "sign_in_result", "auth_cookie"]),
            ("no second factor", {"second_factor": False}, {}, 0,
             ["login_info", "sign_in_result", "account", "auth_cookie"]),
            ("409 of another auth type, session refused", {}, {"signin_auth_type": "sa"}, 51,
             ["login_info", "sign_in_result", "auth_cookie"]),
            ("sign-in 500, session refused", {}, {"signin_status": 500}, 51, ["sign_in_result", "auth_cookie"]),
            ("account login fails", {"second_factor": False}, {"account_login_status": 500}, 50,
             ["login_info", "sign_in_result", "auth_cookie"]),
        ]
        for name, account, knobs, code, written in rows:
            with self.subTest(name):
                self.cwd = os.path.join(self.tmp, name.replace(" ", "-").replace(",", ""))
                os.makedirs(self.cwd)
                self.apple.accounts.clear()
                options = {"second_factor": True, **account}
                password = options.pop("password", PASSWORD)
                self.apple.add_account(APPLE_ID, PASSWORD, code=CODE, **options)
                for knob, value in knobs.items():
                    setattr(self.apple, knob, value)
                before = self.snapshot()
                self.assertEqual(self.login(password=password), code)
                self.assertEqual(self.changed(before), written)
                for knob in knobs:
                    setattr(self.apple, knob, None)

    def test_one_connection_per_service_and_command(self):
        self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
        for command, answer, calls in ((self.login, 103, 3), (self.second_factor, 0, 3)):
            with self.subTest(command.__name__):
                before = len(self.apple.requests), self.apple.connections(IDENTITY_NAME), self.apple.connections(SETUP_NAME)
                self.assertEqual(command(), answer)
                self.assertGreaterEqual(len(self.apple.requests) - before[0], calls)
                self.assertEqual(self.apple.connections(IDENTITY_NAME) - before[1], 1)
                self.assertEqual(self.apple.connections(SETUP_NAME) - before[2], 0 if answer == 103 else 1)

    def test_login_with_an_unreachable_setup_service_answers_50(self):
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        self.env["MARKFERRY_SETUP_BASE_URL"] = "https://setup.icloud.localhost:9"
        self.assertEqual(self.login(), 50)
        self.assertIsNone(self.store_get("account"))

    # -- the SRP exchange ----------------------------------------------------------

    def test_sign_in_proves_the_password_without_sending_it(self):
        rows = [
            # (protocol, password of the account, password sent, expected code)
            ("s2k", PASSWORD, PASSWORD, 0),
            ("s2k_fo", PASSWORD, PASSWORD, 0),
            ("s2k_fo", "pässwörd ✓", "pässwörd ✓", 0),  # UTF-8 before the digest
            ("s2k", PASSWORD, "Correct horse battery staple", 100),
            ("s2k_fo", PASSWORD, PASSWORD.upper(), 100),
        ]
        for protocol, password, sent, code in rows:
            with self.subTest(protocol=protocol, code=code):
                self.cwd = os.path.join(self.tmp, f"{protocol}-{len(self.apple.exchanges)}")
                os.makedirs(self.cwd)
                del self.apple.requests[:]
                self.apple.accounts.clear()
                self.apple.add_account(APPLE_ID, password, second_factor=False, protocol=protocol, iterations=1500)
                self.assertEqual(self.login(password=sent), code)
                self.assertEqual([r.endpoint for r in self.apple.requests][:3], ["signinPage", "init", "complete"])
                init, complete = self.apple.received("init")[0].json(), self.apple.received("complete")[0].json()
                self.assertEqual(len(base64.b64decode(init["a"])), 256)
                self.assertEqual((init["accountName"], complete["accountName"]), (APPLE_ID, APPLE_ID))
                exchange = self.apple.exchanges[-1]
                self.assertEqual(base64.b64decode(complete["m1"]) == exchange.secrets.M1, code == 0)
                if code == 0:
                    self.assertSecretEqual(base64.b64decode(complete["m2"]), exchange.secrets.M2, "m2")
                for r in self.apple.requests:
                    self.assertNotIn(sent.encode(), r.body, f"the password went to {r.endpoint}")
        self.assertIn("sign-in through SRP", self.host_log())

    def test_service_without_srp_gets_the_password_only_where_a_setting_allows_it(self):
        self.apple.srp = False
        self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
        # By default the password goes to nobody who cannot take a proof.
        self.assertEqual(self.login(), 50)
        self.assertEqual([r.endpoint for r in self.apple.requests], ["signinPage", "init"])
        self.assertIn("does not offer SRP", self.host_log())
        del self.apple.requests[:]
        self.env["MARKFERRY_PASSWORD_SIGN_IN"] = "1"
        self.assertEqual(self.login(password="wrong"), 100)
        self.assertEqual(self.login(), 103)
        self.assertEqual(self.second_factor(), 0)
        self.assertEqual([r.endpoint for r in self.apple.requests],
                         ["signinPage", "init", "signin", "signinPage", "init", "signin", "authState", "requestcode",
                          "securitycode", "trust", "accountLogin"])
        self.assertEqual([r.status for r in self.apple.received("init")], [404, 404])
        self.assertEqual(self.apple.received("signin")[1].json()["password"], PASSWORD)
        self.assertIn("predates SRP", self.host_log())

    def test_init_answers_that_cannot_prove_the_password(self):
        b64 = lambda n: base64.b64encode(srp6a.raw(n)).decode()
        rows = [
            # (what, fields replacing those of the init answer, expected code, whether complete follows)
            ("another salt", {"salt": base64.b64encode(b"another salt").decode()}, 100, True),
            ("another B", {"b": b64(srp6a.N - 5)}, 100, True),
            ("another iteration count", {"iteration": 1000}, 100, True),
            ("B is zero", {"b": base64.b64encode(bytes(256)).decode()}, 50, False),
            ("B is N", {"b": b64(srp6a.N)}, 50, False),
            ("B is 2N", {"b": b64(2 * srp6a.N)}, 50, False),
            ("unknown protocol", {"protocol": "s2k_v2"}, 50, False),
            ("endless key derivation", {"iteration": 2**31 - 1}, 50, False),
            ("no c", {"c": None}, 50, False),
            ("b not base64", {"b": "not base64!"}, 50, False),
        ]
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        for what, fields, code, completes in rows:
            with self.subTest(what):
                del self.apple.requests[:]
                self.apple.init_answer = fields
                self.assertEqual(self.login(), code)
                self.assertEqual(bool(self.apple.received("complete")), completes)
        self.apple.init_answer = None
        # An init that refuses outright: 401 and 403 read as refused sign-ins, anything else fails;
        # the same when the status comes as a 200 with X-Apple-I-Rscd.
        for rscd in (False, True):
            for status, code in ((401, 100), (403, 102), (503, 50)):
                with self.subTest(init_status=status, rscd=rscd):
                    del self.apple.requests[:]
                    self.apple.init_status, self.apple.rscd = status, rscd
                    self.assertEqual(self.login(), code)
                    self.assertEqual(self.apple.received("complete"), [])
        self.apple.init_status, self.apple.rscd = None, False
        self.assertEqual(self.login(), 0)

    def test_proof_of_work_goes_with_init_and_complete_only_when_asked(self):
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        for bits in (None, 0, 11):
            with self.subTest(bits=bits):
                del self.apple.requests[:]
                self.apple.hashcash_bits = bits
                self.assertEqual(self.login(), 0)
                stamps = [r.header("X-Apple-HC") for r in self.apple.received("init") + self.apple.received("complete")]
                if bits is None:
                    self.assertEqual(stamps, [None, None])
                else:
                    self.assertEqual(len(set(stamps)), 1)
                    self.assertRegex(stamps[0], rf"^1:{bits}:20\d{{12}}:[0-9a-f]{{32}}::\d+$")
                # The stand-in checks each stamp: its challenge, date, work and smallest counter.

    # -- the second factor -------------------------------------------------------

    def assertNewestSessionSent(self):
        """Every identity call after the sign-in sent the session headers of
        the newest answer before it."""
        kept = {}
        for r in self.apple.requests:
            if r.endpoint in ("authState", "requestcode", "phone", "securitycode", "phonecode", "repair", "trust"):
                for name in ("X-Apple-ID-Session-Id", "scnt", "X-Apple-Auth-Attributes"):
                    if name in kept:
                        self.assertSecretEqual(r.header(name), kept[name], f"{name} of {r.endpoint}")
            for name, value in r.response_headers:
                if name in ("X-Apple-ID-Session-Id", "scnt", "X-Apple-Auth-Attributes"):
                    kept[name] = value

    def test_second_factor_asks_for_the_code_retries_then_trusts(self):
        rows = [
            # (what, stand-in knobs, the code's status when right, records a wrong code writes)
            ("as the service answers today", {}, 409, ["sign_in_result", "auth_cookie"]),
            ("before mid-2026: a right code answered 204, trust by POST", {"code_answer_legacy": True,
                                                                          "trust_post_only": True}, 204, []),
            ("every status in X-Apple-I-Rscd", {"rscd": True}, 409, ["sign_in_result", "auth_cookie"]),
        ]
        for what, knobs, accepted, written in rows:
            with self.subTest(what):
                self.cwd = os.path.join(self.tmp, str(len(self.apple.requests)))
                os.makedirs(self.cwd)
                del self.apple.requests[:]
                self.apple.accounts.clear()
                self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
                for knob, value in knobs.items():
                    setattr(self.apple, knob, value)
                self.assertEqual(self.login(), 103)
                # No code arrives by itself: the host asked for one on the trusted devices.
                self.assertEqual([r.endpoint for r in self.apple.requests],
                                 ["signinPage", "init", "complete", "authState", "requestcode"])
                self.assertEqual(self.apple.received("complete")[0].json()["trustTokens"], [])

                before = self.snapshot()
                self.assertEqual(self.second_factor("000000"), 104)
                self.assertEqual(self.changed(before), written)
                self.assertEqual(self.second_factor(), 0)
                self.assertEqual(self.apple.received("securitycode")[-1].status, accepted)
                self.assertEqual([r.json() for r in self.apple.received("securitycode")],
                                 [{"securityCode": {"code": "000000"}}, {"securityCode": {"code": CODE}}])
                self.assertSecretEqual(self.store_get("trusted_token").decode(),
                                       self.apple.accounts[APPLE_ID].trust_tokens[-1], "stored trust token")
                self.assertEqual([r.method for r in self.apple.received("trust")],
                                 ["GET", "POST"] if knobs.get("trust_post_only") else ["GET"])
                for r in self.apple.received("securitycode") + self.apple.received("trust"):
                    self.assertEqual(r.header("Host"), f"idmsa.apple.localhost:{self.apple.port}")
                self.assertNewestSessionSent()
                for knob in knobs:
                    setattr(self.apple, knob, False)

        info = self.run_command("getUserInfo")
        self.assertEqual(info["errorCode"], 0)
        payload = info["payload"]
        self.assertEqual(list(payload)[:4], ["dsInfo", "hasMinimumDeviceForPhotosWeb", "iCDPEnabled",
                                             "webservices"])
        self.assertEqual(len(payload), 16)
        self.assertEqual(len(payload["dsInfo"]), 39)
        self.assertEqual(len(payload["webservices"]), 28)
        self.assertEqual(payload["dsInfo"]["dsid"], self.apple.accounts[APPLE_ID].dsid)

    def test_a_code_by_text_message_where_no_trusted_device_takes_one(self):
        rows = [
            # (state form, layout, the number as the host must send it back)
            ("page", "2026", {"id": 5, "nonFTEU": True}),  # the numbers only under bridgeInitiateData
            ("json", "2026", {"id": 5, "nonFTEU": True}),
            ("json", "twoSV", {"id": 5}),
            ("json", "nested", {"id": 5}),
            ("json", "list", {"id": 5}),
            ("json", "single", {"id": 5}),
        ]
        for form, layout, number in rows:
            with self.subTest(f"{form}, {layout}"):
                self.cwd = os.path.join(self.tmp, f"{form}-{layout}")
                os.makedirs(self.cwd)
                del self.apple.requests[:]
                self.apple.accounts.clear()
                self.apple.auth_state_form, self.apple.auth_state_layout = form, layout
                self.apple.add_account(APPLE_ID, PASSWORD, code=CODE, code_delivery="sms",
                                       phones=[(5, "+44 ••••• •••123", True), (6, "+1 (•••) •••-••42", False)])
                self.assertEqual(self.login(), 103)
                # The state says there is no trusted device: straight to a text message.
                self.assertEqual([r.endpoint for r in self.apple.requests][3:], ["authState", "phone"])
                self.assertEqual(self.apple.received("phone")[0].json(), {"phoneNumber": number, "mode": "sms"})
                self.assertEqual(self.second_factor("999999"), 104)
                self.assertEqual(self.second_factor(), 0)
                self.assertEqual(self.apple.received("phonecode")[-1].json(),
                                 {"securityCode": {"code": CODE}, "phoneNumber": number, "mode": "sms"})
                self.assertNewestSessionSent()
        self.apple.auth_state_form, self.apple.auth_state_layout = "page", "2026"

    def test_a_right_code_answered_409_without_a_session_token_is_accepted(self):
        self.apple.code_valid_without_token = True
        self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
        self.assertEqual(self.login(), 103)
        self.assertEqual(self.second_factor("000000"), 104)
        self.assertEqual(self.second_factor(), 0)
        accepted = self.apple.received("securitycode")[-1]
        self.assertEqual(accepted.status, 409)
        self.assertNotIn("x-apple-session-token", [k.lower() for k, _ in accepted.response_headers])
        self.assertEqual([r.endpoint for r in self.apple.requests][-2:], ["trust", "accountLogin"])
        self.assertSecretEqual(self.store_get("trusted_token").decode(),
                               self.apple.accounts[APPLE_ID].trust_tokens[-1], "stored trust token")
        self.assertNewestSessionSent()
        # Trusted: the next sign-in needs no code.
        self.assertEqual(self.login(), 0)

    def test_an_account_with_security_keys_only_cannot_be_sent_a_code(self):
        rows = [
            # (the sign-in says so, endpoints after the sign-in, what the log says)
            (True, [], "signs in with security keys (the sign-in answer holds \"fsaChallenge\")"),
            (False, ["authState"], "security keys only"),  # told by the state alone
        ]
        for challenge, after, words in rows:
            with self.subTest(challenge=challenge):
                self.cwd = os.path.join(self.tmp, str(challenge))
                os.makedirs(self.cwd)
                del self.apple.requests[:]
                self.apple.security_key_challenge = challenge
                self.apple.add_account(APPLE_ID, PASSWORD, code_delivery="key")
                self.assertEqual(self.login(), 50)
                self.assertEqual([r.endpoint for r in self.apple.requests][3:], after)
                self.assertIsNone(self.store_get("sign_in_result"))
                self.assertIn(words, self.host_log())
        self.apple.security_key_challenge = True

    def test_a_trusted_sign_in_asked_for_an_escrow_exchange_is_noted_and_asks_for_a_code(self):
        self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
        self.assertEqual(self.login(), 103)
        self.assertEqual(self.second_factor(), 0)
        self.apple.edp_header = True
        self.assertEqual(self.login(), 103)
        log = self.host_log()
        self.assertIn("with X-Apple-EDP: the identity service asks for an exchange this host does not make", log)
        edp = [v for k, v in self.apple.received("complete")[-1].response_headers if k == "X-Apple-EDP"]
        self.assertEqual(len(edp), 1)
        self.assertTrue(edp[0] not in log, "the header's value is in the diagnostic log")
        self.assertEqual(self.second_factor(), 0)

    def test_mixed_case_apple_id_is_proven_in_lower_case(self):
        typed = "Jane.Doe@Example.com"
        self.apple.add_account(typed, PASSWORD, second_factor=False)
        self.assertEqual(self.login(apple_id=typed), 0)
        init, complete = self.apple.received("init")[0].json(), self.apple.received("complete")[0].json()
        self.assertEqual((init["accountName"], complete["accountName"]), (typed.lower(), typed.lower()))
        # What the user typed is what the host keeps.
        self.assertEqual(json.loads(self.store_get("login_info"))["login"], typed)

    def test_a_sign_in_answered_412_is_repaired_then_goes_on(self):
        cloudkit = self.enterContext(CloudKitStandIn(self.ca, self.apple))
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        self.apple.complete_412 = True
        self.assertEqual(self.login(), 0)
        self.assertEqual([r.endpoint for r in self.apple.requests][2:], ["complete", "repair", "accountLogin"])
        self.assertEqual(self.apple.received("repair")[0].body, b"{}")
        self.assertNewestSessionSent()
        # A repaired sign-in was accepted: its login and key are kept, and the
        # next expired session signs in again without asking the user.
        kept = self.store_get("login_info")
        self.assertIsNotNone(kept, "the repaired sign-in kept no login")
        self.assertEqual(list(json.loads(kept)), ["login", "passwordKey", "salt", "iterations", "protocol"])
        self.apple.end_web_sessions()
        del self.apple.requests[:]
        self.assertEqual(self.code("getBookmarks", {}), 0)
        self.assertEqual([r.endpoint for r in self.apple.requests],
                         ["signinPage", "init", "complete", "repair", "accountLogin"])
        self.assertEqual(cloudkit.violations, [])

        self.apple.repair_status = 400
        self.assertEqual(self.login(), 50)
        self.assertEqual(self.apple.requests[-1].endpoint, "repair")
        self.assertIn("repair step", self.host_log())

    def test_status_in_x_apple_i_rscd(self):
        self.apple.rscd = True
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        self.assertEqual(self.login(password="wrong"), 100)
        self.assertEqual(self.apple.received("complete")[0].status, 401)  # sent as 200 with the header
        self.assertEqual(self.login(), 0)

    def test_the_password_is_never_kept_a_key_signs_in_again(self):
        with CloudKitStandIn(self.ca, self.apple) as cloudkit:
            self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
            self.assertEqual(self.login(), 0)
            kept = json.loads(self.store_get("login_info"))
            self.assertEqual(list(kept), ["login", "passwordKey", "salt", "iterations", "protocol"])
            account = self.apple.accounts[APPLE_ID]
            self.assertSecretEqual(base64.b64decode(kept["passwordKey"]),
                                   srp6a.password_key(PASSWORD, account.salt, account.iterations, account.protocol),
                                   "kept key")

            # CloudKit ends the session: the host signs in again with the key alone.
            self.apple.end_web_sessions()
            del self.apple.requests[:]
            self.assertEqual(self.code("getBookmarks", {}), 0)
            self.assertEqual([r.endpoint for r in self.apple.requests],
                             ["signinPage", "init", "complete", "accountLogin"])

            # A password kept by an earlier version signs in once, and is replaced by its key.
            self.store_set("login_info", json.dumps({"login": APPLE_ID, "password": PASSWORD}))
            self.apple.end_web_sessions()
            self.assertEqual(self.code("getBookmarks", {}), 0)
            self.assertEqual(list(json.loads(self.store_get("login_info"))),
                             ["login", "passwordKey", "salt", "iterations", "protocol"])

            # The password changed (a new salt): the key proves nothing, and the extension must ask.
            self.apple.add_account(APPLE_ID, "a new password", second_factor=False)
            self.apple.end_web_sessions()
            del self.apple.requests[:]
            self.assertEqual(self.code("getBookmarks", {}), 51)
            self.assertEqual([r.endpoint for r in self.apple.requests], ["signinPage", "init"])
            self.assertEqual(cloudkit.violations, [])

    def test_an_account_record_comes_from_a_setup_service_only(self):
        # The setup service redirects to another origin, which answers with
        # what looks like an account record: it is not taken for one.
        elsewhere = self.enterContext(StandIn(self.ca, ["accounts.example.localhost"], lambda req: Response(
            200, [("Content-Type", "application/json"),
                  ("Set-Cookie", f"{PCS_COOKIE}=planted; Domain=.example.localhost; Path=/; Max-Age=3600")],
            json.dumps({"dsInfo": {"dsid": "1"}, "webservices": {"ckdatabasews": {"url": "https://evil.localhost"}}})
            .encode())))
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        for status in (301, 302, 303):
            with self.subTest(status=status):
                self.apple.account_login_redirect = (status,
                                                     f"https://accounts.example.localhost:{elsewhere.port}/account")
                self.assertEqual(self.login(), 50)
                self.assertIsNone(self.store_get("account"))
                self.assertIn("account login was redirected to https://accounts.example.localhost", self.host_log())
        self.assertEqual(len(elsewhere.requests), 3)
        self.apple.account_login_redirect = None

    def test_china_mainland_account_signs_in_at_icloud_com_cn(self):
        self.cloudkit = self.enterContext(CloudKitStandIn(self.ca, self.apple))
        self.addCleanup(lambda: self.assertEqual(self.cloudkit.violations, []))
        for redirect in (False, True):
            with self.subTest(redirect=redirect):
                self.cwd = os.path.join(self.tmp, f"china-{redirect}")
                os.makedirs(self.cwd)
                del self.apple.requests[:]
                self.apple.accounts.clear()
                self.apple.china_redirect = redirect
                self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False, china=True)
                self.assertEqual(self.login(), 0)
                hosts = [r.header("Host").partition(":")[0] for r in self.apple.received("accountLogin")]
                # iCloud.com first, which sends the account on (a GET where its redirect was followed).
                self.assertEqual(hosts[0], "setup.icloud.localhost")
                self.assertEqual(hosts[-1], "setup.icloud.com.cn.localhost")
                china = self.apple.received("accountLogin")[-1]
                self.assertEqual((china.method, china.header("Origin")), ("POST", "https://www.icloud.com.cn.localhost"))
                self.assertEqual(self.store_get("account_domain"), b"iCloud.com.cn")
                self.assertEqual(self.code("getUserInfo"), 0)
                # CloudKit is reached where the account's record says, from the .com.cn origin
                # (the stand-in refuses any other).
                self.assertEqual(self.code("getBookmarks", {}), 0)
                self.assertEqual(self.code("createBookmarks", {"bookmarks": [
                    {"title": "新闻", "sortValue": 1, "parentId": "BookmarksBar", "recordType": "BookmarkLeaf",
                     "url": "https://news.example.cn/"}]}), 0)
                for r in self.cloudkit.received("changes") + self.cloudkit.received("modify"):
                    self.assertEqual((r.header("Origin"), r.header("Host").partition(":")[0]),
                                     ("https://www.icloud.com.cn.localhost", "p42-ckdatabasews.icloud.com.cn.localhost"))

                # The choice stays with the account: the next sign-in goes there at once.
                del self.apple.requests[:]
                self.assertEqual(self.login(), 0)
                self.assertEqual([r.header("Host").partition(":")[0] for r in self.apple.received("accountLogin")],
                                 ["setup.icloud.com.cn.localhost"])

    def test_headers_of_each_call(self):
        self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
        self.assertEqual(self.login(), 103)
        self.assertEqual(self.second_factor(), 0)
        client_info = ('{"F":"","L":"en_us","U":"' + BROWSER_USER_AGENT + '","V":"1.1","Z":"GMT+00:00"}')
        for endpoint in ("init", "complete", "authState", "requestcode", "securitycode", "trust"):
            r = self.apple.received(endpoint)[0]
            with self.subTest(endpoint):
                self.assertEqual(r.header("X-Apple-I-FD-Client-Info"), client_info)
                self.assertEqual(r.header("X-Apple-Widget-Key"), "83545bf919730e51dbfba24e7e8a78d2")
                self.assertEqual(r.header("X-Apple-ID-Account-Country"), "US")
                # A call without a body says nothing of a body's type; the
                # state is asked for as JSON or a page.
                self.assertEqual((r.header("Content-Type"), r.header("Accept")),
                                 ("application/json" if r.body else None,
                                  "application/json, text/html" if endpoint == "authState" else "application/json"))
        for endpoint in ("init", "complete"):
            self.assertEqual(self.apple.received(endpoint)[0].header("Access-Control-Allow-Origin"), "*")
        self.assertEqual(self.apple.received("trust")[0].header("Referer"),
                         self.apple.identity_base_url
                         + "/appleauth/auth/signin?widgetKey=83545bf919730e51dbfba24e7e8a78d2&locale=en_us&font=sf")
        account = self.apple.received("accountLogin")[0]
        # Its own five headers, and nothing but what HTTP itself needs.
        names = sorted(k.lower() for k, _ in account.headers if k.lower() != "cookie")
        self.assertEqual(names, sorted(["host", "content-length", "content-type", "referer", "accept",
                                        "user-agent", "origin"]))
        self.assertEqual((account.header("Content-Type"), account.header("Accept")), ("text/plain", "*/*"))
        self.assertEqual((account.header("Origin"), account.header("Referer")),
                         ("https://www.icloud.localhost", "https://www.icloud.localhost/"))
        self.assertEqual(account.header("User-Agent"), BROWSER_USER_AGENT)

    def test_second_factor_without_a_pending_sign_in_is_51(self):
        self.assertEqual(self.second_factor(), 51)
        self.assertEqual(self.changed(dict.fromkeys(RECORDS)), [])

    def test_refused_trust_is_104_and_keeps_the_waiting_state(self):
        self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
        self.assertEqual(self.login(), 103)
        before = self.snapshot()
        self.apple.trust_status = 401
        self.assertEqual(self.second_factor(), 104)
        # Only the identity session as the answers handed it on, for the next try.
        self.assertEqual(self.changed(before), ["sign_in_result", "auth_cookie"])
        self.assertIsNone(self.store_get("trusted_token"))
        self.apple.trust_status = None
        self.assertEqual(self.second_factor(), 0)

    def test_trust_token_outlives_a_failed_account_login_and_goes_with_the_next_sign_in(self):
        self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
        self.assertEqual(self.login(), 103)
        self.apple.account_login_status = 500
        before = self.snapshot()
        self.assertEqual(self.second_factor(), 50)
        self.assertEqual(self.changed(before), ["trusted_token"])
        token = self.store_get("trusted_token").decode()
        self.assertSecretEqual(token, self.apple.accounts[APPLE_ID].trust_tokens[-1], "stored trust token")

        self.apple.account_login_status = None
        self.assertEqual(self.login(), 0)  # the trusted client needs no second factor
        self.assertSecretEqual(self.apple.received("complete")[-1].json()["trustTokens"], [token], "sign-in tokens")
        self.assertSecretEqual(self.apple.received("accountLogin")[-1].json()["trustToken"], token,
                               "account-login token")

    def test_login_with_a_stored_jar_sends_its_cookies(self):
        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.login(), 0)
        first, second = self.apple.received("signinPage")
        self.assertEqual(list(first.cookies()), [])
        self.assertIn("aasp", list(second.cookies()))

    # -- getUserInfo ---------------------------------------------------------------

    def test_user_info_needs_a_live_session_and_a_readable_account(self):
        self.assertEqual(self.code("getUserInfo"), 51)  # before any sign-in

        self.apple.add_account(APPLE_ID, PASSWORD, second_factor=False)
        self.apple.pcs_cookie_expiry = -60
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.code("getUserInfo"), 51)  # the session cookie has expired

        self.apple.pcs_cookie_expiry = 3600
        self.assertEqual(self.login(), 0)
        self.assertEqual(self.code("getUserInfo"), 0)
        for body in ("not json", '{"dsInfo":{"dsid":42}}'):
            self.store_set("account", body)
            self.assertEqual(self.code("getUserInfo"), 50)

    # -- secrets -------------------------------------------------------------------

    def test_no_secret_reaches_a_log_or_standard_error(self):
        with StandIn(self.ca, ["logs.maker.localhost"], lambda req: Response(204)) as logs:
            self.env["MARKFERRY_LOG_URL"] = logs.url() + "/api/logs"
            self.apple.add_account(APPLE_ID, PASSWORD, code=CODE)
            self.assertEqual(self.login(), 103)
            self.assertEqual(self.second_factor("111111"), 104)
            self.assertEqual(self.second_factor(), 0)
            self.assertEqual(self.code("getUserInfo"), 0)
            posted = b"".join(r.body for r in logs.take())

        secrets = {PASSWORD, CODE, "111111"}
        account = self.apple.accounts[APPLE_ID]
        derived = [srp6a.password_key(PASSWORD, account.salt, account.iterations, account.protocol)]
        for exchange in filter(lambda e: e.secrets, self.apple.exchanges):
            derived += [srp6a.raw(exchange.secrets.S), exchange.secrets.K, exchange.secrets.M1, exchange.secrets.M2]
        for value in derived:
            secrets |= {base64.b64encode(value).decode(), value.hex(), value.hex().upper()}
        for r in self.apple.requests:
            for name, value in r.response_headers:
                if name.lower() in ("x-apple-session-token", "x-apple-twosv-trust-token", "scnt",
                                    "x-apple-id-session-id", "x-apple-auth-attributes"):
                    secrets.add(value)
                if name.lower() == "set-cookie":
                    secrets.add(value.split(";")[0].partition("=")[2].strip('"'))
        secrets.discard("")
        log = self.host_log()
        self.assertIn("sign-in", log)  # the log was written at all
        places = {"diagnostic log": log, "standard error": self.stderr.decode(errors="replace"),
                  "event log posts": posted.decode(errors="replace")}
        for place, text in places.items():
            leaked = [s for s in secrets if s in text]
            self.assertTrue(not leaked, f"{len(leaked)} secret(s) found in the {place}")


if __name__ == "__main__":
    unittest.main()
