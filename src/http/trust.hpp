// Where TLS trust anchors come from when no CA file is configured.
#pragma once

#include <curl/curl.h>

namespace mf::http {

// Points the transfer at the operating system's trust anchors.
void useSystemTrustAnchors(CURL* easy);

}  // namespace mf::http
