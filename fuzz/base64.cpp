// Base64, which carries the envelope's payload and the bookmark fields.
//
// Invariants: encoding then decoding gives the bytes back; decode and
// decodePrefix agree with a plain reading of RFC 4648 written here (line
// breaks skipped, padding only at the end of the last group): the same bytes
// for valid text, and for invalid text an error with the bytes of the
// complete groups before the first bad one. A padded group ends the text: it
// is kept, and anything but a line break after it is the bad part.
#include <optional>
#include <string>

#include "check.hpp"
#include "common/base64.hpp"

namespace mf {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Plain {
  std::string bytes;
  bool valid = false;
};

Plain plainDecode(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (c != '\r' && c != '\n') chars += c;
  }
  Plain out;
  for (size_t i = 0; i < chars.size(); i += 4) {
    if (i + 4 > chars.size()) return out;
    const std::string_view g = std::string_view(chars).substr(i, 4);
    size_t pad = 0;
    if (g[3] == '=') pad = g[2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = k < 4 - pad ? sextet(g[k]) : 0;
      if (v < 0) return out;
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out.bytes += static_cast<char>(n >> 16);
    if (pad < 2) out.bytes += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out.bytes += static_cast<char>(n & 0xff);
    if (pad > 0 && i + 4 < chars.size()) return out;
  }
  out.valid = true;
  return out;
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view input = fuzz::text(data, size);

  const std::string encoded = base64::encode(input);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  const auto back = base64::decode(encoded);
  FUZZ_CHECK(back && *back == input);

  const Plain plain = plainDecode(input);
  const base64::Decoded prefix = base64::decodePrefix(input);
  const auto whole = base64::decode(input);
  FUZZ_CHECK(plain.valid == !prefix.error && plain.valid == whole.has_value());
  FUZZ_CHECK(prefix.bytes == plain.bytes);
  if (whole) FUZZ_CHECK(*whole == plain.bytes);
  return 0;
}
