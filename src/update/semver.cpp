/*
 * Parses version text into numeric segments and pre-release identifiers, and orders two parsed
 * versions. parseSemVer cuts the text from the right, first the build metadata and then the
 * pre-release, and reads what is left as numbers; a malformed part makes the whole text no
 * version. compareSemVer looks at the segments first and turns to the pre-release only when they
 * are equal.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace mf::update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<uint64_t> number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, a digit 5 gives exactly
    // UINT64_MAX and passes; for a digit 6 the limit drops to 1844674407370955160 and the number
    // is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Splits text at sep; every piece must be non-empty.
std::optional<std::vector<std::string_view>> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    std::string_view piece = text.substr(0, at);
    // This also catches a separator at either end: after "1." the remaining text is empty, and so
    // is its piece.
    if (piece.empty()) return std::nullopt;
    out.push_back(piece);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// True for empty text as well, but split lets no empty identifier through to the comparison.
bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// Two strings of digits by the numbers they stand for, however large:
// without leading zeros the longer is larger, and equal lengths compare as text.
int compareNumerals(std::string_view a, std::string_view b) {
  // For all zeros the search gives npos, which min caps at the size: "000" becomes empty and so
  // equals "0".
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Pre-release identifiers: numeric ones compare as numbers and below
// alphanumeric ones, which compare as text; a shorter list that is a prefix
// of a longer one is lower.
int compareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = allDigits(a[i]);
    const bool bn = allDigits(b[i]);
    if (an && bn) {
      // "beta.10" is above "beta.9": the numeral "10" is longer than "9", where a text comparison
      // would put it lower.
      if (const int c = compareNumerals(a[i], b[i]); c != 0) return c;
      continue;
    }
    if (an != bn) return an ? -1 : 1;
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> parseSemVer(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The metadata has to go before the search for "-", since it may contain one: "1.0.0+build-5" is
  // a release, not a pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    const auto meta = split(text.substr(plus + 1), '.');
    if (!meta) return std::nullopt;
    for (auto id : *meta) {
      if (!std::all_of(id.begin(), id.end(), isIdentifierChar)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  // Only the first "-" separates; later ones belong to the identifiers, so "1.0-rc-1" has the
  // single identifier "rc-1".
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    const auto ids = split(text.substr(dash + 1), '.');
    if (!ids) return std::nullopt;
    for (auto id : *ids) {
      if (!std::all_of(id.begin(), id.end(), isIdentifierChar)) return std::nullopt;
      // Copied, because ids holds views into the caller's text and the SemVer may outlive it.
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto segments = split(text, '.');
  if (!segments) return std::nullopt;
  for (auto s : *segments) {
    const auto n = number(s);
    if (!n) return std::nullopt;
    v.segments.push_back(*n);
  }
  return v;
}

int compareSemVer(const SemVer& a, const SemVer& b) {
  const size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // Padding with zeros makes "1.2" equal to "1.2.0" and lower than "1.2.1".
    const uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    const uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // Here both lists are empty or neither is; two empty ones compare as equal.
  return compareIdentifiers(a.prerelease, b.prerelease);
}

}  // namespace mf::update
