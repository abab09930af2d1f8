// UTF-8: the program's one decoder and encoder. Invalid sequences (stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF,
// truncated sequences) are never decoded as anything but U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mf::utf8 {

inline constexpr uint32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i], with its code point in cp; 0
// when the byte there does not start one (cp is then U+FFFD).
size_t sequenceAt(std::string_view s, size_t i, uint32_t& cp);

// The code point at s[i] and how many bytes it takes; an invalid byte is
// U+FFFD and takes one byte.
inline size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
  const size_t n = sequenceAt(s, i, cp);
  return n == 0 ? 1 : n;
}

// Whether s is valid UTF-8 throughout.
bool valid(std::string_view s);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string sanitize(std::string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void append(std::string& out, uint32_t cp);

}  // namespace mf::utf8
