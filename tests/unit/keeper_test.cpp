#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/keeper.hpp"
#include "testutil.hpp"

namespace mf::platform {
namespace {

namespace fs = std::filesystem;

// The key files of the Linux keeper (no Secret Service asked), with the
// kernel keyring cache for cacheSeconds.
std::unique_ptr<KeyKeeper> fileKeeper(const fs::path& dir, int cacheSeconds = 0) {
  KeeperOptions options;
  options.keyFileDir = dir / "keys";
  options.cacheLifetime = std::chrono::seconds(cacheSeconds);
  options.secretService = false;
  return systemKeeper(options, systemFiles());
}

// A store identifier of its own for each run: the kernel's keyring is the user's.
std::string freshId() {
  unsigned char raw[16];
  ::randombytes_buf(raw, sizeof raw);
  char hex[33];
  ::sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

TEST(KeeperTest, KeyFilesAreTheUsersAloneAndAreRemovedByForget) {
  testutil::TempDir dir;
  auto keeper = fileKeeper(dir.path());
  const std::string id = freshId();
  const std::string key(32, '\x07');
  EXPECT_TRUE(keeper->Fetch(id, KeyPlace::kKeyFile).error().is(ErrKeyNotKept));
  // The modes as written, before any read (which would tighten them), under
  // a umask that lets others read what it does not forbid.
  const mode_t umaskBefore = ::umask(022);
  ASSERT_EQ(keeper->Keep(id, key).valueOr(KeyPlace::kUnknown), KeyPlace::kKeyFile);
  ::umask(umaskBefore);
  const fs::path file = dir.path() / "keys" / (id + ".key");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(keeper->Fetch(id, KeyPlace::kKeyFile).valueOr(""), key);

  auto removed = keeper->Forget(id, KeyPlace::kKeyFile);
  ASSERT_TRUE(removed);
  EXPECT_THAT(*removed, ::testing::ElementsAre(file.string()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(keeper->Fetch(id, KeyPlace::kKeyFile).error().is(ErrKeyNotKept));

  // A key file that holds no key is lost like a missing one.
  std::ofstream(file) << "not base64 at all!";
  EXPECT_TRUE(keeper->Fetch(id, KeyPlace::kKeyFile).error().is(ErrKeyNotKept));
  // An identifier that could name another file is never used as a name.
  EXPECT_FALSE(keeper->Keep("../escape", key));
  EXPECT_TRUE(keeper->Fetch("../escape", KeyPlace::kKeyFile).error().is(ErrKeyNotKept));
}

TEST(KeeperTest, TheKernelKeyringServesTheKeyUntilForgotten) {
  testutil::TempDir dir;
  auto keeper = fileKeeper(dir.path(), 60);
  const std::string id = freshId();
  const std::string key(32, 'k');
  ASSERT_EQ(keeper->Keep(id, key).valueOr(KeyPlace::kUnknown), KeyPlace::kKeyFile);
  fs::remove(dir.path() / "keys" / (id + ".key"));
  auto cached = keeper->Fetch(id, KeyPlace::kKeyFile);
  if (!cached) GTEST_SKIP() << "no kernel keyring here (add_key or keyctl refused)";
  EXPECT_EQ(*cached, key);
  // Another process of the same user (a keeper without a cache of its own) finds it too.
  EXPECT_EQ(fileKeeper(dir.path(), 60)->Fetch(id, KeyPlace::kKeyFile).valueOr(""), key);

  auto removed = keeper->Forget(id, KeyPlace::kKeyFile);
  ASSERT_TRUE(removed);
  EXPECT_THAT(*removed, ::testing::ElementsAre(::testing::HasSubstr("kernel")));
  EXPECT_TRUE(keeper->Fetch(id, KeyPlace::kKeyFile).error().is(ErrKeyNotKept));
}

TEST(KeeperTest, OnlyThePlaceThatHoldsTheKeyCanSayItIsGone) {
  // A keeper without a Secret Service to ask (as one whose session bus is
  // gone); the key file, where there is one, holds the key.
  testutil::TempDir dir;
  auto keeper = fileKeeper(dir.path());
  const std::string id = freshId();
  const std::string key(32, 'f');
  struct Case {
    KeyPlace place;
    bool keyFile;
    const Error* fetch;  // nullptr: the key
  };
  const Case cases[] = {
      {KeyPlace::kKeyFile, true, nullptr},
      {KeyPlace::kKeyFile, false, &ErrKeyNotKept},
      // The Secret Service holds it and cannot be asked: nothing is concluded.
      {KeyPlace::kSecretService, false, &ErrKeeperUnreachable},
      // Not recorded: every place this keeper could have used was asked.
      {KeyPlace::kUnknown, true, nullptr},
      {KeyPlace::kUnknown, false, &ErrKeyNotKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(keyPlaceName(c.place)) + (c.keyFile ? ", key file" : ", no key file"));
    fs::remove_all(dir.path() / "keys");
    if (c.keyFile) {
      ASSERT_TRUE(keeper->Keep(id, key));
    }
    auto got = keeper->Fetch(id, c.place);
    if (c.fetch == nullptr) {
      EXPECT_EQ(got.valueOr(""), key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(*c.fetch)) << got.error().message();
    }
  }

  // Forget refuses while the place that holds the key cannot be asked, and
  // removes nothing.
  ASSERT_TRUE(keeper->Keep(id, key));
  auto refused = keeper->Forget(id, KeyPlace::kSecretService);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrKeeperUnreachable));
  EXPECT_TRUE(fs::exists(dir.path() / "keys" / (id + ".key")));
  EXPECT_EQ(keeper->Forget(id, KeyPlace::kUnknown).valueOr({}).size(), 1u);
}

}  // namespace
}  // namespace mf::platform
