// The HTTP transport: one request in, one response out. Every outside call of
// the program goes through this interface, handed down from main, so that
// tests can answer the calls from a script; CurlTransport (http/curltransport.hpp) is
// the real one.
//
// A transport follows redirects itself, verifies TLS, and, when the request
// names a cookie store, asks it for the cookies of every hop and tells it the
// cookies that every response sets (redirect responses included).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/cookie.hpp"

namespace mf::http {

struct Header {
  std::string name, value;
};

// How long a call may wait. 0 means no limit of that kind.
struct Timeouts {
  long connectMs = 30'000;  // TCP and TLS handshake, per connection
  long headerMs = 0;        // per hop, until the response headers are in
  long totalMs = 0;         // the whole call, redirects included
};

// Receives the body of the final response piece by piece, in order. An error
// ends the call with that error.
using BodySink = std::function<Error(std::string_view piece)>;

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;  // added as given; several of one name all go out
  std::string body;

  CookieStore* cookies = nullptr;  // none: no cookies sent or kept
  Timeouts timeouts;
  bool useProxy = true;          // false: never a proxy, whatever the environment says
  bool readBody = true;          // false: status and headers only, the body is not read
  uint64_t maxBodyBytes = 0;     // 0: no limit; a longer body fails the call
  BodySink bodySink;             // set: the body goes here instead of Response::body
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order
  std::string body;             // empty when the request had a body sink or readBody false
  std::string url;              // the final URL, after redirects

  // The first value of the header, names compared ignoring case; "" when missing.
  std::string header(std::string_view name) const;
};

// The error of a call whose body passed Request::maxBodyBytes; compare with Error::is.
extern const Error ErrBodyTooLarge;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and follows redirects. Any status is a result;
  // transport failures, a body that cannot be read or is too large, and too
  // many redirects are errors. Never throws.
  virtual Result<Response> Do(const Request& request) = 0;
};

}  // namespace mf::http
