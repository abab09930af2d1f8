#include "http/trust.hpp"

namespace mf::http {

// libcurl's built-in CA bundle and directory are the system's own here.
void useSystemTrustAnchors(CURL* /*easy*/) {}

CURLcode useOnlyCaFile(CURL* easy, const char* file) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  // No directory of anchors beside the file.
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  return rc;
}

}  // namespace mf::http
