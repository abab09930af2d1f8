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

#include "identity/identity.hpp"
#include "platform/clock.hpp"
#include "store/localstorage.hpp"
#include "testutil.hpp"

namespace mf::identity {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuidPattern = "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$";

// A fresh store in a temporary directory, and the identity kept in it.
class IdentityTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  store::Store store_ = testutil::makeStore(dir_.path());
  Identity identity_{store_, Clock()};

  Result<std::string> GetClientId() { return identity_.GetClientId(); }
  std::string GetDeviceId() { return identity_.GetDeviceId(); }
  int64_t GetNewChangeId() { return identity_.GetNewChangeId(); }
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
  EXPECT_EQ(store_.ReadItem("client_id").valueOr("?"), *client);
  EXPECT_EQ(store_.ReadItem("device_id").valueOr("?"), device);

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
  // The same store, its key locked away, no longer opens.
  store::Store other = testutil::makeStore(dir_.path(), "0123456789abcdef");
  Identity identity(other, Clock());

  auto client = identity.GetClientId();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().is(platform::ErrKeyLocked));
  EXPECT_EQ(identity.GetDeviceId(), "");
  EXPECT_TRUE(identity.TryDeviceId().error().is(platform::ErrKeyLocked));
  EXPECT_EQ(identity.GetNewChangeId(), 0);
  EXPECT_TRUE(identity.TryNewChangeId().error().is(platform::ErrKeyLocked));
}

TEST_F(IdentityTest, ChangeCounterOnAFreshStore) {
  std::vector<int64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(GetNewChangeId());
  EXPECT_THAT(got, ::testing::ElementsAre(0, 0, 1, 2, 3));
  EXPECT_EQ(store_.ReadItem("change_id").valueOr("?"), "4");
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
    ASSERT_FALSE(store_.SetItem("change_id", c.stored));
    EXPECT_EQ(GetNewChangeId(), c.returned) << '"' << c.stored << '"';
    EXPECT_EQ(store_.ReadItem("change_id").valueOr("?"), c.next) << '"' << c.stored << '"';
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

TEST_F(IdentityTest, TimeZoneFollowsTheClockAndTheZoneInForceAtTheCall) {
  Instant now = Instant::fromUnix(1'700'000'000, 0, 5 * 3600 + 1800);
  Identity fixed(store_, [&now] { return now; });
  EXPECT_EQ(fixed.GetTimeZone(), "GMT+05:00");
  now.offset = -(3 * 3600 + 1800);
  EXPECT_EQ(fixed.GetTimeZone(), "GMT-03:00");

  Identity system(store_, platform::systemNow);
  // POSIX zone strings give the offset west of Greenwich.
  {
    testutil::ScopedEnv zone("TZ", "IST-5:30");
    EXPECT_EQ(system.GetTimeZone(), "GMT+05:00");
  }
  testutil::ScopedEnv zone("TZ", "NST+3:30");
  EXPECT_EQ(system.GetTimeZone(), "GMT-03:00");
}

}  // namespace
}  // namespace mf::identity
