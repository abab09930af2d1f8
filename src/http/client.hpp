// The HTTP client: one request, with redirects followed by the client itself,
// TLS always verified, and a cookie store asked before and told after every hop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/cookie.hpp"

namespace mf::http {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;  // added as given; several of one name all go out
  std::string body;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order
  std::string body;
  std::string url;  // the final URL, after redirects

  // The first value of the header, names compared ignoring case; "" when missing.
  std::string header(std::string_view name) const;
};

struct Options {
  long connectTimeoutMs = 30000;  // TCP and TLS handshake, per connection
  long headerTimeoutMs = 0;       // per hop, until the response headers are in; 0: none
  long totalTimeoutMs = 0;        // the whole call, redirects included; 0: none
  bool proxyFromEnvironment = true;  // false: no proxy at all
  std::string caFile;  // PEM trust anchors used instead of the system's; empty: the system's
  bool readBody = true;  // false: status and headers only, the body is not read
  int maxRedirects = 10;
};

// Options with the trust anchors of the settings (MARKFERRY_CA_FILE).
Options defaultOptions();

// The User-Agent sent when a request has none.
inline constexpr const char* kUserAgent = "markferry/1.0.1";

class Client {
 public:
  explicit Client(Options options = defaultOptions(), CookieStore* cookies = nullptr);

  // Sends the request and follows redirects. Any status is a result; transport
  // failures, a body that cannot be read and too many redirects are errors.
  Result<Response> Do(const Request& request);

 private:
  Options options_;
  CookieStore* cookies_;
};

// One "Set-Cookie" line read as RFC 6265 section 5.2 says; nullopt when the
// line must be ignored (no "=", an empty name, control characters).
std::optional<Cookie> parseSetCookie(std::string_view line);

// A cookie date read with the algorithm of RFC 6265 section 5.1.1, as a UTC
// instant; nullopt when it is not one.
std::optional<Instant> parseCookieDate(std::string_view text);

}  // namespace mf::http
