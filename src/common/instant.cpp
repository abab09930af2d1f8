/*
 * Turns counts of seconds since 1970 into calendar dates and back, moves instants by nanoseconds,
 * and writes and reads them as RFC 3339 text. An instant's seconds are in UTC: parsing subtracts
 * the zone offset from the wall-clock time and stores it beside the result, and writing adds it
 * back. Calendar work is left to std::chrono, while the time of day is plain arithmetic on
 * 86400-second days, so second 60 is refused. The functions share no mutable state and can be
 * called in any order.
 */
#include "common/instant.hpp"

#include <chrono>

namespace mf {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Seconds from 1970-01-01 to 0001-01-01, both at midnight UTC.
constexpr int64_t kZeroSeconds = -62'135'596'800;

// Rounds toward negative infinity where C++ division rounds toward zero, which keeps remainders
// non-negative before 1970. With a = -1 and b = 86400, q starts at 0 and becomes -1, so the second
// before the epoch falls on day -1 at 23:59:59. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

struct Civil {
  int year;
  unsigned month, day;
  int hour, minute, second;
};

Civil civilFromSeconds(int64_t s) {
  using namespace std::chrono;
  const int64_t days = floorDiv(s, 86400);
  const int64_t rest = s - days * 86400;
  // The type is written in full because the local variable days hides its name.
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)};
}

}  // namespace

std::optional<Instant> civilUtc(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  return Instant::fromUnix(days * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + s);
}

namespace {

Error badTime(std::string_view text, const char* why) {
  return Error::make("cannot parse \"" + std::string(text) + "\" as an RFC 3339 date-time: " + why);
}

// Reads exactly n decimal digits at text[pos].
bool digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Appends v (not negative) with exactly width digits, zero-padded.
void appendDigits(std::string& out, int v, int width) {
  // Limits width to 10. A value with more digits than width would lose its leading ones.
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

}  // namespace

Instant Instant::addNanos(int64_t ns) const {
  // Splitting ns into whole seconds and a remainder keeps this sum far from overflow. Moving nanos
  // 200 by -500 gives total -300, carry -1 and new nanos 999'999'700, back in the field's range.
  const int64_t total = nanos + ns % kNanosPerSecond;
  const int64_t carry = floorDiv(total, kNanosPerSecond);
  return {seconds + ns / kNanosPerSecond + carry, static_cast<int32_t>(total - carry * kNanosPerSecond), offset};
}

Instant Instant::zero() { return {kZeroSeconds, 0, 0}; }

std::string Instant::rfc3339() const {
  // The offset is written in whole minutes; the wall-clock time uses the same
  // truncated offset so that the text names this very point in time.
  int32_t off = offset / 60 * 60;
  Civil c = civilFromSeconds(seconds + off);
  if (off != 0 && (c.year < 0 || c.year > 9999)) {
    // RFC 3339 has four-digit years only: an instant near the ends of that
    // range whose local date falls outside it is written in UTC.
    off = 0;
    c = civilFromSeconds(seconds);
  }
  std::string out;
  // Enough for the longest RFC 3339 result, 35 characters: 19 for date and time, 10 for the
  // fraction, 6 for the offset.
  out.reserve(36);
  if (c.year < 0 || c.year > 9999) {
    out += std::to_string(c.year);  // not RFC 3339; no such instant is made here
  } else {
    appendDigits(out, c.year, 4);
  }
  out += '-';
  appendDigits(out, static_cast<int>(c.month), 2);
  out += '-';
  appendDigits(out, static_cast<int>(c.day), 2);
  out += 'T';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  if (nanos != 0) {
    int frac = nanos;
    int width = 9;
    // Ends only because nanos is not zero. 5'000'000 becomes frac 5 with width 3, written ".005".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written separately so that the divisions see a non-negative number: -19800 gives
    // "-05:30".
    const int32_t a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    appendDigits(out, static_cast<int>(a / 3600), 2);
    out += ':';
    appendDigits(out, static_cast<int>(a % 3600 / 60), 2);
  }
  return out;
}

Result<Instant> Instant::parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.F+](Z|+hh:mm|-hh:mm)
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test must precede the first direct index; digits checks its own bounds.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return badTime(text, "malformed date or time");
  }
  if (mo < 1 || mo > 12) return badTime(text, "month out of range");
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Depends on month and leap year: 2023-02-29 fails, 2024-02-29 passes.
  if (!ymd.ok()) return badTime(text, "day out of range");
  if (h > 23) return badTime(text, "hour out of range");
  if (mi > 59) return badTime(text, "minute out of range");
  if (s > 59) return badTime(text, "second out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t count = 0;
    int64_t frac = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are dropped without rounding, which also keeps frac from
      // overflowing.
      if (count < 9) frac = frac * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return badTime(text, "missing fractional digits");
    // Scales a short fraction to nanoseconds: ".5" becomes 500'000'000.
    for (size_t k = count; k < 9; ++k) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }

  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om)) {
      return badTime(text, "malformed zone offset");
    }
    if (oh > 23 || om > 59) return badTime(text, "zone offset out of range");
    // Reads the sign at pos, so pos may advance only afterwards.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(text, "missing zone offset");
  }
  if (pos != text.size()) return badTime(text, "extra text after the date-time");

  const int64_t wall = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                       int64_t{h} * 3600 + int64_t{mi} * 60 + s;
  // 01:00:00+01:00 on 1970-01-01 has wall 3600 and offset 3600, giving seconds 0.
  return Instant{wall - offset, nanos, offset};
}

}  // namespace mf
