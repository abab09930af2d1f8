// How every call to Apple's services is made: endpoint settings, the browser
// identity, the standard headers of the identity service, and one POST with
// the session's cookie jar attached.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "config/settings.hpp"
#include "http/cookie.hpp"
#include "http/transport.hpp"

namespace mf::icloud {

// The desktop Safari that the iCloud web application runs in.
inline constexpr const char* BrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.1 (KHTML, like Gecko) Version/10.1.2 "
    "Safari/603.3.1";
inline constexpr const char* kLocale = "en_us";
inline constexpr const char* kAccountCountry = "US";
inline constexpr const char* kClientInfoVersion = "1.1";

// Apple's calls set no deadline of their own; these only keep a silent
// service from holding a command for ever.
inline constexpr long kConnectTimeoutMs = 30'000;
inline constexpr long kTotalTimeoutMs = 120'000;

// Where an account's iCloud lives. Accounts of the China mainland are served
// by iCloud.com.cn: its own setup service and web origin, which the account
// login names ("domainToUse") and the session keeps using from then on.
enum class ICloudDomain { global, china };
inline constexpr const char* kChinaDomainName = "iCloud.com.cn";

// The domain a "domainToUse" value names; global for any other value.
ICloudDomain domainNamed(std::string_view name);
// The name kept with the account: "iCloud.com" or kChinaDomainName.
const char* nameOf(ICloudDomain domain);

// The endpoint settings, handed down from main. Each accessor fails with a
// clear error naming the setting when its value is malformed or empty.
struct Endpoints {
  config::Setting identityService;  // Apple's identity service: scheme and host
  config::Setting setupService;     // the iCloud setup service
  config::Setting webApplication;   // the iCloud web application's origin
  config::Setting widget;           // its widget key: 32 lower-case hexadecimal digits
  config::Setting chinaSetupService{};    // the setup service of iCloud.com.cn
  config::Setting chinaWebApplication{};  // the web application's origin there

  static Endpoints fromSettings(const config::Settings& settings);

  // The URLs without a trailing "/".
  Result<std::string> IdentityBaseUrl() const;
  Result<std::string> SetupBaseUrl(ICloudDomain domain = ICloudDomain::global) const;
  Result<std::string> WebOrigin(ICloudDomain domain = ICloudDomain::global) const;
  Result<std::string> WidgetKey() const;
};

// The authority (host, and port when the URL names one) of an absolute URL.
std::string hostOf(const std::string& url);

// The client-info record: F, L, U, V and Z, the time-zone label given.
std::map<std::string, std::string> getxAppleIFDClientInfo(const std::string& timeZone);
// The client-info record as compact JSON, keys in ascending order.
std::string clientInfoText(const std::string& timeZone);

// The standard headers of the identity-service calls, built anew per request.
std::vector<http::Header> getDefaultHeaders(const std::string& widgetKey, const std::string& timeZone);

// One call (method "GET", "POST", "PUT") to url with the given headers and
// body through http, the jar as cookie store and Apple's time-outs. The status
// is returned untested; transport and body-read failures are errors.
Result<http::Response> call(http::Transport& http, const char* method, const std::string& url,
                            std::vector<http::Header> headers, std::string body, http::CookieStore& jar,
                            bool readBody = true);
// The same as a POST.
Result<http::Response> post(http::Transport& http, const std::string& url, std::vector<http::Header> headers,
                            std::string body, http::CookieStore& jar, bool readBody = true);
// The same for a GET without a body.
Result<http::Response> get(http::Transport& http, const std::string& url, std::vector<http::Header> headers,
                           http::CookieStore& jar, bool readBody = true);

}  // namespace mf::icloud
