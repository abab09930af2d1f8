// The real HTTP transport, over libcurl: https only, TLS always verified,
// redirects followed by the transport itself under the rules of
// http/redirect.hpp (never off https, nothing but the URL to another origin),
// a fresh connection cache per call. TLS secrets are never written out
// (SSLKEYLOGFILE is ignored).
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
