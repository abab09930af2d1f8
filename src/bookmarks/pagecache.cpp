#include "bookmarks/pagecache.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "config/log.hpp"

namespace mf::bookmarks {
namespace {

// The index: {"<dsid>": ["<token>", ...], ...}. A damaged index reads as an
// empty one: its pages can then no longer be dropped, but no account reads
// another's pages whatever it holds.
json::Ordered readIndex(const std::string& text) {
  auto doc = json::parse(text);
  json::Ordered index = json::Ordered::object();
  if (!doc || !doc->is_object()) return index;
  for (const auto& [dsid, tokens] : doc->items()) {
    if (!tokens.is_array()) continue;
    json::Ordered kept = json::Ordered::array();
    for (const auto& token : tokens) {
      if (token.is_string()) kept.push_back(token.get<std::string>());
    }
    index[dsid] = std::move(kept);
  }
  return index;
}

}  // namespace

std::string pageKey(const std::string& dsid, const std::string& syncToken) {
  std::string key(kPageKeyPrefix);
  key += std::to_string(dsid.size());
  key += ':';
  key += dsid;
  key += ':';
  key += syncToken.empty() ? std::string_view(kInitialSyncTokenKey) : std::string_view(syncToken);
  return key;
}

Result<std::optional<std::string>> PageCache::Read(const std::string& dsid, const std::string& syncToken) {
  auto stored = store_.ReadItem(pageKey(dsid, syncToken));
  if (!stored) {
    if (stored.error().is(store::ErrNotFound)) return std::optional<std::string>();
    return stored.error();
  }
  if (stored->empty()) return std::optional<std::string>();  // dropped
  return std::optional<std::string>(std::move(*stored));
}

Error PageCache::Write(const std::string& dsid, const std::string& syncToken, std::string_view page) {
  // The index first: a process that ends in between leaves a page the index
  // does not name, which only another account's sign-in could have dropped.
  if (Error e = keepOnly(dsid, syncToken)) return e;
  return store_.SetItem(pageKey(dsid, syncToken), page);
}

Error PageCache::DropOtherAccounts(const std::string& dsid) { return keepOnly(dsid, std::nullopt); }

Error PageCache::keepOnly(const std::string& dsid, const std::optional<std::string>& syncToken) {
  std::vector<std::pair<std::string, std::string>> dropped;  // (dsid, token)
  auto update = [&](const std::string& old) {
    dropped.clear();  // the generator may run again if the transaction is retried
    json::Ordered index = old.empty() ? json::Ordered::object() : readIndex(old);
    json::Ordered mine = index.contains(dsid) ? index[dsid] : json::Ordered::array();
    for (const auto& [other, tokens] : index.items()) {
      if (other == dsid) continue;
      for (const auto& token : tokens) dropped.emplace_back(other, token.get<std::string>());
    }
    if (syncToken && std::find(mine.begin(), mine.end(), *syncToken) == mine.end()) mine.push_back(*syncToken);
    json::Ordered kept = json::Ordered::object();
    kept[dsid] = std::move(mine);
    return json::write(kept);
  };
  auto made = [&] { return update(""); };
  auto index = syncToken ? store_.GetItem(kPageIndexKey, made, update) : store_.GetItem(kPageIndexKey, {}, update);
  if (!index) {
    if (!syncToken && index.error().is(store::ErrNotFound)) return {};  // no page was ever kept
    return wrap("bookmark page index", index.error());
  }
  if (dropped.empty()) return {};
  size_t failed = 0;
  for (const auto& [other, token] : dropped) {
    if (store_.SetItem(pageKey(other, token), "")) ++failed;
  }
  diag::log().info("dropped {} cached bookmark page(s) of another account", dropped.size() - failed);
  if (failed > 0) return Error::make(std::to_string(failed) + " cached bookmark page(s) of another account were not dropped");
  return {};
}

}  // namespace mf::bookmarks
