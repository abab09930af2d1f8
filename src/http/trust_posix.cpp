#include "http/trust.hpp"

namespace mf::http {

// libcurl's built-in CA bundle and directory are the system's own here.
void useSystemTrustAnchors(CURL* /*easy*/) {}

}  // namespace mf::http
