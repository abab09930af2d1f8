// Small text helpers shared by the protocol code: ASCII case folding, the
// trimming of HTTP's optional white space, control characters, and the one
// way between paths and text.
#pragma once

#include <filesystem>
#include <optional>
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

// The value of a hexadecimal digit, or -1 for any other character (or for an
// end of input given as a negative value).
constexpr int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

// Text from outside, made fit for one log line: control characters and
// backslashes escaped (\n, \x01, ...), and cut after limit bytes with a note
// of the full size, so that an answer can neither forge a line nor flood the
// log.
inline std::string forLog(std::string_view s, size_t limit = 200) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const std::string_view shown = s.substr(0, limit);
  out.reserve(shown.size() + 16);
  for (char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// Paths and text. A path is a std::filesystem::path from the platform layer
// on: UTF-16 on Windows, bytes on POSIX systems. Text becomes a path, and a
// path text, only through the three functions below, never through
// path(std::string) or path::string(), which on Windows read and write text
// in the C runtime's code page (a name such as "José" comes out as "JosÃ©").

// The path that UTF-8 text names (a setting, say). POSIX systems: the bytes as
// they are. Windows: the text decoded as UTF-8, a byte that is not UTF-8 as
// U+FFFD.
std::filesystem::path pathFromUtf8(std::string_view utf8);

// A path as UTF-8 text for messages and logs. Never fails: what has no UTF-8
// form shows escaped, a byte that is not UTF-8 as \xNN (POSIX systems), an
// unpaired surrogate as \uDXXX (Windows).
std::string pathUtf8(const std::filesystem::path& p);

// A path as UTF-8 text that names exactly the same file, for text that
// another program turns back into a path (the browser's manifest); nullopt
// when the path has no such form.
std::optional<std::string> exactPathUtf8(const std::filesystem::path& p);

}  // namespace mf::text
