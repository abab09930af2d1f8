"""The Apple identity and setup stand-in, driven directly over HTTPS: pins the
protocol that the host's tests rely on."""

import base64
import datetime
import email.utils
import hashlib
import http.client
import http.cookiejar
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import types
import unittest
import urllib.error
import urllib.request

import secrets
import srp6a
from apple_standin import BROWSER_USER_AGENT, DEFAULT_WIDGET_KEY, IDENTITY_NAME, AppleStandIn
from mftest import ThrowawayCA

CLIENT_ID = "0F6C2B1A-9D3E-4C8B-A7F1-2E5D8C9B0A34"


class _LoopbackHTTPS(http.client.HTTPSConnection):
    """Connects to 127.0.0.1 whatever the name, as libcurl does for *.localhost."""

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


class _LoopbackHandler(urllib.request.HTTPSHandler):
    def https_open(self, req):
        return self.do_open(_LoopbackHTTPS, req, context=self._context)


class Client:
    """A browser-like client of the stand-in with its own cookie jar, sending
    what the host sends."""

    def __init__(self, apple: AppleStandIn):
        self.apple = apple
        self.jar = http.cookiejar.CookieJar()
        ctx = ssl.create_default_context(cafile=apple.ca.cert)
        self.opener = urllib.request.build_opener(_LoopbackHandler(context=ctx),
                                                  urllib.request.HTTPCookieProcessor(self.jar))

    def post(self, url, headers, body=b"", method="POST"):
        req = urllib.request.Request(url, data=body, headers=headers, method=method)
        try:
            resp = self.opener.open(req, timeout=20)
        except urllib.error.HTTPError as e:
            resp = e
        with resp:
            return resp.status, resp.headers, resp.read()

    def _identity_headers(self, **extra):
        info = json.dumps({"F": "", "L": "en_us", "U": BROWSER_USER_AGENT, "V": "1.1", "Z": "GMT+00:00"},
                          separators=(",", ":"))
        return {"Content-Type": "application/json", "Accept": "application/json",
                "X-Apple-Widget-Key": DEFAULT_WIDGET_KEY, "X-Apple-I-FD-Client-Info": info,
                "X-Apple-ID-Account-Country": "US", **extra}

    def get(self, url):
        try:
            resp = self.opener.open(urllib.request.Request(url, method="GET"), timeout=20)
        except urllib.error.HTTPError as e:
            resp = e
        with resp:
            return resp.status, resp.headers, resp.read()

    def sign_in(self, name, password, trust_tokens=(), *, tamper_m1=False):
        """The SRP sign-in: page, init, complete; the complete answer, with
        the proof of work when the page asks for it."""
        base = self.apple.identity_base_url
        _, page, _ = self.get(f"{base}/appleauth/auth/signin?widgetKey={DEFAULT_WIDGET_KEY}")
        extra = {"Access-Control-Allow-Origin": "*"}
        if page["X-Apple-HC-Bits"]:
            date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d%H%M%S")
            extra["X-Apple-HC"] = srp6a.solve_hashcash(int(page["X-Apple-HC-Bits"]), date,
                                                       page["X-Apple-HC-Challenge"])
        a = 0
        while pow(srp6a.G, a, srp6a.N).bit_length() <= 8 * (srp6a.WIDTH - 1):  # A of full width, as the host draws it
            a = srp6a.number(secrets.token_bytes(32))
        body = json.dumps({"a": base64.b64encode(srp6a.raw(pow(srp6a.G, a, srp6a.N))).decode(), "accountName": name,
                           "protocols": ["s2k", "s2k_fo"]}, separators=(",", ":")).encode()
        status, headers, answer = self.post(base + "/appleauth/auth/signin/init", self._identity_headers(**extra),
                                            body)
        if status != 200:
            return status, headers, answer
        init = json.loads(answer)
        mine = srp6a.client_exchange(name, password, base64.b64decode(init["salt"]), init["iteration"],
                                     init["protocol"], a, srp6a.number(base64.b64decode(init["b"])))
        m1 = bytes([mine["M1"][0] ^ 1]) + mine["M1"][1:] if tamper_m1 else mine["M1"]
        body = json.dumps({"accountName": name, "c": init["c"], "m1": base64.b64encode(m1).decode(),
                           "m2": base64.b64encode(mine["M2"]).decode(), "rememberMe": True,
                           "trustTokens": list(trust_tokens)}, separators=(",", ":")).encode()
        return self.post(base + "/appleauth/auth/signin/complete?isRememberMeEnabled=true",
                         self._identity_headers(**extra), body)

    def sign_in_with_password(self, name, password, trust_tokens=()):
        body = json.dumps({"accountName": name, "password": password, "rememberMe": True,
                           "trustTokens": list(trust_tokens)}, separators=(",", ":")).encode()
        return self.post(self.apple.identity_base_url + "/appleauth/auth/signin?isRememberMeEnabled=true",
                         self._identity_headers(**{"Access-Control-Allow-Origin": "*"}), body)

    @staticmethod
    def session(signin_headers) -> dict:
        """The identity session a sign-in answer opens, kept as the host keeps it."""
        return {name: signin_headers[name] for name in SESSION_HEADERS if signin_headers[name]}

    def _session_headers(self, session, body=True, **extra):
        headers = self._identity_headers(Host=IDENTITY_NAME, **session, **extra)
        if not body:
            del headers["Content-Type"]
        return headers

    def _in_session(self, session, method, path, body=b"", **extra):
        """One call in the session; the session headers of the answer replace the kept ones."""
        with_body = bool(body) or method == "POST"
        answer = self.post(self.apple.identity_base_url + path, self._session_headers(session, with_body, **extra),
                           body, method)
        session.update({name: answer[1][name] for name in SESSION_HEADERS if answer[1][name]})
        return answer

    def auth_state(self, session):
        return self._in_session(session, "GET", "/appleauth/auth", Accept="application/json, text/html")

    def state(self, session) -> dict:
        """The second factor's state, out of the page that holds it."""
        status, headers, body = self.auth_state(session)
        assert status == 200 and headers["Content-Type"].startswith("text/html"), (status, headers["Content-Type"])
        match = re.search(rb'<script type="application/json" class="boot_args">(.*?)</script>', body)
        return json.loads(match.group(1))

    def request_code(self, session):
        return self._in_session(session, "PUT", "/appleauth/auth/verify/trusteddevice/securitycode")

    def request_sms(self, session, phone_id, non_fteu=None):
        phone = {"id": phone_id} if non_fteu is None else {"id": phone_id, "nonFTEU": non_fteu}
        body = json.dumps({"phoneNumber": phone, "mode": "sms"}, separators=(",", ":")).encode()
        return self._in_session(session, "PUT", "/appleauth/auth/verify/phone", body)

    def security_code(self, session, code):
        body = json.dumps({"securityCode": {"code": code}}, separators=(",", ":")).encode()
        return self._in_session(session, "POST", "/appleauth/auth/verify/trusteddevice/securitycode", body)

    def trust(self, session, method="GET"):
        base = self.apple.identity_base_url
        referer = f"{base}/appleauth/auth/signin?widgetKey={DEFAULT_WIDGET_KEY}&locale=en_us&font=sf"
        return self._in_session(session, method, "/appleauth/auth/2sv/trust", Referer=referer)

    def account_login(self, session_token, trust_token=""):
        body = json.dumps({"dsWebAuthToken": session_token, "extended_login": True, "trustToken": trust_token},
                          separators=(",", ":")).encode()
        origin = self.apple.web_origin
        return self.post(f"{self.apple.setup_base_url}/setup/ws/1/accountLogin?clientId={CLIENT_ID}",
                         {"Content-Type": "text/plain", "Referer": origin + "/", "Accept": "*/*",
                          "User-Agent": BROWSER_USER_AGENT, "Origin": origin}, body)


SESSION_HEADERS = ("X-Apple-ID-Session-Id", "scnt", "X-Apple-Auth-Attributes")


def set_cookie(headers, name):
    for line in headers.get_all("Set-Cookie") or []:
        if line.startswith(name + "="):
            return line
    return None


class AppleStandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="markferry-apple-")
        cls.ca = ThrowawayCA(cls._tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        self.apple = AppleStandIn(self.ca).__enter__()
        self.addCleanup(self.apple.__exit__, None, None, None)
        self.account = self.apple.add_account("user@example.com", "right-password", second_factor=True,
                                              code="654321")
        self.client = Client(self.apple)

    def test_two_factor_sign_in_then_trust_token_signs_in_at_once(self):
        status, signin, body = self.client.sign_in("user@example.com", "right-password")
        self.assertEqual((status, json.loads(body)), (409, {"authType": "hsa2"}))
        for name in ("X-Apple-ID-Session-Id", "X-Apple-Session-Token", "scnt", "X-Apple-Auth-Attributes"):
            self.assertTrue(signin[name], name)
        self.assertIn("Domain=.apple.localhost", set_cookie(signin, "aasp"))
        session = self.client.session(signin)

        # The sign-in's own token does not open an account before the second factor.
        self.assertEqual(self.client.account_login(signin["X-Apple-Session-Token"])[0], 421)

        # The state as recorded: a page, "<" escaped inside its JSON, the
        # numbers with "nonFTEU" under direct.twoSV.
        _, _, page = self.client.auth_state(session)
        self.assertIn(b"\\u003Ca href=", page)
        state = self.client.state(session)
        numbers = state["direct"]["twoSV"]["phoneNumberVerification"]["trustedPhoneNumbers"]
        self.assertEqual((state["direct"]["hasTrustedDevices"], [(p["id"], p["nonFTEU"]) for p in numbers]),
                         (True, [(2, False)]))
        self.assertEqual(self.client.request_code(session)[0], 202)
        before = dict(session)
        status, accepted, body = self.client.security_code(session, "654321")
        # A right code as the service answers it today: 409, valid, and a new session.
        self.assertEqual((status, json.loads(body)["securityCode"]["valid"]), (409, True))
        self.assertTrue(accepted["X-Apple-Session-Token"])
        self.assertNotEqual(session["X-Apple-ID-Session-Id"], before["X-Apple-ID-Session-Id"])
        status, trust, body = self.client.trust(session)
        self.assertEqual((status, body), (204, b""))
        token, trust_token = trust["X-Apple-Session-Token"], trust["X-Apple-TwoSV-Trust-Token"]
        self.assertNotEqual(token, signin["X-Apple-Session-Token"])
        self.assertTrue(trust_token)

        status, headers, body = self.client.account_login(token, trust_token)
        self.assertEqual(status, 200)
        info = json.loads(body)
        self.assertEqual(info["dsInfo"]["dsid"], self.account.dsid)
        self.assertEqual(info["webservices"]["ckdatabasews"]["url"], "https://p42-ckdatabasews.icloud.localhost:443")
        pcs = set_cookie(headers, "X-APPLE-WEBAUTH-PCS-Cloudkit")
        self.assertIn("Domain=.icloud.localhost", pcs)
        for name in ("X-APPLE-WEBAUTH-USER", "X-APPLE-DS-WEB-SESSION-TOKEN"):
            self.assertIsNotNone(set_cookie(headers, name), name)

        # The trust token makes the next sign-in complete, and its token opens the account.
        status, again, body = self.client.sign_in("user@example.com", "right-password", [trust_token])
        self.assertEqual((status, json.loads(body)), (200, {"authType": "hsa2"}))
        self.assertEqual(self.client.account_login(again["X-Apple-Session-Token"], trust_token)[0], 200)

        signin = ["signinPage", "init", "complete"]
        self.assertEqual([r.endpoint for r in self.apple.requests],
                         [*signin, "accountLogin", "authState", "authState", "requestcode", "securitycode", "trust",
                          "accountLogin",
                          *signin, "accountLogin"])
        self.assertEqual(self.apple.received("trust")[0].header("Host"), IDENTITY_NAME)
        self.assertEqual(self.apple.violations, [])

    def test_no_code_is_valid_until_one_was_asked_for_unless_the_old_service_pushed_it(self):
        _, signin, _ = self.client.sign_in("user@example.com", "right-password")
        session = self.client.session(signin)
        self.assertEqual(self.client.security_code(session, "654321")[0], 400)
        self.assertEqual(len(self.apple.violations), 1, self.apple.violations)
        self.assertIn("before one was asked for", self.apple.violations[0])

        # The service before 2026: the code pushed at sign-in, answered 204, trust by POST only.
        del self.apple.violations[:]
        self.apple.code_pushed_at_sign_in = self.apple.code_answer_legacy = self.apple.trust_post_only = True
        _, signin, _ = self.client.sign_in("user@example.com", "right-password")
        session = self.client.session(signin)
        self.assertEqual(self.client.security_code(session, "654321")[0], 204)
        self.assertEqual(self.client.trust(session)[0], 405)
        self.assertEqual(self.client.trust(session, "POST")[0], 204)
        self.assertEqual(self.apple.violations, [])

    def test_a_text_message_for_an_account_without_trusted_devices(self):
        self.apple.add_account("sms@example.com", "pw", code="112233", code_delivery="sms",
                               phones=[(2, "+1 (•••) •••-••42", True)])
        _, signin, _ = self.client.sign_in("sms@example.com", "pw")
        session = self.client.session(signin)
        state = self.client.state(session)
        # No trusted device: the numbers only in the bridge's data.
        self.assertFalse(state["direct"]["hasTrustedDevices"])
        self.assertNotIn("trustedPhoneNumbers", state["direct"]["twoSV"]["phoneNumberVerification"])
        bridge = state["direct"]["twoSV"]["bridgeInitiateData"]["phoneNumberVerification"]
        self.assertEqual([(p["id"], p["nonFTEU"]) for p in bridge["trustedPhoneNumbers"]], [(2, True)])
        self.assertEqual(self.client.request_code(session)[0], 412)
        self.assertEqual(self.client.request_sms(session, 9, True)[0], 400)  # not one of its numbers
        # The number goes back as the state gave it.
        self.assertEqual(self.client.request_sms(session, 2)[0], 200)
        self.assertEqual(len(self.apple.violations), 1, self.apple.violations)
        self.assertIn("not the number as the state gave it", self.apple.violations.pop())
        self.assertEqual(self.client.request_sms(session, 2, True)[0], 200)
        body = json.dumps({"securityCode": {"code": "112233"}, "phoneNumber": {"id": 2, "nonFTEU": True},
                           "mode": "sms"}, separators=(",", ":")).encode()
        status, _, _ = self.client._in_session(session, "POST", "/appleauth/auth/verify/phone/securitycode", body)
        self.assertEqual(status, 409)
        self.assertEqual(self.client.trust(session)[0], 204)
        self.assertEqual(self.apple.violations, [])

    def test_refused_sign_ins(self):
        self.apple.add_account("locked@example.com", "pw", locked=True)
        self.apple.add_account("plain@example.com", "pw", second_factor=False, protocol="s2k_fo")
        cases = [
            # (account, password, status, auth type or first service error code)
            ("user@example.com", "wrong", 401, "-20101"),
            ("nobody@example.com", "pw", 401, "-20101"),
            ("locked@example.com", "pw", 403, "-20209"),
            ("plain@example.com", "pw", 200, "non-sa"),
        ]
        for srp in (True, False):
            self.apple.srp = srp
            sign_in = self.client.sign_in if srp else self.client.sign_in_with_password
            for name, password, want_status, want in cases:
                with self.subTest(account=name, srp=srp):
                    status, headers, body = sign_in(name, password)
                    answer = json.loads(body)
                    got = answer["authType"] if "authType" in answer else answer["serviceErrors"][0]["code"]
                    self.assertEqual((status, got), (want_status, want))
                    self.assertIsNotNone(set_cookie(headers, "acn01"))
        self.assertEqual(self.apple.violations, [])

    def test_srp_exchange_refuses_a_wrong_proof_and_a_reused_c(self):
        self.assertEqual(self.client.sign_in("user@example.com", "right-password", tamper_m1=True)[0], 401)
        self.assertEqual(self.apple.violations, [])
        complete = self.apple.received("complete")[0]
        self.assertEqual(self.client.post(self.apple.identity_base_url + complete.path,
                                          dict(complete.headers), complete.body)[0], 400)
        self.assertTrue(any('"c"' in v for v in self.apple.violations), self.apple.violations)

    def test_password_sign_in_only_where_srp_is_unknown(self):
        self.assertEqual(self.client.sign_in_with_password("user@example.com", "right-password")[0], 503)
        self.assertEqual(len(self.apple.violations), 1, self.apple.violations)
        self.apple.srp = False
        self.assertEqual(self.client.sign_in("user@example.com", "right-password")[0], 404)
        self.assertEqual(self.client.sign_in_with_password("user@example.com", "right-password")[0], 409)
        self.assertEqual(len(self.apple.violations), 1, self.apple.violations)

    def test_proof_of_work_is_checked_when_asked_and_refused_when_not(self):
        self.apple.hashcash_bits = 11
        self.assertEqual(self.client.sign_in("user@example.com", "right-password")[0], 409)
        self.assertEqual(self.apple.violations, [])
        init = self.apple.received("init")[0]
        stamp = init.header("X-Apple-HC")
        prefix, _, counter = stamp.rpartition(":")
        later = next(f"{prefix}:{n}" for n in range(int(counter) + 1, 10**7)
                     if srp6a.leading_zero_bits(hashlib.sha1(f"{prefix}:{n}".encode()).digest()) >= 11)
        date = stamp.split(":")[2]
        cases = [
            # (what, bits the page asks for, stamp sent with init, words of the violation)
            ("counter not the smallest", 11, later, "smallest"),
            ("too little work", 11, f"{prefix}:{int(counter) + 1}", "zero bits"),
            ("no stamp", 11, None, "sent 0 times"),
            ("challenge never given", 11, srp6a.solve_hashcash(11, date, "feedface"), "never gave"),
            ("stamp nobody asked for", None, stamp, "asked for no proof of work"),
        ]
        for what, bits, sent, words in cases:
            with self.subTest(what):
                self.apple.hashcash_bits = bits
                del self.apple.violations[:]
                headers = {k: v for k, v in init.headers if k.lower() not in ("x-apple-hc", "host", "content-length")}
                if sent is not None:
                    headers["X-Apple-HC"] = sent
                self.assertEqual(self.client.post(self.apple.identity_base_url + init.path, headers, init.body)[0], 400)
                self.assertTrue(any(words in v for v in self.apple.violations), self.apple.violations)

    def test_wrong_code_keeps_the_session(self):
        _, signin, _ = self.client.sign_in("user@example.com", "right-password")
        session = self.client.session(signin)
        self.client.request_code(session)
        status, headers, body = self.client.security_code(session, "000000")
        # As recorded: snake case, the code in a header too, JSON labelled HTML.
        self.assertEqual((status, headers["X-Apple-I-Ercd"], headers["Content-Type"]),
                         (400, "-21669", "text/html;charset=UTF-8"))
        self.assertEqual(json.loads(body)["service_errors"][0]["code"], "-21669")
        self.assertEqual(self.client.trust(session)[0], 401)  # no code accepted yet: a host fault
        self.assertEqual(len(self.apple.violations), 1, self.apple.violations)
        self.assertEqual(self.client.security_code(session, "654321")[0], 409)
        self.assertEqual(self.client.trust(session)[0], 204)

    def test_requests_that_break_the_rules_are_refused_and_recorded(self):
        _, signin, _ = self.client.sign_in("user@example.com", "right-password")
        cases = [
            # (what, send, expected status, expected words in the violation)
            ("wrong widget key", lambda c: c.post(
                self.apple.identity_base_url + "/appleauth/auth/signin/init",
                c._identity_headers(**{"X-Apple-Widget-Key": "0" * 32, "Access-Control-Allow-Origin": "*"}),
                b'{"a":"' + base64.b64encode(srp6a.pad(4)) + b'","accountName":"user@example.com",'
                b'"protocols":["s2k","s2k_fo"]}'), 400, "X-Apple-Widget-Key"),
            ("short A", lambda c: c.post(
                self.apple.identity_base_url + "/appleauth/auth/signin/init",
                c._identity_headers(**{"Access-Control-Allow-Origin": "*"}),
                b'{"a":"BA==","accountName":"user@example.com","protocols":["s2k","s2k_fo"]}'), 400, "256"),
            ("cookies lost", lambda c: Client(self.apple).request_code(c.session(signin)), 401, "aasp"),
            ("wrong scnt", lambda c: c.request_code(dict(c.session(signin), scnt="AAAA-x")), 401, "scnt"),
            ("auth attributes not echoed", lambda c: c.request_code(
                {k: v for k, v in c.session(signin).items() if k != "X-Apple-Auth-Attributes"}), 401, "Attributes"),
            ("identity header at setup", lambda c: c.post(
                f"{self.apple.setup_base_url}/setup/ws/1/accountLogin?clientId={CLIENT_ID}",
                {"Content-Type": "text/plain", "Referer": self.apple.web_origin + "/", "Accept": "*/*",
                 "User-Agent": BROWSER_USER_AGENT, "Origin": self.apple.web_origin, "scnt": "x"},
                b'{"dsWebAuthToken":"t","extended_login":true,"trustToken":""}'), 400, "scnt"),
            ("lower-case client id", lambda c: c.post(
                f"{self.apple.setup_base_url}/setup/ws/1/accountLogin?clientId={CLIENT_ID.lower()}",
                {"Content-Type": "text/plain", "Referer": self.apple.web_origin + "/", "Accept": "*/*",
                 "User-Agent": BROWSER_USER_AGENT, "Origin": self.apple.web_origin},
                b'{"dsWebAuthToken":"t","extended_login":true,"trustToken":""}'), 400, "clientId"),
        ]
        for what, send, want_status, words in cases:
            with self.subTest(what):
                del self.apple.violations[:]
                self.assertEqual(send(self.client)[0], want_status)
                self.assertTrue(any(words in v for v in self.apple.violations), self.apple.violations)

    def test_scripted_answers(self):
        self.apple.add_account("plain@example.com", "pw", second_factor=False)
        self.apple.pcs_cookie_expiry = -60
        _, signin, _ = self.client.sign_in("plain@example.com", "pw")
        status, headers, _ = self.client.account_login(signin["X-Apple-Session-Token"])
        self.assertEqual(status, 200)
        expires = set_cookie(headers, "X-APPLE-WEBAUTH-PCS-Cloudkit").split("Expires=")[1].split(";")[0]
        self.assertLess(email.utils.parsedate_to_datetime(expires).timestamp(), time.time())

        self.apple.account_login_status, self.apple.account_login_body = 500, b"<html>busy</html>"
        self.assertEqual(self.client.account_login(signin["X-Apple-Session-Token"])[::2], (500, b"<html>busy</html>"))

        _, signin, _ = self.client.sign_in("user@example.com", "right-password")
        session = self.client.session(signin)
        self.client.request_code(session)
        self.client.security_code(session, "654321")
        self.apple.trust_sends_token = False
        status, trust, _ = self.client.trust(session)
        self.assertEqual((status, trust["X-Apple-TwoSV-Trust-Token"]), (204, None))
        self.apple.trust_status = 401
        self.assertEqual(self.client.trust(session)[0], 401)
        # The status in a header of a 200, where the service sends it so.
        self.apple.rscd = True
        status, trust, _ = self.client.trust(session)
        self.assertEqual((status, trust["X-Apple-I-Rscd"]), (200, "401"))
        self.apple.rscd = False

        self.apple.signin_status, self.apple.signin_auth_type = 409, "sa"
        status, _, body = self.client.sign_in("plain@example.com", "pw")
        self.assertEqual((status, json.loads(body)), (409, {"authType": "sa"}))
        self.assertEqual(self.apple.violations, [])

    def test_a_crashing_handler_is_a_violation(self):
        def broken(*args):
            raise KeyError("boom")
        self.apple._account_login = broken
        self.assertEqual(self.client.account_login("token")[0], 500)
        self.assertEqual(len(self.apple.violations), 1, self.apple.violations)
        self.assertIn("crashed", self.apple.violations[0])

    def test_demo_mode_writes_the_host_settings_and_serves(self):
        with tempfile.TemporaryDirectory() as tmp:
            port_file = os.path.join(tmp, "apple.json")
            script = os.path.join(os.path.dirname(__file__), "..", "support", "apple_standin.py")
            proc = subprocess.Popen([sys.executable, script, "--demo", "--ca-dir", os.path.join(tmp, "ca"),
                                     "--port-file", port_file], stderr=subprocess.PIPE)
            try:
                deadline = time.time() + 30
                while not os.path.exists(port_file) and proc.poll() is None and time.time() < deadline:
                    time.sleep(0.05)
                with open(port_file) as f:
                    env = json.load(f)
                self.assertEqual(env["MARKFERRY_WEB_ORIGIN"], "https://www.icloud.localhost")
                demo = types.SimpleNamespace(identity_base_url=env["MARKFERRY_IDENTITY_BASE_URL"],
                                             ca=types.SimpleNamespace(cert=env["MARKFERRY_CA_FILE"]))
                self.assertEqual(Client(demo).sign_in("demo@example.com", "demo-password")[0], 409)
            finally:
                proc.terminate()
                _, err = proc.communicate(timeout=30)
            self.assertIn(b"demo@example.com", err)


if __name__ == "__main__":
    unittest.main()
