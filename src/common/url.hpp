// Splitting an absolute URL into the parts the program looks at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mf {

struct Url {
  std::string scheme;    // lower-cased
  std::string hostPort;  // the authority without user information, as written
  std::string path;      // as written, without query and fragment
};

// Splits an absolute URL; nullopt when it has no scheme.
std::optional<Url> parseUrl(std::string_view url);

// Whether url is an absolute http or https URL with a host and without white
// space or control characters.
bool isHttpUrl(std::string_view url);

}  // namespace mf
