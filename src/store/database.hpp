// The engine under the local store: one SQLite file holding sealed entries,
// inside a directory that also holds the lock file which admits one process at
// a time.
//
// On disk nothing but sizes is visible: every value is sealed with
// XChaCha20-Poly1305 (a fresh random nonce per write, the entry's name bound as
// associated data, so values cannot be moved between names), and entry names
// are stored as keyed BLAKE2b hashes. Both working keys are derived from the
// store's data key: 32 random bytes made with the store, which never lie
// beside the data in the clear but are held by the operating system's keeper
// (platform/keeper.hpp) under the store's identifier. A key-check record tells
// a key that is not this store's apart.
//
// Key lost: when the keeper holds no key for the store (the keyring was reset,
// the key file deleted, the files copied to another user or machine), the
// store's files are moved aside, whole, into "data.db.unreadable-<UTC time>"
// beside the directory (never deleted, never overwritten), a fresh store is
// started in their place, and the open fails with ErrKeyLost.
//
// A store written before data keys (entries sealed under keys derived from the
// build's 16-byte store key) is re-sealed under a new data key, in one
// transaction, by the first open; cached pages are not carried over.
//
// Entries live in a table with a rowid and an index on the hashed name, so
// that finding one never reads another's value. Cached pages live in a key
// space of their own, bounded in count and bytes, the least recently read
// removed first.
//
// Files: the directory is the user's alone (0700) and every file in it 0600 on
// POSIX systems, tightened when found wider. A directory or file of the store
// that another user owns is refused (ErrNotOwned): a store planted in a
// folder others can write to is never adopted. A replaced or removed value is
// overwritten in the database file (secure_delete), and a commit that changed
// a credential empties the write-ahead log, so that an old secret is left
// neither in the log nor in free pages.
//
// Durability: every commit is on disk when it returns, except those of cached
// pages and their recency (Durability::kCachedPage, kRelaxed), which wait for
// no disk; a cached page's write leaves its pages in the log for the next
// commit to copy out.
//
// A Database is one open of the store: it lives for one access and is closed
// (or destroyed) before the access returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/instant.hpp"
#include "common/result.hpp"
#include "platform/filelock.hpp"
#include "platform/keeper.hpp"
#include "platform/retry.hpp"

namespace spdlog {
class logger;
}

namespace mf::store {

// Errors of the engine, compared by identity.
extern const Error ErrNotFound;   // the name holds no value
extern const Error ErrInUse;      // another process has the store open
extern const Error ErrDamaged;    // a sealed value or the key-check record does not open
extern const Error ErrNotAStore;  // the database file is another program's
// The store's key is not kept here: the store was moved aside and a fresh one
// started. The user signs in again.
extern const Error ErrKeyLost;
// The store's directory, or a file in it, belongs to another user: it is
// never opened, re-sealed, moved or removed.
extern const Error ErrNotOwned;

inline constexpr int64_t kIndexCacheBytes = 10'485'760;

// How long an open waits for another process to let go of the store. A host
// holds the store for one access (milliseconds), so processes that the
// browser starts together take turns instead of failing; a store held longer
// than this is still reported as ErrInUse.
inline constexpr std::chrono::milliseconds kLockWait{2'000};
// The polls while waiting: 1 ms after the first try, each gap 1.5 times the
// last, at most 20 ms.
inline constexpr platform::Backoff kLockBackoff{std::chrono::milliseconds(1), 1.5, std::chrono::milliseconds(20),
                                                kLockWait};

// The bound of the page cache: at most maxPages pages and maxBytes bytes
// (sealed) in all. A page that alone passes maxBytes is not kept.
struct CacheBounds {
  int64_t maxPages = 256;
  int64_t maxBytes = int64_t{32} << 20;
};

struct OpenOptions {
  std::filesystem::path dir;  // the store's directory; created when missing
  // Holds the store's data key. Required.
  std::shared_ptr<platform::KeyKeeper> keeper;
  // The build's 16-byte store key, used only to open a store written before
  // data keys; legacyKeyProblem says why there is none (a malformed setting).
  std::string legacyKey;
  Error legacyKeyProblem;
  int64_t indexCacheBytes = kIndexCacheBytes;
  CacheBounds cache;
  // The wait for another holder; a total of zero fails at once.
  platform::Backoff lockWait = kLockBackoff;
  platform::WaitClock waitClock{};  // empty: the system's clock and sleep
  Clock clock;                      // names a store moved aside; empty: the system's clock
};

class Database;

// One transaction; valid only inside Database::update or Database::view.
class Txn {
 public:
  // The value under name, or ErrNotFound.
  Result<std::string> get(std::string_view name);
  // Stores value under name (read-write transactions only).
  Error set(std::string_view name, std::string_view value);

  // The cached page under name, or ErrNotFound; marks it as the most
  // recently read (read-write transactions only).
  Result<std::string> getPage(std::string_view name);
  // The same, read into a buffer that placement lays out for the page's
  // size: the page is the only copy made of it, read and opened where the
  // caller wants it (placement gives the buffer's size and the page's
  // offset in it; the buffer holds nothing else that is defined).
  using Placement = std::function<std::pair<size_t, size_t>(size_t pageSize)>;
  struct PlacedPage {
    std::string buffer;
    size_t at = 0, size = 0;
  };
  Result<PlacedPage> getPagePlaced(std::string_view name, const Placement& placement);
  // Keeps value as owner's page under name, the most recently read, and
  // removes the pages of other owners and the least recently read pages
  // beyond the bound.
  Error setPage(std::string_view owner, std::string_view name, std::string_view value);
  // Removes every page whose owner is not owner.
  Error dropPagesExcept(std::string_view owner);

 private:
  friend class Database;
  explicit Txn(Database& db) : db_(db) {}
  // The row of the page named (with its prefix) ad, or ErrNotFound.
  Result<int64_t> pageId(const std::string& ad);
  Database& db_;
};

// What Database::forget removed.
struct Forgotten {
  int64_t entries = 0;  // stored values (the account, the session, the identifiers)
  int64_t pages = 0;    // cached pages
  // Where a key of the store was removed from (the keeper's words).
  std::vector<std::string> keys;
  // Stores moved aside earlier (key lost) that were removed too.
  std::vector<std::filesystem::path> asideStores;
};

// The kinds of store that Database::inspect finds.
enum class StoreLayout {
  kNone,     // no store yet: no database file, or one that was never set up
  kCurrent,  // this version's
  kEarlier,  // the layout before data keys, re-sealed by the next open
  kOther,    // the database file is another program's
};

// What Database::inspect finds.
struct Inspection {
  StoreLayout layout = StoreLayout::kNone;
  int64_t entries = 0;    // stored values (in the earlier layout, cached pages among them)
  int64_t pages = 0;      // cached pages
  int64_t pageBytes = 0;  // their size as stored, sealed (what the cache's bound counts)
  // Where the store's key is kept (the keeper's words; for the earlier
  // layout, the build's store key), or why it cannot be reached or does not
  // open the store.
  std::string keyPlace;
  Error keyProblem;
  // The values of the names asked for, in order, each as Txn::get gives it;
  // empty unless the key opens the store.
  std::vector<Result<std::string>> values;
};

class Database {
 public:
  // Opens the store, waiting as options.lockWait allows while another holder
  // has it: fails with ErrInUse when the holder keeps it longer, with
  // ErrKeyLost when the store's key is not kept here (the store is then moved
  // aside and a fresh one started).
  static Result<Database> open(const OpenOptions& options);

  // Removes the store: its entries and pages, its files, its key from the
  // keeper, and the stores moved aside beside it, and then its lock file and
  // directory: nothing of it remains. Works on a store that does not open
  // (key lost, damaged). The keys go first: when the keeper cannot be asked,
  // nothing is removed (ErrKeeperUnreachable), so that the same call, once it
  // can be, removes everything.
  static Result<Forgotten> forget(const OpenOptions& options);

  // Looks at the store and changes nothing: no directory, file or lock file
  // made, the database file read-only (its write-ahead log read as it is),
  // nothing re-sealed or moved aside, the key found with KeyKeeper::Lookup.
  // Where the store has a lock file, its lock is held for the look: fails
  // with ErrInUse when another process holds it longer than
  // options.lockWait. Values are read for names only when the key opens the
  // store.
  static Result<Inspection> inspect(const OpenOptions& options, std::initializer_list<std::string_view> names);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  enum class Durability {
    kFull,     // the commit is on disk when update returns
    kRelaxed,     // a commit that may be lost with the machine's power (a page's recency): it waits for no
                  // disk, and the next full commit makes it durable along
    kCachedPage,  // as kRelaxed, and its pages stay in the log for the next commit to copy out
  };

  // Runs fn in one read-write transaction, taken at once (BEGIN IMMEDIATE).
  // Commits when fn returns no error, and rolls back otherwise (also when fn
  // throws). The result is fn's error or the commit's.
  Error update(const std::function<Error(Txn&)>& fn, Durability durability = Durability::kFull);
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
