#include "icloud/auth.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/log.hpp"
#include "identity/identity.hpp"

namespace mf::icloud {

json::Ordered toJson(const SignInRequest& r) {
  json::Ordered j;
  j["accountName"] = r.AccountName;
  j["password"] = r.Password;
  j["rememberMe"] = r.RememberMe;
  j["trustTokens"] = json::Ordered::array();
  for (const auto& t : r.TrustTokens) j["trustTokens"].push_back(t);
  return j;
}

json::Ordered toJson(const Post2FaCodeRequest& r) {
  json::Ordered code;
  code["code"] = r.securityCode.Code;
  json::Ordered j;
  j["securityCode"] = std::move(code);
  return j;
}

json::Ordered toJson(const AccountLoginRequest& r) {
  json::Ordered j;
  j["dsWebAuthToken"] = r.DsWebAuthToken;
  j["extended_login"] = r.ExtendedLogin;
  j["trustToken"] = r.TrustToken;
  return j;
}

json::Ordered toJson(const SignInResult& r) {
  json::Ordered j;
  j["AuthType"] = r.AuthType;
  j["XAppleIdSessionId"] = r.XAppleIdSessionId;
  j["XAppleSessionToken"] = r.XAppleSessionToken;
  j["Scnt"] = r.Scnt;
  j["StatusCode"] = r.StatusCode;
  return j;
}

Error readValue(const json::Value& v, ServiceError& out) {
  json::Reader r(v, "ServiceError");
  r.get("code", out.Code);
  r.get("message", out.Message);
  r.get("suppressDismissal", out.SuppressDismissal);
  return r.error();
}

Error readValue(const json::Value& v, SignInResponse& out) {
  json::Reader r(v, "SignInResponse");
  r.get("authType", out.AuthType);
  r.get("serviceErrors", out.ServiceErrors);
  return r.error();
}

Error readValue(const json::Value& v, SignInResult& out) {
  json::Reader r(v, "SignInResult");
  r.get("AuthType", out.AuthType);
  r.get("XAppleIdSessionId", out.XAppleIdSessionId);
  r.get("XAppleSessionToken", out.XAppleSessionToken);
  r.get("Scnt", out.Scnt);
  r.get("StatusCode", out.StatusCode);
  return r.error();
}

Result<SignInResult> readSignInAnswer(const http::Response& response) {
  SignInResponse decoded;
  if (Error e = json::decode(response.body, decoded)) return wrap("sign-in response", e);
  return SignInResult{decoded.AuthType, response.header("X-Apple-ID-Session-Id"),
                      response.header("X-Apple-Session-Token"), response.header("scnt"), response.status};
}

AuthClient::AuthClient(http::Transport& http, Endpoints endpoints, Clock clock)
    : http_(http), endpoints_(std::move(endpoints)), clock_(std::move(clock)) {}

std::vector<http::Header> AuthClient::defaultHeaders() const {
  return getDefaultHeaders(endpoints_.WidgetKey().valueOr(""), identity::timeZoneLabel(clock_().offset));
}

Result<SignInResult> AuthClient::signInWithPassword(const std::string& accountName, const std::string& password,
                                                    const std::optional<std::string>& trustToken,
                                                    http::CookieStore& jar) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  if (auto key = endpoints_.WidgetKey(); !key) return key.error();

  SignInRequest body{accountName, password, true, {}};
  if (trustToken) body.TrustTokens.push_back(*trustToken);

  std::vector<http::Header> headers{{"Access-Control-Allow-Origin", "*"}};
  for (auto& h : defaultHeaders()) headers.push_back(std::move(h));

  auto resp = post(http_, *base + "/appleauth/auth/signin?isRememberMeEnabled=true", std::move(headers),
                   json::write(toJson(body)), jar);
  if (!resp) {
    diag::log().error("sign-in failed: {}", resp.error().message());
    return resp.error();
  }
  // The sign-in answer holds the auth type and service errors; the session
  // identifiers travel in headers and are not logged.
  diag::log().info("sign-in answered {}: {}", resp->status, text::forLog(resp->body));
  return readSignInAnswer(*resp);
}

std::pair<int64_t, Error> AuthClient::Post2FaCode(const std::string& xAppleIDSessionId, const std::string& scnt,
                                                  const std::string& securityCode, http::CookieStore& jar) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return {0, base.error()};
  if (auto key = endpoints_.WidgetKey(); !key) return {0, key.error()};

  auto headers = defaultHeaders();
  headers.push_back({"Host", hostOf(*base)});
  headers.push_back({"X-Apple-ID-Session-Id", xAppleIDSessionId});
  headers.push_back({"scnt", scnt});

  auto resp = post(http_, *base + "/appleauth/auth/verify/trusteddevice/securitycode", std::move(headers),
                   json::write(toJson(Post2FaCodeRequest{{securityCode}})), jar, /*readBody=*/false);
  if (!resp) {
    diag::log().error("security code call failed: {}", resp.error().message());
    return {0, resp.error()};
  }
  diag::log().info("security code answered {}", resp->status);
  return {resp->status, {}};
}

Result<TrustResult> AuthClient::Trust(const std::string& xAppleIDSessionId, const std::string& scnt,
                                      http::CookieStore& jar) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  auto key = endpoints_.WidgetKey();
  if (!key) return key.error();

  auto headers = defaultHeaders();
  headers.push_back(
      {"Referer", *base + "/appleauth/auth/signin?widgetKey=" + *key + "&locale=" + kLocale + "&font=sf"});
  headers.push_back({"Host", hostOf(*base)});
  headers.push_back({"X-Apple-ID-Session-Id", xAppleIDSessionId});
  headers.push_back({"scnt", scnt});

  auto resp = post(http_, *base + "/appleauth/auth/2sv/trust", std::move(headers), {}, jar);
  if (!resp) {
    diag::log().error("trust call failed: {}", resp.error().message());
    return resp.error();
  }
  diag::log().info("trust answered {}: {}", resp->status, text::forLog(resp->body));
  return TrustResult{resp->header("X-Apple-Session-Token"), resp->header("X-Apple-TwoSV-Trust-Token"),
                     resp->status};
}

Result<AccountLoginResult> AuthClient::AccountLogin(const std::string& clientId, const std::string& dsWebAuthToken,
                                                    const std::string& trustToken, http::CookieStore& jar) {
  auto base = endpoints_.SetupBaseUrl();
  if (!base) return base.error();
  auto origin = endpoints_.WebOrigin();
  if (!origin) return origin.error();

  std::vector<http::Header> headers{
      {"Content-Type", "text/plain"},
      {"Referer", *origin + "/"},
      {"Accept", "*/*"},
      {"User-Agent", BrowserUserAgent},
      {"Origin", *origin},
  };
  auto resp = post(http_, *base + "/setup/ws/1/accountLogin?clientId=" + clientId, std::move(headers),
                   json::write(toJson(AccountLoginRequest{dsWebAuthToken, true, trustToken})), jar);
  if (!resp) return resp.error();
  return AccountLoginResult{std::move(resp->body), resp->status};
}

}  // namespace mf::icloud
