#include "store/database.hpp"

#include <sodium.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "common/text.hpp"
#include "config/diag.hpp"
#include "platform/clock.hpp"
#include "platform/dirsync.hpp"
#include "platform/owner.hpp"

namespace mf::store {

const Error ErrNotFound = Error::make("store: key not found");
const Error ErrInUse = Error::make("store is in use by another process");
const Error ErrDamaged = Error::make("store: the store is damaged");
const Error ErrNotAStore = Error::make("store: the database file is not a store of this program");
const Error ErrKeyLost = Error::make("the store's key is lost: sign in again");
const Error ErrNotOwned = Error::make("a store that is not this user's is not used");

namespace {

namespace fs = std::filesystem;

// Files inside the store's directory.
constexpr const char* kDatabaseFile = "store.sqlite";
constexpr const char* kLockFile = "lock";
// Names the folder that a store being moved aside goes to, until every file
// is there.
constexpr const char* kAsidePending = "aside.pending";
// Beside the directory: "<directory name>.unreadable-<UTC time>".
constexpr const char* kAsideInfix = ".unreadable-";
// The longest folder name the marker may hold: the directory's name, the
// infix, a UTC time and a counter fit well within it.
constexpr size_t kMaxAsideName = 4096;

// Derivation of the two working keys: from the data key (this layout), or
// from the build's store key (the layout before data keys).
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "mfstore2";
constexpr char kLegacyKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "mfstore1";
constexpr uint64_t kValueKeyId = 1;
constexpr uint64_t kNameKeyId = 2;
constexpr size_t kDataKeyBytes = 32;
constexpr size_t kStoreIdBytes = 16;

// Records of the meta table. Their names are stored as blobs, as the layout
// before data keys stored its key check.
constexpr std::string_view kCheckName = "key_check";  // a known text sealed under the value key
constexpr std::string_view kIdName = "store_id";      // names the data key in the keeper; not secret
constexpr std::string_view kPlaceName = "key_place";  // where the keeper put it (platform::keyPlaceName)
constexpr std::string_view kFormatName = "format";
constexpr std::string_view kVacuumName = "vacuum_pending";  // a re-sealed store whose old pages may remain
constexpr std::string_view kFormat = "2";
constexpr std::string_view kCheckText = "markferry store v1";
constexpr std::string_view kCheckAd = "markferry store key check";
// Cached pages are sealed and named apart from entries: a page's value never
// opens as an entry's.
constexpr std::string_view kPagePrefix = "page\n";
// The owner of a page, named as apart as the pages are.
constexpr std::string_view kOwnerPrefix = "owner\n";

// The entries that a store of the earlier layout held besides cached pages:
// they are carried into the new layout. (Names are stored hashed, so pages,
// named after sync tokens, cannot be found again; they are fetched anew.)
constexpr std::string_view kLegacyNames[] = {"client_id",      "device_id",     "change_id", "login_info",
                                             "sign_in_result", "trusted_token", "account",   "auth_cookie"};

// The login record. The earlier layout kept the password itself in it.
constexpr std::string_view kLoginName = "login_info";

// Entries whose change does not empty the write-ahead log: the installation's
// identifiers and change counter, which are no credentials and change often.
// Every other entry is taken for a credential.
constexpr std::string_view kRoutineNames[] = {"client_id", "device_id", "change_id"};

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

// What both logs should show: the store's own (standard error) and the
// program's diagnostic log.
template <class... Args>
void note(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = fmt::format(format, std::forward<Args>(args)...);
  log().log(level, "{}", line);
  diag::log().log(level, "store: {}", line);
}

Error checkpointTruncate(sqlite3* db) {
  if (::sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    return Error::make(std::string("store: checkpoint failed: ") + ::sqlite3_errmsg(db));
  }
  return {};
}

// Pages of write-ahead log that the write of a cached page may leave before
// it copies the log out itself: such a write waits for no disk, and the next
// commit that copies the log (a durable one, say the session's cookies that
// follow a fetched page) takes its pages along. Every open reads the whole
// log, so it stays within a page or two of the largest.
constexpr int kCachedPageWalCheckpointPages = 512;

// Runs after every commit with the number of pages in the log. SQLite's own
// automatic checkpoint is not enough here: it leaves the log's pages in place,
// and as each open rebuilds the log's index from the file, it never learns
// that they were copied, so the log would only grow. A truncating checkpoint
// empties the file. Should it fail, the next commit tries again.
// *cachedPage tells the write of a cached page.
int walHook(void* cachedPage, sqlite3* db, const char* /*name*/, int pages) {
  const bool deferred = cachedPage != nullptr && *static_cast<const bool*>(cachedPage);
  if (pages >= (deferred ? kCachedPageWalCheckpointPages : kWalCheckpointPages)) {
    if (Error e = checkpointTruncate(db)) log().warn("{}", e.message());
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
  bool bind(int index, int64_t value) { return ::sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }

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

// The row of a one-row query with one bound value, or nothing.
std::optional<std::string> queryBlob(sqlite3* db, const char* sql, std::string_view arg) {
  Stmt s(db, sql);
  if (!s.prepared() || !s.bind(1, arg) || s.step() != SQLITE_ROW) return std::nullopt;
  return std::string(s.blob(0));
}

std::optional<int64_t> queryInteger(sqlite3* db, const char* sql) {
  Stmt s(db, sql);
  if (!s.prepared() || s.step() != SQLITE_ROW) return std::nullopt;
  return s.integer(0);
}

bool isRoutine(std::string_view name) {
  for (std::string_view routine : kRoutineNames) {
    if (name == routine) return true;
  }
  return false;
}

// Takes the store's lock file, polling while another process holds it.
Result<platform::FileLock> lockStore(const OpenOptions& options) {
  platform::Retry retry(options.lockWait, options.waitClock);
  while (retry.next()) {
    auto lock = platform::FileLock::tryLock(options.dir / kLockFile);
    if (lock) return lock;
    if (!lock.error().is(platform::ErrLockHeld)) return wrap("store", lock.error());
    if (!retry.more()) break;
  }
  return ErrInUse;
}

// -- files ---------------------------------------------------------------------------

Error fsError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return Error::make("store: " + what + " " + text::pathUtf8(path) + ": " + ec.message());
}

// Refuses a store whose directory, or any file in it, another user owns. A
// link in the directory's place is judged with what it points at.
Error checkOwner(const fs::path& dir) {
  const auto check = [](const fs::path& path) -> Error {
    auto owner = platform::ownerOf(path);
    if (!owner) return wrap("store", owner.error());
    if (owner->currentUser) return {};
    return wrap("store: " + text::pathUtf8(path) + " is owned by " + owner->name +
                    ", not by the user running this program (its owner, or an administrator, may remove it)",
                ErrNotOwned);
  };
  if (Error e = check(dir)) return e;
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) {
    const fs::path target = fs::canonical(dir, ec);
    if (ec) return fsError("cannot look at", dir, ec);
    if (Error e = check(target)) return e;
  }
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (Error e = check(it->path())) return e;
  }
  if (ec) return fsError("cannot list", dir, ec);
  return {};
}

// A path from UTF-8 text (the names this file makes are ASCII).
fs::path utf8Path(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

// On POSIX systems the store's directory is the user's alone and every file
// in it too (its contents are sealed all the same): permissions found wider
// are narrowed. Windows gives a user's files to the user by their folder.
void tightenModes([[maybe_unused]] const fs::path& dir) {
#ifndef _WIN32
  constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write;
  std::error_code ec;
  if ((fs::status(dir, ec).permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(dir, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    if (ec) log().warn("cannot narrow the permissions of {}: {}", text::pathUtf8(dir), ec.message());
  }
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec || st.type() != fs::file_type::regular) continue;
    if ((st.permissions() & ~kFile) != fs::perms::none) {
      std::error_code pe;
      fs::permissions(it->path(), kFile, fs::perm_options::replace, pe);
      if (pe) log().warn("cannot narrow the permissions of {}: {}", text::pathUtf8(it->path()), pe.message());
    }
  }
#endif
}

// Creates an empty file that only its owner may read, unless it exists. The
// database file is made so before SQLite opens it, because SQLite gives its
// write-ahead log the database file's permissions.
void createPrivateFile(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) return;
  { std::ofstream(file, std::ios::binary | std::ios::app); }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

// "20261214T212500Z"
std::string basicUtc(const Instant& now) {
  std::string text = Instant::fromUnix(now.seconds).rfc3339();
  std::string out;
  for (char c : text) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

// Moves every file of the store's directory but the lock (and the pending
// note) into aside. A file already there is never replaced.
Error moveFiles(const fs::path& dir, const fs::path& aside) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::pathUtf8(it->path().filename());
    if (name == kLockFile || name.starts_with(kAsidePending)) continue;
    files.push_back(it->path());
  }
  if (ec) return fsError("cannot list", dir, ec);
  for (const fs::path& file : files) {
    const fs::path target = aside / file.filename();
    if (fs::exists(target, ec)) return Error::make("store: " + text::pathUtf8(target) + " exists already");
    fs::rename(file, target, ec);
    if (ec) return fsError("cannot move aside", file, ec);
  }
  platform::syncDirectory(aside);
  platform::syncDirectory(dir);
  return {};
}

// Finishes a move aside that a killed process began: the note names the
// folder, and the files still in the directory follow the others there.
Error finishMoveAside(const fs::path& dir) {
  const fs::path pending = dir / kAsidePending;
  std::error_code ec;
  if (!fs::exists(pending, ec)) return {};
  // The marker holds one folder name; anything longer is not ours.
  std::string name(kMaxAsideName + 1, '\0');
  {
    std::ifstream in(pending, std::ios::binary);
    in.read(name.data(), static_cast<std::streamsize>(name.size()));
    name.resize(static_cast<size_t>(in.gcount()));
  }
  const std::string prefix = text::pathUtf8(dir.filename()) + kAsideInfix;
  if (name.starts_with(prefix) && name.find_first_of("/\\") == std::string::npos) {
    const fs::path aside = dir.parent_path() / utf8Path(name);
    fs::create_directory(aside, ec);
    if (Error e = moveFiles(dir, aside)) return e;
  }
  fs::remove(pending, ec);
  platform::syncDirectory(dir);
  return {};
}

// Moves the store's files aside, whole, into a new folder beside the
// directory; returns the folder.
Result<fs::path> moveAside(const fs::path& dir, const Clock& clock) {
  const std::string base = text::pathUtf8(dir.filename()) + kAsideInfix + basicUtc(clock ? clock() : platform::systemNow());
  std::error_code ec;
  fs::path aside;
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    aside = dir.parent_path() / utf8Path(name);
    if (fs::create_directory(aside, ec)) break;
    if (ec) return fsError("cannot create", aside, ec);
    if (n == 1000) return Error::make("store: too many stores moved aside");
  }
  fs::permissions(aside, fs::perms::owner_all, fs::perm_options::replace, ec);
  platform::syncDirectory(dir.parent_path());
  // The note first, written whole: a process killed from here on leaves it,
  // and the next open finishes the move.
  const fs::path note = dir / kAsidePending;
  const fs::path temp = dir / (std::string(kAsidePending) + ".new");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text::pathUtf8(aside.filename());
    if (!out.flush()) return Error::make("store: cannot write " + text::pathUtf8(temp));
  }
  fs::rename(temp, note, ec);
  if (ec) return fsError("cannot write", note, ec);
  platform::syncDirectory(dir);
  if (Error e = moveFiles(dir, aside)) return e;
  fs::remove(note, ec);
  platform::syncDirectory(dir);
  return aside;
}

std::string hex(const unsigned char* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  ::sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// The SQLite files without SQLite's own locks, for reading under the store's lock.
#ifdef _WIN32
constexpr const char* kNoLockVfs = "win32-none";
#else
constexpr const char* kNoLockVfs = "unix-none";
#endif

// The kinds of database file found at open.
enum class Layout { kEmpty, kCurrent, kLegacy, kOther };

Result<Layout> layoutOf(sqlite3* db, const std::string& file) {
  std::set<std::string> tables;
  {
    Stmt s(db, "SELECT name FROM sqlite_schema WHERE type = 'table'");
    if (!s.prepared()) return sqliteError(db, "cannot read " + file);
    int rc = SQLITE_ROW;
    while ((rc = s.step()) == SQLITE_ROW) tables.insert(std::string(s.blob(0)));
    if (rc != SQLITE_DONE) return sqliteError(db, "cannot read " + file);
  }  // finalised here, which ends its read transaction
  if (tables.empty()) return Layout::kEmpty;
  if (tables == std::set<std::string>{"meta", "entries", "pages", "page_values"}) return Layout::kCurrent;
  if (tables == std::set<std::string>{"meta", "items"}) return Layout::kLegacy;
  return Layout::kOther;
}

// The login record of the earlier layout without its password: the Apple ID
// alone. What proves the password now (a key made from it with the salt the
// identity service gives at sign-in) cannot be made without the service, so
// the next sign-in that needs it asks for the password; none is carried into
// the new layout. A record that cannot be read keeps nothing.
std::string loginWithoutPassword(std::string_view record) {
  std::string login;
  if (auto v = json::parse(record)) {
    json::Reader r(*v, "LoginInfo");
    r.get("login", login);
  }
  json::Ordered kept = json::Ordered::object();
  if (!login.empty()) kept["login"] = login;
  try {
    return json::write(kept);
  } catch (const std::exception&) {
    return "{}";
  }
}

// Where the keeper put the store's key, as the store recorded it.
platform::KeyPlace placeOf(sqlite3* db) {
  const auto place = queryBlob(db, "SELECT value FROM meta WHERE name = ?1", kPlaceName);
  return place ? platform::keyPlaceNamed(*place) : platform::KeyPlace::kUnknown;
}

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
  // A look (Database::inspect) holds the lock only where a lock file exists.
  Impl(std::optional<platform::FileLock> l, const OpenOptions& o) : lock(std::move(l)), options(o) {}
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

  fs::path file() const { return options.dir / kDatabaseFile; }

  // The working keys from a 32-byte secret (the data key) or from the hash
  // of the build's store key.
  void deriveKeys(const unsigned char* master, const char* context) {
    ::crypto_kdf_derive_from_key(valueKey.data(), valueKey.size(), kValueKeyId, context, master);
    ::crypto_kdf_derive_from_key(nameKey.data(), nameKey.size(), kNameKeyId, context, master);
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

  Error openFile();
  Error openFileReadOnly();
  Error openCurrent();
  Error createFresh();
  Error migrate();
  void finishMigration();
  Error checkKey();
  Error keyLost(const std::string& why);
  Result<std::string> makeId();

  std::optional<platform::FileLock> lock;
  const OpenOptions& options;
  sqlite3* db = nullptr;
  Key valueKey{};
  Key nameKey{};
  bool scrub = false;  // a credential changed in this transaction
  bool cachedPageCommit = false;  // the commit under way writes a cached page (Durability::kCachedPage)
};

// Opens the database file (made first when missing) with the store's settings.
Error Database::Impl::openFile() {
  createPrivateFile(file());
  const std::string name = text::pathUtf8(file());
  if (::sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
    return db != nullptr ? sqliteError(db, "cannot open " + name)
                         : Error::make("store: cannot open " + name + ": out of memory");
  }
  // Durability: the store runs in WAL mode with synchronous=FULL, so each
  // commit syncs the log before it returns and is durable by itself; a write
  // access costs one sync. The close then has nothing left to make durable,
  // and skips copying the log into the database (two more syncs per access);
  // walHook does that copy now and then instead.
  // The exclusive locking mode keeps the log's index in memory rather than in
  // a shared-memory file; the lock file already keeps other processes out.
  // secure_delete overwrites what a change frees, so that a replaced value is
  // not left in the file's free pages.
  ::sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ::sqlite3_wal_hook(db, &walHook, &cachedPageCommit);
  const std::string pragmas = "PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; "
                              "PRAGMA cache_size=-" +
                              std::to_string(options.indexCacheBytes / 1024) + ";";
  return exec(db, pragmas.c_str(), "cannot open the store");
}

// Opens the database file for reading only, as a look at the store does: the
// caller holds the store's lock (where there is a lock file), so SQLite takes
// none of its own, and in exclusive locking mode the write-ahead log's index
// lives in memory, so no shared-memory file is made. The log is read as it
// is and left so: the close copies nothing out of it.
Error Database::Impl::openFileReadOnly() {
  const std::string name = text::pathUtf8(file());
  if (::sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kNoLockVfs) != SQLITE_OK) {
    return db != nullptr ? sqliteError(db, "cannot open " + name)
                         : Error::make("store: cannot open " + name + ": out of memory");
  }
  ::sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const std::string pragmas = "PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=ON; PRAGMA cache_size=-" +
                              std::to_string(options.indexCacheBytes / 1024) + ";";
  return exec(db, pragmas.c_str(), "cannot open the store");
}

Result<std::string> Database::Impl::makeId() {
  std::array<unsigned char, kStoreIdBytes> raw{};
  ::randombytes_buf(raw.data(), raw.size());
  return hex(raw.data(), raw.size());
}

Error Database::Impl::createFresh() {
  auto id = makeId();
  if (!id) return id.error();
  Key dataKey{};
  ::randombytes_buf(dataKey.data(), dataKey.size());
  // The key is kept before anything is sealed under it: a process killed in
  // between leaves an empty database file, made anew by the next open.
  auto kept = options.keeper->Keep(*id, std::string_view(reinterpret_cast<const char*>(dataKey.data()), kDataKeyBytes));
  deriveKeys(dataKey.data(), kKdfContext);
  ::sodium_memzero(dataKey.data(), dataKey.size());
  if (!kept) return wrap("store: cannot keep the store's key", kept.error());

  // The journal mode is kept in the file, so this is set once, here.
  if (Error e = exec(db, "PRAGMA journal_mode=WAL", "cannot set up the store")) return e;
  if (Error e = exec(db, "BEGIN IMMEDIATE", "cannot set up the store")) return e;
  Error err = exec(db,
                   "CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);"
                   "CREATE TABLE entries(id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, value BLOB NOT NULL);"
                   "CREATE TABLE pages(id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, owner BLOB NOT NULL,"
                   " used INTEGER NOT NULL, size INTEGER NOT NULL);"
                   "CREATE INDEX pages_by_use ON pages(used);"
                   "CREATE TABLE page_values(id INTEGER PRIMARY KEY, value BLOB NOT NULL);",
                   "cannot set up the store");
  for (const auto& [name, value] : {std::pair<std::string_view, std::string>{kFormatName, std::string(kFormat)},
                                    {kIdName, *id},
                                    {kPlaceName, std::string(platform::keyPlaceName(*kept))},
                                    {kCheckName, seal(kCheckText, kCheckAd)}}) {
    if (err) break;
    Stmt put(db, "INSERT INTO meta(name, value) VALUES(?1, ?2)");
    if (!put.prepared() || !put.bind(1, name) || !put.bind(2, value) || put.step() != SQLITE_DONE) {
      err = sqliteError(db, "cannot set up the store");
    }
  }
  if (!err) err = exec(db, "COMMIT", "cannot set up the store");
  if (err) {
    ::sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  platform::syncDirectory(options.dir);  // the database file's own entry
  log().info("created a new store in {}", text::pathUtf8(options.dir));
  return {};
}

Error Database::Impl::checkKey() {
  auto sealed = queryBlob(db, "SELECT value FROM meta WHERE name = ?1", kCheckName);
  if (!sealed) return wrap("the key-check record is missing", ErrDamaged);
  const auto text = open(*sealed, kCheckAd);
  if (!text || *text != kCheckText) return Error::make("the key does not open the store");
  return {};
}

// The store's key is not here: its files go aside and a fresh store takes
// their place.
Error Database::Impl::keyLost(const std::string& why) {
  closeDatabase();
  auto aside = moveAside(options.dir, options.clock);
  if (!aside) {
    note(spdlog::level::err, "{}, and it cannot be moved aside: {}", why, aside.error().message());
    return wrap("store: " + why, aside.error());
  }
  note(spdlog::level::warn, "{}: moved aside to {}; a fresh store is started", why, text::pathUtf8(*aside));
  Error fresh = openFile();
  if (!fresh) fresh = createFresh();
  if (fresh) note(spdlog::level::err, "cannot start a fresh store: {}", fresh.message());
  return wrap("store: " + why + "; it was moved aside to " + text::pathUtf8(aside->filename()), ErrKeyLost);
}

Error Database::Impl::openCurrent() {
  const auto id = queryBlob(db, "SELECT value FROM meta WHERE name = ?1", kIdName);
  if (!id) return wrap("the store's identifier is missing", ErrDamaged);
  const platform::KeyPlace place = placeOf(db);
  // A key that does not open the store may be a cached copy of an item that
  // was changed since: the keeper is asked again, past its cache, before the
  // key counts as lost.
  for (int attempt = 0;; ++attempt) {
    auto key = options.keeper->Fetch(*id, place);
    if (!key) {
      if (key.error().is(platform::ErrKeyNotKept)) return keyLost("the store's key is not kept here");
      return wrap("store: cannot get the store's key", key.error());
    }
    const bool usable = key->size() == kDataKeyBytes;
    if (usable) deriveKeys(reinterpret_cast<const unsigned char*>(key->data()), kKdfContext);
    ::sodium_memzero(key->data(), key->size());
    Error opens = usable ? checkKey() : Error::make("not a store key");
    if (!opens) break;
    if (opens.is(ErrDamaged)) return opens;
    if (attempt == 0) {
      options.keeper->Uncache(*id);
      continue;
    }
    return keyLost(usable ? "the key kept for the store does not open it"
                          : "the key kept for the store is not a store key");
  }
  if (queryBlob(db, "SELECT value FROM meta WHERE name = ?1", kVacuumName)) finishMigration();
  return {};
}

// Re-seals a store of the layout before data keys under a data key of its
// own, in one transaction: a process killed at any instant leaves the old
// store or the new one, whole.
Error Database::Impl::migrate() {
  if (options.legacyKeyProblem) {
    return wrap("store: the store was written by an earlier version, which needs the build's store key",
                options.legacyKeyProblem);
  }
  if (options.legacyKey.size() != 16) return Error::make("store: the build's store key must be 16 bytes");
  {
    Key master{};
    ::crypto_generichash(master.data(), master.size(), bytes(options.legacyKey), options.legacyKey.size(), nullptr,
                         0);
    deriveKeys(master.data(), kLegacyKdfContext);
    ::sodium_memzero(master.data(), master.size());
  }
  if (Error e = checkKey()) {
    if (e.is(ErrDamaged)) return e;
    return keyLost("the store of an earlier version does not open under the build's store key");
  }

  // The identifier is chosen in a transaction of its own, so that a process
  // killed later finds the key it kept under it.
  std::string id;
  bool resumed = false;  // an earlier run chose the identifier, and may have kept a key under it
  if (auto stored = queryBlob(db, "SELECT value FROM meta WHERE name = ?1", kIdName)) {
    id = *stored;
    resumed = true;
  } else {
    auto made = makeId();
    if (!made) return made.error();
    id = *made;
    Stmt put(db, "INSERT INTO meta(name, value) VALUES(?1, ?2)");
    if (!put.prepared() || !put.bind(1, kIdName) || !put.bind(2, id) || put.step() != SQLITE_DONE) {
      return sqliteError(db, "cannot write the store's identifier");
    }
  }
  Key dataKey{};
  // A run killed after keeping the key but before recording where finds it
  // nowhere to ask for sure: it keeps a new one (the old is never used).
  const platform::KeyPlace recorded = placeOf(db);
  Result<std::string> kept = platform::ErrKeyNotKept;
  if (resumed) kept = options.keeper->Fetch(id, recorded);
  if (kept && kept->size() == kDataKeyBytes) {
    std::copy(kept->begin(), kept->end(), reinterpret_cast<char*>(dataKey.data()));
  } else if (kept || kept.error().is(platform::ErrKeyNotKept) ||
             (recorded == platform::KeyPlace::kUnknown && kept.error().is(platform::ErrKeeperUnreachable))) {
    ::randombytes_buf(dataKey.data(), dataKey.size());
    auto place =
        options.keeper->Keep(id, std::string_view(reinterpret_cast<const char*>(dataKey.data()), kDataKeyBytes));
    if (!place) {
      ::sodium_memzero(dataKey.data(), dataKey.size());
      return wrap("store: cannot keep the store's key", place.error());
    }
    // Recorded at once, as the identifier is: a process killed later asks
    // the place that holds the key.
    Stmt put(db, "INSERT INTO meta(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    if (!put.prepared() || !put.bind(1, kPlaceName) || !put.bind(2, platform::keyPlaceName(*place)) ||
        put.step() != SQLITE_DONE) {
      ::sodium_memzero(dataKey.data(), dataKey.size());
      return sqliteError(db, "cannot write where the store's key is kept");
    }
  } else {
    return wrap("store: cannot get the store's key", kept.error());
  }
  if (kept) ::sodium_memzero(kept->data(), kept->size());

  // The entries under the old keys, then the new keys.
  struct Entry {
    std::string_view name;
    std::string value;
  };
  std::vector<Entry> carried;
  int64_t unreadable = 0;
  bool passwordDropped = false;
  if (Error e = exec(db, "BEGIN IMMEDIATE", "cannot re-seal the store")) return e;
  struct Guard {
    sqlite3* db;
    std::vector<Entry>& entries;
    ~Guard() {
      for (Entry& e : entries) ::sodium_memzero(e.value.data(), e.value.size());
      if (::sqlite3_get_autocommit(db) == 0) ::sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } guard{db, carried};
  for (std::string_view name : kLegacyNames) {
    const auto sealed = queryBlob(db, "SELECT value FROM items WHERE name = ?1", hashName(name));
    if (!sealed) continue;
    if (auto plain = open(*sealed, name)) {
      if (name == kLoginName) {
        passwordDropped = true;
        std::string login = loginWithoutPassword(*plain);
        ::sodium_memzero(plain->data(), plain->size());
        *plain = std::move(login);
      }
      carried.push_back({name, std::move(*plain)});
    } else {
      ++unreadable;
    }
  }
  const int64_t all = queryInteger(db, "SELECT count(*) FROM items").value_or(0);
  deriveKeys(dataKey.data(), kKdfContext);
  ::sodium_memzero(dataKey.data(), dataKey.size());

  Error err = exec(db,
                   "CREATE TABLE entries(id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, value BLOB NOT NULL);"
                   "CREATE TABLE pages(id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, owner BLOB NOT NULL,"
                   " used INTEGER NOT NULL, size INTEGER NOT NULL);"
                   "CREATE INDEX pages_by_use ON pages(used);"
                   "CREATE TABLE page_values(id INTEGER PRIMARY KEY, value BLOB NOT NULL);"
                   "DROP TABLE items;",
                   "cannot re-seal the store");
  if (!err) {
    Stmt drop(db, "DELETE FROM meta WHERE name = ?1");
    if (!drop.prepared() || !drop.bind(1, kCheckName) || drop.step() != SQLITE_DONE) {
      err = sqliteError(db, "cannot re-seal the store");
    }
  }
  for (const Entry& e : carried) {
    if (err) break;
    Stmt put(db, "INSERT INTO entries(name, value) VALUES(?1, ?2)");
    if (!put.prepared() || !put.bind(1, hashName(e.name)) || !put.bind(2, seal(e.value, e.name)) ||
        put.step() != SQLITE_DONE) {
      err = sqliteError(db, "cannot re-seal the store");
    }
  }
  for (const auto& [name, value] : {std::pair<std::string_view, std::string>{kFormatName, std::string(kFormat)},
                                    {kCheckName, seal(kCheckText, kCheckAd)},
                                    {kVacuumName, std::string("1")}}) {
    if (err) break;
    Stmt put(db, "INSERT INTO meta(name, value) VALUES(?1, ?2)");
    if (!put.prepared() || !put.bind(1, name) || !put.bind(2, value) || put.step() != SQLITE_DONE) {
      err = sqliteError(db, "cannot re-seal the store");
    }
  }
  if (!err) err = exec(db, "COMMIT", "cannot re-seal the store");
  if (err) return err;
  note(spdlog::level::info, "the store of an earlier version was re-sealed under a key of its own ({} entries{}{}{})",
       carried.size(), all > static_cast<int64_t>(carried.size()) + unreadable
                           ? fmt::format("; {} cached pages are fetched anew",
                                         all - static_cast<int64_t>(carried.size()) - unreadable)
                           : std::string(),
       unreadable > 0 ? fmt::format("; {} entries that did not open were dropped", unreadable) : std::string(),
       passwordDropped ? "; the password it kept is dropped: the next sign-in that needs it asks for it"
                       : std::string());
  finishMigration();
  return {};
}

// After re-sealing: the old values leave the log and the file's free pages.
// Should a step fail, the next open tries again.
void Database::Impl::finishMigration() {
  Error err = checkpointTruncate(db);
  if (!err) err = exec(db, "VACUUM", "cannot compact the store");
  if (!err) {
    Stmt done(db, "DELETE FROM meta WHERE name = ?1");
    if (!done.prepared() || !done.bind(1, kVacuumName) || done.step() != SQLITE_DONE) {
      err = sqliteError(db, "cannot compact the store");
    }
  }
  if (!err) err = checkpointTruncate(db);
  if (err) log().warn("{}", err.message());
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

namespace {

// The directory made when missing, its lock taken, a move aside that a
// killed process began finished, permissions narrowed.
Result<platform::FileLock> prepare(const OpenOptions& options) {
  std::error_code ec;
  if (fs::create_directories(options.dir, ec)) {
    // The directory must survive a crash once the first commit returned.
    fs::permissions(options.dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    platform::syncDirectory(options.dir.parent_path());
  }
  if (ec) return fsError("cannot create", options.dir, ec);
  if (Error e = checkOwner(options.dir)) return e;
  auto lock = lockStore(options);
  if (!lock) return lock.error();
  if (Error e = finishMoveAside(options.dir)) return e;
  tightenModes(options.dir);
  return lock;
}

}  // namespace

Result<Database> Database::open(const OpenOptions& options) {
  if (Error e = setUp()) return e;
  if (!options.keeper) return Error::make("store: no keeper for the store's key");
  auto lock = prepare(options);
  if (!lock) return lock.error();
  auto impl = std::make_unique<Impl>(std::move(*lock), options);
  if (Error e = impl->openFile()) return e;

  const std::string file = text::pathUtf8(impl->file());
  auto layout = layoutOf(impl->db, file);
  if (!layout) return layout.error();
  Error err;
  switch (*layout) {
    case Layout::kEmpty:
      err = impl->createFresh();
      break;
    case Layout::kCurrent:
      err = impl->openCurrent();
      break;
    case Layout::kLegacy:
      err = impl->migrate();
      break;
    case Layout::kOther:
      err = wrap(file, ErrNotAStore);
      break;
  }
  if (err) return err;
  return Database(std::move(impl));
}

Result<Inspection> Database::inspect(const OpenOptions& options, std::initializer_list<std::string_view> names) {
  if (Error e = setUp()) return e;
  if (!options.keeper) return Error::make("store: no keeper for the store's key");
  Inspection out;
  std::error_code ec;
  if (!fs::exists(options.dir / kDatabaseFile, ec)) {
    if (ec) return fsError("cannot look at", options.dir / kDatabaseFile, ec);
    return out;
  }
  if (Error e = checkOwner(options.dir)) return e;
  // The lock of the store, where it has a lock file: a host that holds the
  // store is let finish, and the look sees whole transactions.
  std::optional<platform::FileLock> lock;
  if (fs::exists(options.dir / kLockFile, ec)) {
    auto taken = lockStore(options);
    if (!taken) return taken.error();
    lock = std::move(*taken);
  }
  Impl impl(std::move(lock), options);
  if (Error e = impl.openFileReadOnly()) return e;
  sqlite3* db = impl.db;
  const std::string file = text::pathUtf8(impl.file());
  auto layout = layoutOf(db, file);
  if (!layout) return layout.error();

  switch (*layout) {
    case Layout::kEmpty:
      return out;
    case Layout::kOther:
      out.layout = StoreLayout::kOther;
      return out;
    case Layout::kLegacy: {
      out.layout = StoreLayout::kEarlier;
      out.entries = queryInteger(db, "SELECT count(*) FROM items").value_or(0);
      // Opened by the build's store key until the next use re-seals it.
      if (options.legacyKeyProblem) {
        out.keyProblem = options.legacyKeyProblem;
        return out;
      }
      if (options.legacyKey.size() != 16) {
        out.keyProblem = Error::make("the build's store key must be 16 bytes");
        return out;
      }
      Key master{};
      ::crypto_generichash(master.data(), master.size(), bytes(options.legacyKey), options.legacyKey.size(), nullptr,
                           0);
      impl.deriveKeys(master.data(), kLegacyKdfContext);
      ::sodium_memzero(master.data(), master.size());
      out.keyPlace = "the build's store key (a store of an earlier version)";
      break;
    }
    case Layout::kCurrent: {
      out.layout = StoreLayout::kCurrent;
      out.entries = queryInteger(db, "SELECT count(*) FROM entries").value_or(0);
      out.pages = queryInteger(db, "SELECT count(*) FROM pages").value_or(0);
      out.pageBytes = queryInteger(db, "SELECT coalesce(sum(size), 0) FROM pages").value_or(0);
      const auto id = queryBlob(db, "SELECT value FROM meta WHERE name = ?1", kIdName);
      if (!id) {
        out.keyProblem = wrap("the store's identifier is missing", ErrDamaged);
        return out;
      }
      auto found = options.keeper->Lookup(*id, placeOf(db));
      if (!found) {
        out.keyProblem = found.error();
        return out;
      }
      out.keyPlace = std::move(found->place);
      const bool usable = found->key.size() == kDataKeyBytes;
      if (usable) impl.deriveKeys(reinterpret_cast<const unsigned char*>(found->key.data()), kKdfContext);
      ::sodium_memzero(found->key.data(), found->key.size());
      if (!usable) {
        out.keyProblem = Error::make("the key kept for the store is not a store key");
        return out;
      }
      break;
    }
  }
  if (Error e = impl.checkKey()) {
    out.keyProblem = e.is(ErrDamaged) ? e : Error::make("the key kept for the store does not open it");
    return out;
  }
  const char* select = out.layout == StoreLayout::kEarlier ? "SELECT value FROM items WHERE name = ?1"
                                                           : "SELECT value FROM entries WHERE name = ?1";
  for (std::string_view name : names) {
    const auto sealed = queryBlob(db, select, impl.hashName(name));
    if (!sealed) {
      out.values.emplace_back(ErrNotFound);
      continue;
    }
    auto plain = impl.open(*sealed, name);
    if (!plain) {
      out.values.emplace_back(wrap("a stored value does not open", ErrDamaged));
      continue;
    }
    out.values.emplace_back(std::move(*plain));
  }
  return out;
}

Result<Forgotten> Database::forget(const OpenOptions& options) {
  if (Error e = setUp()) return e;
  if (!options.keeper) return Error::make("store: no keeper for the store's key");
  Forgotten out;
  std::error_code ec;
  // A store's key as its database file names it: the identifier and where
  // the keeper put it, read without the key; nothing when the file does not
  // say. With counts, its numbers of entries and pages too.
  struct KeyOf {
    std::string id;
    platform::KeyPlace place = platform::KeyPlace::kUnknown;
    fs::path store;
  };
  auto describe = [](const fs::path& dir, Forgotten* counts) -> std::optional<KeyOf> {
    std::error_code e;
    const fs::path file = dir / kDatabaseFile;
    if (!fs::exists(file, e)) return std::nullopt;
    // Read only, as a look at the store reads it: until the keys are gone the
    // files stay as they are, byte for byte.
    sqlite3* db = nullptr;
    std::optional<KeyOf> key;
    bool opened = ::sqlite3_open_v2(text::pathUtf8(file).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                    kNoLockVfs) == SQLITE_OK;
    if (opened) {
      ::sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      opened = !exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=ON;", "cannot read");
    }
    if (opened) {
      if (auto id = queryBlob(db, "SELECT value FROM meta WHERE name = ?1", kIdName)) {
        key = KeyOf{*id, placeOf(db), dir};
      }
      if (counts != nullptr && layoutOf(db, "").valueOr(Layout::kOther) == Layout::kCurrent) {
        counts->entries = queryInteger(db, "SELECT count(*) FROM entries").value_or(0);
        counts->pages = queryInteger(db, "SELECT count(*) FROM pages").value_or(0);
      } else if (counts != nullptr && layoutOf(db, "").valueOr(Layout::kOther) == Layout::kLegacy) {
        counts->entries = queryInteger(db, "SELECT count(*) FROM items").value_or(0);
      }
    }
    ::sqlite3_close_v2(db);
    return key;
  };

  std::optional<platform::FileLock> lock;
  std::optional<KeyOf> storeKey;
  const bool present = fs::exists(options.dir, ec);
  if (present) {
    auto taken = prepare(options);
    if (!taken) return taken.error();
    lock = std::move(*taken);
    storeKey = describe(options.dir, &out);
  }
  // The stores moved aside earlier hold the same kind of secrets.
  const std::string prefix = text::pathUtf8(options.dir.filename()) + kAsideInfix;
  const fs::path parent = options.dir.parent_path().empty() ? fs::path(".") : options.dir.parent_path();
  std::vector<fs::path> asides;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (text::pathUtf8(it->path().filename()).starts_with(prefix) && it->is_directory(ec)) {
      asides.push_back(options.dir.parent_path() / it->path().filename());
    }
  }
  std::vector<KeyOf> keys;
  for (const fs::path& aside : asides) {
    if (Error e = checkOwner(aside)) return e;
    if (auto key = describe(aside, nullptr)) keys.push_back(std::move(*key));
  }

  // The keys first, while every store that names them is still there; the
  // store's own last, so that it never stays without its key.
  if (storeKey) keys.push_back(std::move(*storeKey));
  for (const KeyOf& key : keys) {
    auto places = options.keeper->Forget(key.id, key.place);
    if (!places) {
      const std::string which =
          key.store == options.dir ? "the store's key" : "the key of " + text::pathUtf8(key.store);
      return wrap("store: " + which + " cannot be removed now, so " +
                      (out.keys.empty() ? "nothing was removed" : "no store was removed"),
                  places.error());
    }
    out.keys.insert(out.keys.end(), places->begin(), places->end());
  }

  if (present) {
    std::vector<fs::path> files;
    for (fs::directory_iterator it(options.dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != kLockFile) files.push_back(it->path());
    }
    if (ec) return fsError("cannot list", options.dir, ec);
    for (const fs::path& f : files) {
      fs::remove_all(f, ec);
      if (ec) return fsError("cannot remove", f, ec);
    }
    platform::syncDirectory(options.dir);
  }
  for (const fs::path& aside : asides) {
    fs::remove_all(aside, ec);
    if (ec) return fsError("cannot remove", aside, ec);
    out.asideStores.push_back(aside);
  }
  if (present) {
    // Last, the lock file (removed while still held, so that a process that
    // waited for it notices) and the empty directory. A directory that is
    // not empty by then holds a store begun since, and stays.
    lock->removeFileOnRelease(options.dir / kLockFile);
    lock.reset();
    fs::remove(options.dir, ec);
  }
  if (present || !asides.empty()) platform::syncDirectory(parent);
  return out;
}

Error Database::update(const std::function<Error(Txn&)>& fn, Durability durability) {
  sqlite3* db = impl_->db;
  const bool relaxed = durability != Durability::kFull;
  if (relaxed) {
    if (Error e = exec(db, "PRAGMA synchronous=NORMAL", "cannot begin a transaction")) return e;
  }
  struct Guard {
    sqlite3* db;
    bool relaxed;
    bool& cachedPageCommit;
    ~Guard() {
      if (::sqlite3_get_autocommit(db) == 0) ::sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (relaxed) ::sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      cachedPageCommit = false;
    }
  } guard{db, relaxed, impl_->cachedPageCommit};
  impl_->scrub = false;
  impl_->cachedPageCommit = durability == Durability::kCachedPage;
  if (Error e = exec(db, "BEGIN IMMEDIATE", "cannot begin a transaction")) return e;
  Txn txn(*this);
  if (Error e = fn(txn)) return e;  // the guard discards the transaction
  if (Error e = exec(db, "COMMIT", "cannot commit")) return e;
  // A replaced credential: its old value leaves the log now.
  if (impl_->scrub) {
    if (Error e = checkpointTruncate(db)) log().warn("{}", e.message());
  }
  return {};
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
  Stmt get(d.db, "SELECT value FROM entries WHERE name = ?1");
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
  Stmt put(d.db, "INSERT INTO entries(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  if (!put.prepared() || !put.bind(1, d.hashName(name)) || !put.bind(2, d.seal(value, name)) ||
      put.step() != SQLITE_DONE) {
    return sqliteError(d.db, "cannot write");
  }
  if (!isRoutine(name)) d.scrub = true;
  return {};
}

Result<int64_t> Txn::pageId(const std::string& ad) {
  Database::Impl& d = *db_.impl_;
  Stmt find(d.db, "SELECT id FROM pages WHERE name = ?1");
  if (!find.prepared() || !find.bind(1, d.hashName(ad))) return sqliteError(d.db, "cannot read");
  const int rc = find.step();
  if (rc == SQLITE_DONE) return ErrNotFound;
  if (rc != SQLITE_ROW) return sqliteError(d.db, "cannot read");
  return find.integer(0);
}

Result<std::string> Txn::getPage(std::string_view name) {
  Database::Impl& d = *db_.impl_;
  const std::string ad = std::string(kPagePrefix) + std::string(name);
  auto found = pageId(ad);
  if (!found) return found.error();
  const int64_t id = *found;
  std::optional<std::string> plain;
  {
    Stmt get(d.db, "SELECT value FROM page_values WHERE id = ?1");
    if (!get.prepared() || !get.bind(1, id) || get.step() != SQLITE_ROW) return sqliteError(d.db, "cannot read");
    plain = d.open(get.blob(0), ad);
  }
  if (!plain) return wrap("a cached page does not open", ErrDamaged);
  // The recency lives in the small row of the index, apart from the value,
  // so marking it writes neither the value nor its pages again.
  Stmt mark(d.db, "UPDATE pages SET used = (SELECT coalesce(max(used), 0) + 1 FROM pages) WHERE id = ?1");
  if (!mark.prepared() || !mark.bind(1, id) || mark.step() != SQLITE_DONE) return sqliteError(d.db, "cannot write");
  return std::move(*plain);
}

Result<Txn::PlacedPage> Txn::getPagePlaced(std::string_view name, const Placement& placement) {
  Database::Impl& d = *db_.impl_;
  const std::string ad = std::string(kPagePrefix) + std::string(name);
  auto found = pageId(ad);
  if (!found) return found.error();
  const int64_t id = *found;
  // The sealed value is read straight into the caller's buffer, where it is
  // opened in place; the nonce apart. SQLite's own cache is kept small while
  // the value streams through it: its pages are not read again in this
  // access.
  PlacedPage out;
  {
    sqlite3_blob* blob = nullptr;
    if (::sqlite3_blob_open(d.db, "main", "page_values", "value", id, 0, &blob) != SQLITE_OK) {
      ::sqlite3_blob_close(blob);
      return sqliteError(d.db, "cannot read");
    }
    struct Close {
      sqlite3_blob* blob;
      sqlite3* db;
      int64_t cacheKib;
      ~Close() {
        ::sqlite3_blob_close(blob);
        const std::string restore = "PRAGMA cache_size=-" + std::to_string(cacheKib);
        ::sqlite3_exec(db, restore.c_str(), nullptr, nullptr, nullptr);
      }
    } close{blob, d.db, d.options.indexCacheBytes / 1024};
    (void)::sqlite3_exec(d.db, "PRAGMA cache_size=-64", nullptr, nullptr, nullptr);
    const int sealedSize = ::sqlite3_blob_bytes(blob);
    if (sealedSize < static_cast<int>(kNonceBytes + kTagBytes)) return wrap("a cached page does not open", ErrDamaged);
    out.size = static_cast<size_t>(sealedSize) - kNonceBytes - kTagBytes;
    const auto [bufferSize, at] = placement(out.size);
    if (at > bufferSize || bufferSize - at < out.size) return Error::make("store: a page placed outside its buffer");
    out.at = at;
    // Room for the tag after the page while it is opened.
    out.buffer.resize(std::max(bufferSize, at + out.size + kTagBytes));
    unsigned char nonce[kNonceBytes];
    auto* text = reinterpret_cast<unsigned char*>(out.buffer.data() + at);
    if (::sqlite3_blob_read(blob, nonce, static_cast<int>(kNonceBytes), 0) != SQLITE_OK ||
        ::sqlite3_blob_read(blob, text, sealedSize - static_cast<int>(kNonceBytes), static_cast<int>(kNonceBytes)) !=
            SQLITE_OK) {
      return sqliteError(d.db, "cannot read");
    }
    unsigned long long written = 0;
    if (::crypto_aead_xchacha20poly1305_ietf_decrypt(text, &written, nullptr, text, out.size + kTagBytes, bytes(ad),
                                                     ad.size(), nonce, d.valueKey.data()) != 0 ||
        written != out.size) {
      return wrap("a cached page does not open", ErrDamaged);
    }
    out.buffer.resize(bufferSize);
  }
  Stmt mark(d.db, "UPDATE pages SET used = (SELECT coalesce(max(used), 0) + 1 FROM pages) WHERE id = ?1");
  if (!mark.prepared() || !mark.bind(1, id) || mark.step() != SQLITE_DONE) return sqliteError(d.db, "cannot write");
  return out;
}

Error Txn::dropPagesExcept(std::string_view owner) {
  Database::Impl& d = *db_.impl_;
  const std::string hashedOwner = d.hashName(std::string(kOwnerPrefix) + std::string(owner));
  Stmt dropValues(d.db, "DELETE FROM page_values WHERE id IN (SELECT id FROM pages WHERE owner != ?1)");
  Stmt dropIndex(d.db, "DELETE FROM pages WHERE owner != ?1");
  if (!dropValues.prepared() || !dropValues.bind(1, hashedOwner) || dropValues.step() != SQLITE_DONE ||
      !dropIndex.prepared() || !dropIndex.bind(1, hashedOwner) || dropIndex.step() != SQLITE_DONE) {
    return sqliteError(d.db, "cannot write");
  }
  return {};
}

Error Txn::setPage(std::string_view owner, std::string_view name, std::string_view value) {
  Database::Impl& d = *db_.impl_;
  const CacheBounds& bounds = d.options.cache;
  const std::string ad = std::string(kPagePrefix) + std::string(name);
  const std::string hashed = d.hashName(ad);
  const std::string sealed = d.seal(value, ad);
  const auto size = static_cast<int64_t>(sealed.size());
  if (Error e = dropPagesExcept(owner)) return e;
  {
    Stmt drop(d.db, "DELETE FROM page_values WHERE id = (SELECT id FROM pages WHERE name = ?1)");
    Stmt dropIndex(d.db, "DELETE FROM pages WHERE name = ?1");
    if (!drop.prepared() || !drop.bind(1, hashed) || drop.step() != SQLITE_DONE || !dropIndex.prepared() ||
        !dropIndex.bind(1, hashed) || dropIndex.step() != SQLITE_DONE) {
      return sqliteError(d.db, "cannot write");
    }
  }
  if (size > bounds.maxBytes || bounds.maxPages <= 0) return {};  // never kept: the old page is gone all the same
  // The least recently read pages go first, until this one fits.
  for (;;) {
    Stmt totals(d.db, "SELECT count(*), coalesce(sum(size), 0) FROM pages");
    if (!totals.prepared() || totals.step() != SQLITE_ROW) return sqliteError(d.db, "cannot read");
    if (totals.integer(0) < bounds.maxPages && totals.integer(1) + size <= bounds.maxBytes) break;
    Stmt oldest(d.db, "SELECT id FROM pages ORDER BY used LIMIT 1");
    if (!oldest.prepared() || oldest.step() != SQLITE_ROW) return sqliteError(d.db, "cannot read");
    const int64_t id = oldest.integer(0);
    Stmt dropValue(d.db, "DELETE FROM page_values WHERE id = ?1");
    Stmt dropIndex(d.db, "DELETE FROM pages WHERE id = ?1");
    if (!dropValue.prepared() || !dropValue.bind(1, id) || dropValue.step() != SQLITE_DONE ||
        !dropIndex.prepared() || !dropIndex.bind(1, id) || dropIndex.step() != SQLITE_DONE) {
      return sqliteError(d.db, "cannot write");
    }
  }
  Stmt index(d.db,
             "INSERT INTO pages(name, owner, used, size)"
             " VALUES(?1, ?2, (SELECT coalesce(max(used), 0) + 1 FROM pages), ?3)");
  if (!index.prepared() || !index.bind(1, hashed) ||
      !index.bind(2, d.hashName(std::string(kOwnerPrefix) + std::string(owner))) || !index.bind(3, size) ||
      index.step() != SQLITE_DONE) {
    return sqliteError(d.db, "cannot write");
  }
  Stmt put(d.db, "INSERT INTO page_values(id, value) VALUES(?1, ?2)");
  if (!put.prepared() || !put.bind(1, ::sqlite3_last_insert_rowid(d.db)) || !put.bind(2, sealed) ||
      put.step() != SQLITE_DONE) {
    return sqliteError(d.db, "cannot write");
  }
  return {};
}

}  // namespace mf::store
