// The engine under the local store: one SQLite file holding sealed entries,
// inside a directory that also holds the lock file which admits one process at
// a time.
//
// On disk nothing but sizes is visible: every value is sealed with
// XChaCha20-Poly1305 (a fresh random nonce per write, the entry's name bound as
// associated data, so values cannot be moved between names), and entry names
// are stored as keyed BLAKE2b hashes. Both keys are derived from the 16-byte
// store key. A key-check record tells a store written under another key apart;
// such a store fails to open and is left as it is. A damaged value is an
// error of its own, never "not found": a caller that makes a missing value
// (an identifier, say) must not replace one it merely cannot read.
//
// A Database is one open of the store: it lives for one access and is closed
// (or destroyed) before the access returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/filelock.hpp"

namespace spdlog {
class logger;
}

namespace mf::store {

// Errors of the engine, compared by identity.
extern const Error ErrNotFound;  // the name holds no value
extern const Error ErrInUse;     // another process has the store open
extern const Error ErrWrongKey;  // the store was written under another key
extern const Error ErrDamaged;   // a sealed value or the key-check record does not open
extern const Error ErrNotAStore; // the database file is another program's

inline constexpr int64_t kIndexCacheBytes = 10'485'760;

struct OpenOptions {
  std::filesystem::path dir;  // the store's directory; created when missing
  std::string key;            // the 16-byte store key
  int64_t indexCacheBytes = kIndexCacheBytes;
};

class Database;

// One transaction; valid only inside Database::update or Database::view.
class Txn {
 public:
  // The value under name, or ErrNotFound.
  Result<std::string> get(std::string_view name);
  // Stores value under name (read-write transactions only).
  Error set(std::string_view name, std::string_view value);

 private:
  friend class Database;
  explicit Txn(Database& db) : db_(db) {}
  Database& db_;
};

class Database {
 public:
  // Opens the store without waiting: fails with ErrInUse when another holder
  // has it, with ErrWrongKey when it was written under another key.
  static Result<Database> open(const OpenOptions& options);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs fn in one read-write transaction, taken at once (BEGIN IMMEDIATE).
  // Commits when fn returns no error, and rolls back otherwise (also when fn
  // throws). The result is fn's error or the commit's.
  Error update(const std::function<Error(Txn&)>& fn);
  // Runs fn in one read-only transaction, which is always discarded.
  Error view(const std::function<Error(Txn&)>& fn);

  // Closes the store and releases it for other processes. Every commit is
  // already durable when it returns, so nothing is lost by a failing close.
  void close();

 private:
  friend class Txn;
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The store's own diagnostic log: standard error, informational level and
// above, one line per message with date and time.
spdlog::logger& log();

}  // namespace mf::store
