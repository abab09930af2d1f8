#include "store/localstorage.hpp"

#include <exception>
#include <utility>

#include "config/settings.hpp"

namespace mf::store {
namespace {

constexpr const char* kStoreDirName = "data.db";

std::filesystem::path& baseDirectory() {
  static std::filesystem::path dir;
  return dir;
}

const Error ErrEmptyKey = Error::make("store: empty key");

// Open: the store of the working directory, with the configured key and the
// index cache size, without waiting for another holder.
Result<Database> openStore() {
  auto key = config::current().storeKey.get();
  if (!key) return wrap("store", key.error());
  OpenOptions options;
  options.dir = storeDirectory();
  options.key = std::move(*key);
  options.indexCacheBytes = kIndexCacheBytes;
  return Database::open(options);
}

}  // namespace

void setBaseDirectory(std::filesystem::path dir) { baseDirectory() = std::move(dir); }

std::filesystem::path storeDirectory() {
  const auto& base = baseDirectory();
  // A relative path: the working directory is looked up when the store is opened.
  return base.empty() ? std::filesystem::path(kStoreDirName) : base / kStoreDirName;
}

Error SetItem(std::string_view key, std::string_view value) {
  if (key.empty()) return ErrEmptyKey;
  auto db = openStore();
  if (!db) return db.error();
  Error err = db->update([&](Txn& txn) { return txn.set(key, value); });
  db->close();
  return err;
}

Result<std::string> getItem(std::string_view key) {
  if (key.empty()) return ErrEmptyKey;
  auto db = openStore();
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

Result<std::string> GetItem(std::optional<std::string_view> key, const DefaultValueGenerator& defaultValueGenerator,
                            const NewValueGenerator& newValueGenerator) {
  if (!key) return std::string();
  if (!defaultValueGenerator && !newValueGenerator) return getItem(*key);
  if (key->empty()) return ErrEmptyKey;

  auto db = openStore();
  if (!db) return db.error();
  // The read and the write share one transaction: two processes moving a
  // counter at once cannot both read the same value.
  std::string result;
  Error err = db->update([&](Txn& txn) -> Error {
    auto found = txn.get(*key);
    if (!found) {
      if (!found.error().is(ErrNotFound) || !defaultValueGenerator) return found.error();
      std::string made = defaultValueGenerator();
      if (Error e = txn.set(*key, made)) return e;
      result = std::move(made);
      return {};
    }
    if (newValueGenerator) {
      if (Error e = txn.set(*key, newValueGenerator(*found))) return e;
    }
    result = std::move(*found);
    return {};
  });
  db->close();
  if (err) return err;
  return result;
}

namespace detail {

Result<std::string> encode(const std::function<std::string()>& write) {
  try {
    return write();
  } catch (const std::exception& e) {
    return Error::make(std::string("store: cannot encode the record: ") + e.what());
  }
}

}  // namespace detail

}  // namespace mf::store
