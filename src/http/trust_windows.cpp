#include "http/trust.hpp"

namespace mf::http {

// An OpenSSL build of libcurl has no system store on Windows unless it is told
// to read the certificate store of the operating system.
void useSystemTrustAnchors(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace mf::http
