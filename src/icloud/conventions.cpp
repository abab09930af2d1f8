#include "icloud/conventions.hpp"

#include "common/jsonwriter.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace mf::icloud {
namespace {

Result<std::string> withoutTrailingSlash(const config::Setting& setting) {
  auto v = setting.get();
  if (!v) return v;
  std::string s = std::move(*v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

ICloudDomain domainNamed(std::string_view name) {
  return text::equalFoldAscii(name, kChinaDomainName) ? ICloudDomain::china : ICloudDomain::global;
}

const char* nameOf(ICloudDomain domain) { return domain == ICloudDomain::china ? kChinaDomainName : "iCloud.com"; }

Endpoints Endpoints::fromSettings(const config::Settings& settings) {
  return {settings.identityBaseUrl,   settings.setupBaseUrl,      settings.webOrigin,
          settings.widgetKey,         settings.chinaSetupBaseUrl, settings.chinaWebOrigin};
}

Result<std::string> Endpoints::IdentityBaseUrl() const { return withoutTrailingSlash(identityService); }
Result<std::string> Endpoints::SetupBaseUrl(ICloudDomain domain) const {
  return withoutTrailingSlash(domain == ICloudDomain::china ? chinaSetupService : setupService);
}
Result<std::string> Endpoints::WebOrigin(ICloudDomain domain) const {
  return withoutTrailingSlash(domain == ICloudDomain::china ? chinaWebApplication : webApplication);
}
Result<std::string> Endpoints::WidgetKey() const { return widget.get(); }

std::string hostOf(const std::string& url) {
  auto parts = parseUrl(url);
  return parts ? parts->hostPort : std::string();
}

std::map<std::string, std::string> getxAppleIFDClientInfo(const std::string& timeZone) {
  return {
      {"V", kClientInfoVersion}, {"F", ""}, {"U", BrowserUserAgent}, {"L", kLocale}, {"Z", timeZone},
  };
}

std::string clientInfoText(const std::string& timeZone) {
  json::Ordered j = json::Ordered::object();
  for (const auto& [k, v] : getxAppleIFDClientInfo(timeZone)) j[k] = v;  // std::map: ascending keys
  return json::write(j);
}

std::vector<http::Header> getDefaultHeaders(const std::string& widgetKey, const std::string& timeZone) {
  return {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"X-Apple-Widget-Key", widgetKey},
      {"X-Apple-I-FD-Client-Info", clientInfoText(timeZone)},
      {"X-Apple-ID-Account-Country", kAccountCountry},
  };
}

Result<http::Response> call(http::Transport& http, const char* method, const std::string& url,
                            std::vector<http::Header> headers, std::string body, http::CookieStore& jar,
                            bool readBody) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.cookies = &jar;
  request.timeouts.connectMs = kConnectTimeoutMs;
  request.timeouts.totalMs = kTotalTimeoutMs;
  request.readBody = readBody;
  return http.Do(request);
}

Result<http::Response> post(http::Transport& http, const std::string& url, std::vector<http::Header> headers,
                            std::string body, http::CookieStore& jar, bool readBody) {
  return call(http, "POST", url, std::move(headers), std::move(body), jar, readBody);
}

Result<http::Response> get(http::Transport& http, const std::string& url, std::vector<http::Header> headers,
                           http::CookieStore& jar, bool readBody) {
  return call(http, "GET", url, std::move(headers), {}, jar, readBody);
}

}  // namespace mf::icloud
