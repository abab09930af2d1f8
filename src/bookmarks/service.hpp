// The user's iCloud bookmarks through the CloudKit web service of Safari's
// bookmarks container.
//
// Reading ("getBookmarks"): one page of changes of the "Bookmarks" zone after
// a sync token ("changes/zone"), its titles, URLs and positions decoded, kept
// in the store under the token and answered from there while later pages
// follow it. Writing ("createBookmarks"): one "create" operation per new
// bookmark or folder, sent through "records/modify".
//
// A session that CloudKit refuses (401, or 421 "authentication required") is
// signed in again once with the stored credentials and the call repeated
// once. Any other answer outside 200-299, and a write that CloudKit refused
// for some of its records, is an error: nothing is cached and no failure is
// reported as success.
//
// The diagnostic log gets statuses, CloudKit's error codes, counts and sizes;
// never a title, URL, sync token, cookie or request body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bookmarks/page.hpp"
#include "common/result.hpp"
#include "cookiejar/jar.hpp"
#include "http/transport.hpp"
#include "icloud/conventions.hpp"
#include "icloud/login.hpp"
#include "icloud/session.hpp"
#include "identity/identity.hpp"
#include "store/localstorage.hpp"

namespace mf::bookmarks {

// The CloudKit database of Safari's bookmarks, below the database URL.
inline constexpr const char* kContainerPath =
    "/database/1/com.apple.SafariShared.WBSCloudBookmarksStore/production/private";
// The most operations CloudKit takes in one "records/modify" call.
inline constexpr size_t kMaxOperationsPerCall = 200;

// Cached pages live in their own key space of the store, so that no sync
// token can name another entry ("account", say). A request without a token
// uses the entry kInitialSyncTokenKey of that space.
inline constexpr const char* kPageKeyPrefix = "bookmarks_page:";
inline constexpr const char* kInitialSyncTokenKey = "bookmarks_initial_sync_token";

// The store key of the cached page for a sync token.
std::string pageKey(const std::string& syncToken);

// What every CloudKit call needs, gathered anew for each call.
struct RequestInfo {
  std::string databaseUrl;  // the account's CloudKit database URL, every ":443" removed
  std::string dsid;         // the account identifier
  std::string clientId;     // the installation's client identifier
  std::unique_ptr<cookiejar::Jar> cookieJar;  // the signed-in session's cookies
};

class BookmarkService {
 public:
  // maxPageBytes: the largest JSON text of a page that the caller can pass on
  // (the browser takes no message from the host above 1 MiB).
  BookmarkService(http::Transport& http, store::Store& store, identity::Identity& identity,
                  icloud::SessionStore& session, icloud::LoginFlow& login, icloud::Endpoints endpoints,
                  size_t maxPageBytes);

  // -- reading -----------------------------------------------------------------

  // The page after syncToken (from the start when empty) as JSON text. A
  // cached page that more pages follow is answered from the store without a
  // request; any other page is fetched, cached and answered. A page whose
  // text would pass maxPageBytes is fetched again with a smaller
  // "resultsLimit" (at most twice); when even one record does not fit the
  // result is an error.
  Result<std::string> GetBookmarksMemo(const std::string& syncToken);

  // One page, with one re-login and retry when CloudKit refuses the session.
  Result<Bookmarks> GetBookmarks(const std::string& syncToken, std::optional<int64_t> resultsLimit = {});

  // One page: the request information, the zone-changes call, the decoded
  // fields. 51 when there is no stored session.
  Result<Bookmarks> fetchPage(const std::string& syncToken, std::optional<int64_t> resultsLimit);

  // The zone-changes call with the request body content. 401 and 421 give
  // HostErrorUnauthorized; another status outside 200-299 is an error that
  // names it and CloudKit's "serverErrorCode".
  Result<Bookmarks> FetchBookmarks(const std::string& databaseUrl, const std::string& clientId,
                                   const std::string& dsid, http::CookieStore& jar, std::string content);

  // The stored account's database URL and dsid, the session's jar and the
  // client identifier. ErrNotFound passes on when the account or the jar was
  // never stored.
  Result<RequestInfo> getRequestInfo();

  // -- writing -----------------------------------------------------------------

  // The JSON text of one "create" operation for a new bookmark
  // ("BookmarkLeaf"), folder ("BookmarkList") or record of another type.
  // Reads the device identifier, then (unless sortValue is -1, which gives a
  // null position) the next change number and the device identifier again.
  // Fails, rather than make up a value, when the store cannot give them.
  Result<std::string> GetCreateBookmarkOperation(const std::string& title, int64_t sortValue,
                                                 const std::string& parentId, const std::string& recordType,
                                                 const std::string& url);

  // Sends the operations in payload order, at most kMaxOperationsPerCall per
  // "records/modify" call (one call with none when the list is empty); each
  // call gets one re-login and retry. Stops at the first call that fails;
  // a call fails when CloudKit refuses it or any of its records.
  Error ApplyBookmarkOperations(const std::vector<std::string>& operations);

  // One "records/modify" call for the operations, answer checked.
  Error applyOnce(std::span<const std::string> operations);

  // The records-modify call with the request body content; returns CloudKit's
  // answer body. 401 and 421 give HostErrorUnauthorized; another status
  // outside 200-299 is an error.
  Result<std::string> ModifyBookmark(const std::string& databaseUrl, const std::string& clientId,
                                     const std::string& dsid, http::CookieStore& jar, std::string content);

 private:
  // The cached page under key when the cache answers it: one that more pages
  // follow, or one without zones, that fits in maxPageBytes. Nothing when the
  // page must be fetched (none cached, a last page, too large).
  Result<std::optional<std::string>> cachedPage(const std::string& key);
  Result<std::string> fetchAndCache(const std::string& syncToken, const std::string& key);
  Error applyWithReLogin(std::span<const std::string> operations);

  http::Transport& http_;
  store::Store& store_;
  identity::Identity& identity_;
  icloud::SessionStore& session_;
  icloud::LoginFlow& login_;
  icloud::Endpoints endpoints_;
  size_t maxPageBytes_;
};

// The zone-changes request body for a sync token (none when empty).
std::string zoneChangesRequest(const std::string& syncToken, std::optional<int64_t> resultsLimit = {});

// The records-modify request body: the operation texts as they are, in order.
std::string modifyRequest(std::span<const std::string> operations);

}  // namespace mf::bookmarks
