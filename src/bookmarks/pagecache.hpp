// The bookmark pages kept in the store between processes, each for one
// account.
//
// Pages live in the store's page cache (bounded, least recently read pages go
// first), under a key made of the account's dsid and the sync token that
// asked for it, with the dsid as the pages' owner: the cache holds the pages
// of one account at a time, so one account never reads the pages of another,
// and the pages of an account that is no longer the signed-in one go as soon
// as another account's page is kept or the other account signs in.
//
// Everything the bookmark service keeps or reads of its pages goes through
// this class.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/store.hpp"

namespace mf::bookmarks {

inline constexpr const char* kPageKeyPrefix = "bookmarks_page:";
// The token part of the key of a page asked for without a token.
inline constexpr const char* kInitialSyncTokenKey = "bookmarks_initial_sync_token";

// The store key of an account's page for a sync token (the first page when
// empty): the prefix, the dsid's length, the dsid and the token, so that no
// two pairs of dsid and token share a key.
std::string pageKey(const std::string& dsid, const std::string& syncToken);

class PageCache {
 public:
  explicit PageCache(store::Store& store) : store_(store) {}

  // The account's page for the token; nothing when none is kept.
  Result<std::optional<std::string>> Read(const std::string& dsid, const std::string& syncToken);

  // Keeps the account's page for the token, in place of any before it, and
  // drops the pages of every other account.
  Error Write(const std::string& dsid, const std::string& syncToken, std::string_view page);

  // Drops the pages of every account but dsid's.
  Error DropOtherAccounts(const std::string& dsid);

  // Reads the store's values of keys and, in the same store access, the page
  // for the token of the account whose dsid dsidOf finds in them (no page
  // when it finds none). The page's result is its own: nothing when none is
  // kept, or the error of a page that cannot be read.
  // The page is read into a buffer that placement lays out
  // (store::Txn::getPagePlaced; without one, the buffer is the page).
  struct PageWith {
    std::vector<Result<std::string>> values;
    Result<std::optional<store::Txn::PlacedPage>> page = std::optional<store::Txn::PlacedPage>();
  };
  using DsidOf = std::function<std::string(const std::vector<Result<std::string>>& values)>;
  Result<PageWith> ReadWith(std::initializer_list<std::string_view> keys, const DsidOf& dsidOf,
                            const std::string& syncToken, const store::Txn::Placement& placement = {});

 private:
  store::Store& store_;
};

}  // namespace mf::bookmarks
