#!/usr/bin/env python3
"""Loopback HTTPS stand-in for Apple's identity service (sign-in, two-factor
code, trust) and the iCloud setup service (account login).

The sign-in is SRP-6a (srp6a.py): the sign-in page (GET, optionally asking for
a proof of work), init (A in; salt, iterations, protocol, B and "c" out) and
complete (M1 and M2 in; the sign-in answer out). Accounts keep only the
password's verifier; the proof is computed over the account name in lower
case, as the service does. The password sign-in answers 503 unless a test
turns SRP off (`srp = False`), which makes init answer 404 as a service before
SRP would.

The second factor as the service runs it in 2026: a sign-in answered 409
sends no code by itself. The client reads the state of the second factor
(GET /appleauth/auth), then asks for a code on the trusted devices (PUT
.../verify/trusteddevice/securitycode) or by text message (PUT
.../verify/phone, the phone number named as the state named it, "nonFTEU"
included); until then no code is valid. The state comes as recorded: an HTML
page whose <script class="boot_args"> holds JSON ("<" written as \u003C),
the trusted phone numbers under direct.twoSV.phoneNumberVerification (or,
for accounts without a trusted device, under
direct.twoSV.bridgeInitiateData.phoneNumberVerification) and
"hasTrustedDevices" in "direct". A right code is answered 409 with
"securityCode": {"valid": true} and a new session (session identifier,
"scnt", session token, auth attributes; the token left out with
`code_valid_without_token`); a wrong one 400 with "service_errors" and
"X-Apple-I-Ercd". Every identity answer after the sign-in carries a new
"scnt" and "X-Apple-Auth-Attributes", and the next call must send the newest.
Trust is a GET. An account that signs in with security keys is answered 409
with "fsaChallenge" at sign-in. JSON answers of the identity service are
labelled text/html, as recorded. Knobs give the older behaviour: the state
as JSON (`auth_state_form`) in the older layouts (`auth_state_layout`), the
code pushed at sign-in (`code_pushed_at_sign_in`), a right code answered 204
(`code_answer_legacy`), trust by POST only (`trust_post_only`), a
security-key account told by its state only (`security_key_challenge`).

One server answers every name: "idmsa.apple.localhost" (identity),
"setup.icloud.localhost" (setup) and "setup.icloud.com.cn.localhost" (the
setup service of the China mainland, where accounts made with `china=True`
live; the other setup service sends them there with "domainToUse"); libcurl
resolves *.localhost to 127.0.0.1.
It keeps accounts, sessions and tokens the way the real services do, checks
every request against what the host must send, and records each request and
each failed check, so a test can script an answer and then assert on both:

    with AppleStandIn(ca) as apple:
        apple.add_account("user@example.com", "secret", second_factor=True)
        env = host_env(tmp, **apple.env())
        ...
        assert apple.violations == []

Knobs are plain attributes, read when a request arrives (see __init__).

Standalone: `apple_standin.py --demo --ca-dir DIR --port-file F` serves a demo
account until killed and writes the host's settings as JSON to F.
"""

import base64
import datetime
import email.utils
import hashlib
import json
import os
import re
import secrets
import sys
import threading
import time
from dataclasses import dataclass, field

try:
    import mftest
except ImportError:  # run as a script: the client module lives in tools/
    sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
    import mftest

import srp6a
from mftest import Request, Response, StandIn, ThrowawayCA

IDENTITY_NAME = "idmsa.apple.localhost"
SETUP_NAME = "setup.icloud.localhost"
WEB_ORIGIN = "https://www.icloud.localhost"
SETUP_CN_NAME = "setup.icloud.com.cn.localhost"
WEB_ORIGIN_CN = "https://www.icloud.com.cn.localhost"
CHINA_DOMAIN = "iCloud.com.cn"
DEFAULT_WIDGET_KEY = "83545bf919730e51dbfba24e7e8a78d2"
BROWSER_USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.1 "
                      "(KHTML, like Gecko) Version/10.1.2 Safari/603.3.1")

IDENTITY_COOKIE_DOMAIN = ".apple.localhost"
SETUP_COOKIE_DOMAIN = ".icloud.localhost"
SETUP_CN_COOKIE_DOMAIN = ".icloud.com.cn.localhost"
PCS_COOKIE = "X-APPLE-WEBAUTH-PCS-Cloudkit"
WEB_TOKEN_COOKIE = "X-APPLE-WEBAUTH-TOKEN"

# What the account record names as the CloudKit database when no CloudKit
# stand-in is wired in: nobody listens there.
DEFAULT_CKDATABASEWS_URL = "https://p42-ckdatabasews.icloud.localhost:443"

SIGNIN_PATH = "/appleauth/auth/signin?isRememberMeEnabled=true"
INIT_PATH = "/appleauth/auth/signin/init"
COMPLETE_PATH = "/appleauth/auth/signin/complete?isRememberMeEnabled=true"
SECURITY_CODE_PATH = "/appleauth/auth/verify/trusteddevice/securitycode"
AUTH_STATE_PATH = "/appleauth/auth"
PHONE_PATH = "/appleauth/auth/verify/phone"
PHONE_CODE_PATH = "/appleauth/auth/verify/phone/securitycode"
REPAIR_PATH = "/appleauth/auth/repair/complete"
TRUST_PATH = "/appleauth/auth/2sv/trust"
ACCOUNT_LOGIN_PREFIX = "/setup/ws/1/accountLogin"

# Endpoint names as recorded in AppleRequest.endpoint, by path without query.
# A GET of the sign-in path is the sign-in page ("signinPage"); a POST there is
# the password sign-in of services that predate SRP ("signin"). A PUT of the
# security-code path asks for a code on the trusted devices ("requestcode").
ENDPOINTS = {
    "/appleauth/auth/signin": "signin",
    INIT_PATH: "init",
    "/appleauth/auth/signin/complete": "complete",
    AUTH_STATE_PATH: "authState",
    SECURITY_CODE_PATH: "securitycode",
    PHONE_PATH: "phone",
    PHONE_CODE_PATH: "phonecode",
    REPAIR_PATH: "repair",
    TRUST_PATH: "trust",
    ACCOUNT_LOGIN_PREFIX: "accountLogin",
}

# The methods each endpoint takes; trust takes GET (POST where trust_post_only).
METHODS = {"signinPage": ("GET",), "authState": ("GET",), "requestcode": ("PUT",), "phone": ("PUT",),
           "trust": ("GET", "POST")}

# The identity service's endpoints after the sign-in, whose answers hand the session on.
SESSION_ENDPOINTS = ("authState", "requestcode", "phone", "securitycode", "phonecode", "repair", "trust")

CLIENT_ID_RE = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
TIME_ZONE_RE = re.compile(r"^GMT[+-][0-9]{2}:00$")

# Headers only the identity-service calls carry; the account login sends none.
IDENTITY_ONLY_HEADERS = ("X-Apple-Widget-Key", "X-Apple-I-FD-Client-Info", "X-Apple-ID-Account-Country",
                         "X-Apple-ID-Session-Id", "scnt", "Access-Control-Allow-Origin")

# Cookies the identity service sets; none of them may reach the setup service.
IDENTITY_COOKIES = ("aasp", "acn01", "dslang", "myacinfo")

# PBKDF2 rounds of a new account's password key.
DEFAULT_ITERATIONS = 20000
# How far the date of a proof-of-work stamp may lie from the stand-in's clock.
HASHCASH_CLOCK_SKEW = datetime.timedelta(minutes=10)


def _token(nbytes: int, prefix: str = "") -> str:
    """A random token in the look of Apple's: standard base64, so it holds
    '+', '/' and '=' now and then."""
    return prefix + base64.b64encode(secrets.token_bytes(nbytes)).decode()


def _service_errors(code: str, message: str) -> dict:
    return {"serviceErrors": [{"code": code, "message": message, "suppressDismissal": False}]}


WRONG_PASSWORD = _service_errors("-20101", "Your Apple ID or password was incorrect.")
LOCKED = _service_errors("-20209", "This Apple ID has been locked for security reasons. "
                                    "Visit iForgot to reset your account.")
WRONG_CODE = dict(_service_errors("-21669", "Incorrect verification code."), hasError=True)
# A wrong code as recorded in 2026: snake case, and the code in a header.
WRONG_CODE_2026 = {"service_errors": [{"code": "-21669", "title": "Incorrect Verification Code",
                                       "message": "Incorrect verification code."}], "hasError": True}
NO_DEVICES = _service_errors("-28248", "There are no trusted devices to send a code to.")
BAD_PHONE = _service_errors("-21420", "The phone number is not a trusted phone number of this account.")
REPAIR_REFUSED = _service_errors("-20209", "The account cannot be repaired here.")
BAD_REQUEST = _service_errors("-20283", "The request was not understood.")
NOT_AUTHORIZED = _service_errors("-20729", "Your session has expired. Please sign in again.")


def _json(obj, status: int = 200, headers=(), content_type: str = "application/json;charset=UTF-8") -> Response:
    """A JSON answer written compactly, as the services write theirs."""
    return Response(status, [("Content-Type", content_type), *headers],
                    json.dumps(obj, separators=(",", ":")).encode())


# How the identity service labels its JSON answers, as recorded.
IDENTITY_JSON_TYPE = "text/html;charset=UTF-8"


def _page_with_state(state: dict, class_first: bool) -> bytes:
    """The HTML page the service answers GET /appleauth/auth with: the state
    in a boot_args script, "<" escaped as the service escapes it, beside
    other scripts."""
    text = json.dumps(state, separators=(",", ":")).replace("<", "\\u003C")
    attrs = 'class="boot_args" type="application/json"' if class_first else 'type="application/json" class="boot_args"'
    return ("<!DOCTYPE html><html lang=\"en-US\"><head><meta charset=\"utf-8\"><title>Apple ID</title>"
            '<script type="application/json" class="localized_strings">{"title":"Two-Factor Authentication"}'
            "</script><script src=\"/appleauth/static/jsapi.js\"></script>"
            f"<script {attrs}>{text}</script>"
            "</head><body><div id=\"app\"></div></body></html>").encode()


def set_cookie(name: str, value: str, domain: str, *, expires=None, max_age=None) -> tuple:
    """One Set-Cookie header: expires is a Unix time, max_age whole seconds."""
    parts = [f"{name}={value}", f"Domain={domain}", "Path=/"]
    if expires is not None:
        parts.append("Expires=" + email.utils.formatdate(expires, usegmt=True))
    if max_age is not None:
        parts.append(f"Max-Age={max_age}")
    parts += ["Secure", "HttpOnly"]
    return ("Set-Cookie", "; ".join(parts))


def account_info(apple_id: str, dsid: str, ckdatabasews_url: str = DEFAULT_CKDATABASEWS_URL) -> dict:
    """A plausible account-login body for a made-up person."""
    local = apple_id.split("@")[0] or "user"
    first, last = local.replace(".", " ").title(), "Example"

    def svc(name, **extra):
        return {**extra, "url": f"https://p42-{name}.icloud.localhost:443", "status": "active"}

    base = "https://setup.icloud.localhost/setup"
    return {
        "dsInfo": {
            "lastName": last, "iCDPEnabled": False, "tantorMigrated": True, "dsid": dsid,
            "hsaEnabled": True, "ironcadeMigrated": True, "locale": "en-us_US", "brZoneConsolidated": False,
            "isManagedAppleID": False, "isCustomDomainsFeatureAvailable": True,
            "isHideMyEmailFeatureAvailable": True, "gilligan-invited": True,
            "appleIdAliases": [f"{local}.alias@icloud.localhost"], "hsaVersion": 2, "isPaidDeveloper": False,
            "countryCode": "USA", "notificationId": "5c2d0b8e-1f4a-4d6b-9a73-0e8f2b6c4d11",
            "primaryEmailVerified": True, "aDsID": "001234-05-6f7e8d9c-0b1a-4c3d-8e5f-a6b7c8d9e0f1",
            "locked": False, "hasICloudQualifyingDevice": True, "primaryEmail": apple_id,
            "appleIdEntries": [{"isPrimary": True, "type": "EMAIL", "value": apple_id}],
            "gilligan-enabled": True, "fullName": f"{first} {last}", "languageCode": "en-us",
            "appleId": apple_id, "hasUnreleasedOS": False, "analyticsOptInStatus": False, "firstName": first,
            "iCloudAppleIdAlias": "", "notesMigrated": True, "beneficiaryInfo": {"isBeneficiary": False},
            "hasPaymentInfo": False, "pcsDeleted": False, "appleIdAlias": "", "brMigrated": True,
            "statusCode": 2, "familyEligible": True,
        },
        "hasMinimumDeviceForPhotosWeb": True,
        "iCDPEnabled": False,
        "webservices": {
            "reminders": svc("remindersws"), "notes": svc("notesws"), "mail": svc("mailws"),
            "ckdatabasews": {"pcsRequired": True, "url": ckdatabasews_url, "status": "active"},
            "photosupload": svc("uploadphotosws", pcsRequired=True), "mcc": svc("mccgateway"),
            "photos": svc("photosws", pcsRequired=True, uploadUrl="https://p42-uploadphotosws.icloud.localhost:443"),
            "drivews": svc("drivews", pcsRequired=True), "uploadimagews": svc("uploadimagews"),
            "schoolwork": {}, "cksharews": svc("ckshare"), "findme": svc("fmipweb"),
            "ckdeviceservice": {"url": "https://p42-ckdevice.icloud.localhost:443"},
            "iworkthumbnailws": svc("iworkthumbnailws"), "calendar": svc("calendarws"),
            "docws": svc("docws", pcsRequired=True), "settings": svc("settingsws"),
            "premiummailsettings": svc("maildomainws"), "ubiquity": svc("ubiquityws"),
            "streams": svc("streams"), "keyvalue": svc("keyvalueservice"), "archivews": svc("archivews"),
            "push": svc("pushws"), "iwmb": svc("iwmb"), "iworkexportws": svc("iworkexportws"),
            "geows": svc("geows"),
            "account": {"iCloudEnv": {"shortId": "p", "vipSuffix": "prod"}, **svc("setup")},
            "contacts": svc("contactsws"),
        },
        "pcsEnabled": True,
        "configBag": {
            "urls": {
                "accountCreateUI": "https://appleid.apple.localhost/widget/account/?widgetKey=create",
                "accountLoginUI": "https://idmsa.apple.localhost/appleauth/auth/signin",
                "accountLogin": f"{base}/ws/1/accountLogin",
                "accountRepairUI": "https://appleid.apple.localhost/widget/account/?widgetKey=repair",
                "downloadICloudTerms": f"{base}/ws/1/downloadLiteTerms",
                "repairDone": f"{base}/ws/1/repairDone",
                "accountAuthorizeUI": "https://idmsa.apple.localhost/appleauth/auth/authorize/signin",
                "vettingUrlForEmail": "https://id.apple.localhost/IDMSEmailVetting/vetShareEmail",
                "accountCreate": f"{base}/ws/1/createLiteAccount",
                "getICloudTerms": f"{base}/ws/1/getTerms",
                "vettingUrlForPhone": "https://id.apple.localhost/IDMSEmailVetting/vetSharePhone",
            },
            "accountCreateEnabled": True,
        },
        "hsaTrustedBrowser": True,
        "appsOrder": ["mail", "contacts", "calendar", "photos", "iclouddrive", "notes3", "reminders", "pages",
                      "numbers", "keynote", "newspublisher", "find", "settings"],
        "version": 2,
        "isExtendedLogin": True,
        "pcsServiceIdentitiesIncluded": True,
        "isRepairNeeded": False,  # a key the host does not know
        "hsaChallengeRequired": False,
        "requestInfo": {"country": "US", "timeZone": "GMT+1", "region": "EU"},
        "pcsDeleted": False,
        "iCloudInfo": {"SafariBookmarksHasMigratedToCloudKit": True},
        "apps": {
            "calendar": {}, "reminders": {}, "keynote": {"isQualifiedForBeta": True},
            "settings": {"canLaunchWithOneFactor": True}, "mail": {"isCKMail": False},
            "numbers": {"isQualifiedForBeta": True}, "photos": {}, "pages": {"isQualifiedForBeta": True},
            "notes3": {}, "find": {"canLaunchWithOneFactor": True}, "iclouddrive": {},
            "newspublisher": {"isHidden": True}, "contacts": {},
        },
    }


@dataclass
class AppleRequest(Request):
    endpoint: str = ""  # a value of ENDPOINTS, "signinPage" or "unknown"
    status: int = 0  # the status answered
    response_headers: list = field(default_factory=list)

    def cookies(self) -> dict:
        """The request's cookies by name (the first of a repeated name)."""
        out = {}
        for line in self.header_all("Cookie"):
            for pair in line.split(";"):
                name, _, value = pair.strip().partition("=")
                if name:
                    out.setdefault(name, value)
        return out

    def set_cookies(self) -> list:
        return [v for k, v in self.response_headers if k.lower() == "set-cookie"]


@dataclass
class Account:
    """An Apple ID as the service keeps it: the password only as its SRP
    verifier, with the salt, iteration count and protocol that made it."""
    apple_id: str
    salt: bytes
    iterations: int
    protocol: str  # "s2k" or "s2k_fo"
    verifier: int
    second_factor: bool
    code: str
    locked: bool
    dsid: str
    account_body: object  # a dict written as JSON, or bytes sent as they are
    code_delivery: str = "device"  # "device", "sms" (no trusted device) or "key" (security keys only)
    phones: list = field(default_factory=list)  # trusted phone numbers: (id, masked number[, nonFTEU])
    china: bool = False  # the account lives in iCloud.com.cn
    acn01: str = field(default_factory=lambda: _token(48))
    trust_tokens: list = field(default_factory=list)  # issued by trust, newest last


@dataclass
class _Session:
    account: Account
    session_id: str
    scnt: str
    aasp: str
    verified: bool = False
    auth_attributes: str = ""  # the newest, which the next call echoes
    handed_out: set = field(default_factory=set)  # every "scnt" and auth attributes this session answered with
    code_sent: str = None      # "device" or "sms" once a code was asked for
    phone_id: int = None       # where the text message went
    phones_given: dict = field(default_factory=dict)  # id -> the "phoneNumber" object the client must echo
    repair_pending: bool = False


@dataclass
class SrpExchange:
    """One sign-in between init and complete, named by its "c"."""
    account: object  # Account, or None for an Apple ID the service does not know
    account_name: str  # as init received it
    salt: bytes
    A: int
    server: srp6a.ServerExchange
    secrets: srp6a.Secrets = None  # filled when complete arrives


class AppleStandIn:
    """The identity and setup services for one test; a context manager."""

    def __init__(self, ca: ThrowawayCA, *, widget_key: str = DEFAULT_WIDGET_KEY, web_origin: str = WEB_ORIGIN,
                 log=None):
        self.ca = ca
        self.widget_key = widget_key
        self.web_origin = web_origin
        self.log = log  # optional callable taking one line per exchange (no secrets)

        # Knobs: None means "answer as the service would".
        self.srp = True                 # False: a service before SRP: init 404, the password sign-in works
        self.hashcash_bits = None       # int: the sign-in page asks for this much proof of work
        self.init_answer = None         # dict: fields that replace those of every init answer
        self.init_status = None         # int: init refuses with this status and a service error (e.g. 401, 503)
        self.signin_status = None       # int: status of every sign-in answer, complete or password (e.g. 500)
        self.signin_auth_type = None    # str: "authType" of the sign-in body (e.g. "sa" with 409)
        self.signin_body = None         # bytes: raw sign-in body (e.g. b"" or b"<html>")
        self.verify_status = None       # int: status of every security-code answer
        self.code_pushed_at_sign_in = False  # True: a 409 sign-in sends the code to the devices itself (before 2026)
        self.code_answer_legacy = False  # True: a right code is answered 204, the session unchanged (before mid-2026)
        self.code_sends_trust_token = False  # True: an accepted code's answer carries a trust token too
        self.code_valid_without_token = False  # True: a right code's 409 carries no X-Apple-Session-Token
        self.auth_state_form = "page"   # "page" (HTML, the JSON in a boot_args script) or "json"
        self.auth_state_class_first = False  # the boot_args script's class attribute before its type
        self.auth_state_layout = "2026"  # where the state's fields stand: "2026" (direct.twoSV...), "twoSV"
                                         # (twoSV.phoneNumberVerification), "nested" (phoneNumberVerification),
                                         # "list" (top level), "single" (one "trustedPhoneNumber" at the top)
        self.security_key_challenge = True  # a security-key account's sign-in carries "fsaChallenge"
        self.edp_header = False         # True: a sign-in that sent a trust token is answered 409 with X-Apple-EDP
        self.trust_post_only = False    # True: trust answers GET with 405 and takes POST (before 2026)
        self.complete_412 = False       # True: a proven sign-in is answered 412: the account needs repair first
        self.repair_status = None       # int: the repair step answers this (e.g. 400 refuses)
        self.rscd = False               # True: identity answers other than 200 go out as 200 with X-Apple-I-Rscd
        self.account_login_redirect = None  # (status, URL): every account login is redirected there
        self.china_redirect = False     # True: a China account's login is redirected to the .com.cn setup service
                                        # rather than answered with "domainToUse"
        self.trust_status = None        # int: status of every trust answer (e.g. 401 refuses)
        self.trust_sends_token = True   # False: a successful trust answer lacks the trust-token header
        self.trust_body = None          # bytes: raw trust body (default empty on success)
        self.account_login_status = None  # int: status of every account-login answer (e.g. 421, 500)
        self.account_login_body = None    # bytes: raw account-login body (e.g. not JSON)
        self.pcs_cookie_expiry = 3600   # seconds from now for X-APPLE-WEBAUTH-PCS-Cloudkit; <= 0: expired
        self.pcs_cookie_max_age = False  # send that expiry as Max-Age instead of Expires
        self.ckdatabasews_url = None    # str: replaces DEFAULT_CKDATABASEWS_URL in account records (CloudKitStandIn)
        self.ckdatabasews_url_cn = None  # str: the same for accounts of the China mainland
        self.before_answer = None       # callable(AppleRequest): runs before each answer goes out and may block
        self.after_answer = None        # callable(AppleRequest): runs once each answer has been sent

        self.requests = []    # every AppleRequest, in arrival order
        self.violations = []  # one text per failed check; a correct host leaves it empty
        self.accounts = {}    # lower-cased Apple ID -> Account
        self.exchanges = []   # every SrpExchange, in the order of init
        self._pending = {}    # "c" -> SrpExchange awaiting complete
        self._challenges = set()  # proof-of-work challenges the sign-in page gave out
        self._sessions = {}   # every X-Apple-ID-Session-Id given -> _Session
        self._session_tokens = {}  # token that opens an account login -> Account
        self._web_sessions = {}    # X-APPLE-WEBAUTH-TOKEN value -> (Account, PCS cookie value, its expiry)
        self._newest_web_token = {}  # PCS cookie value -> the newest X-APPLE-WEBAUTH-TOKEN of that web session
        self._lock = threading.Lock()
        self._server = StandIn(ca, [IDENTITY_NAME, SETUP_NAME, SETUP_CN_NAME], self._handle, crashes=self.violations)
        self._server.after_answer = self._answered

    # -- set-up ---------------------------------------------------------------

    def __enter__(self):
        self._server.__enter__()
        return self

    def __exit__(self, *exc):
        self._server.__exit__(*exc)

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def identity_base_url(self) -> str:
        return f"https://{IDENTITY_NAME}:{self.port}"

    @property
    def setup_base_url(self) -> str:
        return f"https://{SETUP_NAME}:{self.port}"

    @property
    def china_setup_base_url(self) -> str:
        return f"https://{SETUP_CN_NAME}:{self.port}"

    def env(self) -> dict:
        """The host's settings for these services (merge into host_env)."""
        return {
            "MARKFERRY_IDENTITY_BASE_URL": self.identity_base_url,
            "MARKFERRY_SETUP_BASE_URL": self.setup_base_url,
            "MARKFERRY_WEB_ORIGIN": self.web_origin,
            "MARKFERRY_CHINA_SETUP_BASE_URL": self.china_setup_base_url,
            "MARKFERRY_CHINA_WEB_ORIGIN": WEB_ORIGIN_CN,
            "MARKFERRY_CA_FILE": os.path.abspath(self.ca.cert),
        }

    def add_account(self, apple_id: str, password: str, second_factor: bool = True, code: str = "123456",
                    locked: bool = False, account_body=None, ckdatabasews_url: str = None,
                    protocol: str = "s2k", iterations: int = DEFAULT_ITERATIONS, code_delivery: str = "device",
                    phones=None, china: bool = False) -> Account:
        """An account; account_body replaces the default account-login body
        (a dict is sent as JSON, bytes as they are). The password is kept only
        as its verifier, under a fresh salt. code_delivery says where a
        security code can go: "device" (trusted devices, and a trusted phone
        number), "sms" (a trusted phone number only) or "key" (neither: the
        account signs in with security keys). phones replaces the trusted
        phone numbers, (id, masked number) pairs."""
        dsid = str(20000000000 + 7919 * (len(self.accounts) + 1))
        if account_body is None:
            account_body = account_info(apple_id, dsid, *([ckdatabasews_url] if ckdatabasews_url else []))
        if phones is None:
            phones = [] if code_delivery == "key" else [(2, "+1 (•••) •••-••42")]
        salt = secrets.token_bytes(16)
        account = Account(apple_id, salt, iterations, protocol,
                          srp6a.verifier(password, salt, iterations, protocol), second_factor, code, locked, dsid,
                          account_body, code_delivery, list(phones), china)
        with self._lock:
            self.accounts[apple_id.lower()] = account
        return account

    # -- the iCloud web session, as other iCloud services see it ---------------

    def web_session(self, cookies: dict):
        """The account whose live iCloud web session the request cookies (by
        name) carry, or None: the web token and the CloudKit PCS cookie that
        one account login set, the PCS cookie not yet expired."""
        with self._lock:
            entry = self._web_sessions.get(cookies.get(WEB_TOKEN_COOKIE))
        if entry is None:
            return None
        account, pcs, expiry = entry
        return account if cookies.get(PCS_COOKIE) == pcs and time.time() < expiry else None

    def renew_web_token(self, cookies: dict):
        """A new X-APPLE-WEBAUTH-TOKEN for the web session the request cookies
        carry (the older ones still serve), as other iCloud services hand one
        out; None when they carry none."""
        with self._lock:
            entry = self._web_sessions.get(cookies.get(WEB_TOKEN_COOKIE))
            if entry is None:
                return None
            token = "v=2:t=" + _token(60)
            self._web_sessions[token] = entry
            self._newest_web_token[entry[1]] = token
            return token

    def is_newest_web_token(self, cookies: dict) -> bool:
        """Whether the request cookies carry the newest web token of their web session."""
        with self._lock:
            entry = self._web_sessions.get(cookies.get(WEB_TOKEN_COOKIE))
            return entry is not None and self._newest_web_token.get(entry[1]) == cookies.get(WEB_TOKEN_COOKIE)

    def session_cookie(self, session_id: str):
        """The "aasp" cookie value that the sign-in which opened this identity
        session set, or None for a session it never opened."""
        with self._lock:
            session = self._sessions.get(session_id)
        return session.aasp if session else None

    def end_web_sessions(self):
        """Ends every iCloud web session that account logins opened."""
        with self._lock:
            self._web_sessions.clear()

    # -- looking back ---------------------------------------------------------

    def received(self, endpoint: str) -> list:
        """The requests received by one endpoint, in order."""
        with self._lock:
            return [r for r in self.requests if r.endpoint == endpoint]

    def connections(self, name: str = None) -> int:
        """How many connections the services accepted: all, or those to one
        name (IDENTITY_NAME, SETUP_NAME, SETUP_CN_NAME)."""
        return self._server.connections(name)

    # -- serving --------------------------------------------------------------

    def _answered(self, req: Request):
        record = getattr(req, "record", None)
        if self.after_answer and record is not None:
            self.after_answer(record)

    def _handle(self, req: Request) -> Response:
        path = req.path.partition("?")[0]
        endpoint = ENDPOINTS.get(path, "unknown")
        if endpoint == "signin" and req.method == "GET":
            endpoint = "signinPage"
        if endpoint == "securitycode" and req.method == "PUT":
            endpoint = "requestcode"
        rec = AppleRequest(req.method, req.path, req.headers, req.body, endpoint)
        problems = []
        with self._lock:
            self.requests.append(rec)
            if endpoint != "accountLogin" and req.method not in METHODS.get(endpoint, ("POST",)):
                problems.append(f"method {req.method}, expected {' or '.join(METHODS.get(endpoint, ('POST',)))}")
            handler = {
                "signinPage": self._signin_page, "init": self._init, "complete": self._complete,
                "signin": self._signin, "authState": self._auth_state, "requestcode": self._request_code,
                "phone": self._request_sms, "securitycode": self._security_code, "phonecode": self._security_code,
                "repair": self._repair, "trust": self._trust, "accountLogin": self._account_login,
            }.get(rec.endpoint)
            if handler is None:
                problems.append("no such endpoint")
                resp = _json({"error": "Not Found"}, 404)
            else:
                resp = handler(rec, problems)
            rec.status, rec.response_headers = resp.status, list(resp.headers)
            if self.rscd and resp.status != 200 and endpoint not in ("accountLogin", "signinPage", "unknown"):
                # The real status in a header of a 200, as some answers of the service come.
                resp = Response(200, [*resp.headers, ("X-Apple-I-Rscd", str(resp.status))], resp.body)
            self.violations.extend(f"{rec.endpoint} {req.method} {path}: {p}" for p in problems)
        if self.log:
            self.log(f"{req.method} {path} ({rec.endpoint}) -> {resp.status}"
                     + "".join(f"\n  violation: {p}" for p in problems))
        req.record = rec
        if self.before_answer:
            self.before_answer(rec)
        return resp

    # Checks append a text to `problems` for every rule the request breaks.

    @staticmethod
    def _one(req: AppleRequest, name: str, problems: list):
        values = req.header_all(name)
        if len(values) != 1:
            problems.append(f'header "{name}" sent {len(values)} times, expected once')
        return values[0] if values else None

    def _expect(self, req, name, expected, problems):
        value = self._one(req, name, problems)
        if value is not None and value != expected:
            problems.append(f'header "{name}" is {value!r}, expected {expected!r}')

    def _check_host(self, req, name, problems):
        value = self._one(req, "Host", problems)
        if value is not None and value not in (name, f"{name}:{self.port}"):
            problems.append(f'header "Host" is {value!r}, expected {name!r} (with or without the port)')

    def _check_identity_headers(self, req, problems, with_body=True, accept="application/json"):
        self._check_host(req, IDENTITY_NAME, problems)
        if with_body:
            self._expect(req, "Content-Type", "application/json", problems)
        self._expect(req, "Accept", accept, problems)
        self._expect(req, "X-Apple-Widget-Key", self.widget_key, problems)
        self._expect(req, "X-Apple-ID-Account-Country", "US", problems)
        info = self._one(req, "X-Apple-I-FD-Client-Info", problems)
        if info is None:
            return
        try:
            obj = json.loads(info)
        except ValueError:
            problems.append(f'"X-Apple-I-FD-Client-Info" is not JSON: {info!r}')
            return
        if not isinstance(obj, dict) or list(obj) != ["F", "L", "U", "V", "Z"]:
            problems.append(f'"X-Apple-I-FD-Client-Info" keys are not F, L, U, V, Z in order: {info!r}')
            return
        if info != json.dumps(obj, separators=(",", ":")):
            problems.append(f'"X-Apple-I-FD-Client-Info" is not compact JSON: {info!r}')
        want = {"F": "", "L": "en_us", "U": BROWSER_USER_AGENT, "V": "1.1"}
        for key, value in want.items():
            if obj[key] != value:
                problems.append(f'"X-Apple-I-FD-Client-Info" {key} is {obj[key]!r}, expected {value!r}')
        if not isinstance(obj["Z"], str) or not TIME_ZONE_RE.match(obj["Z"]):
            problems.append(f'"X-Apple-I-FD-Client-Info" Z is {obj["Z"]!r}, expected GMT+hh:00 or GMT-hh:00')

    @staticmethod
    def _json_body(req, keys, problems):
        """The body as a JSON object with exactly these keys in this order,
        written compactly; None when it is not one."""
        try:
            text = req.body.decode("utf-8")
            obj = json.loads(text)
        except ValueError:
            problems.append(f"body is not JSON: {req.body[:200]!r}")
            return None
        if not isinstance(obj, dict) or list(obj) != keys:
            problems.append(f"body keys are {list(obj) if isinstance(obj, dict) else type(obj).__name__}, "
                            f"expected {keys}")
            return None
        compact = {json.dumps(obj, separators=(",", ":"), ensure_ascii=a) for a in (False, True)}
        if text not in compact:
            problems.append("body is not compact JSON")
        return obj

    def _session(self, req, problems):
        """The session named by the two-factor and trust calls, with its
        cookies; None (and a problem) when they do not fit one."""
        session_id = self._one(req, "X-Apple-ID-Session-Id", problems)
        scnt = self._one(req, "scnt", problems)
        session = self._sessions.get(session_id)
        if session is None:
            problems.append('"X-Apple-ID-Session-Id" names no session the sign-in opened')
            return None
        # An earlier "scnt" or auth attributes of the session still serve (a
        # client killed before it kept the newest can go on); the tests check
        # that the host sends the newest (test_login's assertNewestSessionSent).
        if scnt != session.scnt and scnt not in session.handed_out:
            problems.append('"scnt" is not one this session answered with')
            return None
        attributes = req.header("X-Apple-Auth-Attributes")
        if session.auth_attributes and attributes not in session.handed_out:
            problems.append('"X-Apple-Auth-Attributes" is not one this session answered with')
            return None
        cookies = req.cookies()
        for name, value in (("aasp", session.aasp), ("acn01", session.account.acn01)):
            if cookies.get(name) != value:
                problems.append(f'cookie "{name}" set at sign-in did not come back'
                                if name not in cookies else f'cookie "{name}" is not the value set at sign-in')
                return None
        return session

    def _identity_cookies(self, session: _Session) -> list:
        now = int(time.time())
        return [set_cookie("aasp", session.aasp, IDENTITY_COOKIE_DOMAIN, expires=now + 86400),
                set_cookie("acn01", session.account.acn01, IDENTITY_COOKIE_DOMAIN, max_age=31536000)]

    def _issue_session_token(self, account: Account) -> str:
        token = _token(96)
        self._session_tokens[token] = account
        return token

    @staticmethod
    def _handed_on(session: _Session) -> list:
        """The headers of an answer after the sign-in: a new "scnt" and new
        auth attributes, which the next call must send."""
        session.scnt = _token(36, "AAAA-")
        session.auth_attributes = _token(48)
        session.handed_out |= {session.scnt, session.auth_attributes}
        return [("X-Apple-ID-Session-Id", session.session_id), ("scnt", session.scnt),
                ("X-Apple-Auth-Attributes", session.auth_attributes)]

    def _new_session_id(self, session: _Session):
        """A new session identifier. The service still knows the old one: a
        client killed before it kept the new one can go on."""
        session.session_id = secrets.token_hex(16).upper()
        self._sessions[session.session_id] = session

    # -- the four endpoints ---------------------------------------------------

    def _check_hashcash(self, req, problems):
        """The proof of work of init and complete: absent unless the sign-in
        page asked for it; then a stamp for a challenge it gave out, dated now
        in UTC, with the smallest counter that gives enough zero bits."""
        stamp = req.header_all("X-Apple-HC")
        if self.hashcash_bits is None:
            if stamp:
                problems.append('"X-Apple-HC" sent although the sign-in page asked for no proof of work')
            return
        stamp = self._one(req, "X-Apple-HC", problems)
        if stamp is None:
            return
        match = srp6a.STAMP_RE.match(stamp)
        if not match:
            problems.append(f'"X-Apple-HC" {stamp!r} is not 1:<bits>:<date>:<challenge>::<counter>')
            return
        bits, date, challenge, counter = match.groups()
        if int(bits) != self.hashcash_bits:
            problems.append(f'"X-Apple-HC" claims {bits} bits, the page asked for {self.hashcash_bits}')
        if challenge not in self._challenges:
            problems.append('"X-Apple-HC" answers a challenge the sign-in page never gave')
        try:
            when = datetime.datetime.strptime(date, "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
            if abs(when - datetime.datetime.now(datetime.timezone.utc)) > HASHCASH_CLOCK_SKEW:
                problems.append(f'"X-Apple-HC" date {date} is not now in UTC')
        except ValueError:
            problems.append(f'"X-Apple-HC" date {date!r} is not YYYYMMDDhhmmss')
        if srp6a.leading_zero_bits(hashlib.sha1(stamp.encode()).digest()) < self.hashcash_bits:
            problems.append('"X-Apple-HC" does not start with enough zero bits')
        elif srp6a.solve_hashcash(self.hashcash_bits, date, challenge) != stamp:
            problems.append('"X-Apple-HC" counter is not the smallest that does the work')

    def _sign_in_answer(self, account, proven: bool, trust_tokens: list) -> Response:
        """The answer of a sign-in, by SRP or with the password: refused,
        waiting for a second factor, or done; opens an identity session."""
        trusted = account is not None and any(t in account.trust_tokens for t in trust_tokens if t)
        if account is None:
            status, answer = 401, WRONG_PASSWORD
        elif account.locked:
            status, answer = 403, LOCKED
        elif not proven:
            status, answer = 401, WRONG_PASSWORD
        elif account.second_factor and not trusted:
            status, answer = 409, {"authType": "hsa2"}
            if account.code_delivery == "key" and self.security_key_challenge:
                answer.update(fsaChallenge={"challenge": _token(32), "keyHandles": [_token(48)],
                                            "rpId": "apple.localhost", "allowedCredentials": ""},
                              keyNames=["Security key"])
        elif account.second_factor and self.edp_header:
            status, answer = 409, {"authType": "hsa2"}
        else:
            status, answer = 200, {"authType": "hsa2" if account.second_factor else "non-sa"}
        if self.signin_status is not None:  # scripted: the body still names an auth type
            status = self.signin_status
            answer = {"authType": "hsa2" if account is None or account.second_factor else "non-sa"}
        if self.signin_auth_type is not None:
            answer = {"authType": self.signin_auth_type}
        if self.complete_412 and status == 200:
            status = 412

        headers = [("X-Apple-ID-Session-Id", secrets.token_hex(16).upper()), ("scnt", _token(36, "AAAA-"))]
        if account is not None:
            session = _Session(account, headers[0][1], headers[1][1], secrets.token_hex(24).upper())
            session.auth_attributes = _token(48)
            session.repair_pending = status == 412
            if status == 409 and self.code_pushed_at_sign_in:
                session.code_sent = "device"
            self._sessions[session.session_id] = session
            session.handed_out = {session.scnt, session.auth_attributes}
            headers.append(("X-Apple-Auth-Attributes", session.auth_attributes))
            headers += self._identity_cookies(session)
            if status not in (401, 403):
                token = _token(96)
                headers.append(("X-Apple-Session-Token", token))
                if status == 200:  # only a finished sign-in opens an account login
                    self._session_tokens[token] = account
        else:
            headers.append(set_cookie("acn01", _token(48), IDENTITY_COOKIE_DOMAIN, max_age=31536000))
        if status == 409 and trusted and self.edp_header:
            headers.append(("X-Apple-EDP", _token(24)))
        if self.signin_body is not None:
            return Response(status, [("Content-Type", IDENTITY_JSON_TYPE), *headers], self.signin_body)
        return _json(answer, status, headers, IDENTITY_JSON_TYPE)

    def _check_trust_tokens(self, body, problems):
        tokens = body["trustTokens"]
        if body["rememberMe"] is not True:
            problems.append(f'"rememberMe" is {body["rememberMe"]!r}, expected true')
        if not isinstance(tokens, list) or len(tokens) > 1 or not all(isinstance(t, str) for t in tokens):
            problems.append(f'"trustTokens" must be an array of at most one string, got {tokens!r}')

    def _signin_page(self, req, problems) -> Response:
        """The page the sign-in starts from; it may ask for a proof of work."""
        query = req.path.partition("?")[2]
        if query != f"widgetKey={self.widget_key}":
            problems.append(f"query is {query!r}, expected widgetKey={self.widget_key}")
        if req.body:
            problems.append("a GET with a body")
        headers = [("Content-Type", "text/html;charset=UTF-8")]
        if self.hashcash_bits is not None:
            challenge = secrets.token_hex(16)
            self._challenges.add(challenge)
            headers += [("X-Apple-HC-Bits", str(self.hashcash_bits)), ("X-Apple-HC-Challenge", challenge)]
        return Response(200, headers, b"<!DOCTYPE html><html><body>Sign in with your Apple ID</body></html>")

    def _init(self, req, problems) -> Response:
        if not self.srp:
            return _json({"error": "Not Found"}, 404)
        self._check_identity_headers(req, problems)
        self._expect(req, "Access-Control-Allow-Origin", "*", problems)
        self._check_hashcash(req, problems)
        if req.path != INIT_PATH:
            problems.append(f"path is {req.path!r}, expected {INIT_PATH!r}")
        body = self._json_body(req, ["a", "accountName", "protocols"], problems)
        A = None
        if body is not None:
            if not isinstance(body["accountName"], str):
                problems.append('"accountName" must be a string')
            if body["protocols"] != ["s2k", "s2k_fo"]:
                problems.append(f'"protocols" is {body["protocols"]!r}, expected ["s2k", "s2k_fo"]')
            try:
                raw_a = base64.b64decode(body["a"], validate=True)
                A = srp6a.number(raw_a)
                if len(raw_a) != srp6a.WIDTH:
                    problems.append(f'"a" holds {len(raw_a)} bytes, expected {srp6a.WIDTH}')
                elif A % srp6a.N == 0:
                    problems.append('"a" is 0 modulo N')
            except (TypeError, ValueError):
                problems.append(f'"a" is not base64: {body["a"]!r}')
        if problems:
            return _json(BAD_REQUEST, 400)
        if self.init_status is not None:
            return _json(LOCKED if self.init_status == 403 else WRONG_PASSWORD, self.init_status)

        account = self.accounts.get(body["accountName"].lower())
        if account is not None:
            salt, iterations, protocol, v = account.salt, account.iterations, account.protocol, account.verifier
        else:  # an unknown Apple ID gets a plausible exchange that can only fail
            salt = hashlib.sha256(body["accountName"].lower().encode()).digest()[:16]
            iterations, protocol, v = DEFAULT_ITERATIONS, "s2k", srp6a.number(secrets.token_bytes(256)) % srp6a.N
        exchange = SrpExchange(account, body["accountName"], salt, A, srp6a.ServerExchange(v))
        context = _token(64, "d-")
        self._pending[context] = exchange
        self.exchanges.append(exchange)
        answer = {"iteration": iterations, "salt": base64.b64encode(salt).decode(), "protocol": protocol,
                  "b": base64.b64encode(srp6a.raw(exchange.server.B)).decode(), "c": context}
        answer.update(self.init_answer or {})
        return _json(answer, 200)

    def _complete(self, req, problems) -> Response:
        if not self.srp:
            problems.append("complete without an init that knows SRP")
            return _json({"error": "Not Found"}, 404)
        self._check_identity_headers(req, problems)
        self._expect(req, "Access-Control-Allow-Origin", "*", problems)
        self._check_hashcash(req, problems)
        if req.path != COMPLETE_PATH:
            problems.append(f"path is {req.path!r}, expected {COMPLETE_PATH!r}")
        body = self._json_body(req, ["accountName", "c", "m1", "m2", "rememberMe", "trustTokens"], problems)
        exchange = m1 = m2 = None
        if body is not None:
            self._check_trust_tokens(body, problems)
            exchange = self._pending.pop(body["c"], None) if isinstance(body["c"], str) else None
            if exchange is None:
                problems.append('"c" names no sign-in that init began (or one already completed)')
            elif body["accountName"] != exchange.account_name:
                problems.append('"accountName" is not the one init received')
            try:
                m1 = base64.b64decode(body["m1"], validate=True)
                m2 = base64.b64decode(body["m2"], validate=True)
            except (TypeError, ValueError):
                problems.append('"m1" and "m2" must be base64')
        if problems:
            return _json(BAD_REQUEST, 400)

        # The service proves the account name in lower case.
        exchange.secrets = exchange.server.expect(exchange.account_name.lower(), exchange.salt, exchange.A)
        proven = exchange.account is not None and m1 == exchange.secrets.M1
        if proven and m2 != exchange.secrets.M2:
            problems.append('"m2" is not H(A | M1 | K) although "m1" is right')
            return _json(BAD_REQUEST, 400)
        return self._sign_in_answer(exchange.account, proven, body["trustTokens"])

    def _signin(self, req, problems) -> Response:
        """The password sign-in of a service before SRP."""
        if self.srp:
            problems.append("the password was sent although init offered SRP")
            return Response(503, [("Content-Type", "text/html")], b"<html>Service Unavailable</html>")
        self._check_identity_headers(req, problems)
        self._expect(req, "Access-Control-Allow-Origin", "*", problems)
        if req.path != SIGNIN_PATH:
            problems.append(f"path is {req.path!r}, expected {SIGNIN_PATH!r}")
        body = self._json_body(req, ["accountName", "password", "rememberMe", "trustTokens"], problems)
        if body is not None:
            if not isinstance(body["accountName"], str) or not isinstance(body["password"], str):
                problems.append("accountName and password must be strings")
            self._check_trust_tokens(body, problems)
        if problems:
            return _json(BAD_REQUEST, 400)

        account = self.accounts.get(body["accountName"].lower())
        proven = account is not None and srp6a.verifier(body["password"], account.salt, account.iterations,
                                                        account.protocol) == account.verifier
        return self._sign_in_answer(account, proven, body["trustTokens"])

    @staticmethod
    def _trusted_phone(phone, with_nonfteu: bool) -> dict:
        number_id, masked = phone[0], phone[1]
        entry = {"id": number_id, "numberWithDialCode": masked, "pushMode": "sms",
                 "obfuscatedNumber": masked.partition(" ")[2], "lastTwoDigits": masked[-2:]}
        if with_nonfteu:
            entry["nonFTEU"] = phone[2] if len(phone) > 2 else False
        return entry

    def _auth_state(self, req, problems) -> Response:
        """The state of the second factor: where a code can go."""
        self._check_identity_headers(req, problems, with_body=False, accept="application/json, text/html")
        if req.body:
            problems.append("a GET with a body")
        if problems:
            return _json(BAD_REQUEST, 400)
        session = self._session(req, problems)
        if session is None:
            return _json(NOT_AUTHORIZED, 401)
        account = session.account
        layout = self.auth_state_layout
        phones = [self._trusted_phone(p, layout == "2026") for p in account.phones]
        session.phones_given = {p["id"]: {k: p[k] for k in ("id", "nonFTEU") if k in p} for p in phones}
        has_devices = account.code_delivery == "device"
        code_state = {"length": 6, "tooManyCodesSent": False, "tooManyCodesValidated": False,
                      "securityCodeLocked": False, "securityCodeCooldown": False}
        numbers = {"trustedPhoneNumbers": phones}
        if phones:
            numbers["trustedPhoneNumber"] = phones[0]
        if layout == "2026":
            verification = {"securityCode": code_state, "authenticationType": "hsa2",
                            "recoveryUrl": "https://iforgot.apple.localhost/phone/add", "hsa2Account": True,
                            "restrictedAccount": False, "managedAdministrator": None,
                            "footer": "<a href=\"https://support.apple.localhost\">Get help</a>"}
            two_sv = {"supportsRecovery": True, "phoneNumberVerification": verification}
            if has_devices:
                verification.update(numbers)
            else:
                # Accounts without a trusted device: the numbers only in the bridge's data.
                two_sv["bridgeInitiateData"] = {"phoneNumberVerification": {**numbers, "mode": "sms"}}
            state = {"direct": {"scriptSk7Url": "https://idmsa.apple.localhost/appleauth/static/sk7.js",
                                "hasTrustedDevices": has_devices, "twoSV": two_sv,
                                "referrerQuery": "widgetKey=" + self.widget_key},
                     "additional": {"canRoute2sv": True}}
        else:
            fields = {"noTrustedDevices": not has_devices}
            if layout == "single":
                fields.update({"trustedPhoneNumber": phones[0]} if phones else {})
            else:
                fields["trustedPhoneNumbers"] = phones
            state = {"securityCode": code_state, "authenticationType": "hsa2",
                     "recoveryUrl": "https://iforgot.apple.localhost/phone/add"}
            if account.code_delivery == "key":
                state["fsaChallenge"] = {"challenge": _token(32), "keyHandles": [_token(48)],
                                         "rpId": "apple.localhost"}
            if layout == "nested":
                state["phoneNumberVerification"] = fields
            elif layout == "twoSV":
                state["twoSV"] = {"phoneNumberVerification": fields}
            else:
                state.update(fields)
        headers = self._handed_on(session)
        if self.auth_state_form == "page":
            return Response(200, [("Content-Type", "text/html;charset=UTF-8"), *headers],
                            _page_with_state(state, self.auth_state_class_first))
        return _json(state, 200, headers)

    def _request_code(self, req, problems) -> Response:
        """Asks for a code on the trusted devices."""
        self._check_identity_headers(req, problems, with_body=False)
        if req.body:
            problems.append(f"body is {req.body[:200]!r}, expected none")
        if problems:
            return _json(BAD_REQUEST, 400)
        session = self._session(req, problems)
        if session is None:
            return _json(NOT_AUTHORIZED, 401)
        headers = self._handed_on(session)
        if session.account.code_delivery != "device":
            return _json(NO_DEVICES, 412, headers)
        session.code_sent, session.phone_id = "device", None
        return _json({"trustedDeviceCount": 1, "securityCode": {"length": 6}, "phoneNumberVerification": {}},
                     202, headers)

    def _request_sms(self, req, problems) -> Response:
        """Asks for a code by text message to a trusted phone number."""
        self._check_identity_headers(req, problems)
        body = self._json_body(req, ["phoneNumber", "mode"], problems)
        phone_id = None
        if body is not None:
            phone = body["phoneNumber"]
            if not isinstance(phone, dict) or list(phone)[:1] != ["id"] or type(phone["id"]) is not int:
                problems.append(f'"phoneNumber" must be an object holding the number "id", got {phone!r}')
            else:
                phone_id = phone["id"]
            if body["mode"] != "sms":
                problems.append(f'"mode" is {body["mode"]!r}, expected "sms"')
        if problems:
            return _json(BAD_REQUEST, 400)
        session = self._session(req, problems)
        if session is None:
            return _json(NOT_AUTHORIZED, 401)
        headers = self._handed_on(session)
        phones = {p[0]: p for p in session.account.phones}
        if phone_id not in phones:
            return _json(BAD_PHONE, 400, headers)
        given = session.phones_given.get(phone_id)
        if given is not None and body["phoneNumber"] != given:
            problems.append(f'"phoneNumber" {body["phoneNumber"]!r} is not the number as the state gave it, {given!r}')
        session.code_sent, session.phone_id = "sms", phone_id
        return _json({"trustedPhoneNumber": self._trusted_phone(phones[phone_id], "nonFTEU" in (given or {})),
                      "mode": "sms", "securityCode": {"length": 6}}, 200, headers, IDENTITY_JSON_TYPE)

    def _security_code(self, req, problems) -> Response:
        """A security code: for the trusted devices ("securitycode") or the
        text message ("phonecode")."""
        by_sms = req.endpoint == "phonecode"
        self._check_identity_headers(req, problems)
        keys = ["securityCode", "phoneNumber", "mode"] if by_sms else ["securityCode"]
        body = self._json_body(req, keys, problems)
        code = None
        if body is not None:
            inner = body["securityCode"]
            if not isinstance(inner, dict) or list(inner) != ["code"] or not isinstance(inner["code"], str):
                problems.append(f'"securityCode" must be an object holding the string "code", got {inner!r}')
            else:
                code = inner["code"]
            if by_sms and (body["mode"] != "sms" or not isinstance(body["phoneNumber"], dict)):
                problems.append(f'"phoneNumber" and "mode" are {body["phoneNumber"]!r}, {body["mode"]!r}')
        if problems:
            return _json(BAD_REQUEST, 400)
        session = self._session(req, problems)
        if session is None:
            return _json(NOT_AUTHORIZED, 401)

        if session.code_sent is None:
            problems.append("a security code was sent before one was asked for")
        elif (session.code_sent == "sms") != by_sms:
            problems.append(f"a code asked for by {session.code_sent} was sent to {req.path}")
        elif by_sms and body["phoneNumber"] != session.phones_given.get(session.phone_id, {"id": session.phone_id}):
            problems.append(f'"phoneNumber" {body["phoneNumber"]!r} is not the one the text message went to, '
                            "as the state gave it")
        right = not problems and code == session.account.code
        legacy = self.code_answer_legacy
        if legacy:
            headers = [("X-Apple-ID-Session-Id", session.session_id), ("scnt", session.scnt)]
        else:
            headers = []
        headers.append(set_cookie("dslang", "US-EN", IDENTITY_COOKIE_DOMAIN, max_age=31536000))
        if self.verify_status is not None:
            status = self.verify_status
        elif right:
            status = 204 if legacy else 409
        else:
            status = 400
        if status in (200, 204) or (status == 409 and right):
            session.verified = True
        if status == 409 and right:
            # Accepted, in the way of 2026: a new session altogether.
            self._new_session_id(session)
            headers = [*self._handed_on(session), *headers]
            if not self.code_valid_without_token:
                headers.append(("X-Apple-Session-Token", self._issue_session_token(session.account)))
            if self.code_sends_trust_token:
                headers.append(("X-Apple-TwoSV-Trust-Token", self._new_trust_token(session.account)))
            return _json({"securityCode": {"valid": True, "securityCodeLocked": False,
                                           "tooManyCodesValidated": False}}, 409, headers, IDENTITY_JSON_TYPE)
        if not legacy:
            headers = [*self._handed_on(session), *headers]
        if status in (200, 204):
            return Response(status, headers)
        if status == 400 and not legacy:
            return _json(WRONG_CODE_2026, 400, [*headers, ("X-Apple-I-Ercd", "-21669")], IDENTITY_JSON_TYPE)
        return _json(WRONG_CODE if status == 400 else NOT_AUTHORIZED, status, headers)

    def _new_trust_token(self, account: Account) -> str:
        token = _token(120, "HSARMTKNSRVXWFla")
        account.trust_tokens.append(token)
        return token

    def _repair(self, req, problems) -> Response:
        """The repair step a sign-in answered 412 asks for."""
        self._check_identity_headers(req, problems)
        if req.body != b"{}":
            problems.append(f"body is {req.body[:200]!r}, expected {{}}")
        if problems:
            return _json(BAD_REQUEST, 400)
        session = self._session(req, problems)
        if session is None:
            return _json(NOT_AUTHORIZED, 401)
        if not session.repair_pending:
            problems.append("repair asked for a session that needs none")
        headers = self._handed_on(session)
        if self.repair_status is not None and self.repair_status != 200:
            return _json(REPAIR_REFUSED, self.repair_status, headers)
        session.repair_pending = False
        headers.append(("X-Apple-Session-Token", self._issue_session_token(session.account)))
        return _json({}, 200, headers)

    def _trust(self, req, problems) -> Response:
        self._check_identity_headers(req, problems, with_body=req.method == "POST")
        referer = (f"{self.identity_base_url}/appleauth/auth/signin?widgetKey={self.widget_key}"
                   "&locale=en_us&font=sf")
        self._expect(req, "Referer", referer, problems)
        if req.path != TRUST_PATH:
            problems.append(f"path is {req.path!r}, expected {TRUST_PATH!r}")
        if req.body:
            problems.append(f"body is {req.body[:200]!r}, expected none")
        if problems:
            return _json(BAD_REQUEST, 400)
        session = self._session(req, problems)
        if session is None:
            return _json(NOT_AUTHORIZED, 401)
        if self.trust_post_only and req.method == "GET":
            return _json({"error": "Method Not Allowed"}, 405, self._handed_on(session))
        if not self.trust_post_only and req.method == "POST":
            problems.append("trust sent as a POST although the service takes a GET")
            return _json({"error": "Method Not Allowed"}, 405, self._handed_on(session))
        if not session.verified:
            problems.append("trust asked before a security code was accepted for this session")
            return _json(NOT_AUTHORIZED, 401)

        status = self.trust_status if self.trust_status is not None else 204
        headers = self._handed_on(session)
        if status not in (200, 204):
            body = self.trust_body if self.trust_body is not None else json.dumps(NOT_AUTHORIZED).encode()
            return Response(status, [("Content-Type", "application/json;charset=UTF-8"), *headers], body)
        headers.append(("X-Apple-Session-Token", self._issue_session_token(session.account)))
        if self.trust_sends_token:
            headers.append(("X-Apple-TwoSV-Trust-Token", self._new_trust_token(session.account)))
        headers.append(set_cookie("myacinfo", _token(180), IDENTITY_COOKIE_DOMAIN, max_age=2592000))
        return Response(status, headers, self.trust_body or b"")

    def _account_login(self, req, problems) -> Response:
        """The account login of either setup service: iCloud.com's, or the
        China mainland's (iCloud.com.cn), each for the accounts it serves."""
        china = (req.header("Host") or "").partition(":")[0] == SETUP_CN_NAME
        if self.account_login_redirect:
            status, location = self.account_login_redirect
            return Response(status, [("Location", location), ("Content-Type", "text/html")], b"")
        if req.method == "GET" and china and self.china_redirect:
            # Where a client that follows our redirect as a GET lands.
            return _json({"success": False, "error": "Method Not Allowed"}, 405)
        if req.method != "POST":
            problems.append(f"method {req.method}, expected POST")
        origin = WEB_ORIGIN_CN if china else self.web_origin
        query = req.path.partition("?")[2]
        client_id = query[len("clientId="):] if query.startswith("clientId=") else None
        if client_id is None or not CLIENT_ID_RE.match(client_id):
            problems.append(f"query is {query!r}, expected clientId=<upper-case version-4 UUID>")
        self._check_host(req, SETUP_CN_NAME if china else SETUP_NAME, problems)
        self._expect(req, "Content-Type", "text/plain", problems)
        self._expect(req, "Referer", origin + "/", problems)
        self._expect(req, "Accept", "*/*", problems)
        self._expect(req, "User-Agent", BROWSER_USER_AGENT, problems)
        self._expect(req, "Origin", origin, problems)
        for name in IDENTITY_ONLY_HEADERS:
            if req.header_all(name):
                problems.append(f'identity-service header "{name}" sent to the setup service')
        leaked = [name for name in req.cookies() if name in IDENTITY_COOKIES]
        if leaked:
            problems.append(f"identity-service cookies sent to the setup service: {leaked}")
        body = self._json_body(req, ["dsWebAuthToken", "extended_login", "trustToken"], problems)
        if body is not None:
            if not isinstance(body["dsWebAuthToken"], str) or not isinstance(body["trustToken"], str):
                problems.append('"dsWebAuthToken" and "trustToken" must be strings')
            if body["extended_login"] is not True:
                problems.append(f'"extended_login" is {body["extended_login"]!r}, expected true')
        if problems:
            return _json({"success": False, "error": "Bad request"}, 400)

        account = self._session_tokens.get(body["dsWebAuthToken"])
        if account is not None and account.china != china:
            # The account lives in the other domain: say which.
            if account.china and self.china_redirect:
                location = f"{self.china_setup_base_url}{req.path}"
                return Response(302, [("Location", location), ("Content-Type", "text/html")], b"")
            domain = CHINA_DOMAIN if account.china else "iCloud.com"
            return _json({"success": False, "error": "Account is in another domain", "domainToUse": domain}, 421)
        status = self.account_login_status
        if status is None:
            status = 200 if account is not None else 421
        if account is None or status != 200:
            body_out = self.account_login_body
            if body_out is None:
                body_out = json.dumps({"success": False, "error": "Invalid global session"}).encode()
            return Response(status, [("Content-Type", "application/json;charset=UTF-8")], body_out)

        headers = [("Content-Type", "application/json;charset=UTF-8"),
                   *self._setup_cookies(account, body["trustToken"],
                                        SETUP_CN_COOKIE_DOMAIN if china else SETUP_COOKIE_DOMAIN)]
        body_out = self.account_login_body
        if body_out is None:
            body_out = (account.account_body if isinstance(account.account_body, bytes)
                        else json.dumps(self._with_ckdatabasews_url(account.account_body, account.china),
                                        separators=(",", ":")).encode())
        return Response(200, headers, body_out)

    def _with_ckdatabasews_url(self, body, china: bool = False):
        """The account record with ckdatabasews_url (ckdatabasews_url_cn for an
        account of the China mainland) in place of the default."""
        url = self.ckdatabasews_url_cn if china else self.ckdatabasews_url
        try:
            if url and body["webservices"]["ckdatabasews"]["url"] == DEFAULT_CKDATABASEWS_URL:
                body = json.loads(json.dumps(body))
                body["webservices"]["ckdatabasews"]["url"] = url
        except (KeyError, TypeError):
            pass
        return body

    def _setup_cookies(self, account: Account, trust_token: str, domain: str = SETUP_COOKIE_DOMAIN) -> list:
        now = int(time.time())
        month = now + 30 * 86400
        pcs, pcs_value, web_token = self.pcs_cookie_expiry, _token(90), "v=2:t=" + _token(60)
        self._web_sessions[web_token] = (account, pcs_value, now + pcs)
        self._newest_web_token[pcs_value] = web_token
        if self.pcs_cookie_max_age:
            pcs_cookie = set_cookie(PCS_COOKIE, pcs_value, domain, max_age=pcs)
        else:
            pcs_cookie = set_cookie(PCS_COOKIE, pcs_value, domain, expires=now + pcs)
        cookies = [
            # Quoted, as the real service sends it.
            set_cookie("X-APPLE-WEBAUTH-USER", f'"v=1:s=0:d={account.dsid}"', domain, expires=month),
            set_cookie("X-APPLE-WEBAUTH-LOGIN", _token(60), domain, expires=month),
            set_cookie("X-APPLE-WEBAUTH-VALIDATE", "v=1:t=" + secrets.token_hex(20).upper(), domain,
                       expires=month),
            set_cookie(WEB_TOKEN_COOKIE, web_token, domain, expires=month),
            pcs_cookie,
            set_cookie("X-APPLE-WEBAUTH-PCS-Documents", _token(90), domain, expires=now + 3600),
            set_cookie("X-APPLE-DS-WEB-SESSION-TOKEN", _token(96), domain, expires=month),
        ]
        if trust_token and trust_token in account.trust_tokens:
            cookies.append(set_cookie("X-APPLE-WEBAUTH-HSA-TRUST", _token(90), domain, expires=month))
        return cookies


def _demo(argv) -> int:
    import argparse
    import signal

    parser = argparse.ArgumentParser(description="Serve the Apple identity and setup stand-in with a demo account.")
    parser.add_argument("--demo", action="store_true", required=True, help="serve the demo account")
    parser.add_argument("--ca-dir", required=True, help="directory for the throwaway CA (made if missing)")
    parser.add_argument("--port-file", required=True, help="file that receives the host's settings as JSON")
    parser.add_argument("--verbose", action="store_true", help="one line on stderr per request")
    args = parser.parse_args(argv)

    os.makedirs(args.ca_dir, exist_ok=True)
    ca = ThrowawayCA(args.ca_dir)

    def log(line):
        print(f"apple stand-in: {line}", file=sys.stderr, flush=True)

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    with AppleStandIn(ca, log=log if args.verbose else None) as apple:
        apple.add_account("demo@example.com", "demo-password", second_factor=True, code="123456")
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(apple.env(), f, indent=2)
            f.write("\n")
        os.replace(tmp, args.port_file)  # a script polling for the file never sees half of it
        log(f"identity {apple.identity_base_url}, setup {apple.setup_base_url}; "
            f"account demo@example.com / demo-password, security code 123456; settings in {args.port_file}")
        while True:
            signal.pause()


if __name__ == "__main__":
    sys.exit(_demo(sys.argv[1:]))
