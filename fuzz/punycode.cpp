// Punycode (RFC 3492) of host-name labels: the jar's canonical hosts come from
// request URLs and from the Domain attributes of Apple's "Set-Cookie" lines.
//
// Invariants: an encoded label is ASCII and decodes, with the decoder of RFC
// 3492 section 6.2 written here, to the label's code points (invalid UTF-8
// bytes read as U+FFFD); encoding fails only when the deltas could pass the
// 32-bit bound. toASCII keeps the labels' dots, leaves ASCII labels as they
// are and writes every other label as "xn--" and its Punycode.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/utf8.hpp"
#include "cookiejar/internal.hpp"

namespace mf {
namespace {

constexpr uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint64_t kMaxInt = INT32_MAX;

uint64_t adapt(uint64_t delta, uint64_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::optional<uint64_t> digitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return std::nullopt;
}

// RFC 3492, 6.2; nullopt for bad input or overflow.
std::optional<std::vector<uint32_t>> decode(std::string_view in) {
  std::vector<uint32_t> out;
  uint64_t n = 128, i = 0, bias = 72;
  const size_t delimiter = in.rfind('-');
  size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (char c : in.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(c));
    }
    pos = delimiter + 1;
  }
  while (pos < in.size()) {
    const uint64_t oldi = i;
    uint64_t w = 1;
    for (uint64_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      const auto digit = digitValue(in[pos++]);
      if (!digit) return std::nullopt;
      i += *digit * w;
      if (i > kMaxInt) return std::nullopt;
      const uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (*digit < t) break;
      w *= kBase - t;
      if (w > kMaxInt) return std::nullopt;
    }
    const uint64_t count = out.size() + 1;
    bias = adapt(i - oldi, count, oldi == 0);
    n += i / count;
    if (n > 0x10FFFF) return std::nullopt;
    i %= count;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<uint32_t>(n));
    ++i;
  }
  return out;
}

std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    i += utf8::decodeAt(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::vector<std::string_view> labels(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

void checkLabel(std::string_view label) {
  const std::vector<uint32_t> expected = codePoints(label);
  auto encoded = cookiejar::encode("", label);
  if (!encoded) {
    uint64_t highest = 0;
    for (uint32_t cp : expected) highest = std::max<uint64_t>(highest, cp);
    // Each delta is at most (highest - 128) * (length + 1), plus one per code point and round.
    FUZZ_CHECK(highest * (expected.size() + 1) + 2 * expected.size() + 2 > kMaxInt);
    return;
  }
  FUZZ_CHECK(ascii(*encoded));
  const auto decoded = decode(*encoded);
  FUZZ_CHECK(decoded && *decoded == expected);
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view host = fuzz::text(data, size);

  const auto parts = labels(host);
  for (std::string_view label : parts) checkLabel(label);

  auto converted = cookiejar::toASCII(host);
  if (!converted) return 0;
  FUZZ_CHECK(ascii(*converted));
  const auto convertedParts = labels(*converted);
  FUZZ_CHECK(convertedParts.size() == parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (ascii(parts[i])) {
      FUZZ_CHECK(convertedParts[i] == parts[i]);
    } else {
      FUZZ_CHECK(convertedParts[i].starts_with("xn--"));
      const auto decoded = decode(convertedParts[i].substr(4));
      FUZZ_CHECK(decoded && *decoded == codePoints(parts[i]));
    }
  }
  return 0;
}
