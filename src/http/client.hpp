// The real HTTP transport, over libcurl: redirects followed by the transport
// itself (301/302 turn a POST into a GET, 303 anything but GET and HEAD, 307
// and 308 keep method and body; headers that belong to one server do not
// follow a redirect to another), TLS always verified, a fresh connection cache
// per call.
#pragma once

#include <string>

#include "http/transport.hpp"

namespace mf::http {

struct CurlOptions {
  std::string caFile;         // PEM trust anchors used instead of the system's; empty: the system's
  std::string userAgent;      // sent when a request names none
  int maxRedirects = 10;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options);
  Result<Response> Do(const Request& request) override;

 private:
  CurlOptions options_;
};

}  // namespace mf::http
