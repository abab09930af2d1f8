// The bookmark pages kept in the store between processes, each for one
// account.
//
// A page lives under a key made of its account's dsid and the sync token that
// asked for it, in a key space of its own ("bookmarks_page:"): no sync token
// can name another store entry, and one account never reads the pages of
// another. The entry "bookmarks_pages" lists the tokens kept for each
// account, so that the pages of an account that is no longer the signed-in one
// can be dropped: their entries are emptied (the store removes nothing), and
// an empty entry reads as no page.
//
// Everything the bookmark service keeps or reads of its pages goes through
// this class.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/localstorage.hpp"

namespace mf::bookmarks {

inline constexpr const char* kPageKeyPrefix = "bookmarks_page:";
inline constexpr const char* kPageIndexKey = "bookmarks_pages";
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

 private:
  // Updates the index to hold the account's tokens alone (with syncToken
  // added when given), then empties the pages of the other accounts it named.
  Error keepOnly(const std::string& dsid, const std::optional<std::string>& syncToken);

  store::Store& store_;
};

}  // namespace mf::bookmarks
