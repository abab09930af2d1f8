#!/usr/bin/env python3
"""Loopback HTTPS stand-in for the CloudKit database web service of the Safari
bookmarks container: the "changes/zone" and "records/modify" calls on the
private "Bookmarks" zone.

It serves "p42-ckdatabasews.icloud.localhost" under the same throwaway CA as
the Apple stand-in, and it is reached the way the real service is: the account
record that the Apple stand-in's account login returns names it under
"webservices" -> "ckdatabasews" -> "url". A request is served only when its
cookies carry an iCloud web session that the Apple stand-in opened (the
X-APPLE-WEBAUTH-TOKEN and X-APPLE-WEBAUTH-PCS-Cloudkit cookies of one account
login) and its dsid is that account's.

    with AppleStandIn(ca) as apple, CloudKitStandIn(ca, apple) as cloudkit:
        apple.add_account("user@example.com", "secret", second_factor=False)
        bar = folder("Favorites", parent=None, name="BookmarksBar")
        cloudkit.zone.add(bar, leaf("Example", "https://example.com/", parent=bar))
        env = host_env(tmp, **apple.env())
        ...
        assert cloudkit.violations == []

The zone is a history of record states in change order. A page holds the next
changes after the request's sync token (from the start without one), at most
the zone request's "resultsLimit" of them (default_results_limit when absent,
capped at 200), with "moreComing" and the token of the changes after it. One
token stands for each position in the history, so asking again with the last
token gives an empty page and that same token until something changes. The
records come in change order; "reverse" must be true but is not acted on.

What it answers, as CloudKit does, with a JSON body {"uuid", "serverErrorCode",
"reason"}:
- 401 AUTHENTICATION_FAILED: no live web session in the cookies, or a dsid
  that is not the session's account's;
- 400 BAD_REQUEST: a request that breaks the rules below (also recorded as a
  violation), a sync token this stand-in never issued ("Unknown sync token":
  the host passes the extension's token on, so that is no violation), and a
  modify call with more than 200 operations;
- 200 with a "records" entry per operation of a modify call: the created record
  as the service stores it, or {"recordName", "reason", "serverErrorCode"}
  (and "retryAfter" when scripted) for a record name that exists already
  (CONFLICT) or for an error scripted through record_errors;
- errors inside a 200, as the service answers them today: with
  web_access_denied set ("Access iCloud Data on the Web" off, or Advanced Data
  Protection), the zone of a changes answer is the error dictionary
  ACCESS_DENIED and so is every record of a modify answer; a record added to
  the zone with error_record() is an error dictionary in place of a record;
- whatever a test scripts through script(): any status and body (error()
  builds CloudKit's, e.g. 421 AUTHENTICATION_REQUIRED, 500 INTERNAL_ERROR;
  throttling as 429 THROTTLED or 503 TRY_AGAIN_LATER with the wait in the
  body's "retryAfter", in a Retry-After header, in both or in neither;
  zone_error() a 200 whose zone is an error dictionary, e.g. ZONE_NOT_FOUND,
  AUTHENTICATION_REQUIRED or RETRY_LATER with "retryAfter"; error_answer() a
  200 whose body is the error dictionary; json_answer() any JSON, such as
  {} or {"zones":[]}), a stall, or a connection closed without an answer.

Every answer of its own, as CloudKit's do, sets a new X-APPLE-WEBAUTH-TOKEN
for the session (`renew_web_token`); the older tokens still serve unless
`stale_web_token_refused`, and each request records whether it sent the
newest (`sent_newest_token`).

Every request is recorded (endpoint, query, headers, parsed body, status) and
every broken rule appended to `violations`; a correct host leaves it empty.

Standalone: `cloudkit_standin.py --demo --ca-dir DIR --port-file F` serves the
Apple stand-in's demo account together with a demo bookmark zone (pages of
DEMO_RESULTS_LIMIT changes) until killed, and writes the host's settings as
JSON to F, like `apple_standin.py --demo`.
"""

import base64
import binascii
import hashlib
import html
import json
import os
import re
import sys
import threading
import time
import uuid
import zlib
from dataclasses import dataclass, field

from apple_standin import (BROWSER_USER_AGENT, IDENTITY_COOKIES, IDENTITY_ONLY_HEADERS, SETUP_CN_COOKIE_DOMAIN,
                           SETUP_COOKIE_DOMAIN, WEB_ORIGIN_CN, WEB_TOKEN_COOKIE, AppleRequest, AppleStandIn,
                           set_cookie)
from mftest import Response, StandIn, ThrowawayCA

DATABASE_NAME = "p42-ckdatabasews.icloud.localhost"
# Where the accounts of the China mainland (iCloud.com.cn) reach the service.
DATABASE_CN_NAME = "p42-ckdatabasews.icloud.com.cn.localhost"
CONTAINER_PATH = "/database/1/com.apple.SafariShared.WBSCloudBookmarksStore/production/private"
CHANGES_PATH = CONTAINER_PATH + "/changes/zone"
MODIFY_PATH = CONTAINER_PATH + "/records/modify"
ENDPOINTS = {CHANGES_PATH: "changes", MODIFY_PATH: "modify"}

ZONE_NAME = "Bookmarks"
ZONE_TYPE = "REGULAR_CUSTOM_ZONE"
MAX_RESULTS_LIMIT = 200   # the most changes one page holds
MAX_OPERATIONS = 200      # the most operations one modify call takes
DEMO_RESULTS_LIMIT = 4

# The user record of the made-up account that owns the zone.
OWNER_RECORD_NAME = "_5f0e2d6b9a8c4e1f3b7d2a9c6e0f8b41"
# The Mac that made the records of fixtures that name no device.
SAFARI_DEVICE = "7C1E4F2A-93B5-4D68-A0E1-5B2C8D9F3A76"

UPPER_UUID_RE = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
LOWER_UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

# The field entries of a create operation, in order, by record type.
LEAF_FIELDS = ["TitleURLAndIdentityHash_generation", "ParentAndPosition_generation",
               "TitleURLAndIdentityHash_deviceIdentifier", "ParentAndPosition_deviceIdentifier", "Title",
               "ParentFolder", "Position", "URL"]
LIST_FIELDS = ["ParentAndPosition_generation", "ParentAndPosition_deviceIdentifier", "Title", "ParentFolder",
               "Position", "TitleAndIdentityHash_generation", "TitleAndIdentityHash_deviceIdentifier"]
OTHER_FIELDS = ["ParentAndPosition_generation", "ParentAndPosition_deviceIdentifier", "Title", "ParentFolder",
                "Position"]

REASONS = {
    "AUTHENTICATION_FAILED": "no auth method found",
    "AUTHENTICATION_REQUIRED": "request needs authorization",
    "BAD_REQUEST": "BadRequestException: the request was not understood",
    "CONFLICT": "record to insert already exists",
    "QUOTA_EXCEEDED": "quota exceeded",
    "THROTTLED": "request throttled",
    "INTERNAL_ERROR": "internal server error",
    "TRY_AGAIN_LATER": "service temporarily unavailable",
    "RETRY_LATER": "retry later",
    "ACCESS_DENIED": "access to this container is not allowed from the web",
    "ZONE_NOT_FOUND": "zone not found",
    "NOT_FOUND": "no such endpoint",
}


# -- field encodings ----------------------------------------------------------

def b64(text) -> str:
    """Base64 of the UTF-8 text (or of bytes): titles, URLs, image URLs."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    return base64.b64encode(data).decode("ascii")


def unb64(value: str) -> bytes:
    """Strict Base64 decoding: standard alphabet, padding required."""
    return base64.b64decode(value, validate=True)


def html_escape(text: str) -> str:
    """Escapes exactly & ' < > and the double quote, in one pass."""
    return (text.replace("&", "&amp;").replace("'", "&#39;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&#34;"))


def html_zlib_b64(text: str) -> str:
    """The Position encoding: HTML-escape, a zlib stream at level 6, Base64."""
    return b64(zlib.compress(html_escape(text).encode("utf-8"), 6))


def unb64_zlib_html(value: str) -> str:
    """Reverses html_zlib_b64."""
    return html.unescape(zlib.decompress(unb64(value)).decode("utf-8"))


def position_json(change_id: int, sort_value: int, device_id: str) -> str:
    """The position document, compact, keys in their fixed order."""
    doc = {"default": {"sortValues": [{"changeID": change_id, "sortValue": sort_value,
                                       "deviceIdentifier": device_id}]}}
    return json.dumps(doc, separators=(",", ":"))


def encode_position(change_id: int, sort_value: int, device_id: str) -> str:
    return html_zlib_b64(position_json(change_id, sort_value, device_id))


def decode_record(record: dict) -> dict:
    """A record of a page (or of the zone) in plain values: title, url,
    image_url and the position document decoded, parent a record name."""
    fields = record.get("fields") or {}

    def value(key):
        entry = fields.get(key)
        return entry.get("value") if isinstance(entry, dict) else None

    def text(key):
        v = value(key)
        return unb64(v).decode("utf-8") if v is not None else None

    parent = value("ParentFolder")
    position = value("Position")
    return {
        "recordName": record.get("recordName"),
        "recordType": record.get("recordType"),
        "deleted": record.get("deleted", False),
        "title": text("Title"),
        "url": text("URL"),
        "image_url": text("ImageURL"),
        "parent": parent.get("recordName") if isinstance(parent, dict) else None,
        "position": json.loads(unb64_zlib_html(position)) if position else None,
        "is_tab_group": value("IsTabGroup") == 1,
    }


# -- records as the service sends them ----------------------------------------

def zone_id(full: bool = True) -> dict:
    if not full:
        return {"zoneName": ZONE_NAME}
    return {"zoneName": ZONE_NAME, "ownerRecordName": OWNER_RECORD_NAME, "zoneType": ZONE_TYPE}


def _stamp(device_id: str, at: float = None) -> dict:
    return {"timestamp": int((time.time() if at is None else at) * 1000), "userRecordName": OWNER_RECORD_NAME,
            "deviceID": hashlib.sha256(device_id.encode()).hexdigest()[:40].upper()}


_change_tags = iter(range(36 ** 7, 36 ** 8))
_change_tags_lock = threading.Lock()


def _change_tag() -> str:
    """A new record change tag: short base-36 text, as the service writes them."""
    with _change_tags_lock:
        n = next(_change_tags)
    digits = ""
    while n:
        n, d = divmod(n, 36)
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"[d] + digits
    return digits


def _typed(value, type_: str) -> dict:
    return {"value": value, "type": type_}


def _reference(parent: str) -> dict:
    return _typed({"recordName": parent, "action": "NONE", "zoneID": zone_id()}, "REFERENCE")


def _record(record_type, name, fields, device_id, at, deleted=False) -> dict:
    stamp = _stamp(device_id, at)
    return {
        "recordName": name or str(uuid.uuid4()).upper(),
        "recordType": record_type,
        "fields": fields,
        # Content the service keeps for its own plug-ins; the host drops it.
        "pluginFields": {"SyncVersion": _typed(3, "INT64"),
                         "ckPluginMetadata": _typed(b64(hashlib.sha1((name or "").encode()).digest()), "BYTES")},
        "recordChangeTag": _change_tag(),
        "created": stamp,
        "modified": dict(stamp),
        "deleted": deleted,
    }


def _parent_name(parent) -> str:
    return parent["recordName"] if isinstance(parent, dict) else parent


def _common_fields(title, parent, sort_value, change_id, device_id, generation) -> dict:
    fields = {
        "Title": _typed(b64(title), "ENCRYPTED_BYTES"),
        "Position": _typed(encode_position(change_id, sort_value, device_id), "BYTES"),
        "ParentAndPosition_deviceIdentifier": _typed(device_id, "STRING"),
        "ParentAndPosition_generation": _typed(generation, "INT64"),
    }
    if parent is not None:
        fields["ParentFolder"] = _reference(_parent_name(parent))
    return fields


def leaf(title: str, url: str, parent, *, sort_value: int = 0, change_id: int = 1,
         device_id: str = SAFARI_DEVICE, name: str = None, image_url: str = None, generation: int = 1,
         at: float = None) -> dict:
    """A bookmark ("BookmarkLeaf") as a zone-changes page carries it. parent is
    a record name or a record; name defaults to a new upper-case UUID."""
    fields = _common_fields(title, parent, sort_value, change_id, device_id, generation)
    fields.update({
        "URL": _typed(b64(url), "ENCRYPTED_BYTES"),
        "TitleURLAndIdentityHash_deviceIdentifier": _typed(device_id, "STRING"),
        "TitleURLAndIdentityHash_generation": _typed(generation, "INT64"),
        "IdentityHash": _typed(b64(hashlib.sha256(f"{title}\n{url}".encode()).digest()[:16]), "BYTES"),
        # A field the host does not know.
        "PreviewText": _typed(b64(""), "ENCRYPTED_BYTES"),
        "HasUserDefinedPreviewText": _typed(0, "INT64"),
        "PreviewTextAndHasUserDefinedPreviewText_deviceIdentifier": _typed(device_id, "STRING"),
        "PreviewTextAndHasUserDefinedPreviewText_generation": _typed(generation, "INT64"),
    })
    if image_url is not None:
        fields.update({
            "ImageURL": _typed(b64(image_url), "ENCRYPTED_BYTES"),
            "ImageURL_deviceIdentifier": _typed(device_id, "STRING"),
            "ImageURL_generation": _typed(generation, "INT64"),
        })
    return _record("BookmarkLeaf", name, fields, device_id, at)


def folder(title: str, parent, *, sort_value: int = 0, change_id: int = 1, device_id: str = SAFARI_DEVICE,
           name: str = None, tab_group: bool = False, generation: int = 1, at: float = None) -> dict:
    """A folder ("BookmarkList"); with tab_group, a tab group (IsTabGroup 1).
    parent None makes a top-level folder without "ParentFolder"."""
    fields = _common_fields(title, parent, sort_value, change_id, device_id, generation)
    fields.update({
        "TitleAndIdentityHash_deviceIdentifier": _typed(device_id, "STRING"),
        "TitleAndIdentityHash_generation": _typed(generation, "INT64"),
        "IdentityHash": _typed(b64(hashlib.sha256(title.encode()).digest()[:16]), "BYTES"),
    })
    if tab_group:
        fields.update({
            "IsTabGroup": _typed(1, "INT64"),
            "IsTabGroup_deviceIdentifier": _typed(device_id, "STRING"),
            "IsTabGroup_generation": _typed(generation, "INT64"),
        })
    return _record("BookmarkList", name, fields, device_id, at)


def tab_group(title: str, parent, **kw) -> dict:
    return folder(title, parent, tab_group=True, **kw)


def deleted(record, record_type: str = "BookmarkLeaf") -> dict:
    """The change that deletes a record (given by name or as a record)."""
    if isinstance(record, dict):
        record, record_type = record["recordName"], record.get("recordType", record_type)
    return {"recordName": record, "recordType": record_type, "deleted": True}


def long_url_leaves(count: int, parent, url_length: int = 2000, **kw) -> list:
    """Bookmarks with URLs of url_length characters, to fill pages: 200 of
    2000 characters make a page of about 0.9 MB as sent, and of over 1 MiB
    once the host has added the decoded fields."""
    out = []
    for i in range(count):
        head = f"https://archive.example.com/search?page={i}&q="
        out.append(leaf(f"Saved search {i}", head + "x" * max(0, url_length - len(head)), parent,
                        sort_value=i, change_id=i + 1, **kw))
    return out


def error_body(code: str, reason: str = None, retry_after: int = None) -> dict:
    body = {"uuid": str(uuid.uuid4()), "serverErrorCode": code, "reason": reason or REASONS.get(code, code)}
    if retry_after is not None:
        body["retryAfter"] = retry_after
    return body


def _json(obj, status: int = 200, headers=()) -> Response:
    return Response(status, [("Content-Type", "application/json; charset=UTF-8"), *headers],
                    json.dumps(obj, separators=(",", ":")).encode())


def json_answer(obj, status: int = 200) -> Response:
    """Any JSON answer, e.g. json_answer({}) or json_answer({"zones": []})."""
    return _json(obj, status)


def error(status: int, code: str, reason: str = None, retry_after: int = None, wait_in: str = "both") -> Response:
    """CloudKit's answer for a failed request, e.g. error(503, "TRY_AGAIN_LATER").
    A retry_after goes in the body's "retryAfter" and the Retry-After header
    (wait_in "both"), or in only one of them ("body", "header")."""
    headers = [("Retry-After", str(retry_after))] if retry_after is not None and wait_in != "body" else []
    return _json(error_body(code, reason, retry_after if wait_in != "header" else None), status, headers)


def error_answer(code: str, reason: str = None, retry_after: int = None) -> Response:
    """A 200 whose body is CloudKit's error dictionary, e.g. error_answer("THROTTLED", retry_after=2)."""
    return _json(error_body(code, reason, retry_after))


def zone_error(code: str, reason: str = None, retry_after: int = None) -> Response:
    """A changes answer (200) whose zone is an error dictionary, as the service
    answers for a zone it cannot give: ZONE_NOT_FOUND, ACCESS_DENIED,
    AUTHENTICATION_REQUIRED, RETRY_LATER with its wait."""
    item = {"zoneID": zone_id(), **error_body(code, reason, retry_after)}
    del item["uuid"]
    return _json({"zones": [item]})


def error_record(code: str, name: str = None, reason: str = None) -> dict:
    """An error dictionary in place of a record, for zone.add()."""
    return {"recordName": name or str(uuid.uuid4()).upper(), "reason": reason or REASONS.get(code, code),
            "serverErrorCode": code}


# Scripted answers other than a Response.
CLOSE = object()  # close the connection without an answer


@dataclass
class Stall:
    """Hold the answer for `seconds`: `then` (a Response or CLOSE), or else
    the stand-in's own answer, its work (a modify's records) done at once."""
    seconds: float
    then: object = None


# -- the zone -----------------------------------------------------------------

class Zone:
    """The bookmark zone: record states in change order, and the sync token
    that stands for each position in that history."""

    def __init__(self):
        self.history = []
        self._names = set()   # every record name in the history
        self._tokens = {}     # token -> position
        self._positions = {}  # position -> token
        self._lock = threading.Lock()

    def add(self, *records) -> list:
        """Appends the records (copies) as new changes; returns them."""
        with self._lock:
            for record in records:
                self.history.append(json.loads(json.dumps(record)))
                self._names.add(record.get("recordName"))
        return list(records)

    def has(self, name: str) -> bool:
        """Whether a record of that name was ever in the zone."""
        with self._lock:
            return name in self._names

    def latest(self) -> dict:
        """Record name -> its latest state."""
        with self._lock:
            return {r["recordName"]: r for r in self.history}

    def token(self, position: int) -> str:
        """The sync token that asks for the changes after `position`."""
        with self._lock:
            if position not in self._positions:
                # Opaque, in the look of the service's: Base64 with + / = in it.
                token = base64.b64encode(b"\x1f\x0a" + position.to_bytes(4, "big") + os.urandom(26)).decode()
                self._positions[position], self._tokens[token] = token, position
            return self._positions[position]

    def position(self, token: str):
        with self._lock:
            return self._tokens.get(token)

    def page(self, start: int, limit: int):
        """(records, end position, more coming)."""
        with self._lock:
            records = self.history[start:start + limit]
            end = start + len(records)
            return records, end, end < len(self.history)


# -- the service --------------------------------------------------------------

@dataclass
class CloudKitRequest(AppleRequest):
    query: list = field(default_factory=list)  # (name, value) pairs in order, as sent (no unescaping)
    parsed: object = None                      # the JSON body, when it parsed
    sent_newest_token: bool = False            # its cookies carried the newest web token of their session

    def query_value(self, name: str):
        return next((v for k, v in self.query if k == name), None)


class CloudKitStandIn:
    """The CloudKit database service of the bookmarks container for one test;
    a context manager. It takes the sessions of `apple`, and points that
    stand-in's account records at itself (with ":443" appended to the URL when
    with_443 is true: the host must remove every ":443" to reach it)."""

    def __init__(self, ca: ThrowawayCA, apple: AppleStandIn, *, with_443: bool = False, log=None):
        self.ca = ca
        self.apple = apple
        self.log = log  # optional callable taking one line per exchange (no secrets)
        self.zone = Zone()

        # Knobs, read when a request arrives.
        self.default_results_limit = MAX_RESULTS_LIMIT  # changes per page when the request names no limit
        # serverErrorCode (or None: succeed, or (code, retryAfter)) for each next create operation, in order.
        self.record_errors = []
        self.web_access_denied = False  # the zone and every new record answered as ACCESS_DENIED
        self.renew_web_token = True     # every answer of its own sets a new X-APPLE-WEBAUTH-TOKEN, as CloudKit does
        self.stale_web_token_refused = False  # True: a web token older than the newest is refused (401)
        self.before_answer = None  # callable(CloudKitRequest): runs before each answer goes out and may block
        self.after_answer = None   # callable(CloudKitRequest): runs once each answer has been sent

        self.requests = []    # every CloudKitRequest, in arrival order
        self.violations = []  # one text per failed check; a correct host leaves it empty
        self._scripts = {"changes": [], "modify": []}
        self._lock = threading.Lock()
        self._closing = threading.Event()
        # The host removes every ":443" from the database URL, so the port
        # must not begin with 443.
        names = [DATABASE_NAME, DATABASE_CN_NAME]
        self._server = StandIn(ca, names, self._handle, crashes=self.violations)
        while str(self._server.port).startswith("443"):
            unused, self._server = self._server, StandIn(ca, names, self._handle, crashes=self.violations)
            unused.__exit__(None, None, None)
        self._server.after_answer = self._answered
        apple.ckdatabasews_url = self.database_url + (":443" if with_443 else "")
        apple.ckdatabasews_url_cn = f"https://{DATABASE_CN_NAME}:{self.port}" + (":443" if with_443 else "")

    def __enter__(self):
        self._server.__enter__()
        return self

    def __exit__(self, *exc):
        self._closing.set()  # ends stalls
        self._server.__exit__(*exc)

    @property
    def port(self) -> int:
        return self._server.port

    @property
    def database_url(self) -> str:
        return f"https://{DATABASE_NAME}:{self.port}"

    def script(self, endpoint: str, *answers):
        """Queues the next answers of "changes" or "modify": a Response (see
        error()), a Stall or CLOSE. A scripted answer replaces the service's
        own (a scripted modify creates nothing); the request is still checked."""
        with self._lock:
            self._scripts[endpoint].extend(answers)

    def received(self, endpoint: str) -> list:
        with self._lock:
            return [r for r in self.requests if r.endpoint == endpoint]

    def connections(self, name: str = None) -> int:
        """How many connections the service accepted: all, or those to one name."""
        return self._server.connections(name)

    @property
    def close_after_answer(self) -> bool:
        """True: every connection ends once its answer is out, unannounced (see StandIn)."""
        return self._server.close_after_answer

    @close_after_answer.setter
    def close_after_answer(self, value: bool):
        self._server.close_after_answer = value

    # -- serving --------------------------------------------------------------

    def _answered(self, req):
        record = getattr(req, "record", None)
        if self.after_answer and record is not None:
            self.after_answer(record)

    def _handle(self, req):
        path, _, query = req.path.partition("?")
        rec = CloudKitRequest(req.method, req.path, req.headers, req.body, ENDPOINTS.get(path, "unknown"),
                              query=[tuple(p.partition("=")[::2]) for p in query.split("&")] if query else [])
        problems = []
        with self._lock:
            self.requests.append(rec)
            answer = self._scripts[rec.endpoint].pop(0) if self._scripts.get(rec.endpoint) else None
            stall = answer if isinstance(answer, Stall) else None
            if stall is not None:
                answer = stall.then
            if rec.endpoint == "unknown":
                problems.append("no such endpoint")
                answer = error(404, "NOT_FOUND")
            else:
                account, content = self._check(rec, problems)
                if answer is None:
                    answer = self._answer(rec, account, content, problems)
            rec.status = answer.status if isinstance(answer, Response) else 0
            if isinstance(answer, Response):
                rec.response_headers = list(answer.headers)
            self.violations.extend(f"{rec.endpoint} {req.method} {path}: {p}" for p in problems)
        if self.log:
            self.log(f"{req.method} {path} ({rec.endpoint}) -> {rec.status or 'connection closed'}"
                     + "".join(f"\n  violation: {p}" for p in problems))
        if stall is not None:
            self._closing.wait(stall.seconds)
        req.record = rec
        if self.before_answer:
            self.before_answer(rec)
        return None if answer is CLOSE else answer

    def _check(self, rec, problems):
        """Checks the request; returns the account of its session (or None)
        and what it asks for: the zone request, or the valid operations."""
        self._check_headers(rec, problems)
        if rec.endpoint == "changes":
            self._expect(rec, "Content-Type", "application/json", problems)
            self._expect(rec, "User-Agent", BROWSER_USER_AGENT, problems)
            self._check_query(rec, ["clientId", "dsid"], problems)
            content = self._check_changes_body(rec, problems)
        else:
            self._expect(rec, "Content-Type", "text/plain;charset=UTF-8", problems)
            if rec.header("User-Agent") == BROWSER_USER_AGENT:
                problems.append('"User-Agent" is the browser\'s; the modify call sends the HTTP client\'s own')
            self._check_query(rec, ["remapEnums", "clientId", "dsid"], problems)
            if rec.query_value("remapEnums") != "true":
                problems.append(f'"remapEnums" is {rec.query_value("remapEnums")!r}, expected "true"')
            content = self._check_modify_body(rec, problems)
        account = self.apple.web_session(rec.cookies())
        rec.sent_newest_token = self.apple.is_newest_web_token(rec.cookies())
        if account is not None and rec.query_value("dsid") != account.dsid:
            problems.append("dsid is not the signed-in account's")
        if account is not None:
            # An account of the China mainland is served at its own name, from its own web origin.
            self._check_host_and_origin(rec, DATABASE_CN_NAME if account.china else DATABASE_NAME,
                                        WEB_ORIGIN_CN if account.china else self.apple.web_origin, problems)
        elif rec.header("Origin") not in (self.apple.web_origin, WEB_ORIGIN_CN):
            problems.append(f'header "Origin" is {rec.header("Origin")!r}, the origin of no iCloud web application')
        return account, content

    def _answer(self, rec, account, content, problems) -> Response:
        """The service's own answer to a checked request, with a new web
        token for the session."""
        if account is None or rec.query_value("dsid") != account.dsid:
            return error(401, "AUTHENTICATION_FAILED")
        if self.stale_web_token_refused and not rec.sent_newest_token:
            return error(401, "AUTHENTICATION_FAILED", "the web token has expired")
        if problems:
            return error(400, "BAD_REQUEST")
        answer = self._changes(content) if rec.endpoint == "changes" else self._modify(content)
        if self.renew_web_token and 200 <= answer.status < 300:
            token = self.apple.renew_web_token(rec.cookies())
            domain = SETUP_CN_COOKIE_DOMAIN if account.china else SETUP_COOKIE_DOMAIN
            answer = Response(answer.status, [*answer.headers,
                                              set_cookie(WEB_TOKEN_COOKIE, token, domain,
                                                         expires=int(time.time()) + 30 * 86400)], answer.body)
        return answer

    def _changes(self, request_zone) -> Response:
        if self.web_access_denied:
            return zone_error("ACCESS_DENIED")
        token = request_zone.get("syncToken")
        start = 0 if token is None else self.zone.position(token)
        if start is None:
            return error(400, "BAD_REQUEST", "Unknown sync token")
        limit = min(request_zone.get("resultsLimit") or self.default_results_limit, MAX_RESULTS_LIMIT)
        records, end, more = self.zone.page(start, limit)
        return _json({"zones": [{"zoneID": zone_id(), "moreComing": more, "syncToken": self.zone.token(end),
                                 "records": records}]})

    def _modify(self, operations) -> Response:
        if len(operations) > MAX_OPERATIONS:
            return error(400, "BAD_REQUEST", f"too many operations: {len(operations)}, at most {MAX_OPERATIONS}")
        answers, created, names = [], [], set()
        for op in operations:
            record = op["record"]
            name = record["recordName"]
            code = self.record_errors.pop(0) if self.record_errors else None
            code, retry_after = code if isinstance(code, tuple) else (code, None)
            if self.web_access_denied:
                code = "ACCESS_DENIED"
            if code is None and (name in names or self.zone.has(name)):
                code = "CONFLICT"
            if code is not None:
                answers.append({"recordName": name, "reason": REASONS.get(code, code), "serverErrorCode": code})
                if retry_after is not None:
                    answers[-1]["retryAfter"] = retry_after
                continue
            stored = self._stored(record)
            created.append(stored)
            names.add(name)
            answers.append(stored)
        self.zone.add(*created)
        return _json({"records": answers})

    @staticmethod
    def _stored(record: dict) -> dict:
        """A created record as the service keeps it: numbers typed, the parent
        reference with its zone, a null position left out."""
        fields = {}
        for key, entry in record["fields"].items():
            if entry is None:
                continue
            if key == "ParentFolder":
                entry = _typed(dict(entry["value"], zoneID=zone_id()), "REFERENCE")
            elif "type" not in entry:
                entry = _typed(entry["value"], "INT64")
            fields[key] = entry
        device = fields.get("ParentAndPosition_deviceIdentifier", {}).get("value") or ""
        stored = _record(record["recordType"], record["recordName"], fields, device, None)
        stored["pluginFields"] = {}
        return stored

    # Checks append a text to `problems` for every rule the request breaks;
    # none names a cookie value.

    @staticmethod
    def _one(rec, name, problems):
        values = rec.header_all(name)
        if len(values) != 1:
            problems.append(f'header "{name}" sent {len(values)} times, expected once')
        return values[0] if values else None

    def _expect(self, rec, name, expected, problems):
        value = self._one(rec, name, problems)
        if value is not None and value != expected:
            problems.append(f'header "{name}" is {value!r}, expected {expected!r}')

    def _check_headers(self, rec, problems):
        if rec.method != "POST":
            problems.append(f"method {rec.method}, expected POST")
        host = self._one(rec, "Host", problems)
        if host is not None and host.partition(":")[0] not in (DATABASE_NAME, DATABASE_CN_NAME):
            problems.append(f'header "Host" is {host!r}, expected {DATABASE_NAME!r} (with or without the port)')
        self._one(rec, "Origin", problems)
        for name in IDENTITY_ONLY_HEADERS:
            if rec.header_all(name):
                problems.append(f'identity-service header "{name}" sent to CloudKit')
        leaked = [name for name in rec.cookies() if name in IDENTITY_COOKIES]
        if leaked:
            problems.append(f"identity-service cookies sent to CloudKit: {leaked}")

    def _check_host_and_origin(self, rec, name, origin, problems):
        host = rec.header("Host") or ""
        if host not in (name, f"{name}:{self.port}"):
            problems.append(f'header "Host" is {host!r}, expected {name!r} for this account')
        self._expect(rec, "Origin", origin, problems)

    @staticmethod
    def _check_query(rec, names, problems):
        if [k for k, _ in rec.query] != names:
            problems.append(f"query names are {[k for k, _ in rec.query]}, expected {names}")
            return
        client_id = rec.query_value("clientId")
        if not UPPER_UUID_RE.match(client_id):
            problems.append(f'"clientId" is {client_id!r}, expected an upper-case version-4 UUID')
        if not rec.query_value("dsid"):
            problems.append('"dsid" is empty')

    @staticmethod
    def _parse_body(rec, problems):
        """The body as a JSON object written compactly, without repeated keys;
        None when it is not one."""
        def pairs(items):
            keys = [k for k, _ in items]
            if len(set(keys)) != len(keys):
                raise ValueError(f"repeated key in {keys}")
            return dict(items)

        try:
            text = rec.body.decode("utf-8")
            rec.parsed = json.loads(text, object_pairs_hook=pairs)
        except ValueError as e:
            problems.append(f"body is not JSON ({e}): {rec.body[:200]!r}")
            return None
        if not isinstance(rec.parsed, dict):
            problems.append(f"body is a JSON {type(rec.parsed).__name__}, expected an object")
            return None
        if not _compact(text):
            problems.append("body is not compact JSON")
        return rec.parsed

    def _check_changes_body(self, rec, problems) -> dict:
        body = self._parse_body(rec, problems)
        if body is None:
            return {}
        zones = body.get("zones")
        if list(body) != ["zones"] or not isinstance(zones, list) or len(zones) != 1 \
                or not isinstance(zones[0], dict):
            problems.append(f'body must be {{"zones":[one zone]}}, got {rec.body[:300]!r}')
            return {}
        zone = zones[0]
        keys = [k for k in zone if k != "resultsLimit"]
        want = ["zoneID", "syncToken", "reverse"] if "syncToken" in zone else ["zoneID", "reverse"]
        if keys != want:
            problems.append(f"zone keys are {list(zone)}, expected {want} (and perhaps resultsLimit)")
        if zone.get("zoneID") != {"zoneName": ZONE_NAME, "zoneType": ZONE_TYPE} \
                or list(zone.get("zoneID") or {}) != ["zoneName", "zoneType"]:
            problems.append(f'"zoneID" is {zone.get("zoneID")!r}, expected '
                            f'{{"zoneName":"{ZONE_NAME}","zoneType":"{ZONE_TYPE}"}}')
        if "syncToken" in zone and (not isinstance(zone["syncToken"], str) or not zone["syncToken"]):
            problems.append(f'"syncToken" is {zone["syncToken"]!r}: an empty token is left out')
        if zone.get("reverse") is not True:
            problems.append(f'"reverse" is {zone.get("reverse")!r}, expected true')
        limit = zone.get("resultsLimit")
        if "resultsLimit" in zone and (type(limit) is not int or limit < 1):
            problems.append(f'"resultsLimit" is {limit!r}, expected a positive integer')
            zone = dict(zone, resultsLimit=None)
        return zone

    def _check_modify_body(self, rec, problems) -> list:
        body = self._parse_body(rec, problems)
        if body is None:
            return []
        if list(body) != ["operations", "zoneID"] or not isinstance(body["operations"], list):
            problems.append(f'body keys are {list(body)}, expected an "operations" array, then "zoneID"')
            return []
        if body["zoneID"] != zone_id(full=False):
            problems.append(f'"zoneID" is {body["zoneID"]!r}, expected {{"zoneName":"{ZONE_NAME}"}}')
        operations, names, last_change = [], set(), None
        for i, op in enumerate(body["operations"]):
            found = []
            change = self._check_operation(op, found)
            if not found and op["record"]["recordName"] in names:
                found.append("record name used twice in one call")
            if change is not None:
                if last_change is not None and change < last_change:
                    found.append(f"changeID {change} after {last_change}: the change counter went back")
                last_change = change
            problems.extend(f"operation {i}: {p}" for p in found)
            if not found:
                names.add(op["record"]["recordName"])
                operations.append(op)
        return operations

    def _check_operation(self, op, problems):
        """Checks one create operation; returns the changeID of its position."""
        if not isinstance(op, dict) or list(op) != ["operationType", "record"]:
            problems.append(f"keys are {list(op) if isinstance(op, dict) else op!r}, "
                            f"expected operationType, record")
            return None
        if op["operationType"] != "create":
            problems.append(f'"operationType" is {op["operationType"]!r}, expected "create"')
        record = op["record"]
        if not isinstance(record, dict) or list(record) != ["recordName", "recordType", "fields", "deleted"]:
            problems.append(f"record keys are {list(record) if isinstance(record, dict) else record!r}, "
                            f"expected recordName, recordType, fields, deleted")
            return None
        if not isinstance(record["recordName"], str) or not LOWER_UUID_RE.match(record["recordName"]):
            problems.append(f'"recordName" is {record["recordName"]!r}, expected a lower-case version-4 UUID')
        if record["deleted"] is not False:
            problems.append(f'"deleted" is {record["deleted"]!r}, expected false')
        record_type, fields = record["recordType"], record["fields"]
        if not isinstance(record_type, str):
            problems.append(f'"recordType" is {record_type!r}, expected text')
            return None
        want = {"BookmarkLeaf": LEAF_FIELDS, "BookmarkList": LIST_FIELDS}.get(record_type, OTHER_FIELDS)
        if not isinstance(fields, dict) or list(fields) != want:
            problems.append(f"{record_type or 'empty-type'} field keys are "
                            f"{list(fields) if isinstance(fields, dict) else fields!r}, expected {want}")
            return None

        devices = set()
        for key, entry in fields.items():
            if key.endswith("_generation"):
                if entry != {"value": 1} or type(entry["value"]) is not int:
                    problems.append(f'"{key}" is {entry!r}, expected {{"value":1}}')
            elif key.endswith("_deviceIdentifier"):
                if self._typed_value(key, entry, "STRING", problems) is not None:
                    devices.add(entry["value"])
            elif key in ("Title", "URL"):
                value = self._typed_value(key, entry, "ENCRYPTED_BYTES", problems)
                if value is not None:
                    try:
                        unb64(value).decode("utf-8")
                    except (binascii.Error, ValueError):
                        problems.append(f'"{key}" value {value[:80]!r} is not padded Base64 of UTF-8 text')
            elif key == "ParentFolder":
                if not isinstance(entry, dict) or list(entry) != ["value", "type"] or entry["type"] != "REFERENCE" \
                        or not isinstance(entry["value"], dict) or list(entry["value"]) != ["recordName", "action"] \
                        or not isinstance(entry["value"]["recordName"], str) or entry["value"]["action"] != "NONE":
                    problems.append(f'"ParentFolder" is {entry!r}, expected '
                                    '{"value":{"recordName":…,"action":"NONE"},"type":"REFERENCE"}')
        for device in devices:
            if not UPPER_UUID_RE.match(device):
                problems.append(f"device identifier {device!r} is not an upper-case version-4 UUID")
        if len(devices) > 1:
            problems.append(f"device identifiers differ within one record: {sorted(devices)}")

        position = fields["Position"]
        if position is None:
            return None
        value = self._typed_value("Position", position, "BYTES", problems)
        if value is None:
            return None
        try:
            stream = unb64(value)
            escaped = zlib.decompress(stream).decode("utf-8")
            doc = json.loads(html.unescape(escaped))
            entry = doc["default"]["sortValues"][0]
            change, sort, device = entry["changeID"], entry["sortValue"], entry["deviceIdentifier"]
            expected = position_json(change, sort, device)
        except (binascii.Error, zlib.error, ValueError, KeyError, IndexError, TypeError) as e:
            problems.append(f'"Position" value {value[:80]!r} does not decode to a position document ({e})')
            return None
        if not stream.startswith(b"\x78\x9c"):
            problems.append(f'"Position" zlib stream begins {stream[:2].hex()}, expected 789c (level 6)')
        if escaped != html_escape(expected) or type(change) is not int or type(sort) is not int:
            problems.append(f'"Position" holds {escaped!r}, expected the HTML-escaped {expected!r}')
        if device not in devices:
            problems.append("the position's deviceIdentifier is not the record's device identifier")
        return change

    @staticmethod
    def _typed_value(key, entry, type_, problems):
        if not isinstance(entry, dict) or list(entry) != ["value", "type"] or entry["type"] != type_ \
                or not isinstance(entry["value"], str):
            problems.append(f'"{key}" is {entry!r}, expected {{"value":text,"type":"{type_}"}}')
            return None
        return entry["value"]


def _compact(text: str) -> bool:
    """True when no blank stands between the JSON tokens of the text."""
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            return False
    return True


# -- demo ---------------------------------------------------------------------

DEMO_APPLE_ID, DEMO_PASSWORD, DEMO_CODE = "demo@example.com", "demo-password", "123456"
DEMO_FAVORITES = "BookmarksBar"
DEMO_MENU = "BookmarksMenu"
DEMO_NEWS = "3B9F6C1E-2A47-4D85-9E03-7C6B1F2D8A54"


def demo_zone(zone: Zone):
    """A small bookmark zone: two top-level folders, a folder, bookmarks, a
    tab group with its tabs, and a deleted bookmark."""
    mac, phone = SAFARI_DEVICE, "E2A5C7D9-41B3-4F6E-8A20-9D1C3B5E7F08"
    day = 86400
    t0 = time.time() - 40 * day
    favorites = folder("Favorites", None, name=DEMO_FAVORITES, at=t0)
    menu = folder("Bookmarks Menu", None, name=DEMO_MENU, sort_value=1, at=t0)
    news = folder("News & Reading", favorites, name=DEMO_NEWS, sort_value=2, change_id=3, at=t0 + day)
    trip = tab_group("Trip to Lisbon", menu, sort_value=0, change_id=7, device_id=phone, at=t0 + 5 * day)
    gone = leaf("Old wiki", "https://wiki.example.org/Main_Page", favorites, sort_value=3, change_id=4,
                at=t0 + 2 * day)
    zone.add(
        favorites, menu, news,
        leaf("Apple", "https://www.apple.com/", favorites, sort_value=0, change_id=1, at=t0,
             image_url="https://www.apple.com/favicon.ico"),
        leaf("Wikipedia", "https://en.wikipedia.org/wiki/Main_Page", favorites, sort_value=1, change_id=2,
             at=t0),
        gone,
        leaf("The Register", "https://www.theregister.com/", news, sort_value=0, change_id=5, at=t0 + 3 * day),
        leaf("Hacker News", "https://news.ycombinator.com/", news, sort_value=1, change_id=6,
             at=t0 + 3 * day),
        trip,
        leaf("Lisbon trams", "https://www.carris.pt/en/", trip, sort_value=0, change_id=8, device_id=phone,
             at=t0 + 5 * day),
        leaf("Pastéis de Belém", "https://pasteisdebelem.pt/en/", trip, sort_value=1, change_id=9,
             device_id=phone, at=t0 + 5 * day),
        deleted(gone),
    )


def _demo(argv) -> int:
    import argparse
    import signal

    parser = argparse.ArgumentParser(description="Serve the Apple identity and setup stand-in with a demo account "
                                                 "and the CloudKit stand-in with a demo bookmark zone.")
    parser.add_argument("--demo", action="store_true", required=True, help="serve the demo account and zone")
    parser.add_argument("--ca-dir", required=True, help="directory for the throwaway CA (made if missing)")
    parser.add_argument("--port-file", required=True, help="file that receives the host's settings as JSON")
    parser.add_argument("--verbose", action="store_true", help="one line on stderr per request")
    args = parser.parse_args(argv)

    os.makedirs(args.ca_dir, exist_ok=True)
    ca = ThrowawayCA(args.ca_dir)

    def log(line):
        print(f"stand-in: {line}", file=sys.stderr, flush=True)

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    apple = AppleStandIn(ca, log=log if args.verbose else None)
    cloudkit = CloudKitStandIn(ca, apple, with_443=True, log=log if args.verbose else None)
    with apple, cloudkit:
        apple.add_account(DEMO_APPLE_ID, DEMO_PASSWORD, second_factor=True, code=DEMO_CODE)
        cloudkit.default_results_limit = DEMO_RESULTS_LIMIT
        demo_zone(cloudkit.zone)
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(apple.env(), f, indent=2)
            f.write("\n")
        os.replace(tmp, args.port_file)  # a script polling for the file never sees half of it
        log(f"identity {apple.identity_base_url}, setup {apple.setup_base_url}, CloudKit {cloudkit.database_url}; "
            f"account {DEMO_APPLE_ID} / {DEMO_PASSWORD}, security code {DEMO_CODE}; "
            f"{len(cloudkit.zone.history)} bookmark changes, {DEMO_RESULTS_LIMIT} a page; folders "
            f"{DEMO_FAVORITES}, {DEMO_MENU}, {DEMO_NEWS}; settings in {args.port_file}")
        while True:
            signal.pause()


if __name__ == "__main__":
    sys.exit(_demo(sys.argv[1:]))
