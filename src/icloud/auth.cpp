#include "icloud/auth.hpp"

#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "platform/unicode.hpp"

namespace mf::icloud {

json::Ordered toJson(const SignInRequest& r) {
  json::Ordered j;
  j["accountName"] = r.AccountName;
  j["password"] = r.Password;
  j["rememberMe"] = r.RememberMe;
  // Assigned before the loop so that a request without tokens carries [] and not null.
  j["trustTokens"] = json::Ordered::array();
  for (const auto& t : r.TrustTokens) j["trustTokens"].push_back(t);
  return j;
}

// The code sits one level down: {"securityCode": {"code": "123456"}}.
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
  j["PhoneNumberNonFTEU"] = r.PhoneNumberNonFTEU ? json::Ordered(*r.PhoneNumberNonFTEU) : json::Ordered(nullptr);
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
  if (const json::Value* fsa = r.find("fsaChallenge"); fsa != nullptr && !fsa->is_null()) out.FsaChallenge = true;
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
  if (const json::Value* nonFteu = r.find("PhoneNumberNonFTEU"); nonFteu != nullptr && nonFteu->is_boolean()) {
    out.PhoneNumberNonFTEU = nonFteu->get<bool>();
  }
  return r.error();
}

// An empty or absent header leaves the kept value alone, so an answer that brings a new "scnt" and
// nothing else changes Scnt and nothing else.
std::string SignInResult::absorb(const http::Response& answer) {
  const auto take = [&](const char* name, std::string& kept) {
    if (std::string value = answer.header(name); !value.empty()) kept = std::move(value);
  };
  take("X-Apple-ID-Session-Id", XAppleIdSessionId);
  take("X-Apple-Session-Token", XAppleSessionToken);
  take("scnt", Scnt);
  take("X-Apple-Auth-Attributes", XAppleAuthAttributes);
  // The trust token has no field in this record, so it goes to the caller.
  return answer.header("X-Apple-TwoSV-Trust-Token");
}

bool saysCodeValid(std::string_view body) {
  if (body.empty() || body.front() != '{') return false;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return false;
  const json::Value* code = json::Reader(*doc, "security code answer").find("securityCode");
  if (code == nullptr || !code->is_object()) return false;
  const json::Value* valid = json::Reader(*code, "securityCode").find("valid");
  return valid != nullptr && valid->is_boolean() && valid->get<bool>();
}

// A 200 with "409" in the header gives 409. A 200 with "20x" or "1000" stays 200, and a 503 stays
// 503 whatever the header says.
long identityStatus(const http::Response& answer) {
  if (answer.status != 200) return answer.status;
  const std::string rscd = answer.header("X-Apple-I-Rscd");
  // Exactly three digits are let through, which also means that std::stol below can neither throw
  // nor overflow.
  if (rscd.size() != 3 || rscd.find_first_not_of("0123456789") != std::string::npos) return answer.status;
  const long status = std::stol(rscd);
  // Values such as "000" or "099" are no HTTP status, so the 200 stands.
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
  result.SecurityKeyAsked = decoded.FsaChallenge;
  result.absorb(response);
  result.StatusCode = identityStatus(response);
  return result;
}

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be local to its file.
const Error ErrPasswordKeyOutdated =
    Error::make("the identity service asks for a proof made another way than the kept key (was the password changed?)");
const Error ErrNoSrp = Error::make(
    "the identity service does not offer SRP, and the password is not sent to it (MARKFERRY_PASSWORD_SIGN_IN is off)");

// "passwordKey" can prove the password by itself, so the written record needs the same care as a
// password. Its keys must match the readValue() below.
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

}  // namespace mf::icloud
