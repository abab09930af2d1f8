/*
 * Checks how a point in time, held as Unix seconds, nanoseconds and an offset from UTC in seconds,
 * is written, read, compared and shifted, and how the platform clock fills in the offset. Texts go
 * out through rfc3339 and back through parseRfc3339. Equality ignores the offset, so tests that
 * care about it compare it separately. The clock tests set TZ for their own scope, which keeps the
 * machine's zone out of the results.
 */
#include <gtest/gtest.h>

#include "common/instant.hpp"
#include "platform/clock.hpp"
#include "testutil.hpp"

namespace mf {
namespace {

TEST(Instant, WritesRfc3339WithTheHeldOffset) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped: 500'000'000 nanoseconds give .5 and 1'000 give
  // .000001. An offset of 0 is written as Z.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, 500'000'000, 0, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000, 123'456'789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1'700'000'000, 1'000, 0, "2023-11-14T22:13:20.000001Z"},
      {1'700'000'000, 0, 3600, "2023-11-14T23:13:20+01:00"},
      {1'700'000'000, 0, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {1'700'000'000 - 23 * 3600, 0, 2 * 3600, "2023-11-14T01:13:20+02:00"},  // date taken in the zone
      {951'782'400, 0, 0, "2000-02-29T00:00:00Z"},
      {253'402'300'799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    const Instant t{c.seconds, c.nanos, c.offset};
    EXPECT_EQ(t.rfc3339(), c.text);
    auto back = Instant::parseRfc3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, t) << c.text;
    // The comparison above would pass with a lost offset.
    EXPECT_EQ(back->offset, c.offset) << c.text;
    EXPECT_EQ(back->rfc3339(), c.text);
  }
  // The zero instant is the start of year 1, not the Unix epoch.
  EXPECT_EQ(Instant::zero().rfc3339(), "0001-01-01T00:00:00Z");
  // A local date past the year 9999 cannot be written: such an instant is written in UTC.
  EXPECT_EQ((Instant{253'402'300'799 - 1800, 0, 3600}).rfc3339(), "9999-12-31T23:29:59Z");
  // The last second of 9999 less two hours is 21:59:59 UTC, and one hour east is still in 9999, so
  // the offset is kept. Less half an hour, the local time would fall in year 10000.
  EXPECT_EQ((Instant{253'402'300'799 - 7200, 0, 3600}).rfc3339(), "9999-12-31T22:59:59+01:00");
}

TEST(Instant, ComparesThePointInTimeOnly) {
  auto utc = Instant::parseRfc3339("2024-03-01T11:00:00Z");
  auto local = Instant::parseRfc3339("2024-03-01T12:00:00+01:00");
  auto later = Instant::parseRfc3339("2024-03-01T11:00:00.000000001Z");
  ASSERT_TRUE(utc && local && later);
  EXPECT_EQ(*utc, *local);
  EXPECT_NE(utc->rfc3339(), local->rfc3339());
  EXPECT_TRUE(later->after(*local));
  EXPECT_TRUE(local->before(*later));
}

TEST(Instant, ReadsFractionsOfAnyLength) {
  auto t = Instant::parseRfc3339("2024-03-01T11:00:00.1234567891234Z");
  ASSERT_TRUE(t);
  // Thirteen digits are accepted and the first nine kept.
  EXPECT_EQ(t->nanos, 123'456'789);
  auto lower = Instant::parseRfc3339("2024-03-01t11:00:00z");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->rfc3339(), "2024-03-01T11:00:00Z");
}

// Stricter than it may seem: a space for the T, a second of 60, an offset without a colon and a
// point without digits are all refused.
TEST(Instant, RefusesMalformedText) {
  for (const char* text : {"", "2024-03-01", "2024-03-01T11:00:00", "2024-03-01 11:00:00Z", "2024-13-01T11:00:00Z",
                           "2023-02-29T11:00:00Z", "2024-03-01T24:00:00Z", "2024-03-01T11:60:00Z",
                           "2024-03-01T11:00:60Z", "2024-03-01T11:00:00.Z", "2024-03-01T11:00:00+0100",
                           "2024-03-01T11:00:00+24:00", "2024-03-01T11:00:00Zjunk", "24-03-01T11:00:00Z"}) {
    EXPECT_FALSE(Instant::parseRfc3339(text)) << text;
  }
}

TEST(Instant, AddsNanosAcrossSeconds) {
  const Instant t{100, 999'999'999, 3600};
  EXPECT_EQ(t.addNanos(1), (Instant{101, 0, 0}));
  EXPECT_EQ(t.addNanos(1).offset, 3600);
  EXPECT_EQ(t.addNanos(-1'000'000'000), (Instant{99, 999'999'999, 0}));
  EXPECT_EQ((Instant{100, 0, 0}).addNanos(-1), (Instant{99, 999'999'999, 0}));
  // Nanoseconds stay between 0 and 999'999'999 for negative steps too: 100 s less 2.5 s is 97 s
  // plus 500'000'000 ns, not 98 s less a half.
  EXPECT_EQ((Instant{100, 0, 0}).addNanos(-2'500'000'000), (Instant{97, 500'000'000, 0}));
  EXPECT_EQ((Instant{100, 0, 0}).addNanos(3'000'000'001), (Instant{103, 1, 0}));
}

TEST(Instant, SystemNowCarriesTheLocalOffset) {
  // A zone that is never UTC: a machine's own zone could hide an offset read as 0.
  testutil::ScopedEnv zone("TZ", "IST-5:30");
  const platform::WallTime before = platform::now();
  const Instant t = platform::systemNow();
  EXPECT_GE(t.seconds, before.seconds);
  EXPECT_LE(t.seconds, before.seconds + 5);
  // POSIX zone texts count west as positive, so IST-5:30 lies east of UTC: 5 * 3600 + 30 * 60 =
  // 19'800.
  EXPECT_EQ(t.offset, 19'800);
}

TEST(Instant, LocalOffsetFollowsTheZoneRulesOfTheInstant) {
  testutil::ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");  // Central Europe with summer time
  EXPECT_EQ(platform::utcOffsetSeconds(1'700'000'000), 3'600);  // 2023-11-14: winter
  EXPECT_EQ(platform::utcOffsetSeconds(1'690'000'000), 7'200);  // 2023-07-22: summer
  testutil::ScopedEnv west("TZ", "NST+3:30");
  // The plus sign means west, hence -(3 * 3600 + 30 * 60).
  EXPECT_EQ(platform::utcOffsetSeconds(1'700'000'000), -12'600);
}

}  // namespace
}  // namespace mf
