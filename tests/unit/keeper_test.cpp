#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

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
  EXPECT_TRUE(keeper->Fetch(id).error().is(ErrKeyNotKept));
  ASSERT_FALSE(keeper->Keep(id, key));
  EXPECT_EQ(keeper->Fetch(id).valueOr(""), key);
  const fs::path file = dir.path() / "keys" / (id + ".key");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);

  auto removed = keeper->Forget(id);
  ASSERT_TRUE(removed);
  EXPECT_THAT(*removed, ::testing::ElementsAre(file.string()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(keeper->Fetch(id).error().is(ErrKeyNotKept));

  // A key file that holds no key is lost like a missing one.
  std::ofstream(file) << "not base64 at all!";
  EXPECT_TRUE(keeper->Fetch(id).error().is(ErrKeyNotKept));
  // An identifier that could name another file is never used as a name.
  EXPECT_TRUE(keeper->Keep("../escape", key));
  EXPECT_TRUE(keeper->Fetch("../escape").error().is(ErrKeyNotKept));
}

TEST(KeeperTest, TheKernelKeyringServesTheKeyUntilForgotten) {
  testutil::TempDir dir;
  auto keeper = fileKeeper(dir.path(), 60);
  const std::string id = freshId();
  const std::string key(32, 'k');
  ASSERT_FALSE(keeper->Keep(id, key));
  fs::remove(dir.path() / "keys" / (id + ".key"));
  auto cached = keeper->Fetch(id);
  if (!cached) GTEST_SKIP() << "no kernel keyring here (add_key or keyctl refused)";
  EXPECT_EQ(*cached, key);
  // Another process of the same user (a keeper without a cache of its own) finds it too.
  EXPECT_EQ(fileKeeper(dir.path(), 60)->Fetch(id).valueOr(""), key);

  auto removed = keeper->Forget(id);
  ASSERT_TRUE(removed);
  EXPECT_THAT(*removed, ::testing::ElementsAre(::testing::HasSubstr("kernel")));
  EXPECT_TRUE(keeper->Fetch(id).error().is(ErrKeyNotKept));
}

}  // namespace
}  // namespace mf::platform
