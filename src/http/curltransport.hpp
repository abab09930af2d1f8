// The real HTTP transport, over libcurl: https only, TLS always verified,
// redirects followed by the transport itself under the rules of
// http/redirect.hpp (never off https, nothing but the URL to another origin).
// TLS secrets are never written out (SSLKEYLOGFILE is ignored).
//
// A transport keeps its connections for its life (one command): the calls of
// a command to one host share one TCP and TLS connection, the trust anchors
// are read once, and a connection that the server closed is made anew. Every
// call still sets its own options (time-outs, proxy rule, headers, cookies)
// from nothing, so a call never inherits another's.
#pragma once

#include <memory>
#include <mutex>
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
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> Do(const Request& request) override;

 private:
  // The libcurl handle whose connection cache, TLS sessions and trust
  // anchors the calls share; made at the first call. A call that finds it in
  // use (from another thread) takes a handle of its own.
  struct Shared;
  CurlOptions options_;
  std::unique_ptr<Shared> shared_;
  std::mutex sharedInUse_;
};

}  // namespace mf::http
