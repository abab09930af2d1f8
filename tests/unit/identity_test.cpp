/*
 * Checks the identifiers and change numbers kept in the store, and the time zone label. Each
 * fixture test gets its own store in a temporary directory with an Identity on top; it calls the
 * Identity, then reads the stored text back, since that is what the next call or process starts
 * from. Forked children show that separate processes agree on one store, and a store opened with
 * another key shows which calls report an error. The zone cases run on an injected clock, or on
 * the system clock with TZ set.
 */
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
#include "store/store.hpp"
#include "testutil.hpp"

namespace mf::identity {
namespace {

namespace fs = std::filesystem;

// The fixed 4 is the UUID version, and 8, 9, A or B the variant. Only upper-case digits match, so
// a change of case in newIdentifier fails here.
constexpr const char* kUuidPattern = "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$";

// A fresh store in a temporary directory, and the identity kept in it.
class IdentityTest : public ::testing::Test {
 protected:
  // Keep this order: members are built from top to bottom, the store needs the directory and the
  // identity needs the store. They are destroyed in reverse.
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
    // A set drops duplicates, so any repeated identifier leaves fewer than 200 at the end.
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
    // An EXPECT that failed in the child would be lost to the parent, so the answer travels as the
    // exit status. Leaving by _exit keeps the child from running the fixture's destructors and the
    // rest of the tests.
    const bool same = GetClientId().valueOr("") == *client && GetDeviceId() == device;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(IdentityTest, StoreErrorsReachOnlyTheClientId) {
  // Fills the store first, so that the failures below come from the key and not from missing
  // items.
  ASSERT_TRUE(GetClientId().ok());
  (void)GetNewChangeId();
  (void)GetNewChangeId();
  // The same store, its key locked away, no longer opens.
  store::Store other = testutil::makeStore(dir_.path(), "0123456789abcdef");
  Identity identity(other, Clock());

  auto client = identity.GetClientId();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().is(platform::ErrKeyLocked));
  // The plain getters swallow the error and return an empty string or 0; only the Try forms, and
  // GetClientId, pass it on.
  EXPECT_EQ(identity.GetDeviceId(), "");
  EXPECT_TRUE(identity.TryDeviceId().error().is(platform::ErrKeyLocked));
  EXPECT_EQ(identity.GetNewChangeId(), 0);
  EXPECT_TRUE(identity.TryNewChangeId().error().is(platform::ErrKeyLocked));
}

TEST_F(IdentityTest, ChangeCounterOnAFreshStore) {
  std::vector<int64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(GetNewChangeId());
  // The first call on a fresh store returns 0 and does not advance the count, so the second
  // returns 0 again. After that the stored text is always the next number: 3 was returned last,
  // and 4 is stored.
  EXPECT_THAT(got, ::testing::ElementsAre(0, 0, 1, 2, 3));
  EXPECT_EQ(store_.ReadItem("change_id").valueOr("?"), "4");
}

TEST_F(IdentityTest, ChangeCounterReadsWhateverTextIsStored) {
  struct Case {
    const char* stored;
    int64_t returned;
    const char* next;
  };
  // The whole text has to be a number in range: a leading space or a trailing letter makes it
  // count as 0, not as the digits it contains. Leading zeros are accepted but not written back, so
  // 007 gives 7 and leaves 8.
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

TEST_F(IdentityTest, ChangeNumbersTakenAtOnceFollowEachOtherAndAreNeverHandedOutTwice) {
  // A fresh store: 0 to 2; then on from the stored count.
  EXPECT_EQ(identity_.TakeChangeIds(3).valueOr(-1), 0);
  // The stored text is the first number not yet taken. Taking 3 leaves 3, taking 200 more covers 3
  // to 202, the single call gets 203, and the last one gets 204 and leaves 205.
  EXPECT_EQ(store_.ReadItem("change_id").valueOr("?"), "3");
  EXPECT_EQ(identity_.TakeChangeIds(200).valueOr(-1), 3);
  EXPECT_EQ(GetNewChangeId(), 203);
  EXPECT_EQ(identity_.TakeChangeIds(1).valueOr(-1), 204);
  EXPECT_EQ(store_.ReadItem("change_id").valueOr("?"), "205");
  // Text that is not a number counts as 0, as for one number.
  ASSERT_FALSE(store_.SetItem("change_id", "x"));
  EXPECT_EQ(identity_.TakeChangeIds(2).valueOr(-1), 0);
  EXPECT_EQ(store_.ReadItem("change_id").valueOr("?"), "2");
  // No number past the largest is handed out; nothing moves.
  ASSERT_FALSE(store_.SetItem("change_id", "9223372036854775800"));
  // Eight numbers from ...800 would end at ...807, the largest int64_t, and the count to store
  // after them would no longer fit. Seven leave exactly ...807.
  EXPECT_FALSE(identity_.TakeChangeIds(8));
  EXPECT_EQ(identity_.TakeChangeIds(7).valueOr(-1), 9223372036854775800);
  EXPECT_FALSE(identity_.TakeChangeIds(0));

  // Processes taking numbers at once share none.
  ASSERT_FALSE(store_.SetItem("change_id", "0"));
  std::vector<pid_t> children;
  int pipes[2];
  // Made before the forks, so that every child inherits the writing end.
  ASSERT_EQ(::pipe(pipes), 0);
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string out;
      // A child collects its ten answers and writes them at once. They take at most 40 bytes, and
      // a pipe does not split so small a write, so lines from different children cannot mix. A
      // failed call shows up as -1.
      for (int j = 0; j < 10; ++j) out += std::to_string(identity_.TakeChangeIds(5).valueOr(-1)) + "\n";
      ::_exit(::write(pipes[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(pipes[1]);
  // Waiting before reading cannot block, as the 160 bytes of all four children fit into the pipe.
  // The parent's own writing end is closed by now; while it was open, the read loop would never
  // see the end.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  std::string all;
  char buf[512];
  for (ssize_t n; (n = ::read(pipes[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(pipes[0]);
  std::set<int64_t> firsts;
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    firsts.insert(std::stoll(all.substr(at, end - at)));
  }
  std::set<int64_t> want;
  // Four children, ten calls and five numbers each make 200 numbers, so the first ones must be 0,
  // 5, 10 and so on to 195. A block handed out twice would collapse in the set and leave fewer
  // than 40.
  for (int64_t n = 0; n < 200; n += 5) want.insert(n);
  EXPECT_EQ(firsts, want);
}

TEST_F(IdentityTest, AnEmptyStoredDeviceIdentifierIsMadeAnew) {
  ASSERT_FALSE(store_.SetItem("device_id", ""));
  // Starts before the call, so that the message about the replaced identifier is caught.
  testutil::LogCapture log;
  auto device = identity_.TryDeviceId();
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_THAT(*device, ::testing::MatchesRegex(kUuidPattern));
  EXPECT_EQ(store_.ReadItem("device_id").valueOr("?"), *device);
  EXPECT_EQ(GetDeviceId(), *device);
  EXPECT_THAT(log.text(), ::testing::HasSubstr("the stored device identifier was empty"));
}

TEST(TimeZone, LabelIsWholeHoursTruncatedTowardZero) {
  struct Case {
    int32_t offset;
    const char* label;
  };
  // Minutes are dropped, not rounded: 5 h 45 min gives +05:00, and -3 h 30 min gives -03:00, where
  // rounding down would give -04:00. Less than an hour west is +00:00, so the sign comes from the
  // hours left after truncation.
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
  // The clock refers to now itself, so changing the offset below reaches the next call. A label
  // remembered from the first call would fail.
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
  // Three and a half hours west. The earlier zone sits in a block of its own, so it has ended
  // before this one begins.
  testutil::ScopedEnv zone("TZ", "NST+3:30");
  EXPECT_EQ(system.GetTimeZone(), "GMT-03:00");
}

}  // namespace
}  // namespace mf::identity
