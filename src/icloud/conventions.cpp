#include "icloud/conventions.hpp"

#include "app/identity.hpp"
#include "common/url.hpp"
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
  auto parts = parseUrl(url);
  return parts ? parts->hostPort : std::string();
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

namespace {

Result<http::Response> send(const char* method, const std::string& url, std::vector<http::Header> headers,
                            std::string body, http::CookieStore& jar, bool readBody) {
  http::Options options = http::defaultOptions();
  options.connectTimeoutMs = kConnectTimeoutMs;
  options.totalTimeoutMs = kTotalTimeoutMs;
  options.readBody = readBody;
  http::Client client(options, &jar);
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  return client.Do(request);
}

}  // namespace

Result<http::Response> post(const std::string& url, std::vector<http::Header> headers, std::string body,
                            http::CookieStore& jar, bool readBody) {
  return send("POST", url, std::move(headers), std::move(body), jar, readBody);
}

Result<http::Response> get(const std::string& url, std::vector<http::Header> headers, http::CookieStore& jar,
                           bool readBody) {
  return send("GET", url, std::move(headers), {}, jar, readBody);
}

}  // namespace mf::icloud
