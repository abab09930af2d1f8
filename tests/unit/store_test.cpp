#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "identity/identity.hpp"
#include "platform/filelock.hpp"
#include "store/store.hpp"
#include "testutil.hpp"

namespace mf::store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = testutil::kStoreKey;
constexpr const char* kOtherKey = "0123456789abcdef";

// A record in the JSON conventions of the program.
struct Rec {
  std::string name;
  int64_t count = 0;
};

Error readValue(const json::Value& v, Rec& out) {
  json::Reader r(v, "Rec");
  r.get("name", out.name);
  r.get("count", out.count);
  return r.error();
}

json::Ordered toJson(const Rec& r) {
  json::Ordered j;
  j["name"] = r.name;
  j["count"] = r.count;
  return j;
}

// Runs fn in a child process and returns its exit status (or -1).
int inChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// While it lives, SQLite's default file system is one that counts the syncs
// of every file, by the file's name suffix ("-wal" or the database itself),
// and hands every call on to the system's.
class SyncCounter {
 public:
  SyncCounter() {
    real_ = ::sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "mf-sync-counter";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    ::sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCounter() {
    ::sqlite3_vfs_unregister(&vfs_);
    ::sqlite3_vfs_register(real_, 1);
  }
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  int log = 0;       // syncs of the write-ahead log
  int database = 0;  // syncs of the database file
  void reset() { log = database = 0; }

 private:
  struct File {
    sqlite3_file base;
    SyncCounter* counter;
    bool isLog;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<SyncCounter*>(vfs->pAppData);
    File* f = of(file);
    f->counter = self;
    f->isLog = name != nullptr && std::string_view(name).ends_with("-wal");
    const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, outFlags);
    f->base.pMethods = f->real()->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    File* f = of(file);
    ++(f->isLog ? f->counter->log : f->counter->database);
    return f->real()->pMethods->xSync(f->real(), flags);
  }

  // Every other call goes to the system's file as it is.
  template <auto Member, class... A>
  static int pass(sqlite3_file* file, A... args) {
    return (of(file)->real()->pMethods->*Member)(of(file)->real(), args...);
  }
  static void shmBarrier(sqlite3_file* file) { of(file)->real()->pMethods->xShmBarrier(of(file)->real()); }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      &pass<&sqlite3_io_methods::xClose>,
      &pass<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
      &pass<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>,
      &pass<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
      &sync,
      &pass<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
      &pass<&sqlite3_io_methods::xLock, int>,
      &pass<&sqlite3_io_methods::xUnlock, int>,
      &pass<&sqlite3_io_methods::xCheckReservedLock, int*>,
      &pass<&sqlite3_io_methods::xFileControl, int, void*>,
      &pass<&sqlite3_io_methods::xSectorSize>,
      &pass<&sqlite3_io_methods::xDeviceCharacteristics>,
      &pass<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>,
      &pass<&sqlite3_io_methods::xShmLock, int, int, int>,
      &shmBarrier,
      &pass<&sqlite3_io_methods::xShmUnmap, int>,
      &pass<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>,
      &pass<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>,
  };

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
};

// A store in a fresh temporary directory, under a known key.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { useKey(kKey); }

  // From now on, the same directory opened under key.
  void useKey(const std::string& key) { store_.emplace(testutil::makeStore(root_, key)); }

  Store& store() { return *store_; }
  Error SetItem(std::string_view key, std::string_view value) { return store_->SetItem(key, value); }
  Result<std::string> ReadItem(std::string_view key) { return store_->ReadItem(key); }
  Result<std::string> GetItem(std::optional<std::string_view> key, const DefaultValueGenerator& d = {},
                              const NewValueGenerator& n = {}) {
    return store_->GetItem(key, d, n);
  }
  template <class T>
  Error SetObjectItem(std::string_view key, const T& record) {
    return store_->SetObjectItem(key, record);
  }
  template <class T>
  Error GetObjectItem(std::string_view key, T& record) {
    return store_->GetObjectItem(key, record);
  }

  fs::path dataDir() const { return root_ / "data.db"; }

  // Every file of the store, by name, with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dataDir())) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  testutil::TempDir dir_;
  const fs::path root_ = dir_.path();
  std::optional<Store> store_;
};

TEST_F(StoreTest, StoresAndReadsBackValuesOfAnyBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"text", "hello"},
      {"binary", std::string("\0\xff\x01\0", 4)},
      {"large", std::string(200'000, 'q')},
  };
  for (const auto& [key, value] : cases) ASSERT_FALSE(SetItem(key, value)) << key;
  for (const auto& [key, value] : cases) {
    auto got = ReadItem(key);
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().message();
    EXPECT_EQ(*got, value) << key;
  }
  // A set replaces the value.
  ASSERT_FALSE(SetItem("text", "again"));
  EXPECT_EQ(ReadItem("text").valueOr("?"), "again");

  auto missing = ReadItem("absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrNotFound));
}

TEST_F(StoreTest, ObjectItemsUseTheJsonReaderAndLeaveTheRecordAloneWhenMissing) {
  ASSERT_FALSE(SetObjectItem("rec", Rec{"a <b>", 7}));
  EXPECT_EQ(ReadItem("rec").valueOr("?"), R"({"name":"a \u003cb\u003e","count":7})");
  Rec back;
  ASSERT_FALSE(GetObjectItem("rec", back));
  EXPECT_EQ(back.name, "a <b>");
  EXPECT_EQ(back.count, 7);

  Rec untouched{"mine", 42};
  const Error missing = GetObjectItem("absent", untouched);
  EXPECT_TRUE(missing.is(ErrNotFound));
  EXPECT_EQ(untouched.name, "mine");
  EXPECT_EQ(untouched.count, 42);

  // An empty stored value is not JSON: the reader's own error comes back.
  ASSERT_FALSE(SetItem("empty", ""));
  Rec r;
  const Error bad = GetObjectItem("empty", r);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad.is(ErrNotFound));
  EXPECT_EQ(bad.message(), "json: unexpected end of JSON input");
}

TEST_F(StoreTest, GetItemFollowsTheGeneratorRules) {
  int defaults = 0;
  int updates = 0;
  const DefaultValueGenerator makeDefault = [&] {
    ++defaults;
    return std::string("fresh");
  };
  const NewValueGenerator advance = [&](const std::string& old) {
    ++updates;
    return old + "+";
  };

  // A null key touches nothing, not even the directory.
  auto none = GetItem(std::nullopt, makeDefault, advance);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(fs::exists(dataDir()));

  // A missing key without a default generator: not found, nothing written,
  // and the update generator is not called.
  for (const auto& update : {NewValueGenerator(), advance}) {
    auto r = GetItem("k", {}, update);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrNotFound));
  }
  EXPECT_TRUE(ReadItem("k").error().is(ErrNotFound));
  EXPECT_EQ(updates, 0);

  // A missing key with both: the default is stored and returned as it is.
  EXPECT_EQ(GetItem("k", makeDefault, advance).valueOr("?"), "fresh");
  EXPECT_EQ(ReadItem("k").valueOr("?"), "fresh");
  EXPECT_EQ(updates, 0);
  // Present: the stored value is returned and its successor stored.
  EXPECT_EQ(GetItem("k", makeDefault, advance).valueOr("?"), "fresh");
  EXPECT_EQ(GetItem("k", makeDefault, advance).valueOr("?"), "fresh+");
  EXPECT_EQ(ReadItem("k").valueOr("?"), "fresh++");
  // Only a default generator: read without change.
  EXPECT_EQ(GetItem("k", makeDefault).valueOr("?"), "fresh++");
  EXPECT_EQ(ReadItem("k").valueOr("?"), "fresh++");
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(updates, 2);
}

TEST_F(StoreTest, CounterWithBothGeneratorsRepeatsItsFirstValueOnce) {
  const auto next = [this] {
    return GetItem(
        "change_id", [] { return std::string("0"); },
        [](const std::string& old) { return std::to_string(std::stoi(old) + 1); });
  };
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(next().valueOr("?"));
  EXPECT_THAT(got, ::testing::ElementsAre("0", "0", "1", "2"));
  EXPECT_EQ(ReadItem("change_id").valueOr("?"), "3");
}

TEST_F(StoreTest, ValuesPassBetweenProcesses) {
  ASSERT_FALSE(SetItem("from_parent", "p-value"));
  EXPECT_EQ(inChild([this] {
              if (ReadItem("from_parent").valueOr("") != "p-value") return 1;
              return SetItem("from_child", "c-value") ? 2 : 0;
            }),
            0);
  EXPECT_EQ(ReadItem("from_child").valueOr("?"), "c-value");
}

// Runs sql on the store's database file, behind the store's back.
void tamper(const fs::path& dataDir, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(::sqlite3_open((dataDir / "store.sqlite").c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(::sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  ::sqlite3_free(message);
  ::sqlite3_close(db);
}

// The first value of a one-column query on the store's database file.
std::string queryOne(const fs::path& dataDir, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (::sqlite3_open((dataDir / "store.sqlite").c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (::sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && ::sqlite3_step(stmt) == SQLITE_ROW) {
      const void* p = ::sqlite3_column_blob(stmt, 0);
      out.assign(static_cast<const char*>(p), static_cast<size_t>(::sqlite3_column_bytes(stmt, 0)));
    }
    ::sqlite3_finalize(stmt);
  }
  ::sqlite3_close(db);
  return out;
}

std::string storeId(const fs::path& dataDir) {
  return queryOne(dataDir, "SELECT value FROM meta WHERE CAST(name AS TEXT) = 'store_id'");
}

// A keeper that answers Fetch as scripted and keeps what it is given in memory.
class ScriptedKeeper final : public platform::KeyKeeper {
 public:
  std::map<std::string, std::string> keys;
  std::optional<Result<std::string>> fetchAnswer;  // set: every Fetch answers this
  int uncached = 0;
  bool staleUntilUncached = false;  // Fetch gives another key (a stale cached copy) until Uncache
  std::set<std::string> unreachable;  // ids whose Forget cannot reach the keeper

  Result<std::string> Fetch(const std::string& id, platform::KeyPlace) override {
    if (staleUntilUncached && uncached == 0) return std::string(32, 's');
    if (fetchAnswer) return *fetchAnswer;
    auto it = keys.find(id);
    if (it == keys.end()) return platform::ErrKeyNotKept;
    return it->second;
  }
  Result<platform::FoundKey> Lookup(const std::string& id, platform::KeyPlace place) override {
    auto key = Fetch(id, place);
    if (!key) return key.error();
    return platform::FoundKey{std::move(*key), "memory"};
  }
  Result<platform::KeyPlace> Keep(const std::string& id, std::string_view key) override {
    keys[id] = std::string(key);
    return platform::KeyPlace::kKeyFile;
  }
  void Uncache(const std::string&) override { ++uncached; }
  Result<std::vector<std::string>> Forget(const std::string& id, platform::KeyPlace) override {
    if (unreachable.count(id) != 0) return platform::ErrKeeperUnreachable;
    if (keys.erase(id) == 0) return std::vector<std::string>{};
    return std::vector<std::string>{"memory"};
  }
};

Store storeWith(const fs::path& root, std::shared_ptr<platform::KeyKeeper> keeper, Clock clock = {}) {
  OpenOptions options;
  options.dir = root / kStoreDirName;
  options.keeper = std::move(keeper);
  options.legacyKey = kKey;
  options.clock = std::move(clock);
  return Store(options);
}

// Every file under dir, by path relative to it, with a digest of its bytes
// (none when dir does not exist).
std::map<std::string, size_t> tree(const fs::path& dir) {
  std::map<std::string, size_t> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[fs::relative(entry.path(), dir).string()] =
        std::hash<std::string>{}(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

TEST_F(StoreTest, KeyUnwrappingErrorsMapToTheKeyLostPath) {
  const Clock at = [] { return Instant::fromUnix(1'797'081'600); };  // 2026-12-12T13:20:00Z
  struct Case {
    const char* name;
    std::function<Result<std::string>(const std::string& realKey)> fetch;
    bool lost;  // moved aside and started afresh; otherwise the error passes on and nothing changes
  };
  const Case cases[] = {
      {"no key kept", [](const std::string&) { return Result<std::string>(platform::ErrKeyNotKept); }, true},
      {"a key file that holds no key",
       [](const std::string&) { return Result<std::string>(wrap("the key file holds no key", platform::ErrKeyNotKept)); },
       true},
      {"another store's key", [](const std::string&) { return Result<std::string>(std::string(32, 'k')); }, true},
      {"a key of the wrong size", [](const std::string& k) { return Result<std::string>(k.substr(1)); }, true},
      {"a locked keyring", [](const std::string&) { return Result<std::string>(platform::ErrKeyLocked); }, false},
      {"a keeper that fails", [](const std::string&) { return Result<std::string>(Error::make("D-Bus: timed out")); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto keeper = std::make_shared<ScriptedKeeper>();
    Store store = storeWith(dir.path(), keeper, at);
    ASSERT_FALSE(store.SetItem("login_info", "the old session"));
    const std::string realKey = keeper->keys.begin()->second;
    const std::string oldId = keeper->keys.begin()->first;
    const auto before = tree(dir.path() / kStoreDirName);
    keeper->fetchAnswer = c.fetch(realKey);

    auto got = store.ReadItem("login_info");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().is(ErrKeyLost), c.lost) << got.error().message();
    EXPECT_EQ(got.error().message().find(realKey), std::string::npos);
    const fs::path aside = dir.path() / "data.db.unreadable-20261212T132000Z";
    if (!c.lost) {
      EXPECT_EQ(tree(dir.path() / kStoreDirName), before);
      EXPECT_FALSE(fs::exists(aside));
      continue;
    }
    // The old store, whole and as it was, beside a fresh one; the lock file stays.
    auto moved = before;
    moved.erase("lock");
    EXPECT_EQ(tree(aside), moved);
    keeper->fetchAnswer.reset();
    EXPECT_TRUE(store.ReadItem("login_info").error().is(ErrNotFound));
    EXPECT_FALSE(store.SetItem("client_id", "new"));
    EXPECT_EQ(keeper->keys.size(), 2u);
    EXPECT_EQ(keeper->keys.count(oldId), 1u);  // a fresh store under a new identifier and key

    // Lost again in the same second: a folder of its own, nothing overwritten.
    keeper->keys.clear();
    EXPECT_TRUE(store.ReadItem("client_id").error().is(ErrKeyLost));
    EXPECT_EQ(tree(aside), moved);
    EXPECT_TRUE(fs::exists(dir.path() / "data.db.unreadable-20261212T132000Z-2" / "store.sqlite"));
  }
}

TEST(StoreKeyTest, AStaleCachedKeyIsAskedForAgainBeforeTheStoreCountsAsLost) {
  testutil::TempDir dir;
  auto keeper = std::make_shared<ScriptedKeeper>();
  Store store = storeWith(dir.path(), keeper);
  ASSERT_FALSE(store.SetItem("login_info", "kept"));
  keeper->staleUntilUncached = true;
  EXPECT_EQ(store.ReadItem("login_info").valueOr("?"), "kept");
  EXPECT_EQ(keeper->uncached, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, AKilledMoveAsideIsFinishedByTheNextOpen) {
  ASSERT_FALSE(SetItem("login_info", "session"));
  ASSERT_TRUE(fs::exists(dataDir() / "store.sqlite-wal"));
  // As a process killed half-way leaves it: the folder made, the note
  // written, the database file moved, its log not yet.
  const fs::path aside = root_ / "data.db.unreadable-20261212T132000Z";
  fs::create_directory(aside);
  std::ofstream(dataDir() / "aside.pending") << "data.db.unreadable-20261212T132000Z";
  fs::rename(dataDir() / "store.sqlite", aside / "store.sqlite");

  ASSERT_FALSE(SetItem("client_id", "fresh"));
  EXPECT_TRUE(fs::exists(aside / "store.sqlite-wal"));
  EXPECT_FALSE(fs::exists(dataDir() / "aside.pending"));
  EXPECT_TRUE(ReadItem("login_info").error().is(ErrNotFound));
}

TEST_F(StoreTest, DamagedStoresGiveTheirOwnErrorsAndNothingIsMadeAnew) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const Error* kind;  // nullptr: any error but the others
  };
  const Case cases[] = {
      {"a flipped byte in a sealed value",
       [](const fs::path& d) {
         // Byte 31 becomes another byte, whatever it was.
         tamper(d, "UPDATE entries SET value = substr(value, 1, 30) || "
                   "CASE WHEN substr(value, 31, 1) = x'00' THEN x'01' ELSE x'00' END || substr(value, 32)");
       },
       &ErrDamaged},
      {"a sealed value moved under another name",
       [](const fs::path& d) {
         // Two entries swap their sealed values.
         tamper(d, "CREATE TEMP TABLE t AS SELECT name, value FROM entries; "
                   "UPDATE entries SET value = (SELECT value FROM t WHERE t.name != entries.name LIMIT 1)");
       },
       &ErrDamaged},
      {"the key-check record missing", [](const fs::path& d) { tamper(d, "DELETE FROM meta WHERE CAST(name AS TEXT) = 'key_check'"); },
       &ErrDamaged},
      {"the store's identifier missing",
       [](const fs::path& d) { tamper(d, "DELETE FROM meta WHERE CAST(name AS TEXT) = 'store_id'"); }, &ErrDamaged},
      {"another program's database",
       [](const fs::path& d) {
         tamper(d, "DROP TABLE entries; DROP TABLE meta; DROP TABLE pages; DROP TABLE page_values; "
                   "CREATE TABLE notes(text TEXT)");
       },
       &ErrNotAStore},
      {"not a database at all",
       [](const fs::path& d) {
         for (const char* f : {"store.sqlite", "store.sqlite-wal"}) fs::remove(d / f);
         std::ofstream(d / "store.sqlite") << std::string(8192, 'z');
       },
       nullptr},
      {"truncated",
       [](const fs::path& d) {
         fs::remove(d / "store.sqlite-wal");
         fs::resize_file(d / "store.sqlite", 100);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Store store = testutil::makeStore(dir.path());
    identity::Identity identity(store, Clock());
    auto original = identity.GetClientId();
    ASSERT_TRUE(original);
    ASSERT_FALSE(store.SetItem("device_id", "D"));
    // Close the write-ahead log into the database file, so the damage is
    // made to what the store reads.
    tamper(dir.path() / "data.db", "PRAGMA wal_checkpoint(TRUNCATE)");
    c.damage(dir.path() / "data.db");

    auto client = identity.GetClientId();
    ASSERT_FALSE(client) << "read " << *client;
    EXPECT_FALSE(client.error().is(ErrNotFound)) << client.error().message();
    EXPECT_FALSE(client.error().is(ErrKeyLost)) << client.error().message();
    if (c.kind != nullptr) {
      EXPECT_TRUE(client.error().is(*c.kind)) << client.error().message();
    }
    for (const Error* other : {&ErrDamaged, &ErrNotAStore}) {
      if (other != c.kind) {
        EXPECT_FALSE(client.error().is(*other)) << client.error().message();
      }
    }
    // Nothing was made anew in place of what could not be read.
    EXPECT_FALSE(identity.GetClientId().ok());
  }
}

TEST_F(StoreTest, AnUnusableStoreFailsEveryCallClearly) {
  OpenOptions options;
  options.dir = dataDir();
  options.keeper = testutil::testKeeper(root_);
  Store unusable(options, Error::make("no folder for the store"));
  for (const Error& e : {unusable.SetItem("a", "b"), unusable.ReadItem("a").error(),
                         unusable.GetItem("a", [] { return std::string("x"); }).error()}) {
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), ::testing::HasSubstr("no folder for the store"));
  }
  EXPECT_FALSE(fs::exists(dataDir()));
}

TEST_F(StoreTest, FilesRevealNeitherKeysNorValuesNorTheDataKey) {
  std::vector<std::string> secrets;
  for (int i = 0; i < 5; ++i) {
    const std::string key = "plain-key-" + std::to_string(i) + "-marker";
    const std::string value = "plain-value-" + std::to_string(i) + "-marker";
    secrets.push_back(key);
    secrets.push_back(value);
    ASSERT_FALSE(SetItem(key, value));
  }
  ASSERT_FALSE(SetObjectItem("plain-record-key", Rec{"plain-record-name", 1}));
  secrets.insert(secrets.end(), {"plain-record-key", "plain-record-name"});
  ASSERT_FALSE(store().SetCached("owner", "plain-page-key", "plain-page-value"));
  secrets.insert(secrets.end(), {"plain-page-key", "plain-page-value"});
  // Enough large writes that the log is copied into the database file too.
  std::string big;
  while (big.size() < 20'000) big += "plain-big-chunk|";
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(SetItem("plain-big-key", big));
  secrets.insert(secrets.end(), {"plain-big-key", "plain-big-chunk|"});
  // The data key itself, as the key file holds it (base64) and raw.
  std::string keyText;
  std::ifstream(root_ / "keys" / (storeId(dataDir()) + ".key")) >> keyText;
  ASSERT_FALSE(keyText.empty());
  secrets.push_back(keyText);
  secrets.push_back(*base64::decode(keyText));

  const auto all = files();
  ASSERT_FALSE(all.empty());
  for (const auto& [name, bytes] : all) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " found in " << name;
    }
  }
  EXPECT_EQ(ReadItem("plain-big-key").valueOr("?"), big);
}

TEST_F(StoreTest, AReplacedCredentialLeavesNoTraceInTheFiles) {
  ASSERT_FALSE(SetItem("change_id", "7"));
  ASSERT_FALSE(SetItem("login_info", std::string(3000, 'p')));  // spills over a page of its own
  const std::string oldSealed = queryOne(dataDir(), "SELECT value FROM entries WHERE length(value) > 1000");
  ASSERT_GT(oldSealed.size(), 3000u);
  const std::string fragment = oldSealed.substr(100, 64);

  ASSERT_FALSE(SetItem("login_info", "refused"));
  for (const auto& [name, bytes] : files()) {
    EXPECT_EQ(bytes.find(fragment), std::string::npos) << "the replaced value is still in " << name;
  }
  EXPECT_EQ(fs::file_size(dataDir() / "store.sqlite-wal"), 0u);
  EXPECT_EQ(ReadItem("login_info").valueOr("?"), "refused");
}

TEST_F(StoreTest, CachedPagesWaitForNoDiskAndTheNextDurableWriteTakesThemAlong) {
  ASSERT_FALSE(SetItem("auth_cookie", "jar"));
  const std::string page(300'000, 'p');  // some 75 pages of log
  SyncCounter syncs;

  // At most the header of the log that the page begins (SQLite syncs it
  // when a log is started anew); no commit and no copy into the database
  // file waits for the disk.
  ASSERT_FALSE(store().SetCached("owner", "page", page));
  EXPECT_LE(syncs.log, 1);
  EXPECT_EQ(syncs.database, 0) << "a cached page was copied into the database file";
  EXPECT_GT(fs::file_size(dataDir() / "store.sqlite-wal"), page.size()) << "the page was copied out of the log";

  // Every other write is on disk when it returns: a credential in the
  // database file with the log emptied, the page that waited in it along.
  syncs.reset();
  ASSERT_FALSE(SetItem("auth_cookie", "renewed jar"));
  EXPECT_GE(syncs.log, 1);
  EXPECT_GE(syncs.database, 1);
  EXPECT_EQ(fs::file_size(dataDir() / "store.sqlite-wal"), 0u);

  // A page's read, which marks it the most recently read, waits for no disk;
  // the identifiers and the counter are on disk, in the log.
  syncs.reset();
  ASSERT_EQ(store().ReadCached("page").valueOr("?"), page);
  EXPECT_LE(syncs.log, 1);
  EXPECT_EQ(syncs.database, 0);
  syncs.reset();
  ASSERT_EQ(store().ReadCached("page").valueOr("?"), page);
  EXPECT_EQ(syncs.log + syncs.database, 0) << "a cached page's read waited for the disk";
  ASSERT_FALSE(SetItem("change_id", "5"));
  EXPECT_GE(syncs.log, 1);
}

TEST_F(StoreTest, AnItemAndAPageWrittenTogetherAreOneDurableCommit) {
  ASSERT_FALSE(SetItem("auth_cookie", "jar"));
  const std::string page(300'000, 'p');
  const auto renew = [](const std::string& old) { return old + ", renewed"; };
  SyncCounter syncs;
  ASSERT_FALSE(SetItem("auth_cookie", "jar"));
  const int alone = syncs.log + syncs.database;
  syncs.reset();
  auto kept = store().GetItemAndSetCached("auth_cookie", renew, {"owner", "page", page});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, "jar");
  // The page costs no sync of its own: as many as the credential's write
  // alone, whose copy out of the log takes the page along.
  EXPECT_EQ(syncs.log + syncs.database, alone);
  EXPECT_EQ(fs::file_size(dataDir() / "store.sqlite-wal"), 0u);
  EXPECT_EQ(ReadItem("auth_cookie").valueOr("?"), "jar, renewed");
  EXPECT_EQ(store().ReadCached("page").valueOr("?"), page);
  // Without the item, the page is kept all the same.
  EXPECT_TRUE(store().GetItemAndSetCached("missing", renew, {"owner", "other", "page 2"}).error().is(ErrNotFound));
  EXPECT_TRUE(ReadItem("missing").error().is(ErrNotFound));
  EXPECT_EQ(store().ReadCached("other").valueOr("?"), "page 2");
}

TEST_F(StoreTest, ItemsAndTheCachedPageTheyNameAreReadTogether) {
  ASSERT_FALSE(SetItem("owner", "dsid-1"));
  ASSERT_FALSE(store().SetCached("dsid-1", "page:dsid-1", "the page"));
  const auto named = [](const std::vector<Result<std::string>>& items) {
    return items[0] ? "page:" + *items[0] : std::string();
  };
  auto read = store().ReadItemsAndCached({"owner", "missing"}, named);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->items[0].valueOr("?"), "dsid-1");
  EXPECT_TRUE(read->items[1].error().is(ErrNotFound));
  ASSERT_TRUE(read->page);
  EXPECT_EQ(read->page->buffer, "the page");
  // No name made: no page; a name without a page: ErrNotFound.
  EXPECT_TRUE(store().ReadItemsAndCached({"missing"}, named)->page.error().is(ErrNotFound));
  ASSERT_FALSE(SetItem("owner", "dsid-2"));
  EXPECT_TRUE(store().ReadItemsAndCached({"owner"}, named)->page.error().is(ErrNotFound));
  EXPECT_FALSE(store().ReadItemsAndCached({""}, named));  // an empty key

  // Placed: the page opened where the caller lays it out, the very end of
  // the buffer included; a placement outside the buffer is refused.
  ASSERT_FALSE(SetItem("owner", "dsid-1"));
  for (size_t before : {size_t{0}, size_t{3}, size_t{100}}) {
    auto placed = store().ReadItemsAndCached({"owner"}, named, [&](size_t size) {
      return std::pair<size_t, size_t>(before + size, before);
    });
    ASSERT_TRUE(placed && placed->page) << before;
    EXPECT_EQ(placed->page->buffer.size(), before + 8);
    EXPECT_EQ(placed->page->buffer.substr(placed->page->at, placed->page->size), "the page");
  }
  EXPECT_FALSE(store().ReadItemsAndCached({"owner"}, named, [](size_t size) {
    return std::pair<size_t, size_t>(size, 1);
  })->page);
  // A page whose sealed bytes were changed does not open.
  tamper(dataDir(), "UPDATE page_values SET value = substr(value, 1, 30) || x'00' || substr(value, 32)");
  EXPECT_TRUE(store().ReadItemsAndCached({"owner"}, named)->page.error().is(ErrDamaged));
}

TEST_F(StoreTest, FilesAreTheUsersAloneAndAreNarrowedWhenFoundWider) {
  const mode_t old = ::umask(022);
  ASSERT_FALSE(SetItem("a", "b"));
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  const auto checkAll = [&] {
    EXPECT_EQ(mode(dataDir()), fs::perms::owner_all);
    for (const auto& [name, bytes] : files()) {
      EXPECT_EQ(mode(dataDir() / name), fs::perms::owner_read | fs::perms::owner_write) << name;
    }
  };
  checkAll();
  EXPECT_TRUE(fs::exists(dataDir() / "store.sqlite-wal"));
  for (const auto& [name, bytes] : files()) fs::permissions(dataDir() / name, fs::perms::others_read, fs::perm_options::add);
  fs::permissions(dataDir(), fs::perms::others_read | fs::perms::others_exec | fs::perms::group_all,
                  fs::perm_options::add);
  EXPECT_EQ(ReadItem("a").valueOr("?"), "b");
  checkAll();
  EXPECT_EQ(mode(root_ / "keys"), fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(root_ / "keys")) {
    EXPECT_EQ(mode(entry.path()), fs::perms::owner_read | fs::perms::owner_write);
  }
  ::umask(old);
}

// A store of the layout before data keys, written by the program as it was
// (tests/fixtures/store-v1: made by a build of that version with its default
// build store key, after a sign-in and one bookmark page; see make.py there).
fs::path legacyFixture() { return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "store-v1" / "data.db"; }
constexpr const char* kLegacyBuildKey = "q7Vr2Lx9Tb4Nw8Kz";

Store legacyStore(const fs::path& root, std::shared_ptr<platform::KeyKeeper> keeper, std::string legacyKey) {
  OpenOptions options;
  options.dir = root / kStoreDirName;
  options.keeper = std::move(keeper);
  options.legacyKey = std::move(legacyKey);
  return Store(options);
}

TEST_F(StoreTest, AStoreOfTheEarlierLayoutIsResealedUnderAKeyOfItsOwn) {
  ASSERT_TRUE(fs::exists(legacyFixture() / "store.sqlite")) << legacyFixture();
  fs::copy(legacyFixture(), dataDir(), fs::copy_options::recursive);
  std::string oldSealed;  // a sealed value of the old layout, to look for afterwards
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(::sqlite3_open((dataDir() / "store.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(::sqlite3_prepare_v2(db, "SELECT value FROM items ORDER BY length(value) DESC", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(::sqlite3_step(stmt), SQLITE_ROW);
    oldSealed.assign(static_cast<const char*>(::sqlite3_column_blob(stmt, 0)),
                     static_cast<size_t>(::sqlite3_column_bytes(stmt, 0)));
    ::sqlite3_finalize(stmt);
    ::sqlite3_close(db);
  }

  // Without the build's key it cannot be read, and it is not touched.
  auto keeper = std::make_shared<ScriptedKeeper>();
  OpenOptions noKey;
  noKey.dir = dataDir();
  noKey.keeper = keeper;
  noKey.legacyKeyProblem = Error::make("setting MARKFERRY_STORE_KEY is empty");
  auto refused = Store(noKey).ReadItem("client_id");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("MARKFERRY_STORE_KEY"));
  EXPECT_EQ(queryOne(dataDir(), "SELECT count(*) FROM items"), "6");
  EXPECT_TRUE(keeper->keys.empty());

  Store store = legacyStore(root_, keeper, kLegacyBuildKey);
  auto got = store.ReadItems({"client_id", "sign_in_result", "login_info", "account", "auth_cookie"});
  ASSERT_TRUE(got) << got.error().message();
  for (const auto& value : *got) EXPECT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ((*got)[0]->size(), 36u);
  // The Apple ID is carried over, the password the earlier layout kept is not.
  EXPECT_EQ(*(*got)[2], "{\"login\":\"fixture@example.com\"}");
  // One key kept, under the identifier the store now carries.
  ASSERT_EQ(keeper->keys.size(), 1u);
  EXPECT_EQ(keeper->keys.begin()->first, storeId(dataDir()));
  EXPECT_EQ(queryOne(dataDir(), "SELECT count(*) FROM sqlite_schema WHERE name = 'items'"), "0");
  EXPECT_EQ(queryOne(dataDir(), "SELECT value FROM meta WHERE CAST(name AS TEXT) = 'vacuum_pending'"), "");
  // The old sealed values are gone from every file.
  const std::string fragment = oldSealed.substr(oldSealed.size() / 2, 64);
  for (const auto& [name, bytes] : files()) {
    EXPECT_EQ(bytes.find(fragment), std::string::npos) << "an old sealed value is still in " << name;
  }
  // From now on the build's key plays no part.
  EXPECT_EQ(legacyStore(root_, keeper, "").ReadItem("client_id").valueOr("?"), *(*got)[0]);
}

TEST_F(StoreTest, AMigrationThatWasKilledUsesTheKeyItKept) {
  fs::copy(legacyFixture(), dataDir(), fs::copy_options::recursive);
  // A process killed after it chose the identifier and kept the key.
  tamper(dataDir(), "INSERT INTO meta(name, value) VALUES(CAST('store_id' AS BLOB), "
                    "CAST('0123456789abcdef0123456789abcdef' AS BLOB))");
  auto keeper = std::make_shared<ScriptedKeeper>();
  keeper->keys["0123456789abcdef0123456789abcdef"] = std::string(32, 'K');
  ASSERT_TRUE(legacyStore(root_, keeper, kLegacyBuildKey).ReadItem("client_id"));
  EXPECT_EQ(keeper->keys.size(), 1u);
  EXPECT_EQ(keeper->keys["0123456789abcdef0123456789abcdef"], std::string(32, 'K'));

  // A store of the earlier layout under another build key is lost like a missing key.
  testutil::TempDir other;
  fs::copy(legacyFixture(), other.path() / kStoreDirName, fs::copy_options::recursive);
  EXPECT_TRUE(legacyStore(other.path(), keeper, kKey).ReadItem("client_id").error().is(ErrKeyLost));
}

TEST_F(StoreTest, ThePageCacheKeepsTheMostRecentlyReadPagesWithinItsBound) {
  auto keeper = testutil::testKeeper(root_);
  OpenOptions options;
  options.dir = dataDir();
  options.keeper = keeper;
  options.cache = {3, 1 << 20};
  Store store(options);
  for (const char* page : {"a", "b", "c"}) ASSERT_FALSE(store.SetCached("me", page, std::string("page ") + page));
  EXPECT_EQ(store.ReadCached("a").valueOr("?"), "page a");  // a is now the most recently read
  ASSERT_FALSE(store.SetCached("me", "d", "page d"));             // b, read least recently, goes
  EXPECT_TRUE(store.ReadCached("b").error().is(ErrNotFound));
  for (const char* page : {"a", "c", "d"}) EXPECT_EQ(store.ReadCached(page).valueOr("?"), std::string("page ") + page);
  // A page of the same name replaces the old one; entries are a key space of their own.
  ASSERT_FALSE(store.SetCached("me", "a", "page a, again"));
  ASSERT_FALSE(store.SetItem("a", "an entry"));
  EXPECT_EQ(store.ReadCached("a").valueOr("?"), "page a, again");
  EXPECT_EQ(store.ReadItem("a").valueOr("?"), "an entry");
  EXPECT_TRUE(store.ReadItem("c").error().is(ErrNotFound));

  // The bound in bytes: the least recently read go until the new page fits;
  // a page larger than the whole bound is not kept, and its predecessor goes.
  options.cache = {100, 3 * 1000 + 200};
  Store bytes(options);
  for (const char* page : {"a", "c", "d"}) ASSERT_FALSE(bytes.SetCached("me", page, std::string(1000, *page)));
  EXPECT_TRUE(bytes.ReadCached("a"));
  ASSERT_FALSE(bytes.SetCached("me", "e", std::string(1000, 'e')));
  EXPECT_TRUE(bytes.ReadCached("c").error().is(ErrNotFound));
  for (const char* page : {"a", "d", "e"}) EXPECT_TRUE(bytes.ReadCached(page)) << page;
  ASSERT_FALSE(bytes.SetCached("me", "a", std::string(4000, 'x')));
  EXPECT_TRUE(bytes.ReadCached("a").error().is(ErrNotFound));
  EXPECT_TRUE(bytes.ReadCached("d"));

  // The pages of one owner at a time: another owner's page, or dropping all
  // but another owner's, takes them away.
  ASSERT_FALSE(bytes.SetCached("you", "f", "page f"));
  EXPECT_TRUE(bytes.ReadCached("d").error().is(ErrNotFound));
  EXPECT_EQ(bytes.ReadCached("f").valueOr("?"), "page f");
  ASSERT_FALSE(bytes.DropCachedExcept("you"));
  EXPECT_EQ(bytes.ReadCached("f").valueOr("?"), "page f");
  ASSERT_FALSE(bytes.DropCachedExcept("me"));
  EXPECT_TRUE(bytes.ReadCached("f").error().is(ErrNotFound));
}

TEST_F(StoreTest, ForgetRemovesTheStoreItsKeyAndTheStoresMovedAside) {
  auto keeper = std::make_shared<ScriptedKeeper>();
  Store store = storeWith(root_, keeper);
  ASSERT_FALSE(store.SetItem("login_info", "x"));
  const std::string firstId = storeId(dataDir());
  keeper->keys.clear();  // lost: moved aside
  ASSERT_TRUE(store.ReadItem("login_info").error().is(ErrKeyLost));
  keeper->keys["another"] = "kept for another store";
  ASSERT_FALSE(store.SetItems({{"login_info", "y"}, {"client_id", "C"}}));
  ASSERT_FALSE(store.SetCached("me", "page", "p"));
  const std::string id = storeId(dataDir());

  auto gone = store.Forget();
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->entries, 2);
  EXPECT_EQ(gone->pages, 1);
  EXPECT_EQ(gone->keys, std::vector<std::string>{"memory"});
  ASSERT_EQ(gone->asideStores.size(), 1u);
  EXPECT_THAT(gone->asideStores[0].filename().string(), ::testing::StartsWith("data.db.unreadable-"));
  EXPECT_EQ(keeper->keys.count(id), 0u);
  EXPECT_EQ(keeper->keys.count("another"), 1u);
  // Nothing of the store remains, its lock file and directory included.
  EXPECT_TRUE(fs::is_empty(root_));

  // The next access starts a fresh store; forgetting nothing says so.
  EXPECT_TRUE(store.ReadItem("login_info").error().is(ErrNotFound));
  EXPECT_NE(storeId(dataDir()), id);
  EXPECT_NE(storeId(dataDir()), firstId);
  testutil::TempDir empty;
  auto nothing = storeWith(empty.path(), keeper).Forget();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->entries + nothing->pages, 0);
  EXPECT_TRUE(nothing->keys.empty() && nothing->asideStores.empty());
}

TEST(StoreForgetTest, NothingGoesWhileTheKeeperCannotBeAsked) {
  // Which store's key the keeper cannot reach now: the store moved aside
  // (nothing at all goes), or the store itself (the store and its key stay).
  for (const bool asideUnreachable : {true, false}) {
    SCOPED_TRACE(asideUnreachable ? "the key of the store moved aside" : "the store's own key");
    testutil::TempDir dir;
    auto keeper = std::make_shared<ScriptedKeeper>();
    Store store = storeWith(dir.path(), keeper);
    ASSERT_FALSE(store.SetItem("login_info", "x"));
    const std::string asideId = storeId(dir.path() / kStoreDirName);
    keeper->keys.clear();
    ASSERT_TRUE(store.ReadItem("login_info").error().is(ErrKeyLost));  // moved aside
    keeper->keys[asideId] = "the key of the store moved aside, still kept";
    ASSERT_FALSE(store.SetItem("login_info", "y"));
    const std::string id = storeId(dir.path() / kStoreDirName);
    // What the files hold (a look may leave SQLite an empty log file).
    const auto contents = [&] {
      auto t = tree(dir.path());
      std::erase_if(t, [](const auto& file) { return file.second == std::hash<std::string>{}(""); });
      return t;
    };
    const auto before = contents();

    keeper->unreachable.insert(asideUnreachable ? asideId : id);
    auto gone = store.Forget();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(platform::ErrKeeperUnreachable)) << gone.error().message();
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(keeper->keys.count(id), 1u);
    if (asideUnreachable) {
      EXPECT_EQ(keeper->keys.size(), 2u);
    }

    // Once it can be asked, the same call removes everything.
    keeper->unreachable.clear();
    auto again = store.Forget();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->asideStores.size(), 1u);
    EXPECT_TRUE(keeper->keys.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// A clock that moves only when the code under test sleeps on it.
struct FakeWait {
  platform::WaitClock::TimePoint now{};
  std::vector<std::chrono::nanoseconds> sleeps;  // since the start, at each wake-up
  std::function<void(int)> onSleep;              // called with the number of sleeps so far

  platform::WaitClock clock() {
    return {[this] { return now; },
            [this](platform::WaitClock::TimePoint t) {
              now = t;
              sleeps.push_back(now - platform::WaitClock::TimePoint{});
              if (onSleep) onSleep(static_cast<int>(sleeps.size()));
            }};
  }
};

Store storeWaitingOn(const fs::path& root, FakeWait& wait) {
  OpenOptions options;
  options.dir = root / kStoreDirName;
  options.keeper = testutil::testKeeper(root);
  options.waitClock = wait.clock();
  return Store(options);
}

TEST_F(StoreTest, AStoreHeldByAnotherProcessIsAwaitedThenReportedInUse) {
  using namespace std::chrono;
  ASSERT_FALSE(SetItem("k", "before"));
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(held[0]);
    ::close(release[1]);
    // The generator runs inside the transaction, with the store open.
    auto r = GetItem("k", {}, [&](const std::string&) {
      char c = 'h';
      (void)!::write(held[1], &c, 1);
      (void)!::read(release[0], &c, 1);  // until the parent closes its end
      return std::string("from-child");
    });
    ::_exit(r.ok() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(held[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);

  FakeWait wait;
  Store waiting = storeWaitingOn(root_, wait);
  const std::vector<Error> errors = {
      waiting.SetItem("k", "x"),
      waiting.ReadItem("k").error(),
      waiting.GetItem("k", [] { return std::string("x"); }, [](const std::string& v) { return v; }).error(),
      waiting.SetItems({{"k", "x"}, {"other", "y"}}),
      waiting.ReadItems({"k", "other"}).error(),
  };
  for (const Error& e : errors) {
    EXPECT_TRUE(e.is(ErrInUse));
    EXPECT_EQ(e.message(), "store is in use by another process");
  }
  // Each call polled on the handed-down clock: 1 ms, then gaps growing by 1.5
  // up to 20 ms, and gave up after 2 s.
  ASSERT_GE(wait.sleeps.size(), 4u);
  EXPECT_EQ(wait.sleeps[0], milliseconds(1));
  EXPECT_EQ(wait.sleeps[1], microseconds(2500));
  EXPECT_EQ(wait.sleeps[2], microseconds(4750));
  const auto perCall = wait.now - platform::WaitClock::TimePoint{};
  EXPECT_GT(perCall, 5 * milliseconds(1980));
  EXPECT_LE(perCall, 5 * milliseconds(2000));

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);
  EXPECT_EQ(ReadItem("k").valueOr("?"), "from-child");
  EXPECT_TRUE(ReadItem("other").error().is(ErrNotFound));
}

TEST_F(StoreTest, AStoreLetGoDuringTheWaitIsTaken) {
  ASSERT_FALSE(SetItem("k", "before"));
  // Another holder (a second lock of the same file conflicts within one
  // process too) lets go while the store waits for it.
  auto holder = platform::FileLock::tryLock(root_ / kStoreDirName / "lock");
  ASSERT_TRUE(holder);
  FakeWait wait;
  wait.onSleep = [&](int sleeps) {
    if (sleeps == 3) holder->release();
  };
  Store waiting = storeWaitingOn(root_, wait);
  ASSERT_FALSE(waiting.SetItem("k", "after"));
  EXPECT_EQ(wait.sleeps.size(), 3u);
  EXPECT_EQ(ReadItem("k").valueOr("?"), "after");

  // With no wait allowed, a held store fails on the first try.
  auto again = platform::FileLock::tryLock(root_ / kStoreDirName / "lock");
  ASSERT_TRUE(again);
  FakeWait none;
  OpenOptions options;
  options.dir = root_ / kStoreDirName;
  options.keeper = testutil::testKeeper(root_);
  options.lockWait.total = std::chrono::nanoseconds(0);
  options.waitClock = none.clock();
  EXPECT_TRUE(Store(options).ReadItem("k").error().is(ErrInUse));
  EXPECT_TRUE(none.sleeps.empty());
}

TEST_F(StoreTest, SetItemsWritesAllOrNothing) {
  ASSERT_FALSE(store().SetItems({{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(ReadItem("a").valueOr("?"), "1");
  EXPECT_EQ(ReadItem("b").valueOr("?"), "");
  EXPECT_TRUE(store().SetItems({{"a", "2"}, {"", "x"}}));
  EXPECT_EQ(ReadItem("a").valueOr("?"), "1");
}

TEST_F(StoreTest, ReadItemsReadsSeveralKeysInOneAccess) {
  ASSERT_FALSE(store().SetItems({{"a", "1"}, {"b", ""}}));
  auto got = store().ReadItems({"b", "absent", "a"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].valueOr("?"), "");
  EXPECT_TRUE((*got)[1].error().is(ErrNotFound));
  EXPECT_EQ((*got)[2].valueOr("?"), "1");
  EXPECT_TRUE(store().ReadItems({"a", ""}).error());
}

// Runs next perProcess times in each of two processes started together, each
// retrying while the other holds the store; returns every number received.
std::vector<int64_t> hammer(int perProcess, const std::function<Result<int64_t>()>& next) {
  int go[2];
  if (::pipe(go) != 0) return {};
  std::vector<std::pair<pid_t, int>> children;  // pid, read end of its numbers
  for (int p = 0; p < 2; ++p) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c = 0;
      (void)!::read(go[0], &c, 1);
      std::vector<int64_t> got;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (got.size() < static_cast<size_t>(perProcess)) {
        auto n = next();
        if (n.ok()) {
          got.push_back(*n);
        } else if (!n.error().is(ErrInUse) || std::chrono::steady_clock::now() > deadline) {
          ::_exit(1);
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      const auto size = static_cast<ssize_t>(got.size() * sizeof(int64_t));
      ::_exit(::write(out[1], got.data(), static_cast<size_t>(size)) == size ? 0 : 2);
    }
    ::close(out[1]);
    if (pid < 0) return {};
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start now

  std::vector<int64_t> all;
  for (const auto& [pid, fd] : children) {
    std::vector<int64_t> got(static_cast<size_t>(perProcess), -1);
    const auto size = static_cast<ssize_t>(got.size() * sizeof(int64_t));
    const bool complete = ::read(fd, got.data(), static_cast<size_t>(size)) == size;
    ::close(fd);
    int status = 0;
    const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (complete && exited) all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

TEST_F(StoreTest, ConcurrentProcessesNeverShareACounterValue) {
  constexpr int kPerProcess = 30;
  std::vector<int64_t> expected(2 * kPerProcess);
  std::iota(expected.begin(), expected.end(), 0);

  // A slow update generator holds the read and the write of one call far
  // apart: another process must not read the counter in between.
  const auto slowCounter = [this]() -> Result<int64_t> {
    auto text = GetItem(
        "slow_counter", [] { return std::string("0"); },
        [](const std::string& old) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          return std::to_string(std::stoll(old) + 1);
        });
    if (!text) return text.error();
    return std::stoll(*text);
  };
  ASSERT_EQ(slowCounter().valueOr(-1), 0);  // creates it; the next call gives 0 again
  EXPECT_EQ(hammer(kPerProcess, slowCounter), expected);

  // The installation's change counter.
  identity::Identity identity(store(), Clock());
  ASSERT_EQ(identity.GetNewChangeId(), 0);
  EXPECT_EQ(hammer(kPerProcess, [&] { return identity.TryNewChangeId(); }), expected);
}

TEST_F(StoreTest, DiagnosticsGoToStandardErrorNeverToStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  (void)SetItem("a", "b");  // creates the store
  (void)ReadItem("a");
  (void)ReadItem("absent");
  (void)GetItem("c", [] { return std::string("d"); });
  useKey(kOtherKey);
  (void)ReadItem("a");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // One line per message, starting with the date and time.
  EXPECT_THAT(err, ::testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_THAT(err, ::testing::HasSubstr("created a new store"));
}

// A look reads the values with the kept key and changes no byte; a key that
// does not open the store, or none at all, is reported and the store stays
// (no move aside, no fresh store); a held store is in use.
TEST_F(StoreTest, InspectReadsWithoutChangingAnything) {
  auto keeper = std::make_shared<ScriptedKeeper>();
  Store store = storeWith(root_, keeper);
  ASSERT_FALSE(store.SetItem("login_info", "the id"));
  ASSERT_FALSE(store.SetCached("owner", "page", std::string(100, 'p')));
  const auto before = files();

  auto look = store.Inspect({"login_info", "missing"});
  ASSERT_TRUE(look) << look.error().message();
  EXPECT_EQ(look->layout, StoreLayout::kCurrent);
  EXPECT_EQ((std::pair{look->entries, look->pages}), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_GT(look->pageBytes, 100);
  EXPECT_EQ(look->keyPlace, "memory");
  ASSERT_EQ(look->values.size(), 2u);
  EXPECT_EQ(look->values[0].valueOr("?"), "the id");
  EXPECT_TRUE(look->values[1].error().is(ErrNotFound));

  const std::string kept = keeper->keys.begin()->second;
  for (const auto& [name, key] : std::vector<std::pair<const char*, Result<std::string>>>{
           {"another key", std::string(32, 'x')}, {"no key", platform::ErrKeyNotKept}}) {
    SCOPED_TRACE(name);
    keeper->fetchAnswer = key;
    auto lost = store.Inspect({"login_info"});
    ASSERT_TRUE(lost) << lost.error().message();
    EXPECT_TRUE(lost->keyProblem);
    EXPECT_TRUE(lost->values.empty());
  }
  keeper->fetchAnswer.reset();
  EXPECT_EQ(files(), before);
  EXPECT_EQ(keeper->keys.begin()->second, kept);
  EXPECT_FALSE(fs::exists(root_ / "keys"));

  auto holder = platform::FileLock::tryLock(dataDir() / "lock");
  ASSERT_TRUE(holder);
  OpenOptions options;
  options.dir = dataDir();
  options.keeper = keeper;
  options.lockWait.total = std::chrono::nanoseconds(0);
  EXPECT_TRUE(Store(options).Inspect({}).error().is(ErrInUse));

  // No store: nothing is made.
  auto none = storeWith(root_ / "elsewhere", keeper).Inspect({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->layout, StoreLayout::kNone);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

}  // namespace
}  // namespace mf::store
