// Reading the bookmark zone: request information, the zone-changes call,
// re-login, waits and retries, pages made to fit, and the page cache.
#include <algorithm>

#include "bookmarks/cloudkit.hpp"
#include "bookmarks/service.hpp"
#include "common/json.hpp"
#include "config/log.hpp"
#include "protocol/errors.hpp"

namespace mf::bookmarks {
namespace {

constexpr const char* kZoneName = "Bookmarks";
constexpr const char* kZoneType = "REGULAR_CUSTOM_ZONE";

// Every occurrence of ":443" removed, wherever it stands.
std::string without443(std::string url) {
  // For example host:443/db becomes host/db. The search goes on from the place of the removal.
  for (size_t at = url.find(":443"); at != std::string::npos; at = url.find(":443", at)) url.erase(at, 4);
  return url;
}

// The failure of a 2xx answer: no zone, a zone or a record that is an error.
Error pageFailure(const Bookmarks& page, const http::Response& resp) {
  // Read once and handed to each CloudKit failure built below, next to the wait that the error
  // itself may name.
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
  // The zone's own error comes before those of its records. One failed record fails the whole
  // page, so an incomplete page is neither answered nor cached.
  if (zone->Failure.failed()) return cloudkit::failure({"changes/zone", 0, "zone", zone->Failure, headerWait});
  if (zone->Records) {
    for (const auto& record : *zone->Records) {
      if (record.Failure.failed()) return cloudkit::failure({"changes/zone", 0, "record", record.Failure, headerWait});
    }
  }
  return {};
}

// Counts the first zone alone, the one that recordsThatFit measures and emptyLargeFields trims. No
// zone and a null record list both count as 0.
size_t firstZoneRecords(const Bookmarks& page) {
  const Zone* zone = page.firstZone();
  return zone != nullptr && zone->Records ? zone->Records->size() : 0;
}

}  // namespace

// Builds the body of a zone-changes call. An empty token and an absent limit leave their members
// out instead of sending empty values, so a first call without either carries just zoneID and
// reverse.
std::string zoneChangesRequest(const std::string& syncToken, std::optional<int64_t> resultsLimit) {
  json::Ordered zone;
  zone["zoneID"]["zoneName"] = kZoneName;
  zone["zoneID"]["zoneType"] = kZoneType;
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
      store_(store),
      identity_(identity),
      session_(session),
      login_(login),
      endpoints_(std::move(endpoints)),
      options_(std::move(options)),
      pages_(store) {}

// Resets what again() may spend: one sign-in and a budget of waits. GetBookmarksMemo calls this
// once for each command; GetBookmarks does not, so the repeated calls that shrink a page draw on
// the same budget.
void BookmarkService::startCommand() {
  signedInAgain_ = false;
  waits_ = 0;
  waited_ = std::chrono::seconds(0);
}

Result<std::string> BookmarkService::origin(icloud::ICloudDomain domain) const { return endpoints_.WebOrigin(domain); }

// Collects what a CloudKit call needs from the stored session: database URL, account, cookies,
// domain and client identifier. The first missing part gives the error, and the cookie jar is
// moved out of the session read here, so each call yields a jar of its own result.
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

Result<RequestInfo> BookmarkService::sessionInfo() {
  auto info = getRequestInfo();
  // A session that was never stored is reported like one that CloudKit refused, so that again()
  // answers both by signing in.
  if (!info && info.error().is(store::ErrNotFound)) return protocol::HostErrorUnauthorized;
  return info;
}

// Decides whether GetBookmarks may repeat a failed attempt. True means that the cause was dealt
// with, by a new sign-in or by a finished wait; false means that the error is final. Errors other
// than a refused session or a throttled call are final at once.
bool BookmarkService::again(const Error& failed, std::optional<RequestInfo>& info) {
  if (failed.is(protocol::HostErrorUnauthorized)) {
    if (signedInAgain_) return false;
    // Set before the attempt, so a failed sign-in uses up the single try as well. A second refusal
    // after a successful one ends the command.
    signedInAgain_ = true;
    diag::log().info("CloudKit did not accept the session: signing in again");
    if (Error e = login_.ReLogin()) {
      diag::log().warn("re-login failed: {}", e.message());
      return false;
    }
    // Emptied so that the next round reads the cookies and database URL again; keeping the old
    // values would repeat the refused request. After a mere wait they are kept.
    info.reset();  // the new session's
    return true;
  }
  const auto* throttled = failed.find<cloudkit::Throttled>();
  if (throttled == nullptr) return false;
  if (!throttled->waitSeconds()) {
    diag::log().error("CloudKit asked to be asked again later without saying when: giving up");
    return false;
  }
  // The wait limit may itself hold an error. That matters only here, once a wait is asked for, and
  // then nothing is waited.
  if (!options_.maxWait) {
    diag::log().error("{}", options_.maxWait.error().message());
    return false;
  }
  const int64_t asked = *throttled->waitSeconds();
  const int64_t left = options_.maxWait->count() - waited_.count();
  // The whole wait must fit in what is left; it is not shortened. With a limit of 60 s and 45 s
  // already waited, 15 s is accepted and 16 s is refused.
  if (waits_ >= kMaxWaits || asked > left) {
    diag::log().error("CloudKit asked for a wait of {} s; a command waits at most {} s in all, {} times at most, and "
                      "this one has waited {} s {} times: giving up",
                      asked, options_.maxWait->count(), kMaxWaits, waited_.count(), waits_);
    return false;
  }
  diag::log().info("CloudKit asked for a wait of {} s: waiting, then asking again", asked);
  ++waits_;
  // Charged to the budget before sleeping, and also when no sleep function is set, in which case
  // the next attempt follows at once.
  waited_ += std::chrono::seconds(asked);
  if (options_.sleep) options_.sleep(std::chrono::seconds(asked));
  return true;
}

// Makes one call and does not retry. A status outside the successful ones becomes an error
// directly; a successful answer is parsed and then still searched for errors, since CloudKit can
// report a failed zone or record inside it.
Result<Bookmarks> BookmarkService::FetchBookmarks(const std::string& databaseUrl, const std::string& clientId,
                                                  const std::string& dsid, http::CookieStore& jar, std::string content,
                                                  icloud::ICloudDomain domain) {
  // Without this test the URL would begin with the container path and name no host.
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

Result<Bookmarks> BookmarkService::fetchPage(const RequestInfo& info, const std::string& syncToken,
                                             std::optional<int64_t> resultsLimit) {
  auto page = FetchBookmarks(info.databaseUrl, info.clientId, info.dsid, *info.cookieJar,
                             zoneChangesRequest(syncToken, resultsLimit), info.domain);
  if (!page) return page;
  // Done before the page is measured or written, so the size checks in fetchAndCache count the
  // decoded copies too.
  EnrichRecords(*page);
  return page;
}

// Repeats the call until it succeeds or again() gives up. A failure to read the session and a
// failure of the call take the same way through again(), so a missing session can lead to a
// sign-in and then to the page.
Result<Bookmarks> BookmarkService::GetBookmarks(const std::string& syncToken, std::optional<int64_t> resultsLimit,
                                                std::string* dsid) {
  std::optional<RequestInfo> info;
  for (;;) {
    Error failed;
    if (!info) {
      auto read = sessionInfo();
      if (read) {
        info = std::move(*read);
      } else {
        failed = read.error();
      }
    }
    if (info) {
      auto page = fetchPage(*info, syncToken, resultsLimit);
      if (page) {
        // Taken from the session that gave this page. A sign-in on the way may have changed the
        // account, and the page must be cached under the one it belongs to.
        if (dsid != nullptr) *dsid = info->dsid;
        return page;
      }
      failed = page.error();
    }
    if (!again(failed, info)) return failed;
  }
}

// Answers from the cache when it holds a page that had more coming, and fetches otherwise. A page
// that was the last when stored is asked for again, so that later changes are seen.
Result<std::string> BookmarkService::GetBookmarksMemo(const std::string& syncToken) {
  startCommand();
  // Only the signed-in account's pages: without one, nothing is read from the cache.
  auto account = session_.GetAccountInfo();
  // A missing account is no error yet: the account stays empty, the cache is passed over and the
  // fetch may sign in. Other failures to read it end the command.
  if (!account && !account.error().is(store::ErrNotFound)) return account.error();
  const std::string dsid = account ? account->Dsid() : std::string();
  if (dsid.empty()) return fetchAndCache(syncToken);

  auto stored = pages_.Read(dsid, syncToken);
  if (!stored) return wrap("cached bookmark page", stored.error());
  if (!*stored) return fetchAndCache(syncToken);
  std::string text;
  // Text in the form of writeBookmarks is judged from its first bytes and returned as stored.
  // Anything else is parsed in full and written anew, which brings it into that form.
  if (const auto head = readWrittenHead(**stored)) {
    // Written by this service in the form it is answered: nothing to read
    // and write again.
    if (!head->hasZone || !head->moreComing) return fetchAndCache(syncToken);
    text = std::move(**stored);
  } else {
    // Taken before the text is moved away; it serves as the size hint for writing the page again.
    const size_t storedSize = (*stored)->size();
    auto page = readBookmarks(std::move(**stored));
    if (!page) return wrap("cached bookmark page", page.error());
    const Zone* first = page->firstZone();
    if (first == nullptr || !first->MoreComing) return fetchAndCache(syncToken);
    text = writeBookmarks(*page, storedSize);
  }
  // The stored page may exceed the limit now in force. Fetching again lets fetchAndCache ask for
  // fewer records.
  if (text.size() > options_.maxPageBytes) {
    diag::log().warn("cached bookmark page of {} bytes is too large to pass on: fetching it again", text.size());
    return fetchAndCache(syncToken);
  }
  diag::log().info("bookmark page answered from the cache ({} bytes)", text.size());
  return text;
}

// Fetches a page and makes it fit the limit: first by asking for fewer records, then, with a
// single record left, by emptying its large texts. The text returned is within the limit, and it
// is also what gets cached.
Result<std::string> BookmarkService::fetchAndCache(const std::string& syncToken) {
  const size_t limit = options_.maxPageBytes;
  std::optional<int64_t> resultsLimit;
  for (;;) {
    std::string dsid;
    auto page = GetBookmarks(syncToken, resultsLimit, &dsid);
    if (!page) return page.error();
    const size_t records = firstZoneRecords(*page);
    std::string text = writeBookmarks(*page);
    // Shrinking works only if the limit is obeyed. Were this answer accepted, the same records
    // could come back each time and the loop would not end.
    if (text.size() > limit && resultsLimit && records > static_cast<size_t>(*resultsLimit)) {
      diag::log().error("CloudKit answered {} records to a request for at most {}", records, *resultsLimit);
      return Error::make("CloudKit answered more records than asked for");
    }
    // Of 40 records of which 25 fit, 25 are asked for. If those still take too much, the next
    // request is for at most 24, so the loop ends. When not even one fits, one is still requested
    // and its fields are dealt with below.
    if (text.size() > limit && records > 1) {
      // Asked again for the records that fit, fewer each time, down to one.
      const size_t fit = std::clamp<size_t>(recordsThatFit(*page, limit), 1, records - 1);
      diag::log().info("bookmark page of {} records takes {} bytes, more than {}: asking for {} records", records,
                       text.size(), limit, fit);
      resultsLimit = static_cast<int64_t>(fit);
      continue;
    }
    // One record cannot be split, so its values are emptied in the page and the text is written
    // again. The size is tested once more afterwards, because emptying may not be enough.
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
    // Reached by a single record that is still too large and by a page without records, for which
    // nothing can be left out.
    if (text.size() > limit) {
      diag::log().error("a bookmark page of {} record(s) takes {} bytes, more than the {} a response holds", records,
                        text.size(), limit);
      return Error::make("the bookmark page does not fit in a response");
    }
    // The page is stored under the token it was asked for with, whatever number of records was
    // requested. A failed write costs only a later fetch, so it is logged and the page is still
    // answered.
    if (!dsid.empty()) {
      if (Error e = pages_.Write(dsid, syncToken, text)) diag::log().warn("cannot cache the bookmark page: {}", e.message());
    }
    diag::log().info("bookmark page fetched ({} records, {} bytes)", records, text.size());
    return text;
  }
}

// Without a signed-in account nothing is dropped and no error is given. An empty account
// identifier stops here too, as every stored page would then count as another account's.
Error BookmarkService::DropOtherAccountsPages() {
  auto account = session_.GetAccountInfo();
  if (!account) return account.error().is(store::ErrNotFound) ? Error() : account.error();
  if (account->Dsid().empty()) return {};
  return pages_.DropOtherAccounts(account->Dsid());
}

}  // namespace mf::bookmarks
