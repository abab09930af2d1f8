/*
 * Turns an account and sync token into one store key, which reads and writes must build alike to
 * meet.
 */
#include "bookmarks/pagecache.hpp"

#include <utility>

namespace mf::bookmarks {

std::string pageKey(const std::string& dsid, const std::string& syncToken) {
  std::string key(kPageKeyPrefix);
  // The length tells where the dsid ends: "12" with token "a" gives "bookmarks_page:2:12:a".
  key += std::to_string(dsid.size());
  key += ':';
  key += dsid;
  key += ':';
  key += syncToken.empty() ? std::string_view(kInitialSyncTokenKey) : std::string_view(syncToken);
  return key;
}

Result<std::optional<std::string>> PageCache::Read(const std::string& dsid, const std::string& syncToken) {
  auto stored = store_.ReadCached(pageKey(dsid, syncToken));
  if (!stored) {
    // A miss is a success holding nothing; other store errors pass to the caller.
    if (stored.error().is(store::ErrNotFound)) return std::optional<std::string>();
    return stored.error();
  }
  return std::optional<std::string>(std::move(*stored));
}

Error PageCache::Write(const std::string& dsid, const std::string& syncToken, std::string_view page) {
  // The dsid also goes separately, as the page's owner.
  return store_.SetCached(dsid, pageKey(dsid, syncToken), page);
}

Error PageCache::DropOtherAccounts(const std::string& dsid) { return store_.DropCachedExcept(dsid); }

}  // namespace mf::bookmarks
