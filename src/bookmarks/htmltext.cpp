// HTML escaping and unescaping of text. Both work byte by byte: every byte
// they look for is ASCII, and in UTF-8 an ASCII byte never occurs inside a
// multi-byte character, so other bytes (valid UTF-8 or not) are copied as they
// are.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "bookmarks/encoder.hpp"
#include "common/utf8.hpp"

namespace mf::bookmarks {
namespace {

// The table holds its bytes rather than pointers to them: pointers would be
// relocated, and so copied into the process, at every start of the program,
// over some 70 KiB that most commands never read. The longest name has 32
// bytes and the longest value 6; a longer one would not compile.
struct NamedReference {
  char nameBytes[33];  // without the "&"; ends in ";" unless a legacy name
  uint8_t nameSize;
  char valueBytes[7];  // UTF-8
  uint8_t valueSize;

  constexpr std::string_view name() const { return {nameBytes, nameSize}; }
  constexpr std::string_view value() const { return {valueBytes, valueSize}; }
};

#include "bookmarks/namedrefs.inc"

static_assert(std::is_sorted(std::begin(kNamedReferences), std::end(kNamedReferences),
                             [](const NamedReference& a, const NamedReference& b) { return a.name() < b.name(); }));

// Numeric references to 0x80-0x9F stand for the character of that byte in
// Windows-1252; the five bytes that it leaves undefined keep their C1 control.
constexpr uint32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that a numeric reference to number stands for.
uint32_t numericReference(uint32_t number) {
  if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) return utf8::kReplacement;
  if (number >= 0x80 && number <= 0x9F) return kWindows1252[number - 0x80];
  return number;
}

// Reads a numeric reference from text[at], just after "&#". On success appends
// its character and returns the length read ("x", digits, an optional ";");
// returns 0 when no digit follows.
size_t readNumericReference(std::string_view text, size_t at, std::string& out) {
  size_t i = at;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const size_t digits = i;
  uint32_t number = 0;
  for (; i < text.size(); ++i) {
    const int v = hex ? hexValue(text[i]) : (isDigit(text[i]) ? text[i] - '0' : -1);
    if (v < 0) break;
    // Past U+10FFFF the exact value no longer matters; stop growing it.
    if (number <= 0x10FFFF) number = number * (hex ? 16u : 10u) + static_cast<uint32_t>(v);
  }
  if (i == digits) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  utf8::append(out, numericReference(number));
  return i - at;
}

// Finds the longest name of the table that text[at...] starts with. The
// entries that share the first k characters of the text form one run of the
// sorted table; each further character narrows the run, and a name of exactly
// k + 1 characters, if there is one, opens it.
const NamedReference* longestNamedReference(std::string_view text, size_t at) {
  const NamedReference* lo = std::begin(kNamedReferences);
  const NamedReference* hi = std::end(kNamedReferences);
  const NamedReference* found = nullptr;
  for (size_t k = 0; k < kLongestReferenceName && at + k < text.size(); ++k) {
    const char c = text[at + k];
    lo = std::lower_bound(lo, hi, c, [k](const NamedReference& r, char ch) {
      return r.name().size() <= k || r.name()[k] < ch;
    });
    hi = std::upper_bound(lo, hi, c, [k](char ch, const NamedReference& r) { return ch < r.name()[k]; });
    if (lo == hi) break;
    if (lo->name().size() == k + 1) found = lo;
  }
  return found;
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UnescapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    out.append(text.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
    // Whatever does not make a reference stays text: the "&" is written and
    // reading goes on just after it.
    if (i < text.size() && text[i] == '#') {
      if (size_t n = readNumericReference(text, i + 1, out)) {
        i += 1 + n;
        continue;
      }
    } else if (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]))) {
      if (const NamedReference* ref = longestNamedReference(text, i)) {
        out.append(ref->value());
        i += ref->name().size();
        continue;
      }
    }
    out += '&';
  }
  return out;
}

}  // namespace mf::bookmarks
