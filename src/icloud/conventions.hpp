// How every call to Apple's services is made: endpoint settings, the browser
// identity, the standard headers of the identity service, and one POST with
// the session's cookie jar attached.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "http/client.hpp"
#include "http/cookie.hpp"

namespace mf::icloud {

// The desktop Safari that the iCloud web application runs in.
inline constexpr const char* BrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.1 (KHTML, like Gecko) Version/10.1.2 "
    "Safari/603.3.1";
inline constexpr const char* kLocale = "en_us";
inline constexpr const char* kAccountCountry = "US";
inline constexpr const char* kClientInfoVersion = "1.1";

// The endpoint settings; each fails with a clear error when malformed.
Result<std::string> IdentityBaseUrl();
Result<std::string> SetupBaseUrl();
Result<std::string> WebOrigin();
Result<std::string> WidgetKey();

// The authority (host, and port when the URL names one) of an absolute URL.
std::string hostOf(const std::string& url);

// The client-info record: F, L, U, V, Z; Z is the time-zone label read now.
std::map<std::string, std::string> getxAppleIFDClientInfo();
// The client-info record as compact JSON, keys in ascending order.
std::string clientInfoText();

// The standard headers of the identity-service calls, built anew per request.
std::vector<http::Header> getDefaultHeaders();

// One POST to url with the given headers and body, the jar as cookie store.
// The status is returned untested; transport and body-read failures are errors.
Result<http::Response> post(const std::string& url, std::vector<http::Header> headers, std::string body,
                            http::CookieStore& jar, bool readBody = true);
// The same for a GET without a body.
Result<http::Response> get(const std::string& url, std::vector<http::Header> headers, http::CookieStore& jar,
                           bool readBody = true);

}  // namespace mf::icloud
