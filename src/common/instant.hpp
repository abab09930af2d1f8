// Instants: points in time that keep the zone offset they were made with
// (the local zone for clock readings, UTC for times parsed from headers).
// Comparisons look at the point in time alone.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mf {

struct Instant {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0..999'999'999
  int32_t offset = 0;   // zone offset in seconds east of UTC, kept for writing

  static Instant fromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) { return {seconds, nanos, offset}; }

  // The point in time alone decides.
  friend bool operator==(const Instant& a, const Instant& b) { return a.seconds == b.seconds && a.nanos == b.nanos; }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  bool after(const Instant& o) const { return *this > o; }
  bool before(const Instant& o) const { return *this < o; }

  // This instant moved by a number of seconds / nanoseconds, same offset.
  Instant addSeconds(int64_t s) const { return {seconds + s, nanos, offset}; }
  Instant addNanos(int64_t ns) const;

  // The zero instant (0001-01-01T00:00:00Z), the value of a missing date-time.
  static Instant zero();
  bool isZero() const { return *this == zero(); }

  // RFC 3339 with up to nine fractional digits (trailing zeros dropped),
  // "Z" for offset 0, otherwise ±hh:mm.
  std::string rfc3339() const;
  static Result<Instant> parseRfc3339(std::string_view text);
};

// The UTC instant of a proleptic Gregorian date and time of day; nullopt when
// no such date or time exists (month 13, February 30, hour 24, ...).
std::optional<Instant> civilUtc(int year, int month, int day, int hour, int minute, int second);

// A source of the current time, handed down from main (platform::systemNow);
// tests inject their own.
using Clock = std::function<Instant()>;

}  // namespace mf
