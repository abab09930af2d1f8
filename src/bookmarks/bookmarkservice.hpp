// The user's iCloud bookmarks through the CloudKit web service of Safari's
// bookmarks container.
//
// Reading ("getBookmarks"): one page of changes of the "Bookmarks" zone after
// a sync token ("changes/zone"), its titles, URLs and positions decoded, kept
// in the store for the signed-in account under the token (PageCache) and
// answered from there while later pages follow it. A page too large for the
// browser is asked for again with fewer records, down to one record; a record
// too large alone goes out with its largest fields empty. The sync always
// advances.
//
// Writing ("createBookmarks"): one "create" operation per new bookmark or
// folder, sent through "records/modify" in calls of at most
// kMaxOperationsPerCall. Everything the store gives for them (the request
// information, the device identifier and one change number per positioned
// record) is taken before the first call; no call waits on the store.
//
// CloudKit's answers renew the session's cookies (a new
// "X-APPLE-WEBAUTH-TOKEN", say): what they set reaches the stored jar once a
// command's calls are done, one store write after the last call (with the
// page, for a page fetched to be cached), so that the next command sends the
// newest. A failure to keep them is logged; the
// command's outcome stays its calls'.
//
// A session that CloudKit refuses (401, 421, or "AUTHENTICATION_REQUIRED") is
// signed in again once per command with the stored credentials and the call
// repeated. An answer that asks the host to wait (429, 503, "THROTTLED",
// "TRY_AGAIN_LATER", "RETRY_LATER") is waited for as asked and the call
// repeated unchanged, while the command's waits stay within its budget; past
// the budget, or with no wait named, it is an error at once. Any other answer
// outside 200-299, an error dictionary in place of the zone or of a record,
// an answer without a zone, and a write answer without one record per
// operation, is an error: nothing is cached and no failure is reported as
// success.
//
// The diagnostic log gets statuses, CloudKit's error codes and reasons
// (bounded, escaped), counts, sizes and record names; never a title, URL,
// sync token, cookie or request body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bookmarks/page.hpp"
#include "bookmarks/pagecache.hpp"
#include "common/result.hpp"
#include "cookiejar/jar.hpp"
#include "http/transport.hpp"
#include "icloud/conventions.hpp"
#include "icloud/login.hpp"
#include "icloud/session.hpp"
#include "identity/identity.hpp"
#include "store/store.hpp"

namespace mf::bookmarks {

// The CloudKit database of Safari's bookmarks, below the database URL.
inline constexpr const char* kContainerPath =
    "/database/1/com.apple.SafariShared.WBSCloudBookmarksStore/production/private";
// The most operations CloudKit takes in one "records/modify" call.
inline constexpr size_t kMaxOperationsPerCall = 200;
// The most times one command waits for CloudKit, whatever the waits' length.
inline constexpr int kMaxWaits = 8;

// Waits for the given time (the program's sleeps; tests hand in their own).
using Sleep = std::function<void(std::chrono::milliseconds)>;

// What every CloudKit call needs, gathered anew for each command.
struct RequestInfo {
  std::string databaseUrl;  // the account's CloudKit database URL, every ":443" removed
  std::string dsid;         // the account identifier
  std::string clientId;     // the installation's client identifier
  std::unique_ptr<cookiejar::Jar> cookieJar;  // the signed-in session's cookies
  icloud::ICloudDomain domain = icloud::ICloudDomain::global;  // where the account's iCloud lives
  // The cookies CloudKit's answers set with this session so far, which the
  // stored jar takes once the command's calls are done.
  std::vector<icloud::AnsweredCookies> answered;
};

// One new record as the extension asks for it.
struct NewBookmark {
  std::string Title;
  int64_t SortValue = 0;  // -1: no position
  std::string ParentId;   // the parent folder's record name
  std::string RecordType;  // "BookmarkLeaf", "BookmarkList", or another type sent as it is
  std::string Url;
};

// Hands each new record, in payload order, to onEntry, and stops at (and
// returns) the first error that onEntry returns.
using NewBookmarks = std::function<Error(const std::function<Error(const NewBookmark&)>& onEntry)>;

struct BookmarkOptions {
  // The largest JSON text of a page that the caller can pass on (the browser
  // takes no message from the host above 1 MiB).
  size_t maxPageBytes = 0;
  // The most that one command waits for CloudKit in all; an error (a
  // malformed setting) fails a command as soon as CloudKit asks for a wait.
  Result<std::chrono::seconds> maxWait = std::chrono::seconds(10);
  Sleep sleep;
};

class BookmarkService {
 public:
  BookmarkService(http::Transport& http, store::Store& store, identity::Identity& identity,
                  icloud::SessionStore& session, icloud::LoginFlow& login, icloud::Endpoints endpoints,
                  BookmarkOptions options);

  // -- reading -----------------------------------------------------------------

  // The page after syncToken (from the start when empty) as JSON text. A
  // cached page of the signed-in account that more pages follow, and that
  // fits in maxPageBytes, is answered from the store without a request; any
  // other page is fetched (made to fit), cached and answered.
  Result<std::string> GetBookmarksMemo(const std::string& syncToken);
  // The same page: one answered from the store is read into a buffer that
  // placement lays out for its size (the caller's room around it, the page
  // the only copy made of it); any other is its text alone (at 0, the whole
  // buffer).
  Result<store::Txn::PlacedPage> GetBookmarksMemoPlaced(const std::string& syncToken,
                                                        const store::Txn::Placement& placement);

  // One page, with one re-login when CloudKit refuses the session and the
  // waits CloudKit asks for. *dsid, when given, receives the account's.
  Result<Bookmarks> GetBookmarks(const std::string& syncToken, std::optional<int64_t> resultsLimit = {},
                                 std::string* dsid = nullptr);

  // The zone-changes call with the request body content, its answer checked:
  // a page with a zone whose records are all records. The call goes with the
  // web origin of the account's iCloud domain.
  Result<Bookmarks> FetchBookmarks(const std::string& databaseUrl, const std::string& clientId,
                                   const std::string& dsid, http::CookieStore& jar, std::string content,
                                   icloud::ICloudDomain domain = icloud::ICloudDomain::global);

  // The stored account's database URL and dsid, the session's jar and the
  // client identifier. ErrNotFound passes on when the account or the jar was
  // never stored.
  Result<RequestInfo> getRequestInfo();

  // Drops the cached pages of every account but the stored one (after a
  // sign-in: the account may be another).
  Error DropOtherAccountsPages();

  // -- writing -----------------------------------------------------------------

  // Creates the records: the request information, the device identifier and
  // `positioned` change numbers (one per record whose SortValue is not -1)
  // are taken from the store first, then the operations are built and sent in
  // payload order, kMaxOperationsPerCall a call (one call with none when
  // there are no records). Stops at the first call that fails; when earlier
  // calls had created records, the error is a plain one (code 50), and the
  // log says how many records were created and names the first and last.
  Error CreateBookmarks(size_t positioned, const NewBookmarks& entries);

  // The records-modify call with the request body content; returns CloudKit's
  // answer when its status is one of success.
  Result<http::Response> ModifyBookmark(const std::string& databaseUrl, const std::string& clientId,
                                        const std::string& dsid, http::CookieStore& jar, std::string content,
                                        icloud::ICloudDomain domain = icloud::ICloudDomain::global);

 private:
  class Writer;

  // One page: the zone-changes call with the decoded fields.
  Result<Bookmarks> fetchPage(RequestInfo& info, const std::string& syncToken, std::optional<int64_t> resultsLimit);
  Result<std::string> fetchAndCache(const std::string& syncToken);
  // One records-modify call for the operations, its answer checked.
  Error applyOnce(RequestInfo& info, std::span<const std::string> operations);
  // Writes the cookies the session's answers set to the stored jar (see
  // above); while a fetched page is yet to be cached, holds them until it is.
  void keepCookies(std::optional<RequestInfo>& info);
  void keepNoted(const std::vector<icloud::AnsweredCookies>& noted);
  // The request information; a missing session is HostErrorUnauthorized.
  Result<RequestInfo> sessionInfo();
  // Decides what to do after a failed call: true when the call is to be
  // made again (after one re-login for a refused session, or after the wait
  // CloudKit asked for, within the command's budget). *info is read anew
  // after a re-login.
  bool again(const Error& failed, std::optional<RequestInfo>& info);
  void startCommand();
  // The origin that both CloudKit calls send: the web application's of the
  // account's iCloud domain (iCloud.com.cn for the China mainland).
  Result<std::string> origin(icloud::ICloudDomain domain) const;

  http::Transport& http_;
  identity::Identity& identity_;
  icloud::SessionStore& session_;
  icloud::LoginFlow& login_;
  icloud::Endpoints endpoints_;
  BookmarkOptions options_;
  PageCache pages_;
  // Cookies held back by keepCookies while a fetched page is yet to be cached.
  bool holdCookies_ = false;
  std::vector<icloud::AnsweredCookies> heldCookies_;
  // The command under way: whether it signed in again, and what it waited.
  bool signedInAgain_ = false;
  int waits_ = 0;
  std::chrono::seconds waited_{0};
};

// The zone-changes request body for a sync token (none when empty).
std::string zoneChangesRequest(const std::string& syncToken, std::optional<int64_t> resultsLimit = {});

// The records-modify request body: the operation texts as they are, in order.
std::string modifyRequest(std::span<const std::string> operations);

// The JSON text of one "create" operation for a new bookmark
// ("BookmarkLeaf"), folder ("BookmarkList") or record of another type, under
// recordName, made by the device deviceId; changeId is the position's change
// number (none: a null position, as for SortValue -1).
Result<std::string> createOperation(const NewBookmark& entry, const std::string& recordName,
                                    const std::string& deviceId, std::optional<int64_t> changeId);

}  // namespace mf::bookmarks
