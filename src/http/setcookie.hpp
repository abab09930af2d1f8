// Reading "Set-Cookie" lines and cookie dates as RFC 6265 says.
#pragma once

#include <optional>
#include <string_view>

#include "common/instant.hpp"
#include "http/cookie.hpp"

namespace mf::http {

// One "Set-Cookie" line read as RFC 6265 section 5.2 says; nullopt when the
// line must be ignored (no "=", an empty name, control characters).
std::optional<Cookie> parseSetCookie(std::string_view line);

// A cookie date read with the algorithm of RFC 6265 section 5.1.1, as a UTC
// instant; nullopt when it is not one.
std::optional<Instant> parseCookieDate(std::string_view text);

}  // namespace mf::http
