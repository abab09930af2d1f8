#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/identity.hpp"
#include "config/settings.hpp"
#include "store/localstorage.hpp"

namespace mf::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuidPattern = "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$";

void useStoreKey(const std::string& key) {
  config::Settings s = config::current();
  s.storeKey.value = key;
  s.storeKey.problem = Error();
  config::setCurrent(std::move(s));
}

// A fresh store in a temporary directory.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mf-identity-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    saved_ = config::current();
    useStoreKey("Kx7!pQ2#vB9@mZ4$");
    store::setBaseDirectory(root_);
  }

  void TearDown() override {
    store::setBaseDirectory({});
    config::setCurrent(saved_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  config::Settings saved_;
};

TEST(Identifiers, AreDistinctUpperCaseVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newIdentifier();
    EXPECT_THAT(id, ::testing::MatchesRegex(kUuidPattern));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200U);
}

TEST_F(IdentityTest, IdentifiersAreMadeOnceAndKeptAcrossProcesses) {
  auto client = GetClientId();
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string device = GetDeviceId();
  EXPECT_THAT(*client, ::testing::MatchesRegex(kUuidPattern));
  EXPECT_THAT(device, ::testing::MatchesRegex(kUuidPattern));
  EXPECT_NE(*client, device);

  // Stored as the raw text.
  EXPECT_EQ(store::getItem("client_id").valueOr("?"), *client);
  EXPECT_EQ(store::getItem("device_id").valueOr("?"), device);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool same = GetClientId().valueOr("") == *client && GetDeviceId() == device;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(IdentityTest, StoreErrorsReachOnlyTheClientId) {
  ASSERT_TRUE(GetClientId().ok());
  (void)GetNewChangeId();
  (void)GetNewChangeId();
  useStoreKey("0123456789abcdef");  // the store no longer opens

  auto client = GetClientId();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().is(store::ErrWrongKey));
  EXPECT_EQ(GetDeviceId(), "");
  EXPECT_EQ(GetNewChangeId(), 0);
  EXPECT_TRUE(getNewChangeId().error().is(store::ErrWrongKey));
}

TEST_F(IdentityTest, ChangeCounterOnAFreshStore) {
  std::vector<int64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(GetNewChangeId());
  EXPECT_THAT(got, ::testing::ElementsAre(0, 0, 1, 2, 3));
  EXPECT_EQ(store::getItem("change_id").valueOr("?"), "4");
}

TEST_F(IdentityTest, ChangeCounterReadsWhateverTextIsStored) {
  struct Case {
    const char* stored;
    int64_t returned;
    const char* next;
  };
  const Case cases[] = {
      {"abc", 0, "1"},
      {"", 0, "1"},
      {"12x", 0, "1"},
      {" 5", 0, "1"},
      {"99999999999999999999", 0, "1"},  // out of range
      {"41", 41, "42"},
      {"007", 7, "8"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(store::SetItem("change_id", c.stored));
    EXPECT_EQ(GetNewChangeId(), c.returned) << '"' << c.stored << '"';
    EXPECT_EQ(store::getItem("change_id").valueOr("?"), c.next) << '"' << c.stored << '"';
  }
}

TEST(TimeZone, LabelIsWholeHoursTruncatedTowardZero) {
  struct Case {
    int32_t offset;
    const char* label;
  };
  const Case cases[] = {
      {0, "GMT+00:00"},           {3600, "GMT+01:00"},         {5 * 3600 + 1800, "GMT+05:00"},
      {5 * 3600 + 2700, "GMT+05:00"}, {12 * 3600 + 2700, "GMT+12:00"}, {14 * 3600, "GMT+14:00"},
      {-(3 * 3600 + 1800), "GMT-03:00"}, {-(9 * 3600 + 1800), "GMT-09:00"}, {-12 * 3600, "GMT-12:00"},
      {3599, "GMT+00:00"},        {-3599, "GMT+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(timeZoneLabel(c.offset), c.label) << c.offset;
}

TEST(TimeZone, FollowsTheZoneInForceAtTheCall) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // POSIX zone strings give the offset west of Greenwich.
  ::setenv("TZ", "IST-5:30", 1);
  EXPECT_EQ(GetTimeZone(), "GMT+05:00");
  ::setenv("TZ", "NST+3:30", 1);
  EXPECT_EQ(GetTimeZone(), "GMT-03:00");
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace mf::app
