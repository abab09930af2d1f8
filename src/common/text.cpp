/*
 * Converts between native file system paths and UTF-8 text, choosing the UTF-16 or the byte route
 * at compile time from the path's character type. Both ways to text share one converter, whose
 * exact flag decides whether an unrepresentable unit is escaped or ends the conversion with
 * nullopt.
 */
#include "common/text.hpp"

#include <type_traits>

#include "common/utf8.hpp"

namespace mf::text {
namespace {

// Whether paths are UTF-16 (Windows) rather than bytes (POSIX systems).
constexpr bool kWidePaths = std::is_same_v<std::filesystem::path::value_type, wchar_t>;

[[maybe_unused]] bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
[[maybe_unused]] bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The UTF-8 form of UTF-16 code units. An unpaired surrogate is escaped as
// \uDXXX, or makes the answer nullopt when exact.
template <class Units>
std::optional<std::string> fromUtf16(const Units& units, bool exact) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(units.size() + units.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    const auto u = static_cast<uint32_t>(units[i]) & 0xFFFFu;
    if (isHighSurrogate(u) && i + 1 < units.size() && isLowSurrogate(static_cast<uint32_t>(units[i + 1]) & 0xFFFFu)) {
      const auto low = static_cast<uint32_t>(units[i + 1]) & 0xFFFFu;
      // Each surrogate carries ten bits of the code point above 0x10000: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600.
      utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      if (exact) return std::nullopt;
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

// Bytes as UTF-8 text: a byte that is not part of valid UTF-8 is escaped as
// \xNN, or makes the answer nullopt when exact.
[[maybe_unused]] std::optional<std::string> fromBytes(std::string_view bytes, bool exact) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  uint32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8::sequenceAt(bytes, i, cp);
    if (n == 0) {
      if (exact) return std::nullopt;
      const auto c = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      // Skips a single byte, so valid text right after a bad one survives: C3 41 becomes \xc3A.
      // Backslashes already in the name are not doubled, so the escaped form cannot be reliably
      // turned back.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

template <class Native>
std::optional<std::string> toUtf8(const Native& native, bool exact) {
  // The branch must depend on a template parameter, or the one not taken would still have to
  // compile for this platform's string type.
  if constexpr (kWidePaths) {
    return fromUtf16(native, exact);
  } else {
    return fromBytes(native, exact);
  }
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view utf8Text) {
  std::filesystem::path::string_type native;
  if constexpr (kWidePaths) {
    native.reserve(utf8Text.size());
    uint32_t cp = 0;
    for (size_t i = 0; i < utf8Text.size();) {
      i += utf8::decodeAt(utf8Text, i, cp);
      if (cp >= 0x10000) {
        // Code points past the 16-bit range become two units: 0x1D11E leaves 0xD11E, which splits
        // into D834 and DD1E.
        cp -= 0x10000;
        native += static_cast<std::filesystem::path::value_type>(0xD800 + (cp >> 10));
        native += static_cast<std::filesystem::path::value_type>(0xDC00 + (cp & 0x3FF));
      } else {
        native += static_cast<std::filesystem::path::value_type>(cp);
      }
    }
  } else {
    native.assign(utf8Text.begin(), utf8Text.end());
  }
  return std::filesystem::path(std::move(native));
}

// Without exact the converters never return nullopt, so the result can be dereferenced unchecked.
std::string pathUtf8(const std::filesystem::path& p) { return *toUtf8(p.native(), false); }

std::optional<std::string> exactPathUtf8(const std::filesystem::path& p) { return toUtf8(p.native(), true); }

}  // namespace mf::text
