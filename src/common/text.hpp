// Small text helpers shared by the protocol code: ASCII case folding, the
// trimming of HTTP's optional white space, and control characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mf::text {

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when compared ignoring the case of ASCII letters.
constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Without leading and trailing spaces and horizontal tabs.
constexpr std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether s holds a control character other than horizontal tab: such a text
// cannot travel in an HTTP header (nor a cookie, which goes back in one).
constexpr bool hasControl(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return true;
  }
  return false;
}

// A path as UTF-8 text, for messages and for libraries that take UTF-8 names.
// Never throws, whatever the names hold.
inline std::string pathUtf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace mf::text
