/*
 * Turns a dsid and sync token into one store key, under which pages are written and read back.
 * Both reads turn the store's ErrNotFound into an empty optional, so a miss stays distinct from a
 * failure. The class holds no pages itself; all state is in the store.
 */
#include "bookmarks/pagecache.hpp"

#include <utility>

namespace mf::bookmarks {

std::string pageKey(const std::string& dsid, const std::string& syncToken) {
  std::string key(kPageKeyPrefix);
  // Without the length, dsid "1" with token "2:x" and dsid "1:2" with token "x" would both end in
  // "1:2:x"; with it they end in "1:1:2:x" and "3:1:2:x".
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
    if (stored.error().is(store::ErrNotFound)) return std::optional<std::string>();
    return stored.error();
  }
  return std::optional<std::string>(std::move(*stored));
}

Error PageCache::Write(const std::string& dsid, const std::string& syncToken, std::string_view page) {
  return store_.SetCached(dsid, pageKey(dsid, syncToken), page);
}

Error PageCache::DropOtherAccounts(const std::string& dsid) { return store_.DropCachedExcept(dsid); }

Result<PageCache::PageWith> PageCache::ReadWith(std::initializer_list<std::string_view> keys, const DsidOf& dsidOf,
                                                const std::string& syncToken, const store::Txn::Placement& placement) {
  auto read = store_.ReadItemsAndCached(
      keys,
      [&](const std::vector<Result<std::string>>& values) {
        const std::string dsid = dsidOf(values);
        return dsid.empty() ? std::string() : pageKey(dsid, syncToken);
      },
      placement);
  if (!read) return read.error();
  PageWith out{std::move(read->items)};
  // When ErrNotFound matches neither branch, out.page keeps its default, an empty optional.
  // Another page error goes into out.page alone, so the values still reach the caller.
  if (read->page) {
    out.page = std::optional<store::Txn::PlacedPage>(std::move(*read->page));
  } else if (!read->page.error().is(store::ErrNotFound)) {
    out.page = read->page.error();
  }
  return out;
}

}  // namespace mf::bookmarks
