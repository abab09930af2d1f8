#include "store/database.hpp"

#include <sodium.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "platform/dirsync.hpp"

namespace mf::store {

const Error ErrNotFound = Error::make("store: key not found");
const Error ErrInUse = Error::make("store is in use by another process");
const Error ErrWrongKey = Error::make("store: the store was written under another key");
const Error ErrDamaged = Error::make("store: the store is damaged");
const Error ErrNotAStore = Error::make("store: the database file is not a store of this program");

namespace {

// Files inside the store's directory.
constexpr const char* kDatabaseFile = "store.sqlite";
constexpr const char* kLockFile = "lock";

// Derivation of the two working keys from the store key.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "mfstore1";
constexpr uint64_t kValueKeyId = 1;
constexpr uint64_t kNameKeyId = 2;

// The key-check record: a known text sealed under the value key.
constexpr std::string_view kCheckName = "key_check";
constexpr std::string_view kCheckText = "markferry store v1";
constexpr std::string_view kCheckAd = "markferry store key check";

constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kNameHashBytes = 32;

// Pages of write-ahead log after which a commit copies the log into the
// database file and empties it. Every open reads the whole log to rebuild its
// index (held in memory: the store is opened by one process at a time), so a
// short log keeps opens cheap; the copy costs two syncs once every few dozen
// writes.
constexpr int kWalCheckpointPages = 64;

using Key = std::array<unsigned char, 32>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void sqliteLog(void* /*unused*/, int code, const char* message) {
  const int primary = code & 0xff;
  // Notices (a log or journal recovered at open, say) are routine here.
  const auto level = primary == SQLITE_NOTICE    ? spdlog::level::debug
                     : primary == SQLITE_WARNING ? spdlog::level::warn
                                                 : spdlog::level::err;
  log().log(level, "sqlite ({}): {}", code, message != nullptr ? message : "");
}

// Runs after every commit with the number of pages in the log. SQLite's own
// automatic checkpoint is not enough here: it leaves the log's pages in place,
// and as each open rebuilds the log's index from the file, it never learns
// that they were copied, so the log would only grow. A truncating checkpoint
// empties the file. Should it fail, the next commit tries again.
int walHook(void* /*unused*/, sqlite3* db, const char* name, int pages) {
  if (pages >= kWalCheckpointPages &&
      ::sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    log().warn("sqlite: checkpoint failed: {}", ::sqlite3_errmsg(db));
  }
  return SQLITE_OK;
}

// Process-wide set-up of the libraries, once.
Error setUp() {
  static const Error problem = [] {
    if (::sodium_init() < 0) return Error::make("store: cannot initialise libsodium");
    // The log hook must be set before SQLite initialises itself.
    ::sqlite3_config(SQLITE_CONFIG_LOG, &sqliteLog, nullptr);
    if (::sqlite3_initialize() != SQLITE_OK) return Error::make("store: cannot initialise SQLite");
    return Error();
  }();
  return problem;
}

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error::make("store: " + std::string(what) + ": " + ::sqlite3_errmsg(db));
}

Error exec(sqlite3* db, const char* sql, std::string_view what) {
  if (::sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteError(db, what);
  return {};
}

// A prepared statement, finalised on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = ::sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { ::sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }

  bool bind(int index, std::string_view blob) {
    // A null pointer would bind SQL NULL instead of an empty blob.
    static const char kEmpty = 0;
    const char* data = blob.empty() ? &kEmpty : blob.data();
    return ::sqlite3_bind_blob(stmt_, index, data, static_cast<int>(blob.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }

  int step() { return ::sqlite3_step(stmt_); }

  std::string_view blob(int column) {
    const void* p = ::sqlite3_column_blob(stmt_, column);
    const int n = ::sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
  }

  int64_t integer(int column) { return ::sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("store", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_level(spdlog::level::info);
    l->set_pattern("%Y-%m-%d %H:%M:%S.%e store [%l] %v");
    return l;
  }();
  return *logger;
}

struct Database::Impl {
  explicit Impl(platform::FileLock l) : lock(std::move(l)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    closeDatabase();
    ::sodium_memzero(valueKey.data(), valueKey.size());
    ::sodium_memzero(nameKey.data(), nameKey.size());
  }

  void closeDatabase() {
    if (db == nullptr) return;
    // Statements are finalised by their owners, so a plain close succeeds;
    // close_v2 still frees everything should one be left.
    if (::sqlite3_close_v2(db) != SQLITE_OK) log().warn("sqlite: close failed");
    db = nullptr;
  }

  // The stored form of an entry name.
  std::string hashName(std::string_view name) const {
    std::string out(kNameHashBytes, '\0');
    ::crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(), bytes(name), name.size(),
                         nameKey.data(), nameKey.size());
    return out;
  }

  // nonce || ciphertext || tag
  std::string seal(std::string_view plain, std::string_view ad) const {
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    ::randombytes_buf(nonce, kNonceBytes);
    unsigned long long written = 0;
    ::crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &written, bytes(plain), plain.size(),
                                                 bytes(ad), ad.size(), nullptr, nonce, valueKey.data());
    out.resize(kNonceBytes + static_cast<size_t>(written));
    return out;
  }

  // The plain text, or nothing when the sealed bytes do not authenticate
  // under this key and associated data.
  std::optional<std::string> open(std::string_view sealed, std::string_view ad) const {
    if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
    std::string out(sealed.size() - kNonceBytes - kTagBytes, '\0');
    unsigned long long written = 0;
    const unsigned char* nonce = bytes(sealed);
    if (::crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written, nullptr,
                                                     nonce + kNonceBytes, sealed.size() - kNonceBytes, bytes(ad),
                                                     ad.size(), nonce, valueKey.data()) != 0) {
      return std::nullopt;
    }
    out.resize(static_cast<size_t>(written));
    return out;
  }

  Error create(const std::filesystem::path& dir);
  Error checkKey();

  platform::FileLock lock;
  sqlite3* db = nullptr;
  Key valueKey{};
  Key nameKey{};
};

Error Database::Impl::create(const std::filesystem::path& dir) {
  // The journal mode is kept in the file, so this is set once, here.
  if (Error e = exec(db, "PRAGMA journal_mode=WAL", "cannot set up the store")) return e;
  if (Error e = exec(db, "BEGIN IMMEDIATE", "cannot set up the store")) return e;
  Error err = exec(db,
                   "CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);"
                   "CREATE TABLE items(name BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;",
                   "cannot set up the store");
  if (!err) {
    Stmt put(db, "INSERT INTO meta(name, value) VALUES(?1, ?2)");
    if (!put.prepared() || !put.bind(1, kCheckName) || !put.bind(2, seal(kCheckText, kCheckAd)) ||
        put.step() != SQLITE_DONE) {
      err = sqliteError(db, "cannot set up the store");
    }
  }
  if (!err) err = exec(db, "COMMIT", "cannot set up the store");
  if (err) {
    ::sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  platform::syncDirectory(dir);  // the database file's own entry
  log().info("created a new store in {}", text::pathUtf8(dir));
  return {};
}

Error Database::Impl::checkKey() {
  Stmt get(db, "SELECT value FROM meta WHERE name = ?1");
  if (!get.prepared() || !get.bind(1, kCheckName)) return sqliteError(db, "cannot read the store");
  const int rc = get.step();
  if (rc == SQLITE_DONE) return wrap("the key-check record is missing", ErrDamaged);
  if (rc != SQLITE_ROW) return sqliteError(db, "cannot read the store");
  const auto text = open(get.blob(0), kCheckAd);
  if (!text || *text != kCheckText) return ErrWrongKey;
  return {};
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::open(const OpenOptions& options) {
  if (Error e = setUp()) return e;
  if (options.key.size() != 16) return Error::make("store: the store key must be 16 bytes");

  std::error_code ec;
  if (std::filesystem::create_directories(options.dir, ec)) {
    // The store is the user's alone (its contents are sealed all the same),
    // and its directory must survive a crash once the first commit returned.
    std::filesystem::permissions(options.dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    platform::syncDirectory(options.dir.parent_path());
  }
  if (ec) return Error::make("store: cannot create " + text::pathUtf8(options.dir) + ": " + ec.message());

  auto lock = platform::FileLock::tryLock(options.dir / kLockFile);
  if (!lock) {
    if (lock.error().is(platform::ErrLockHeld)) return ErrInUse;
    return wrap("store", lock.error());
  }
  auto impl = std::make_unique<Impl>(std::move(*lock));

  // Two working keys, derived in microseconds: the store key is already a
  // random 128-bit secret, so no slow password hash is needed.
  Key master{};
  ::crypto_generichash(master.data(), master.size(), bytes(options.key), options.key.size(), nullptr, 0);
  ::crypto_kdf_derive_from_key(impl->valueKey.data(), impl->valueKey.size(), kValueKeyId, kKdfContext, master.data());
  ::crypto_kdf_derive_from_key(impl->nameKey.data(), impl->nameKey.size(), kNameKeyId, kKdfContext, master.data());
  ::sodium_memzero(master.data(), master.size());

  const std::string file = text::pathUtf8(options.dir / kDatabaseFile);
  if (::sqlite3_open_v2(file.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
    Error e = impl->db != nullptr ? sqliteError(impl->db, "cannot open " + file)
                                  : Error::make("store: cannot open " + file + ": out of memory");
    return e;
  }
  sqlite3* db = impl->db;
  // Durability: the store runs in WAL mode with synchronous=FULL, so each
  // commit syncs the log before it returns and is durable by itself; a write
  // access costs one sync. The close then has nothing left to make durable,
  // and skips copying the log into the database (two more syncs per access);
  // walHook does that copy now and then instead.
  // The exclusive locking mode keeps the log's index in memory rather than in
  // a shared-memory file; the lock file already keeps other processes out.
  ::sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ::sqlite3_wal_hook(db, &walHook, nullptr);
  const std::string pragmas = "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                              std::to_string(options.indexCacheBytes / 1024) + ";";
  if (Error e = exec(db, pragmas.c_str(), "cannot open the store")) return e;

  int64_t all = 0;
  int64_t ours = 0;
  {
    Stmt tables(db, "SELECT count(*), count(CASE WHEN name IN ('meta', 'items') THEN 1 END) FROM sqlite_schema");
    if (!tables.prepared() || tables.step() != SQLITE_ROW) return sqliteError(db, "cannot read " + file);
    all = tables.integer(0);
    ours = tables.integer(1);
  }  // finalised here, which ends its read transaction
  if (all == 0) {
    if (Error e = impl->create(options.dir)) return e;
  } else if (ours != 2) {
    return wrap(file, ErrNotAStore);
  } else if (Error e = impl->checkKey()) {
    return e;
  }
  return Database(std::move(impl));
}

Error Database::update(const std::function<Error(Txn&)>& fn) {
  sqlite3* db = impl_->db;
  if (Error e = exec(db, "BEGIN IMMEDIATE", "cannot begin a transaction")) return e;
  struct Guard {
    sqlite3* db;
    ~Guard() {
      if (::sqlite3_get_autocommit(db) == 0) ::sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } guard{db};
  Txn txn(*this);
  if (Error e = fn(txn)) return e;  // the guard discards the transaction
  return exec(db, "COMMIT", "cannot commit");
}

Error Database::view(const std::function<Error(Txn&)>& fn) {
  sqlite3* db = impl_->db;
  if (Error e = exec(db, "BEGIN", "cannot begin a transaction")) return e;
  struct Guard {
    sqlite3* db;
    ~Guard() { ::sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
  } guard{db};
  Txn txn(*this);
  return fn(txn);
}

void Database::close() {
  if (impl_) impl_.reset();
}

Result<std::string> Txn::get(std::string_view name) {
  Database::Impl& d = *db_.impl_;
  Stmt get(d.db, "SELECT value FROM items WHERE name = ?1");
  if (!get.prepared() || !get.bind(1, d.hashName(name))) return sqliteError(d.db, "cannot read");
  const int rc = get.step();
  if (rc == SQLITE_DONE) return ErrNotFound;
  if (rc != SQLITE_ROW) return sqliteError(d.db, "cannot read");
  auto plain = d.open(get.blob(0), name);
  if (!plain) return wrap("a stored value does not open", ErrDamaged);
  return std::move(*plain);
}

Error Txn::set(std::string_view name, std::string_view value) {
  Database::Impl& d = *db_.impl_;
  Stmt put(d.db, "INSERT OR REPLACE INTO items(name, value) VALUES(?1, ?2)");
  if (!put.prepared() || !put.bind(1, d.hashName(name)) || !put.bind(2, d.seal(value, name)) ||
      put.step() != SQLITE_DONE) {
    return sqliteError(d.db, "cannot write");
  }
  return {};
}

}  // namespace mf::store
