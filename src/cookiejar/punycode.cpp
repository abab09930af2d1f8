// Unicode helpers of host canonicalisation: lower-casing, Punycode (RFC 3492)
// and quoting for error messages.
#include <cstdint>
#include <limits>
#include <vector>

#include "common/utf8.hpp"
#include "cookiejar/internal.hpp"
#include "platform/unicode.hpp"

namespace mf::cookiejar {
namespace {

// decodeAt returns the number of bytes it read, which moves i on. A code point takes at least one
// byte, so s.size() is room enough for the whole result.
std::vector<uint32_t> decodeAll(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    i += utf8::decodeAt(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

bool allAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The longest label and host name that DNS can carry (RFC 1035).
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxHostLength = 253;

// RFC 3492 parameters.
constexpr int64_t kBase = 36;
constexpr int64_t kTMin = 1;
constexpr int64_t kTMax = 26;
constexpr int64_t kSkew = 38;
constexpr int64_t kDamp = 700;
constexpr int64_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr int64_t kMaxDelta = std::numeric_limits<int32_t>::max();

// Base-36 digits: 0 to 25 give a to z and 26 to 35 give 0 to 9, so 10 is k and 26 is 0.
char digit(int64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Derives the bias for the next number from the delta just written, so that deltas of a similar
// size take few digits. The first delta is damped much harder, since the jump from ASCII to the
// first other code point tends to be large. Delta 745 with 6 points: 745 / 700 = 1, plus 1 / 6 =
// 0, then 36 * 1 / 39 = 0, so the bias is 0.
int64_t adapt(int64_t delta, int64_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  int64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

// Maps each code point to exactly one other, so the count of code points stays the same even where
// the byte length changes.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    i += utf8::decodeAt(s, i, cp);
    utf8::append(out, platform::simpleLowercase(cp));
  }
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8::decodeAt(s, i, cp);
    if (n == 1) {  // a byte outside valid UTF-8
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (platform::isGraphic(cp)) {  // letters, marks, numbers, punctuation and symbols
      out.append(s.substr(i, n));
    } else {
      char buf[16];
      const bool wide = cp > 0xFFFF;
      const int digits = wide ? 8 : 4;
      out += wide ? "\\U" : "\\u";
      // Highest digit first, padded with zeros: U+200B fills buf with 200b.
      for (int k = digits - 1; k >= 0; --k) buf[digits - 1 - k] = kHex[(cp >> (4 * k)) & 0xF];
      out.append(buf, static_cast<size_t>(digits));
    }
    i += n;
  }
  out += '"';
  return out;
}

// Writes the prefix, the ASCII characters in order, a hyphen, then for every other character a
// number that says what to insert and where. For bücher after xn--, bcher- comes first; ü (252)
// gives (252 - 128) * 6 = 744, plus 1 for the b before it, and 745 is written as kva.
Result<std::string> encode(std::string_view prefix, std::string_view label) {
  const std::vector<uint32_t> cps = decodeAll(label);
  std::string out(prefix);
  out.reserve(prefix.size() + 1 + 2 * label.size());

  int64_t basic = 0;
  for (uint32_t cp : cps) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      ++basic;
    }
  }
  // A label without ASCII characters gets no hyphen: ü alone becomes tda after the prefix.
  if (basic > 0) out += '-';

  const auto total = static_cast<int64_t>(cps.size());
  int64_t h = basic;
  uint32_t n = kInitialN;
  int64_t delta = 0;
  int64_t bias = kInitialBias;
  while (h < total) {
    uint32_t m = std::numeric_limits<uint32_t>::max();
    for (uint32_t cp : cps) {
      // Code points below n are already written, and h < total means at least one is left, so m
      // always lands on a real one.
      if (cp >= n && cp < m) m = cp;
    }
    // Each value of n stands for h + 1 insertion points, so going from n to m skips them all at
    // once. The 64-bit sum lets the check below see an excess before it could wrap.
    delta += static_cast<int64_t>(m - n) * (h + 1);
    if (delta > kMaxDelta) return Error::make("cookiejar: invalid label " + quote(label));
    n = m;
    for (uint32_t cp : cps) {
      if (cp < n) {
        if (++delta > kMaxDelta) return Error::make("cookiejar: invalid label " + quote(label));
        continue;
      }
      if (cp > n) continue;
      int64_t q = delta;
      // A digit below its threshold t ends the number, so numbers can follow each other without a
      // separator.
      for (int64_t k = kBase;; k += kBase) {
        int64_t t = k - bias;
        if (t < kTMin) t = kTMin;
        if (t > kTMax) t = kTMax;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, h + 1, h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

Result<std::string> toASCII(std::string_view s) {
  if (allAscii(s)) return std::string(s);
  // No name that DNS can carry has a label of more than 63 characters or more
  // than 253 in all. Longer ones are refused before encoding, whose work
  // grows with the square of a label's length.
  if (s.size() > 4 * kMaxHostLength) return Error::make("cookiejar: host name too long");
  std::string out;
  out.reserve(s.size() + 8);
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (allAscii(label)) {
      out.append(label);
    } else {
      // Counted in code points: each adds at least one character to the encoded label, so more
      // than 63 can never fit.
      if (decodeAll(label).size() > kMaxLabelLength) {
        return Error::make("cookiejar: invalid label " + quote(label.substr(0, 4 * kMaxLabelLength)) + "...");
      }
      auto encoded = encode("xn--", label);
      if (!encoded) return encoded.error();
      out += *encoded;
    }
    // Empty labels and a final dot pass through as they stand.
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (out.size() > kMaxHostLength) return Error::make("cookiejar: host name too long");
  return out;
}

}  // namespace mf::cookiejar
