// The local store: every state the host keeps between runs, in the encrypted
// key-value store "data.db" of the working directory.
//
// A Store is a handle that holds nothing open: each call opens the store, runs
// one transaction and closes it before returning, so another process can use
// it between calls. While another process has it open, a call waits a short
// while for it (OpenOptions::lockWait) and then fails with ErrInUse ("store is
// in use by another process"). A call that finds the store's key lost fails
// with ErrKeyLost; the store was then moved aside and a fresh one started
// (database.hpp).
//
// Stored keys (lower snake case): "client_id", "device_id", "change_id",
// "login_info", "sign_in_result", "trusted_token", "account", "account_view",
// "account_domain", "auth_cookie".
// A change of any key but the identifiers and the change counter is taken
// for a change of credentials: the old value leaves the store's files at the
// commit. Cached bookmark pages live in the page cache, a key space of its own
// bounded by OpenOptions::cache (ReadCached, SetCached).
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "common/result.hpp"
#include "store/database.hpp"

namespace mf::store {

// ErrNotFound: the key holds no value. ErrInUse: another process has the
// store open. ErrKeyLost: the store's key is not kept here (the store was moved
// aside). All compared with Error::is. (Declared in database.hpp.)

// The store's directory name, resolved against the working directory.
inline constexpr const char* kStoreDirName = "data.db";

// Makes a value for a missing key.
using DefaultValueGenerator = std::function<std::string()>;
// Makes the value that replaces the stored one (passed in).
using NewValueGenerator = std::function<std::string(const std::string& oldValue)>;

class Store {
 public:
  // The store in options.dir, its key held by options.keeper. Nothing is
  // opened until a call. When unusable is set, every call fails with it.
  explicit Store(OpenOptions options, Error unusable = {});

  // Stores value under key (which must not be empty).
  Error SetItem(std::string_view key, std::string_view value);

  // Stores several values in one transaction: a process that ends half-way
  // leaves either all of them or none.
  struct Item {
    std::string_view key, value;
  };
  Error SetItems(std::initializer_list<Item> items);

  // The value under key: the caller's own copy, or ErrNotFound.
  Result<std::string> ReadItem(std::string_view key);

  // Reads several keys in one store access and one read transaction, so that
  // values written together (by SetItems) are read together: one result per
  // key, in order, each as ReadItem gives it (a copy, ErrNotFound, a value
  // that does not open). A failure of the access itself (the store held or
  // unusable, an empty key) fails the whole read.
  Result<std::vector<Result<std::string>>> ReadItems(std::initializer_list<std::string_view> keys);

  // Reads key with optional generators, in one store access and one
  // read-write transaction, so that no other process can slip in between the
  // read and the write:
  //  - a null key gives an empty value and does not touch the store;
  //  - a missing key gives ErrNotFound without defaultValueGenerator; with
  //    it, the generated value is stored and returned (newValueGenerator is
  //    not called);
  //  - a present key gives the stored value; with newValueGenerator, its
  //    result for the stored value replaces it (the old value is still the
  //    one returned).
  // Generators run inside the transaction and must not use the store
  // themselves. On any error nothing is written and no value is returned.
  Result<std::string> GetItem(std::optional<std::string_view> key,
                              const DefaultValueGenerator& defaultValueGenerator = {},
                              const NewValueGenerator& newValueGenerator = {});

  // Stores record as JSON text (toJson(const T&) -> json::Ordered, found by
  // argument-dependent lookup).
  template <class T>
  Error SetObjectItem(std::string_view key, const T& record);

  // Reads the JSON text under key into record (readValue(const json::Value&,
  // T&)). ErrNotFound leaves record untouched; a value that is not valid JSON
  // for the record (an empty value, say) gives the JSON reader's error, and
  // record must not be used then.
  template <class T>
  Error GetObjectItem(std::string_view key, T& record);

  // -- the page cache -------------------------------------------------------------

  // The cached page under key, or ErrNotFound. The read makes it the most
  // recently read page (a write that is not waited for on disk).
  Result<std::string> ReadCached(std::string_view key);

  // Keeps value as the page under key, the most recently read, and removes
  // the least recently read pages beyond the bound (OpenOptions::cache), in
  // a write that is not waited for on disk (a page can be fetched again). A
  // page that alone passes the bound is not kept (an earlier one under key
  // goes all the same). The cache holds the pages of one owner at a time
  // (an account, say): the pages of any other owner go in the same
  // transaction.
  Error SetCached(std::string_view owner, std::string_view key, std::string_view value);

  // Removes every cached page whose owner is not owner.
  Error DropCachedExcept(std::string_view owner);

  // GetItem with a newValueGenerator and, in the same transaction, SetCached
  // of a page: one commit, durable, for both (a fetched page and the session
  // cookies its call renewed). The page is kept whatever the read of key
  // gives (ErrNotFound included, which is the result, as GetItem's).
  struct CachedPage {
    std::string_view owner, key, value;
  };
  Result<std::string> GetItemAndSetCached(std::string_view key, const NewValueGenerator& newValueGenerator,
                                          const CachedPage& page);

  // Reads several keys and then, in the same store access, the cached page
  // whose key pageKey makes of their values (none when it makes an empty
  // key): ReadItems and ReadCached in one open. The page is read into a
  // buffer that placement lays out (Txn::getPagePlaced; without one, the
  // buffer is the page). The page's result is its own (ErrNotFound, a page
  // that does not open); a failure of the access fails the whole read.
  struct ItemsAndPage {
    std::vector<Result<std::string>> items;
    Result<Txn::PlacedPage> page = ErrNotFound;
  };
  using PageKeyOf = std::function<std::string(const std::vector<Result<std::string>>& items)>;
  Result<ItemsAndPage> ReadItemsAndCached(std::initializer_list<std::string_view> keys, const PageKeyOf& pageKey,
                                          const Txn::Placement& placement = {});

  // -- forgetting ------------------------------------------------------------------

  // Removes everything the store holds, its files and its key from the
  // operating system's keeper (see Database::forget).
  Result<Forgotten> Forget();

  // -- a look -------------------------------------------------------------------------

  // The store as it is, read without changing anything (Database::inspect),
  // with the values of keys when its key opens it.
  Result<Inspection> Inspect(std::initializer_list<std::string_view> keys) const;

  const std::filesystem::path& directory() const { return options_.dir; }

 private:
  Result<Database> open() const;

  OpenOptions options_;
  Error unusable_;
};

namespace detail {
// Catches what an encoder may throw, so that no exception leaves the store.
Result<std::string> encode(const std::function<std::string()>& write);
}  // namespace detail

template <class T>
Error Store::SetObjectItem(std::string_view key, const T& record) {
  auto text = detail::encode([&] { return json::write(toJson(record)); });
  if (!text) return text.error();
  return SetItem(key, *text);
}

template <class T>
Error Store::GetObjectItem(std::string_view key, T& record) {
  auto text = ReadItem(key);
  if (!text) return text.error();
  return json::decode(*text, record);
}

}  // namespace mf::store
