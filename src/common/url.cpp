#include "common/url.hpp"

#include "common/text.hpp"

namespace mf {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Url> parseUrl(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  Url u;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme += text::lowerAscii(c);
  }
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes first, so that a slash or question mark inside it is not taken for a
  // delimiter.
  rest = rest.substr(0, rest.find('#'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last @ ends the user information: a@b@host leaves host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    u.hostPort = std::string(authority);
  }
  u.path = std::string(rest.substr(0, rest.find('?')));
  return u;
}

bool isHttpUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const auto u = parseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  // "//" must follow the scheme, and the host may not be empty.
  if (url.substr(u->scheme.size(), 3) != "://") return false;
  const std::string_view hostPort = u->hostPort;
  return !hostPort.empty() && hostPort.front() != ':';
}

}  // namespace mf
