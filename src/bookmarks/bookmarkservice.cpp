// BookmarkService: reading the bookmark zone (request information, the
// zone-changes call, re-login, waits and retries, pages made to fit, the page
// cache) and writing to it ("create" operations and the records-modify calls
// that carry them).
#include "bookmarks/bookmarkservice.hpp"

#include <algorithm>
#include <cmath>

#include "bookmarks/cloudkit.hpp"
#include "bookmarks/encoder.hpp"
#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "config/diag.hpp"
#include "protocol/errors.hpp"

namespace mf::bookmarks {
namespace {

// modifyRequest spells this zone name out again in its literal, so a change here has to be made
// there too.
constexpr const char* kZoneName = "Bookmarks";
constexpr const char* kZoneType = "REGULAR_CUSTOM_ZONE";

// Every occurrence of ":443" removed, wherever it stands.
std::string without443(std::string url) {
  for (size_t at = url.find(":443"); at != std::string::npos; at = url.find(":443", at)) url.erase(at, 4);
  return url;
}

// The failure of a 2xx answer: no zone, a zone or a record that is an error.
Error pageFailure(const Bookmarks& page, const http::Response& resp) {
  // The wait from the header goes along with whichever failure is found below, because the error
  // in the body may carry none of its own. The order of the checks matters: the zone must exist
  // before its failure is read, and its failure is looked at before its records.
  const auto headerWait = cloudkit::retryAfterSeconds(resp.header("Retry-After"));
  const Zone* zone = page.firstZone();
  if (zone == nullptr) {
    // A body of CloudKit's error shape still names its error; {} and
    // {"zones":[]} name none.
    ItemError whole = cloudkit::readErrorBody(resp.body);
    if (whole.failed()) return cloudkit::failure({"changes/zone", resp.status, {}, std::move(whole), headerWait});
    diag::log().error("CloudKit changes/zone answered {} without a zone", resp.status);
    return Error::make("CloudKit changes/zone answered without a zone");
  }
  // The HTTP status is given as 0 from here on: the call itself was answered with a 2xx, and the
  // error belongs to the zone or to one record. The first failed record fails the whole page, so
  // no partly failed page reaches the cache.
  if (zone->Failure.failed()) return cloudkit::failure({"changes/zone", 0, "zone", zone->Failure, headerWait});
  if (zone->Records) {
    for (const auto& record : *zone->Records) {
      if (record.Failure.failed()) return cloudkit::failure({"changes/zone", 0, "record", record.Failure, headerWait});
    }
  }
  return {};
}

// A page without a zone or without a record list counts as 0 records, which fetchAndCache takes as
// nothing left to shrink.
size_t firstZoneRecords(const Bookmarks& page) {
  const Zone* zone = page.firstZone();
  return zone != nullptr && zone->Records ? zone->Records->size() : 0;
}

}  // namespace

std::string zoneChangesRequest(const std::string& syncToken, std::optional<int64_t> resultsLimit) {
  json::Ordered zone;
  zone["zoneID"]["zoneName"] = kZoneName;
  zone["zoneID"]["zoneType"] = kZoneType;
  // An empty token leaves the member out instead of sending "", and that asks for the zone from
  // its start. With token "abc" and a limit of 50 the zone object carries both syncToken and
  // resultsLimit; with neither it holds just zoneID and reverse.
  if (!syncToken.empty()) zone["syncToken"] = syncToken;
  zone["reverse"] = true;
  if (resultsLimit) zone["resultsLimit"] = *resultsLimit;
  json::Ordered body;
  body["zones"] = json::Ordered::array({std::move(zone)});
  return json::write(body);
}

BookmarkService::BookmarkService(http::Transport& http, store::Store& store, identity::Identity& identity,
                                 icloud::SessionStore& session, icloud::LoginFlow& login,
                                 icloud::Endpoints endpoints, BookmarkOptions options)
    : http_(http),
      identity_(identity),
      session_(session),
      login_(login),
      endpoints_(std::move(endpoints)),
      options_(std::move(options)),
      pages_(store) {}

// Gives a command its full allowance: one re-login and the whole waiting budget. GetBookmarksMemo
// and CreateBookmarks call it once at their start. GetBookmarks does not, so the repeated fetches
// of fetchAndCache share one allowance instead of renewing it with each smaller page.
void BookmarkService::startCommand() {
  signedInAgain_ = false;
  waits_ = 0;
  waited_ = std::chrono::seconds(0);
}

Result<std::string> BookmarkService::origin(icloud::ICloudDomain domain) const { return endpoints_.WebOrigin(domain); }

// Collects from the session store and the identity what one CloudKit call needs. The account and
// the cookie jar come from a single read, so they belong to the same session, yet each can fail
// separately and is checked before use. The domain is kept because it decides the Origin header
// later.
Result<RequestInfo> BookmarkService::getRequestInfo() {
  auto session = session_.GetAccountInfoAndJar();
  if (!session) return session.error();
  auto& account = session->account;
  if (!account) return account.error();
  RequestInfo info;
  info.databaseUrl = without443(account->CkDatabaseUrl());
  info.dsid = account->Dsid();
  if (!session->jar) return session->jar.error();
  info.cookieJar = std::move(*session->jar);
  info.domain = session->domain;
  auto clientId = identity_.GetClientId();
  if (!clientId) return wrap("client identifier", clientId.error());
  info.clientId = std::move(*clientId);
  return info;
}

// A missing session is reported as a refused one, so that again() answers it with a re-login.
// Other store errors pass through unchanged, and again() does not repeat for those unless they
// carry a refused session or a wait.
Result<RequestInfo> BookmarkService::sessionInfo() {
  auto info = getRequestInfo();
  if (!info && info.error().is(store::ErrNotFound)) return protocol::HostErrorUnauthorized;
  return info;
}

// Decides whether a failed call may be made again, and does what has to come first: a re-login or
// a wait. True means the caller should loop; false means `failed` is final. After a re-login
// `info` is empty and must be read again, while after a wait it is kept. Since one re-login and a
// limited number of waits are allowed per command, the callers' endless loops do end.
bool BookmarkService::again(const Error& failed, std::optional<RequestInfo>& info) {
  if (failed.is(protocol::HostErrorUnauthorized)) {
    if (signedInAgain_) return false;
    // Set before the attempt, so a re-login that fails also uses up the one try, and a second
    // refusal after a successful one ends the command.
    signedInAgain_ = true;
    diag::log().info("CloudKit did not accept the session: signing in again");
    if (Error e = login_.ReLogin()) {
      diag::log().warn("re-login failed: {}", e.message());
      return false;
    }
    info.reset();  // the new session's
    return true;
  }
  const auto* throttled = failed.find<cloudkit::Throttled>();
  if (throttled == nullptr) return false;
  if (!throttled->waitSeconds()) {
    diag::log().error("CloudKit asked to be asked again later without saying when: giving up");
    return false;
  }
  // The limit is itself a result that may hold an error. That error matters only here, once a wait
  // is really asked for; commands that are never throttled do not notice it.
  if (!options_.maxWait) {
    diag::log().error("{}", options_.maxWait.error().message());
    return false;
  }
  const int64_t asked = *throttled->waitSeconds();
  // What remains of the budget for the whole command, not for this call. With a limit of 60 s and
  // 40 s already waited, 20 s are left: a request for 20 s is still granted, one for 21 s is given
  // up at once without waiting part of it.
  const int64_t left = options_.maxWait->count() - waited_.count();
  if (waits_ >= kMaxWaits || asked > left) {
    diag::log().error("CloudKit asked for a wait of {} s; a command waits at most {} s in all, {} times at most, and "
                      "this one has waited {} s {} times: giving up",
                      asked, options_.maxWait->count(), kMaxWaits, waited_.count(), waits_);
    return false;
  }
  diag::log().info("CloudKit asked for a wait of {} s: waiting, then asking again", asked);
  // The wait is counted before sleeping and whether or not a sleep function is set, so the limits
  // hold in either case.
  ++waits_;
  waited_ += std::chrono::seconds(asked);
  if (options_.sleep) options_.sleep(std::chrono::seconds(asked));
  return true;
}

// Makes one changes/zone call without any retry; GetBookmarks does the repeating. An answer passes
// three checks in turn: the HTTP status, whether the body can be read as a page, and errors that
// CloudKit reports inside a 2xx answer.
Result<Bookmarks> BookmarkService::FetchBookmarks(const std::string& databaseUrl, const std::string& clientId,
                                                  const std::string& dsid, http::CookieStore& jar, std::string content,
                                                  icloud::ICloudDomain domain) {
  if (databaseUrl.empty()) return Error::make("the stored account information names no CloudKit database");
  auto webOrigin = origin(domain);
  if (!webOrigin) return webOrigin.error();
  const std::string url =
      databaseUrl + kContainerPath + "/changes/zone?clientId=" + clientId + "&dsid=" + dsid;
  std::vector<http::Header> headers{
      {"Origin", *webOrigin},
      {"Content-Type", "application/json"},
      {"User-Agent", icloud::BrowserUserAgent},
  };
  auto resp = icloud::post(http_, url, std::move(headers), std::move(content), jar);
  if (!resp) return wrap("CloudKit changes/zone", resp.error());
  diag::log().info("CloudKit changes/zone answered {} ({} bytes)", resp->status, resp->body.size());
  if (!cloudkit::successful(resp->status)) return cloudkit::failedAnswer("changes/zone", *resp);
  auto page = readBookmarks(resp->body);
  if (!page) return wrap("CloudKit changes/zone answer", page.error());
  if (Error e = pageFailure(*page, *resp)) return e;
  return page;
}

Result<Bookmarks> BookmarkService::fetchPage(RequestInfo& info, const std::string& syncToken,
                                             std::optional<int64_t> resultsLimit) {
  icloud::NotingCookieStore cookies(*info.cookieJar, info.answered, session_.clock());
  auto page = FetchBookmarks(info.databaseUrl, info.clientId, info.dsid, cookies,
                             zoneChangesRequest(syncToken, resultsLimit), info.domain);
  if (!page) return page;
  EnrichRecords(*page);
  return page;
}

Result<Bookmarks> BookmarkService::GetBookmarks(const std::string& syncToken, std::optional<int64_t> resultsLimit,
                                                std::string* dsid) {
  std::optional<RequestInfo> info;
  for (;;) {
    Error failed;
    if (!info) {
      auto read = sessionInfo();
      if (read) {
        info = std::move(*read);
        // The cookies this command's earlier calls renewed, held back for
        // the page's write, go with this call already.
        for (const auto& set : heldCookies_) info->cookieJar->setCookiesAt(set.url, set.cookies, set.at);
      } else {
        failed = read.error();
      }
    }
    if (info) {
      auto page = fetchPage(*info, syncToken, resultsLimit);
      if (page) {
        if (dsid != nullptr) *dsid = info->dsid;
        keepCookies(info);
        return page;
      }
      failed = page.error();
    }
    if (!again(failed, info)) {
      keepCookies(info);
      return failed;
    }
  }
}

void BookmarkService::keepCookies(std::optional<RequestInfo>& info) {
  if (!info || info->answered.empty()) return;
  if (holdCookies_) {
    for (auto& set : info->answered) heldCookies_.push_back(std::move(set));
  } else {
    keepNoted(info->answered);
  }
  info->answered.clear();
}

void BookmarkService::keepNoted(const std::vector<icloud::AnsweredCookies>& noted) {
  if (noted.empty()) return;
  if (Error e = session_.KeepCookies(noted)) {
    diag::log().warn("cannot keep the cookies CloudKit set: {}", e.message());
  } else {
    diag::log().info("kept the cookies of {} CloudKit answer(s) with the session", noted.size());
  }
}

Result<std::string> BookmarkService::GetBookmarksMemo(const std::string& syncToken) {
  auto page = GetBookmarksMemoPlaced(syncToken, {});
  if (!page) return page.error();
  if (page->at == 0 && page->size == page->buffer.size()) return std::move(page->buffer);
  return page->buffer.substr(page->at, page->size);
}

namespace {

// A page's text alone as a placed page.
Result<store::Txn::PlacedPage> whole(Result<std::string> text) {
  if (!text) return text.error();
  const size_t size = text->size();
  return store::Txn::PlacedPage{std::move(*text), 0, size};
}

}  // namespace

Result<store::Txn::PlacedPage> BookmarkService::GetBookmarksMemoPlaced(const std::string& syncToken,
                                                                       const store::Txn::Placement& placement) {
  startCommand();
  // Only the signed-in account's pages: without one, nothing is read from the
  // cache. The account's dsid (from its view) and the page in one store access.
  Result<icloud::AccountView> account = store::ErrNotFound;
  auto read = pages_.ReadWith(
      {icloud::kAccountKey, icloud::kAccountViewKey},
      [&](const std::vector<Result<std::string>>& values) {
        account = icloud::SessionStore::viewFrom(values[0], values[1]);
        return account ? account->dsid : std::string();
      },
      syncToken, placement);
  if (!read) return read.error();
  if (!account && !account.error().is(store::ErrNotFound)) return account.error();
  const std::string dsid = account ? account->Dsid() : std::string();
  if (dsid.empty()) return whole(fetchAndCache(syncToken));

  auto& stored = read->page;
  if (!stored) return wrap("cached bookmark page", stored.error());
  if (!*stored) return whole(fetchAndCache(syncToken));
  store::Txn::PlacedPage& placed = **stored;
  const std::string_view text(placed.buffer.data() + placed.at, placed.size);
  if (const auto head = readWrittenHead(text)) {
    // Written by this service in the form it is answered: nothing to read
    // and write again.
    if (!head->hasZone || !head->moreComing) return whole(fetchAndCache(syncToken));
  } else {
    auto page = readBookmarks(std::string(text));
    if (!page) return wrap("cached bookmark page", page.error());
    const Zone* first = page->firstZone();
    if (first == nullptr || !first->MoreComing) return whole(fetchAndCache(syncToken));
    auto rewritten = whole(writeBookmarks(*page, placed.size));
    placed = std::move(*rewritten);
  }
  if (placed.size > options_.maxPageBytes) {
    diag::log().warn("cached bookmark page of {} bytes is too large to pass on: fetching it again", placed.size);
    return whole(fetchAndCache(syncToken));
  }
  diag::log().info("bookmark page answered from the cache ({} bytes)", placed.size);
  return std::move(placed);
}

Result<std::string> BookmarkService::fetchAndCache(const std::string& syncToken) {
  // The cookies the calls set are kept with the page, in one transaction, or
  // on any other way out once the calls are done.
  holdCookies_ = true;
  struct KeepAtEnd {
    BookmarkService& service;
    ~KeepAtEnd() {
      service.holdCookies_ = false;
      service.keepNoted(service.heldCookies_);
      service.heldCookies_.clear();
    }
  } keepAtEnd{*this};
  const size_t limit = options_.maxPageBytes;
  std::optional<int64_t> resultsLimit;
  for (;;) {
    std::string dsid;
    auto page = GetBookmarks(syncToken, resultsLimit, &dsid);
    if (!page) return page.error();
    const size_t records = firstZoneRecords(*page);
    std::string text = writeBookmarks(*page);
    if (text.size() > limit && resultsLimit && records > static_cast<size_t>(*resultsLimit)) {
      diag::log().error("CloudKit answered {} records to a request for at most {}", records, *resultsLimit);
      return Error::make("CloudKit answered more records than asked for");
    }
    if (text.size() > limit && records > 1) {
      // Asked again for the records that fit, fewer each time, down to one.
      const size_t fit = std::clamp<size_t>(recordsThatFit(*page, limit), 1, records - 1);
      diag::log().info("bookmark page of {} records takes {} bytes, more than {}: asking for {} records", records,
                       text.size(), limit, fit);
      resultsLimit = static_cast<int64_t>(fit);
      continue;
    }
    if (text.size() > limit && records == 1) {
      const size_t before = text.size();
      const std::vector<std::string> emptied = emptyLargeFields(*page, limit);
      text = writeBookmarks(*page);
      std::string names;
      for (const auto& name : emptied) names += (names.empty() ? "" : ", ") + name;
      diag::log().warn("bookmark record {:?} takes {} bytes, more than the {} a response holds: passed on without "
                       "the values of {} (they stay in iCloud as they are)",
                       cloudkit::loggable(page->firstZone()->Records->front().RecordName), before, limit, names);
    }
    if (text.size() > limit) {
      diag::log().error("a bookmark page of {} record(s) takes {} bytes, more than the {} a response holds", records,
                        text.size(), limit);
      return Error::make("the bookmark page does not fit in a response");
    }
    if (!dsid.empty() && !heldCookies_.empty()) {
      // The page and the cookies its calls renewed, in one durable write.
      const std::string key = pageKey(dsid, syncToken);
      if (Error e = session_.KeepCookiesWith(heldCookies_, {dsid, key, text})) {
        diag::log().warn("cannot keep the cookies CloudKit set with the bookmark page: {}", e.message());
      } else {
        diag::log().info("kept the cookies of {} CloudKit answer(s) with the session", heldCookies_.size());
      }
      heldCookies_.clear();
    } else if (!dsid.empty()) {
      if (Error e = pages_.Write(dsid, syncToken, text)) diag::log().warn("cannot cache the bookmark page: {}", e.message());
    }
    diag::log().info("bookmark page fetched ({} records, {} bytes)", records, text.size());
    return text;
  }
}

Error BookmarkService::DropOtherAccountsPages() {
  auto account = session_.GetAccountView();
  if (!account) return account.error().is(store::ErrNotFound) ? Error() : account.error();
  if (account->Dsid().empty()) return {};
  return pages_.DropOtherAccounts(account->Dsid());
}

// -- writing -----------------------------------------------------------------
namespace {

constexpr const char* kLeaf = "BookmarkLeaf";
constexpr const char* kList = "BookmarkList";

json::Ordered typed(std::string value, const char* type) {
  json::Ordered j;
  j["value"] = std::move(value);
  j["type"] = type;
  return j;
}

json::Ordered number(int64_t value) {
  json::Ordered j;
  j["value"] = value;
  return j;
}

// The error dictionary of one item of a records/modify answer (an object).
ItemError itemError(const json::Value& record) {
  ItemError out;
  json::Reader r(record, "record");
  const json::Value* code = r.find("serverErrorCode");
  // Both a missing and a null code mean that the record was accepted. A code that is not a string
  // still counts as an error and is kept as its JSON text, so 5 becomes "5".
  if (code == nullptr || code->is_null()) return out;
  out.ServerErrorCode = code->is_string() ? code->get<std::string>() : code->dump();
  if (const json::Value* reason = r.find("reason"); reason != nullptr && reason->is_string()) {
    out.Reason = reason->get<std::string>();
  }
  if (const json::Value* wait = r.find("retryAfter"); wait != nullptr && wait->is_number()) {
    const double seconds = wait->get<double>();
    // Fractions are rounded up so the wait is never shorter than asked: 1.2 becomes 2. The upper
    // bound lies just below the largest int64_t, as converting a larger double would be undefined;
    // values outside the range are treated as no wait given.
    if (seconds >= 0 && seconds < 9.2e18) out.RetryAfter = static_cast<int64_t>(std::ceil(seconds));
  }
  return out;
}

// Whether the code asks for something a repeated call could get: a new
// sign-in, or a wait.
bool repeatable(std::string_view code) {
  return code == "AUTHENTICATION_REQUIRED" || cloudkit::throttlingCode(code);
}

// The failure of a 2xx records/modify answer to `sent` operations, if any: it
// must hold one record object per operation, none of them an error. When
// every record is the same error that a repeated call may mend (a refused
// session, a wait), the call failed as a whole.
Error modifyAnswerFailure(const http::Response& resp, size_t sent) {
  constexpr std::string_view kCall = "records/modify";
  const auto headerWait = cloudkit::retryAfterSeconds(resp.header("Retry-After"));
  auto doc = json::parse(resp.body);
  if (!doc) {
    diag::log().error("CloudKit records/modify answer: {}", doc.error().message());
    return wrap("CloudKit records/modify answer", doc.error());
  }
  const json::Value* records = nullptr;
  if (doc->is_object()) records = json::Reader(*doc, "records/modify answer").find("records");
  if (records == nullptr || !records->is_array()) {
    ItemError whole = cloudkit::readErrorBody(resp.body);
    if (whole.failed()) return cloudkit::failure({kCall, resp.status, {}, std::move(whole), headerWait});
    diag::log().error("CloudKit records/modify answer: no \"records\" list");
    return Error::make("CloudKit records/modify answer: no \"records\" list");
  }
  // The counts must match, or it would be unknown which operations took effect. For an empty call
  // (`sent` is 0) an empty list passes here and ends as a success.
  if (records->size() != sent ||
      !std::all_of(records->begin(), records->end(), [](const json::Value& r) { return r.is_object(); })) {
    diag::log().error("CloudKit records/modify answered {} items for {} operations, not one record each",
                      records->size(), sent);
    return Error::make("CloudKit records/modify answer: not one record per operation");
  }

  std::vector<ItemError> refused;
  std::vector<std::string> codes;
  for (const auto& record : *records) {
    ItemError e = itemError(record);
    if (!e.failed()) continue;
    std::string code = cloudkit::loggable(e.ServerErrorCode);
    // Codes are listed once each, and no more than 8 of them, to keep the log line short. The cap
    // does not disturb the test for a single code below.
    if (std::find(codes.begin(), codes.end(), code) == codes.end() && codes.size() < 8) codes.push_back(code);
    refused.push_back(std::move(e));
  }
  if (refused.empty()) return {};
  // Only a uniform refusal may lead to a repeat. If 3 of 3 records say AUTHENTICATION_REQUIRED,
  // nothing was created and the same call can be made again after a sign-in. If 2 of 3 say so, one
  // record exists already, and the plain error below keeps the call from being repeated.
  if (refused.size() == sent && codes.size() == 1 && repeatable(refused.front().ServerErrorCode)) {
    return cloudkit::failure({kCall, 0, "record", refused.front(), headerWait});
  }
  std::string joined;
  for (const auto& c : codes) joined += (joined.empty() ? "" : ", ") + c;
  diag::log().error("CloudKit refused {} of {} new records: {}", refused.size(), sent, joined);
  cloudkit::logItemError("CloudKit records/modify: the first refused record, " +
                             cloudkit::loggable(refused.front().ServerErrorCode),
                         refused.front());
  return Error::make("CloudKit refused " + std::to_string(refused.size()) + " of " + std::to_string(sent) +
                     " new records");
}

}  // namespace

// Joins operations that are already written JSON, such as createOperation returns, without parsing
// or checking them.
std::string modifyRequest(std::span<const std::string> operations) {
  // 64 covers the fixed text around the list, which takes 51 bytes, and each operation adds one
  // byte for its comma, so the body is built without growing again.
  size_t size = 64;
  for (const auto& op : operations) size += op.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"operations\":[";
  for (size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) body += ',';
    body += operations[i];
  }
  body += "],\"zoneID\":{\"zoneName\":\"Bookmarks\"}}";
  return body;
}

// Writes one "create" operation as JSON text. Types other than the leaf and the list get just the
// fields common to both. The record name comes from the caller and becomes part of the text, so
// sending the text again names the same record.
Result<std::string> createOperation(const NewBookmark& entry, const std::string& recordName,
                                    const std::string& deviceId, std::optional<int64_t> changeId) {
  json::Ordered position;  // null without a change number
  if (changeId) {
    std::string value = EncodePosition(*changeId, entry.SortValue, deviceId);
    // An empty encoding signals failure. It is stopped here, before a record with an empty
    // position could be sent.
    if (value.empty()) return Error::make("cannot encode the position of a new record");
    position = typed(std::move(value), "BYTES");
  }

  const bool leaf = entry.RecordType == kLeaf;
  const bool list = entry.RecordType == kList;
  json::Ordered fields = json::Ordered::object();
  if (leaf) fields["TitleURLAndIdentityHash_generation"] = number(1);
  fields["ParentAndPosition_generation"] = number(1);
  if (leaf) fields["TitleURLAndIdentityHash_deviceIdentifier"] = typed(deviceId, "STRING");
  fields["ParentAndPosition_deviceIdentifier"] = typed(deviceId, "STRING");
  fields["Title"] = typed(EncodeB64(entry.Title), "ENCRYPTED_BYTES");
  json::Ordered parent;
  parent["recordName"] = entry.ParentId;
  parent["action"] = "NONE";
  fields["ParentFolder"]["value"] = std::move(parent);
  fields["ParentFolder"]["type"] = "REFERENCE";
  fields["Position"] = std::move(position);
  if (leaf) fields["URL"] = typed(EncodeB64(entry.Url), "ENCRYPTED_BYTES");
  if (list) fields["TitleAndIdentityHash_generation"] = number(1);
  if (list) fields["TitleAndIdentityHash_deviceIdentifier"] = typed(deviceId, "STRING");

  json::Ordered record;
  record["recordName"] = recordName;
  record["recordType"] = entry.RecordType;
  record["fields"] = std::move(fields);
  record["deleted"] = false;
  json::Ordered operation;
  operation["operationType"] = "create";
  operation["record"] = std::move(record);
  return json::write(operation);
}

// Makes one records/modify call. A returned response means only that the HTTP status was a
// success; single records may still have been refused, which applyOnce finds out through
// modifyAnswerFailure.
Result<http::Response> BookmarkService::ModifyBookmark(const std::string& databaseUrl, const std::string& clientId,
                                                       const std::string& dsid, http::CookieStore& jar,
                                                       std::string content, icloud::ICloudDomain domain) {
  if (databaseUrl.empty()) return Error::make("the stored account information names no CloudKit database");
  auto webOrigin = origin(domain);
  if (!webOrigin) return webOrigin.error();
  const std::string url = databaseUrl + kContainerPath + "/records/modify?remapEnums=true&clientId=" + clientId +
                          "&dsid=" + dsid;
  // No User-Agent of its own: the transport's.
  std::vector<http::Header> headers{
      {"Origin", *webOrigin},
      {"Content-Type", "text/plain;charset=UTF-8"},
  };
  auto resp = icloud::post(http_, url, std::move(headers), std::move(content), jar);
  if (!resp) {
    diag::log().error("CloudKit records/modify failed: {}", resp.error().message());
    return wrap("CloudKit records/modify", resp.error());
  }
  diag::log().info("CloudKit records/modify answered {} ({} bytes)", resp->status, resp->body.size());
  if (!cloudkit::successful(resp->status)) return cloudkit::failedAnswer("records/modify", *resp);
  return resp;
}

Error BookmarkService::applyOnce(RequestInfo& info, std::span<const std::string> operations) {
  icloud::NotingCookieStore cookies(*info.cookieJar, info.answered, session_.clock());
  auto resp = ModifyBookmark(info.databaseUrl, info.clientId, info.dsid, cookies, modifyRequest(operations),
                             info.domain);
  if (!resp) return resp.error();
  return modifyAnswerFailure(*resp, operations.size());
}

// The calls of one command, and what they created so far.
class BookmarkService::Writer {
 public:
  Writer(BookmarkService& service, RequestInfo info) : service_(service), info_(std::move(info)) {}

  // One call for the operations (first and last: their record names), made
  // again, the same operations, after a re-login or a wait.
  Error send(std::span<const std::string> operations, const std::string& first, const std::string& last) {
    for (;;) {
      Error failed;
      if (!info_) {
        auto read = service_.sessionInfo();  // only after a re-login
        if (read) {
          info_ = std::move(*read);
        } else {
          failed = read.error();
        }
      }
      if (info_) {
        failed = service_.applyOnce(*info_, operations);
        if (!failed) {
          // Counted only when the whole call succeeded. The names of the first successful call's
          // first record and the latest one's last record are kept for the log in outcome().
          if (created_ == 0) firstCreated_ = first;
          lastCreated_ = last;
          created_ += operations.size();
          return {};
        }
      }
      if (!service_.again(failed, info_)) return failed;
    }
  }

  // The command's outcome for a failure: once records were created, a plain
  // error (the extension must not take it for a refused session and send
  // them all again), with what was created in the log. The cookies the
  // calls' answers set are kept first.
  Error outcome(Error failed) {
    service_.keepCookies(info_);
    if (!failed || created_ == 0) return failed;
    diag::log().error("{} new records were created before the failure: the first {}, the last {}", created_,
                      cloudkit::loggable(firstCreated_), cloudkit::loggable(lastCreated_));
    return Error::make(std::to_string(created_) + " new records were created, then: " + failed.message());
  }

 private:
  BookmarkService& service_;
  std::optional<RequestInfo> info_;
  size_t created_ = 0;
  std::string firstCreated_, lastCreated_;
};

// Creates the records that `entries` hands over one by one, in calls of at most
// kMaxOperationsPerCall. `positioned` must be at least the number of entries whose SortValue is
// not -1, as their change numbers are taken in one go beforehand. Calls already made are not
// undone when a later one fails.
Error BookmarkService::CreateBookmarks(size_t positioned, const NewBookmarks& entries) {
  startCommand();
  // Everything from the store first: no call waits on it, and a store that
  // becomes busy later stops nothing.
  std::optional<RequestInfo> info;
  while (!info) {
    auto read = sessionInfo();
    if (read) {
      info = std::move(*read);
    } else if (!again(read.error(), info)) {
      return read.error();
    }
  }
  auto device = identity_.TryDeviceId();
  if (!device) return wrap("device identifier", device.error());
  int64_t firstChange = 0;
  // Reserves a consecutive range: for 3 positioned records and a start of 10, the records get 10,
  // 11 and 12 in the order they arrive. Numbers left over after a failure are not given back here.
  if (positioned > 0) {
    auto taken = identity_.TakeChangeIds(static_cast<int64_t>(positioned));
    if (!taken) return wrap("change counter", taken.error());
    firstChange = *taken;
  }

  Writer writer(*this, std::move(*info));
  std::vector<std::string> operations;
  operations.reserve(kMaxOperationsPerCall);
  std::string first, last;
  size_t numbered = 0;
  bool sent = false;
  auto flush = [&] {
    Error e = writer.send(operations, first, last);
    // Cleared on failure as well, so the same batch is never sent by a later flush. The reserved
    // capacity stays for the next batch.
    operations.clear();
    sent = true;
    return e;
  };
  Error failed = entries([&](const NewBookmark& entry) -> Error {
    std::optional<int64_t> change;
    // A SortValue of -1 marks an entry without a position; it uses up no change number, and its
    // Position is written as null.
    if (entry.SortValue != -1) {
      if (numbered == positioned) return Error::make("more positioned records than change numbers taken");
      change = firstChange + static_cast<int64_t>(numbered++);
    }
    std::string name = identity::newLowerCaseIdentifier();
    auto operation = createOperation(entry, name, *device, change);
    if (!operation) return operation.error();
    // `first` is copied before `last` takes the name over by move; in the other order it would
    // receive a moved-from string.
    if (operations.empty()) first = name;
    last = std::move(name);
    operations.push_back(std::move(*operation));
    return operations.size() == kMaxOperationsPerCall ? flush() : Error();
  });
  // A request without records still makes its one (empty) call.
  if (!failed && (!operations.empty() || !sent)) failed = flush();
  return writer.outcome(std::move(failed));
}

}  // namespace mf::bookmarks
