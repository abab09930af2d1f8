// The cookie record that passes between the HTTP client and a cookie store,
// and the store interface the client calls around every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/instant.hpp"

namespace mf::http {

// One cookie as parsed from a "Set-Cookie" line, or selected for a request.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;    // attribute as received; empty when absent
  std::string Domain;  // attribute as received; empty when absent
  std::optional<Instant> Expires;  // absent when the line had none (or an unreadable one)
  int64_t MaxAge = 0;  // 0: no Max-Age; negative: Max-Age of zero or less; else seconds
  bool Secure = false;
  bool HttpOnly = false;
};

// What the HTTP client asks of a cookie store.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // The cookies to send to url, in the order to send them.
  virtual std::vector<Cookie> Cookies(const std::string& url) = 0;
  // Keeps the cookies that a response to a request for url set.
  virtual void SetCookies(const std::string& url, const std::vector<Cookie>& cookies) = 0;
};

}  // namespace mf::http
