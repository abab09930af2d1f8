#include "http/trust.hpp"

namespace mf::http {
namespace {

// Schannel checks whether the server's certificates were revoked. Where no
// answer can be had (revocation servers out of reach, or a certificate that
// names none) the check gives way instead of failing the call, as Windows'
// own HTTP clients do; a certificate known to be revoked still fails it.
void revocationBestEffort(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

}  // namespace

// libcurl is built with Schannel, which verifies servers against the
// certificate store of Windows.
void useSystemTrustAnchors(CURL* easy) { revocationBestEffort(easy); }

// With a CA file, the chain is verified against the file's certificates alone.
// Schannel has no directories of anchors to turn off.
CURLcode useOnlyCaFile(CURL* easy, const char* file) {
  const CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (rc == CURLE_OK) revocationBestEffort(easy);
  return rc;
}

}  // namespace mf::http
