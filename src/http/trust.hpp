// Where TLS trust anchors come from: the operating system's, or only those of
// a configured CA file.
#pragma once

#include <curl/curl.h>

namespace mf::http {

// Points the transfer at the operating system's trust anchors.
void useSystemTrustAnchors(CURL* easy);

// Makes the certificates of the PEM file the only trust anchors of the
// transfer; an error when the TLS back end cannot do that.
CURLcode useOnlyCaFile(CURL* easy, const char* file);

}  // namespace mf::http
