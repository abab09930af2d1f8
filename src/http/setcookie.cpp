// Reading "Set-Cookie" lines (RFC 6265 section 5.2) and cookie dates (5.1.1).
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/setcookie.hpp"

#include "common/text.hpp"

namespace mf::http {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- cookie dates ---

bool isDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// Reads 1..maxDigits digits at pos that are not followed by another digit.
// Returns the number of digits read (0: no match); value receives the number.
size_t readDigits(std::string_view s, size_t pos, size_t maxDigits, int& value) {
  size_t n = 0;
  value = 0;
  while (pos + n < s.size() && n < maxDigits && isDigit(s[pos + n])) {
    value = value * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (pos + n < s.size() && isDigit(s[pos + n])) return 0;
  return n;
}

// time = hms-time ( non-digit *OCTET ); hms-time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT
bool matchTime(std::string_view t, int& h, int& m, int& s) {
  size_t p = 0;
  size_t n = readDigits(t, p, 2, h);
  if (n == 0 || p + n >= t.size() || t[p + n] != ':') return false;
  p += n + 1;
  n = readDigits(t, p, 2, m);
  if (n == 0 || p + n >= t.size() || t[p + n] != ':') return false;
  p += n + 1;
  n = readDigits(t, p, 2, s);
  return n != 0;  // readDigits already refused a digit right after
}

// day-of-month = 1*2DIGIT ( non-digit *OCTET ); year = 2*4DIGIT ( non-digit *OCTET )
bool matchNumber(std::string_view t, size_t minDigits, size_t maxDigits, int& value) {
  const size_t n = readDigits(t, 0, maxDigits, value);
  return n >= minDigits && n > 0;
}

// month = ( "jan" / "feb" / ... / "dec" ) *OCTET, ignoring case
bool matchMonth(std::string_view t, int& month) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (t.size() < 3) return false;
  for (int i = 0; i < 12; ++i) {
    if (text::equalFoldAscii(t.substr(0, 3), kMonths[i])) {
      month = i + 1;
      return true;
    }
  }
  return false;
}

// Max-Age values are capped so that adding one to any current time stays far
// from overflow (the span from 1970 to the end of year 9999).
constexpr int64_t kMaxAgeCap = 253402300799;

// Max-Age: an optional "-" and digits. nullopt when invalid (then ignored).
std::optional<int64_t> parseMaxAge(std::string_view v) {
  if (v.empty() || !(isDigit(v[0]) || v[0] == '-')) return std::nullopt;
  const bool negative = v[0] == '-';
  if (negative) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return std::nullopt;
    if (n < kMaxAgeCap) n = n * 10 + (c - '0');
  }
  if (negative || n == 0) return -1;
  return n < kMaxAgeCap ? n : kMaxAgeCap;
}

}  // namespace

std::optional<Instant> parseCookieDate(std::string_view text) {
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int h = 0, m = 0, s = 0, v = 0;
    if (!foundTime && matchTime(token, h, m, s)) {
      foundTime = true;
      hour = h, minute = m, second = s;
    } else if (!foundDay && matchNumber(token, 1, 2, v)) {
      foundDay = true;
      day = v;
    } else if (!foundMonth && matchMonth(token, v)) {
      foundMonth = true;
      month = v;
    } else if (!foundYear && matchNumber(token, 2, 4, v)) {
      foundYear = true;
      year = v;
    }
  }
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
  if (year < 1601) return std::nullopt;
  return civilUtc(year, month, day, hour, minute, second);
}

std::optional<Cookie> parseSetCookie(std::string_view line) {
  const size_t semi = line.find(';');
  const std::string_view pair = line.substr(0, semi);
  std::string_view attributes = semi == std::string_view::npos ? std::string_view() : line.substr(semi);

  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trimSpaceTab(pair.substr(0, eq));
  const std::string_view value = text::trimSpaceTab(pair.substr(eq + 1));
  // A cookie holding a control character would go back inside a request
  // header: it is not taken at all.
  if (name.empty() || text::hasControl(name) || text::hasControl(value)) return std::nullopt;

  Cookie c;
  c.Name = std::string(name);
  c.Value = std::string(value);

  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ";"
    const size_t next = attributes.find(';');
    const std::string_view av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);

    const size_t aeq = av.find('=');
    const std::string_view key = text::trimSpaceTab(av.substr(0, aeq));
    const std::string_view val = aeq == std::string_view::npos ? std::string_view() : text::trimSpaceTab(av.substr(aeq + 1));

    if (text::equalFoldAscii(key, "expires")) {
      if (auto when = parseCookieDate(val)) c.Expires = when;
    } else if (text::equalFoldAscii(key, "max-age")) {
      if (auto age = parseMaxAge(val)) c.MaxAge = *age;
    } else if (text::equalFoldAscii(key, "domain")) {
      if (!val.empty()) c.Domain = std::string(val);
    } else if (text::equalFoldAscii(key, "path")) {
      c.Path = std::string(val);
    } else if (text::equalFoldAscii(key, "secure")) {
      c.Secure = true;
    } else if (text::equalFoldAscii(key, "httponly")) {
      c.HttpOnly = true;
    }
  }
  return c;
}

}  // namespace mf::http
