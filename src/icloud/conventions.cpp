#include "icloud/conventions.hpp"

#include "app/identity.hpp"
#include "config/settings.hpp"

namespace mf::icloud {
namespace {

// Apple's calls set no deadline of their own; these only keep a silent
// service from holding a command for ever.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kTotalTimeoutMs = 120'000;

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> IdentityBaseUrl() {
  auto v = config::current().identityBaseUrl.get();
  if (!v) return v;
  return trimSlash(*v);
}
Result<std::string> SetupBaseUrl() {
  auto v = config::current().setupBaseUrl.get();
  if (!v) return v;
  return trimSlash(*v);
}
Result<std::string> WebOrigin() {
  auto v = config::current().webOrigin.get();
  if (!v) return v;
  return trimSlash(*v);
}
Result<std::string> WidgetKey() { return config::current().widgetKey.get(); }

std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return authority;
}

std::map<std::string, std::string> getxAppleIFDClientInfo() {
  return {
      {"V", kClientInfoVersion}, {"F", ""}, {"U", BrowserUserAgent}, {"L", kLocale}, {"Z", app::GetTimeZone()},
  };
}

std::string clientInfoText() {
  json::Ordered j = json::Ordered::object();
  for (const auto& [k, v] : getxAppleIFDClientInfo()) j[k] = v;  // std::map: ascending keys
  return json::write(j);
}

std::vector<http::Header> getDefaultHeaders() {
  return {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"X-Apple-Widget-Key", WidgetKey().valueOr("")},
      {"X-Apple-I-FD-Client-Info", clientInfoText()},
      {"X-Apple-ID-Account-Country", kAccountCountry},
  };
}

Result<http::Response> post(const std::string& url, std::vector<http::Header> headers, std::string body,
                            http::CookieStore& jar, bool readBody) {
  http::Options options = http::defaultOptions();
  options.connectTimeoutMs = kConnectTimeoutMs;
  options.totalTimeoutMs = kTotalTimeoutMs;
  options.readBody = readBody;
  http::Client client(options, &jar);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  return client.Do(request);
}

}  // namespace mf::icloud
