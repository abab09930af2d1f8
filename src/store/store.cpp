/*
 * Gives each operation on the local store an opening of its own: check the arguments, open the
 * database, run one transaction, close, and only then report the transaction's error or its
 * result. The callbacks hand back nothing but an Error, which decides between commit and rollback,
 * so values leave them through captured locals. Between calls a Store keeps just its options and
 * the error that may make it unusable. Inspecting and forgetting go straight to the engine, since
 * they must also work on a store that does not open.
 */
#include "store/store.hpp"

#include <exception>
#include <utility>

namespace mf::store {
namespace {

const Error ErrEmptyKey = Error::make("store: empty key");

}  // namespace

Store::Store(OpenOptions options, Error unusable) : options_(std::move(options)), unusable_(std::move(unusable)) {}

// Open: the store's directory with its key and the index cache size, after
// the wait for another holder that the options allow.
Result<Database> Store::open() const {
  // Checked before the engine is reached, so an unusable store fails without touching its
  // directory.
  if (unusable_) return wrap("store", unusable_);
  return Database::open(options_);
}

Error Store::SetItem(std::string_view key, std::string_view value) {
  if (key.empty()) return ErrEmptyKey;
  auto db = open();
  if (!db) return db.error();
  Error err = db->update([&](Txn& txn) { return txn.set(key, value); });
  db->close();
  return err;
}

Error Store::SetItems(std::initializer_list<Item> items) {
  // Every key is checked before the store is opened, so an empty key in last place still leaves
  // the earlier items unwritten.
  for (const Item& item : items) {
    if (item.key.empty()) return ErrEmptyKey;
  }
  auto db = open();
  if (!db) return db.error();
  Error err = db->update([&](Txn& txn) {
    for (const Item& item : items) {
      // Returning the error rolls the transaction back, and with it the items already set in this
      // loop.
      if (Error e = txn.set(item.key, item.value)) return e;
    }
    return Error();
  });
  db->close();
  return err;
}

Result<std::string> Store::ReadItem(std::string_view key) {
  if (key.empty()) return ErrEmptyKey;
  auto db = open();
  if (!db) return db.error();
  std::string value;
  Error err = db->view([&](Txn& txn) {
    auto found = txn.get(key);
    if (!found) return found.error();
    value = std::move(*found);
    return Error();
  });
  db->close();
  if (err) return err;
  return value;
}

Result<std::vector<Result<std::string>>> Store::ReadItems(std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (key.empty()) return ErrEmptyKey;
  }
  auto db = open();
  if (!db) return db.error();
  std::vector<Result<std::string>> values;
  values.reserve(keys.size());
  Error err = db->view([&](Txn& txn) {
    // A key's failure is kept as its own result and does not end the view: with only the second of
    // two keys stored, the list is ErrNotFound, then the value.
    for (std::string_view key : keys) values.push_back(txn.get(key));
    return Error();
  });
  db->close();
  if (err) return err;
  return values;
}

Result<std::string> Store::GetItem(std::optional<std::string_view> key,
                                   const DefaultValueGenerator& defaultValueGenerator,
                                   const NewValueGenerator& newValueGenerator) {
  if (!key) return std::string();
  // With nothing to write, a read-only transaction is enough; ReadItem makes the empty-key check
  // itself.
  if (!defaultValueGenerator && !newValueGenerator) return ReadItem(*key);
  if (key->empty()) return ErrEmptyKey;

  auto db = open();
  if (!db) return db.error();
  // The read and the write share one transaction: two processes moving a
  // counter at once cannot both read the same value.
  std::string result;
  Error err = db->update([&](Txn& txn) -> Error {
    auto found = txn.get(*key);
    if (!found) {
      // Only a missing value may be replaced by the default. Any other failure, such as a value
      // that does not open, is returned, so that the default never overwrites it.
      if (!found.error().is(ErrNotFound) || !defaultValueGenerator) return found.error();
      std::string made = defaultValueGenerator();
      if (Error e = txn.set(*key, made)) return e;
      result = std::move(made);
      return {};
    }
    if (newValueGenerator) {
      // The generator sees the stored value before it is moved out below: a counter at "7" whose
      // generator adds one is stored as "8", and "7" is returned.
      if (Error e = txn.set(*key, newValueGenerator(*found))) return e;
    }
    result = std::move(*found);
    return {};
  });
  db->close();
  // A failed commit also ends here, so a generated value that was not stored is never returned.
  if (err) return err;
  return result;
}

Result<std::string> Store::ReadCached(std::string_view key) {
  if (key.empty()) return ErrEmptyKey;
  auto db = open();
  if (!db) return db.error();
  std::string value;
  // An update although it reads, because getPage records the page as the most recently read.
  Error err = db->update(
      [&](Txn& txn) {
        auto found = txn.getPage(key);
        if (!found) return found.error();
        value = std::move(*found);
        return Error();
      },
      Database::Durability::kRelaxed);
  db->close();
  if (err) return err;
  return value;
}

Error Store::SetCached(std::string_view owner, std::string_view key, std::string_view value) {
  if (key.empty()) return ErrEmptyKey;
  auto db = open();
  if (!db) return db.error();
  // A cached page can be fetched again: its write waits for no disk.
  Error err =
      db->update([&](Txn& txn) { return txn.setPage(owner, key, value); }, Database::Durability::kCachedPage);
  db->close();
  return err;
}

Result<std::string> Store::GetItemAndSetCached(std::string_view key, const NewValueGenerator& newValueGenerator,
                                               const CachedPage& page) {
  if (key.empty() || page.key.empty()) return ErrEmptyKey;
  auto db = open();
  if (!db) return db.error();
  // A placeholder until the callback succeeds; it is returned only when the commit did.
  Result<std::string> result = ErrNotFound;
  Error err = db->update([&](Txn& txn) -> Error {
    auto found = txn.get(key);
    // A missing key is not an error of the transaction: the generator is skipped, nothing is
    // written under key, and the page is still stored.
    if (found) {
      if (Error e = txn.set(key, newValueGenerator(*found))) return e;
    } else if (!found.error().is(ErrNotFound)) {
      return found.error();
    }
    if (Error e = txn.setPage(page.owner, page.key, page.value)) return e;
    // Moves the whole result, ErrNotFound included, and comes last because the generator above
    // reads from found.
    result = std::move(found);
    return {};
  });
  db->close();
  if (err) return err;
  return result;
}

Error Store::DropCachedExcept(std::string_view owner) {
  auto db = open();
  if (!db) return db.error();
  // Keeps the default full durability, unlike SetCached, so the removal is on disk when the call
  // returns.
  Error err = db->update([&](Txn& txn) { return txn.dropPagesExcept(owner); });
  db->close();
  return err;
}

Result<Store::ItemsAndPage> Store::ReadItemsAndCached(std::initializer_list<std::string_view> keys,
                                                      const PageKeyOf& pageKey, const Txn::Placement& placement) {
  for (std::string_view key : keys) {
    if (key.empty()) return ErrEmptyKey;
  }
  auto db = open();
  if (!db) return db.error();
  ItemsAndPage out;
  out.items.reserve(keys.size());
  // Read-write, as ReadCached: the read marks the page the most recently read.
  Error err = db->update(
      [&](Txn& txn) {
        // The items come first because pageKey builds the page's name from them. It runs with the
        // store open, so it must not call the store itself.
        for (std::string_view key : keys) out.items.push_back(txn.get(key));
        const std::string name = pageKey(out.items);
        // An empty name skips the lookup, and out.page keeps its initial ErrNotFound.
        if (!name.empty()) {
          // Without a placement the buffer is exactly the page: a page of 4096 bytes gets 4096
          // bytes at offset 0. A failed page read stays in out.page and leaves the items valid.
          out.page = txn.getPagePlaced(name, placement ? placement : [](size_t size) {
            return std::pair<size_t, size_t>(size, 0);
          });
        }
        return Error();
      },
      Database::Durability::kRelaxed);
  db->close();
  if (err) return err;
  return out;
}

Result<Inspection> Store::Inspect(std::initializer_list<std::string_view> keys) const {
  // Tested here and in Forget because neither goes through open().
  if (unusable_) return wrap("store", unusable_);
  return Database::inspect(options_, keys);
}

Result<Forgotten> Store::Forget() {
  if (unusable_) return wrap("store", unusable_);
  return Database::forget(options_);
}

namespace detail {

Result<std::string> encode(const std::function<std::string()>& write) {
  try {
    // Called inside the try, so that an exception from building or writing the JSON becomes an
    // Error carrying its text.
    return write();
  } catch (const std::exception& e) {
    return Error::make(std::string("store: cannot encode the record: ") + e.what());
  }
}

}  // namespace detail

}  // namespace mf::store
