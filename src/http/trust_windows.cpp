#include "http/trust.hpp"

namespace mf::http {

// libcurl is built with Schannel, which verifies servers against the
// certificate store of Windows: nothing to add.
void useSystemTrustAnchors(CURL* /*easy*/) {}

// With a CA file, Schannel verifies the chain against the file's certificates
// alone. Schannel has no directories of anchors to turn off.
CURLcode useOnlyCaFile(CURL* easy, const char* file) { return curl_easy_setopt(easy, CURLOPT_CAINFO, file); }

}  // namespace mf::http
