// Reading the bookmark zone: request information, the zone-changes call,
// re-login and retry, and the page cache.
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
  for (size_t at = url.find(":443"); at != std::string::npos; at = url.find(":443", at)) url.erase(at, 4);
  return url;
}

// A page that came too large is fetched again at most this often.
constexpr int kSmallerPageAttempts = 2;

// How many records of a page of `records` records and `size` bytes should fit
// in `budget` bytes, with a tenth to spare for records larger than the
// average. At least 1.
int64_t scaledLimit(size_t records, size_t size, size_t budget) {
  const double share = static_cast<double>(budget) / static_cast<double>(size);
  const auto limit = static_cast<int64_t>(static_cast<double>(records) * share * 0.9);
  return std::max<int64_t>(1, limit);
}

}  // namespace

std::string pageKey(const std::string& syncToken) {
  // Built in place: a long token is copied once.
  std::string key(kPageKeyPrefix);
  key += syncToken.empty() ? std::string_view(kInitialSyncTokenKey) : std::string_view(syncToken);
  return key;
}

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
                                 icloud::Endpoints endpoints, size_t maxPageBytes)
    : http_(http),
      store_(store),
      identity_(identity),
      session_(session),
      login_(login),
      endpoints_(std::move(endpoints)),
      maxPageBytes_(maxPageBytes) {}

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
  auto clientId = identity_.GetClientId();
  if (!clientId) return wrap("client identifier", clientId.error());
  info.clientId = std::move(*clientId);
  return info;
}

Result<Bookmarks> BookmarkService::FetchBookmarks(const std::string& databaseUrl, const std::string& clientId,
                                                  const std::string& dsid, http::CookieStore& jar,
                                                  std::string content) {
  if (databaseUrl.empty()) return Error::make("the stored account information names no CloudKit database");
  auto origin = endpoints_.WebOrigin();
  if (!origin) return origin.error();
  const std::string url =
      databaseUrl + kContainerPath + "/changes/zone?clientId=" + clientId + "&dsid=" + dsid;
  std::vector<http::Header> headers{
      {"Origin", *origin},
      {"Content-Type", "application/json"},
      {"User-Agent", icloud::BrowserUserAgent},
  };
  auto resp = icloud::post(http_, url, std::move(headers), std::move(content), jar);
  if (!resp) return wrap("CloudKit changes/zone", resp.error());
  diag::log().info("CloudKit changes/zone answered {} ({} bytes)", resp->status, resp->body.size());
  if (cloudkit::sessionRefused(resp->status)) return protocol::HostErrorUnauthorized;
  if (!cloudkit::successful(resp->status)) {
    Error e = cloudkit::failedAnswer("changes/zone", resp->status, resp->body);
    diag::log().error("{}", e.message());
    return e;
  }
  auto page = readBookmarks(std::move(resp->body));
  if (!page) return wrap("CloudKit changes/zone answer", page.error());
  return page;
}

Result<Bookmarks> BookmarkService::fetchPage(const std::string& syncToken, std::optional<int64_t> resultsLimit) {
  auto info = getRequestInfo();
  if (!info) {
    if (info.error().is(store::ErrNotFound)) return protocol::HostErrorUnauthorized;
    return info.error();
  }
  auto page = FetchBookmarks(info->databaseUrl, info->clientId, info->dsid, *info->cookieJar,
                             zoneChangesRequest(syncToken, resultsLimit));
  if (!page) return page;
  EnrichRecords(*page);
  return page;
}

Result<Bookmarks> BookmarkService::GetBookmarks(const std::string& syncToken, std::optional<int64_t> resultsLimit) {
  auto page = fetchPage(syncToken, resultsLimit);
  if (page || !page.error().is(protocol::HostErrorUnauthorized)) return page;
  diag::log().info("CloudKit did not accept the session: signing in again");
  if (Error e = login_.ReLogin()) {
    diag::log().warn("re-login failed: {}", e.message());
    return page;
  }
  return fetchPage(syncToken, resultsLimit);
}

Result<std::string> BookmarkService::GetBookmarksMemo(const std::string& syncToken) {
  const std::string key = pageKey(syncToken);
  auto cached = cachedPage(key);
  if (!cached) return cached.error();
  if (*cached) return std::move(**cached);
  return fetchAndCache(syncToken, key);
}

Result<std::optional<std::string>> BookmarkService::cachedPage(const std::string& key) {
  const std::optional<std::string> none;
  auto stored = store_.ReadItem(key);
  if (!stored) {
    if (stored.error().is(store::ErrNotFound)) return none;
    return wrap("cached bookmark page", stored.error());
  }
  std::string text;
  if (const auto head = readWrittenHead(*stored)) {
    // Written by this service in the form it is answered: nothing to read
    // and write again.
    if (head->hasZone && !head->moreComing) return none;
    text = std::move(*stored);
  } else {
    const size_t storedSize = stored->size();
    auto page = readBookmarks(std::move(*stored));
    if (!page) return wrap("cached bookmark page", page.error());
    const Zone* first = page->firstZone();
    if (first != nullptr && !first->MoreComing) return none;
    text = writeBookmarks(*page, storedSize);
  }
  if (text.size() > maxPageBytes_) {
    diag::log().warn("cached bookmark page of {} bytes is too large to pass on: fetching it again", text.size());
    return none;
  }
  diag::log().info("bookmark page answered from the cache ({} bytes)", text.size());
  return std::optional<std::string>(std::move(text));
}

Result<std::string> BookmarkService::fetchAndCache(const std::string& syncToken, const std::string& key) {
  std::optional<int64_t> limit;
  for (int attempt = 0;; ++attempt) {
    auto page = GetBookmarks(syncToken, limit);
    if (!page) return page.error();
    const size_t records = page->recordCount();
    std::string text = writeBookmarks(*page);
    if (text.size() <= maxPageBytes_) {
      if (Error e = store_.SetItem(key, text)) diag::log().warn("cannot cache the bookmark page: {}", e.message());
      diag::log().info("bookmark page fetched ({} records, {} bytes)", records, text.size());
      return text;
    }
    if (records <= 1) {
      diag::log().error("a bookmark page of {} record(s) takes {} bytes, more than the {} the browser takes",
                        records, text.size(), maxPageBytes_);
      return Error::make("a single bookmark record does not fit in a response");
    }
    if (attempt == kSmallerPageAttempts) {
      diag::log().error("bookmark page still {} bytes for {} records after {} smaller requests", text.size(),
                        records, kSmallerPageAttempts);
      return Error::make("the bookmark page does not fit in a response");
    }
    limit = scaledLimit(records, text.size(), maxPageBytes_);
    diag::log().info("bookmark page of {} records takes {} bytes, more than {}: asking for {} records", records,
                     text.size(), maxPageBytes_, *limit);
  }
}

}  // namespace mf::bookmarks
