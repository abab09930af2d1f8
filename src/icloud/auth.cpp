#include "icloud/auth.hpp"

#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "config/log.hpp"
#include "identity/identity.hpp"
#include "platform/unicode.hpp"

namespace mf::icloud {
namespace {

constexpr const char* kSecondFactorPath = "/appleauth/auth";
constexpr const char* kDeviceCodePath = "/appleauth/auth/verify/trusteddevice/securitycode";
constexpr const char* kPhonePath = "/appleauth/auth/verify/phone";
constexpr const char* kRepairPath = "/appleauth/auth/repair/complete";
constexpr const char* kTrustPath = "/appleauth/auth/2sv/trust";

// Account-login answers that name a domain are small; a full account record is not read for it.
constexpr size_t kMaxDomainAnswer = 16 * 1024;

// The iCloud domain an account-login answer sends the account to: its
// "domainToUse", or the China mainland setup service when the answer came
// from there after a redirect, or redirects there. "" for none.
std::string domainToUse(const http::Response& answer, const Endpoints& endpoints) {
  if (auto china = endpoints.SetupBaseUrl(ICloudDomain::china); china && !china->empty()) {
    const std::string chinaHost = hostOf(*china);
    const std::string location = answer.header("Location");
    if (hostOf(answer.url) == chinaHost || (!location.empty() && hostOf(location) == chinaHost)) {
      return kChinaDomainName;
    }
  }
  if (answer.body.empty() || answer.body.size() > kMaxDomainAnswer || answer.body.front() != '{') return {};
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return {};
  json::Reader r(*doc, "account login answer");
  std::string domain;
  r.get("domainToUse", domain);
  return r.error() ? std::string() : domain;
}

}  // namespace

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
  j["XAppleAuthAttributes"] = r.XAppleAuthAttributes;
  j["CodeMode"] = r.CodeMode;
  j["PhoneNumberId"] = r.PhoneNumberId;
  j["Domain"] = r.Domain;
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
  r.get("XAppleAuthAttributes", out.XAppleAuthAttributes);
  r.get("CodeMode", out.CodeMode);
  r.get("PhoneNumberId", out.PhoneNumberId);
  r.get("Domain", out.Domain);
  return r.error();
}

std::string SignInResult::absorb(const http::Response& answer) {
  const auto take = [&](const char* name, std::string& kept) {
    if (std::string value = answer.header(name); !value.empty()) kept = std::move(value);
  };
  take("X-Apple-ID-Session-Id", XAppleIdSessionId);
  take("X-Apple-Session-Token", XAppleSessionToken);
  take("scnt", Scnt);
  take("X-Apple-Auth-Attributes", XAppleAuthAttributes);
  return answer.header("X-Apple-TwoSV-Trust-Token");
}

long identityStatus(const http::Response& answer) {
  if (answer.status != 200) return answer.status;
  const std::string rscd = answer.header("X-Apple-I-Rscd");
  if (rscd.size() != 3 || rscd.find_first_not_of("0123456789") != std::string::npos) return answer.status;
  const long status = std::stol(rscd);
  return status >= 100 ? status : answer.status;
}

std::string srpAccountName(std::string_view accountName) {
  std::string out;
  out.reserve(accountName.size());
  for (size_t i = 0; i < accountName.size();) {
    uint32_t cp = 0;
    i += utf8::decodeAt(accountName, i, cp);
    utf8::append(out, cp < 0x80 ? static_cast<uint32_t>(text::lowerAscii(static_cast<char>(cp)))
                                : platform::simpleLowercase(cp));
  }
  return out;
}

Result<SignInResult> readSignInAnswer(const http::Response& response) {
  SignInResponse decoded;
  if (Error e = json::decode(response.body, decoded)) return wrap("sign-in response", e);
  SignInResult result;
  result.AuthType = std::move(decoded.AuthType);
  result.absorb(response);
  result.StatusCode = identityStatus(response);
  return result;
}

Error readValue(const json::Value& v, TrustedPhoneNumber& out) {
  json::Reader r(v, "trusted phone number");
  r.get("id", out.Id);
  r.get("numberWithDialCode", out.NumberWithDialCode);
  return r.error();
}

namespace {

// The fields of the second factor's state from one level of the answer.
Error readStateFields(const json::Value& v, SecondFactorState& out) {
  json::Reader r(v, "second factor state");
  r.get("trustedPhoneNumbers", out.TrustedPhoneNumbers);
  if (out.TrustedPhoneNumbers.empty()) {
    TrustedPhoneNumber one;
    r.get("trustedPhoneNumber", one);
    if (one.Id != 0) out.TrustedPhoneNumbers.push_back(std::move(one));
  }
  r.get("noTrustedDevices", out.NoTrustedDevices);
  return r.error();
}

}  // namespace

Result<SecondFactorState> readSecondFactorState(const http::Response& answer) {
  SecondFactorState state;
  state.StatusCode = identityStatus(answer);
  if (answer.body.empty()) return state;
  auto doc = json::parse(answer.body);
  if (!doc) return wrap("second factor state", doc.error());
  if (!doc->is_object()) return Error::make("second factor state: not a JSON object");
  if (Error e = readStateFields(*doc, state)) return e;
  // Some accounts have the same fields one level down.
  json::Reader r(*doc, "second factor state");
  if (const json::Value* inner = r.find("phoneNumberVerification"); inner != nullptr && inner->is_object()) {
    SecondFactorState nested;
    if (Error e = readStateFields(*inner, nested)) return e;
    if (state.TrustedPhoneNumbers.empty()) state.TrustedPhoneNumbers = std::move(nested.TrustedPhoneNumbers);
    state.NoTrustedDevices = state.NoTrustedDevices || nested.NoTrustedDevices;
  }
  return state;
}

const Error ErrPasswordKeyOutdated =
    Error::make("the identity service asks for a proof made another way than the kept key (was the password changed?)");
const Error ErrNoSrp = Error::make(
    "the identity service does not offer SRP, and the password is not sent to it (MARKFERRY_PASSWORD_SIGN_IN is off)");

json::Ordered toJson(const PasswordKey& k) {
  json::Ordered j;
  j["passwordKey"] = k.Key;
  j["salt"] = k.Salt;
  j["iterations"] = k.Iterations;
  j["protocol"] = k.Protocol;
  return j;
}

Error readValue(const json::Value& v, PasswordKey& out) {
  json::Reader r(v, "PasswordKey");
  r.get("passwordKey", out.Key);
  r.get("salt", out.Salt);
  r.get("iterations", out.Iterations);
  r.get("protocol", out.Protocol);
  return r.error();
}

AuthClient::AuthClient(http::Transport& http, Endpoints endpoints, Clock clock, bool passwordSignIn)
    : http_(http), endpoints_(std::move(endpoints)), clock_(std::move(clock)), passwordSignIn_(passwordSignIn) {}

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

Result<std::vector<http::Header>> AuthClient::sessionHeaders(const SignInResult& session, bool withBody) const {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  if (auto key = endpoints_.WidgetKey(); !key) return key.error();
  auto headers = defaultHeaders();
  if (!withBody) std::erase_if(headers, [](const http::Header& h) { return h.name == "Content-Type"; });
  headers.push_back({"Host", hostOf(*base)});
  headers.push_back({"X-Apple-ID-Session-Id", session.XAppleIdSessionId});
  headers.push_back({"scnt", session.Scnt});
  if (!session.XAppleAuthAttributes.empty()) headers.push_back({"X-Apple-Auth-Attributes", session.XAppleAuthAttributes});
  return headers;
}

Result<http::Response> AuthClient::sessionCall(const char* what, const char* method, const std::string& path,
                                               std::vector<http::Header> headers, std::string body,
                                               SignInResult& session, http::CookieStore& jar,
                                               std::string* trustToken, bool logBody) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  auto resp = call(http_, method, *base + path, std::move(headers), std::move(body), jar);
  if (!resp) {
    diag::log().error("{} failed: {}", what, resp.error().message());
    return wrap(what, resp.error());
  }
  std::string trust = session.absorb(*resp);
  if (trustToken != nullptr && !trust.empty()) *trustToken = std::move(trust);
  const long status = identityStatus(*resp);
  if (status != resp->status) {
    diag::log().info("{} answered {}, which X-Apple-I-Rscd reads as {}", what, resp->status, status);
    resp->status = status;
  }
  if (logBody) {
    diag::log().info("{} answered {}: {}", what, resp->status, text::forLog(resp->body));
  } else {
    diag::log().info("{} answered {}{}", what, resp->status,
                     resp->header("X-Apple-Session-Token").empty() ? "" : " with a new session token");
  }
  return resp;
}

Result<SecondFactorState> AuthClient::GetSecondFactorState(SignInResult& session, http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/false);
  if (!headers) return headers.error();
  auto resp = sessionCall("second factor state", "GET", kSecondFactorPath, std::move(*headers), {}, session, jar);
  if (!resp) return resp.error();
  return readSecondFactorState(*resp);
}

Result<int64_t> AuthClient::RequestDeviceCode(SignInResult& session, http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/false);
  if (!headers) return headers.error();
  auto resp = sessionCall("security code request (trusted devices)", "PUT", kDeviceCodePath, std::move(*headers), {},
                          session, jar);
  if (!resp) return resp.error();
  return static_cast<int64_t>(resp->status);
}

Result<int64_t> AuthClient::RequestSmsCode(SignInResult& session, int64_t phoneNumberId, http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/true);
  if (!headers) return headers.error();
  json::Ordered body;
  body["phoneNumber"]["id"] = phoneNumberId;
  body["mode"] = kCodeBySms;
  auto resp = sessionCall("security code request (text message)", "PUT", kPhonePath, std::move(*headers),
                          json::write(body), session, jar);
  if (!resp) return resp.error();
  return static_cast<int64_t>(resp->status);
}

std::pair<CodeAnswer, Error> AuthClient::Post2FaCode(SignInResult& session, const std::string& securityCode,
                                                     http::CookieStore& jar) {
  CodeAnswer answer;
  auto headers = sessionHeaders(session, /*withBody=*/true);
  if (!headers) return {answer, headers.error()};
  std::string path = kDeviceCodePath;
  std::string body = json::write(toJson(Post2FaCodeRequest{{securityCode}}));
  if (session.CodeMode == kCodeBySms) {
    json::Ordered sms;
    sms["securityCode"]["code"] = securityCode;
    sms["phoneNumber"]["id"] = session.PhoneNumberId;
    sms["mode"] = kCodeBySms;
    path = std::string(kPhonePath) + "/securitycode";
    body = json::write(sms);
  }
  // The body of the answer is not logged: it may repeat the code.
  auto resp = sessionCall("security code", "POST", path, std::move(*headers), std::move(body), session, jar,
                          &answer.XAppleTwosvTrustToken);
  if (!resp) return {answer, resp.error()};
  answer.StatusCode = resp->status;
  answer.CarriedSessionToken = !resp->header("X-Apple-Session-Token").empty();
  return {answer, {}};
}

Result<int64_t> AuthClient::RepairComplete(SignInResult& session, http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/true);
  if (!headers) return headers.error();
  auto resp = sessionCall("repair", "POST", kRepairPath, std::move(*headers), "{}", session, jar);
  if (!resp) return resp.error();
  return static_cast<int64_t>(resp->status);
}

Result<TrustResult> AuthClient::Trust(SignInResult& session, http::CookieStore& jar) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  auto key = endpoints_.WidgetKey();
  if (!key) return key.error();
  const std::string referer = *base + "/appleauth/auth/signin?widgetKey=" + *key + "&locale=" + kLocale + "&font=sf";

  TrustResult trust;
  for (const char* method : {"GET", "POST"}) {
    // A POST carries an empty body, and says what it is.
    auto headers = sessionHeaders(session, /*withBody=*/std::string_view(method) == "POST");
    if (!headers) return headers.error();
    headers->push_back({"Referer", referer});
    auto resp = sessionCall("trust", method, kTrustPath, std::move(*headers), {}, session, jar,
                            &trust.XAppleTwosvTrustToken, /*logBody=*/true);
    if (!resp) return resp.error();
    trust.StatusCode = resp->status;
    if (resp->status != 404 && resp->status != 405) break;
  }
  trust.XAppleSessionToken = session.XAppleSessionToken;
  return trust;
}

Result<AccountLoginResult> AuthClient::AccountLogin(const std::string& clientId, const std::string& dsWebAuthToken,
                                                    const std::string& trustToken, http::CookieStore& jar,
                                                    ICloudDomain domain) {
  auto base = endpoints_.SetupBaseUrl(domain);
  if (!base) return base.error();
  auto origin = endpoints_.WebOrigin(domain);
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
  std::string named = domainToUse(*resp, endpoints_);
  return AccountLoginResult{std::move(resp->body), resp->status, std::move(named)};
}

}  // namespace mf::icloud
