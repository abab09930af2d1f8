// The four calls of an iCloud sign-in: sign-in, security code, trust, and
// account login. Each is one HTTP exchange; statuses are returned, never
// judged here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/instant.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "http/cookie.hpp"
#include "http/transport.hpp"
#include "icloud/conventions.hpp"

namespace mf::icloud {

struct SignInRequest {
  std::string AccountName;               // "accountName"
  std::string Password;                  // "password"
  bool RememberMe = true;                // "rememberMe"
  std::vector<std::string> TrustTokens;  // "trustTokens": never null
};

struct SecurityCode {
  std::string Code;  // "code"
};
struct Post2FaCodeRequest {
  SecurityCode securityCode;  // "securityCode"
};

struct AccountLoginRequest {
  std::string DsWebAuthToken;  // "dsWebAuthToken"
  bool ExtendedLogin = true;   // "extended_login"
  std::string TrustToken;      // "trustToken"
};

struct ServiceError {
  std::string Code;                // "code"
  std::string Message;             // "message"
  bool SuppressDismissal = false;  // "suppressDismissal"
};

struct SignInResponse {
  std::string AuthType;                     // "authType"
  std::vector<ServiceError> ServiceErrors;  // "serviceErrors"
};

// What a sign-in gives; also the stored "sign_in_result" record.
struct SignInResult {
  std::string AuthType;            // "authType" of the body
  std::string XAppleIdSessionId;   // header "x-apple-id-session-id"
  std::string XAppleSessionToken;  // header "x-apple-session-token"
  std::string Scnt;                // header "scnt"
  int64_t StatusCode = 0;
};

struct TrustResult {
  std::string XAppleSessionToken;     // header "x-apple-session-token"
  std::string XAppleTwosvTrustToken;  // header "x-apple-twosv-trust-token"
  int64_t StatusCode = 0;
};

struct AccountLoginResult {
  std::string AccountInfo;  // the response body, byte for byte
  int64_t StatusCode = 0;
};

json::Ordered toJson(const SignInRequest& r);
json::Ordered toJson(const Post2FaCodeRequest& r);
json::Ordered toJson(const AccountLoginRequest& r);
json::Ordered toJson(const SignInResult& r);
Error readValue(const json::Value& v, ServiceError& out);
Error readValue(const json::Value& v, SignInResponse& out);
Error readValue(const json::Value& v, SignInResult& out);

// Reads a sign-in answer: "authType" from the body, the session identifiers
// from the headers, and the status, whatever it is. A body that is not a
// sign-in answer is an error.
Result<SignInResult> readSignInAnswer(const http::Response& response);

// The four calls of a sign-in, made through the transport handed down, to the
// endpoints of the settings, with the client-info time zone read from clock.
class AuthClient {
 public:
  AuthClient(http::Transport& http, Endpoints endpoints, Clock clock);

  // Signs in with the Apple ID and a proof of the password (SRP, see
  // signin.hpp); against a service without SRP, with the password itself.
  // trustToken is the stored trust token, if any.
  Result<SignInResult> SignIn(const std::string& accountName, const std::string& password,
                              const std::optional<std::string>& trustToken, http::CookieStore& jar);

  // Sends the security code; the status only (0 when the call failed, with the error).
  std::pair<int64_t, Error> Post2FaCode(const std::string& xAppleIDSessionId, const std::string& scnt,
                                        const std::string& securityCode, http::CookieStore& jar);

  // Asks the identity service to trust this client.
  Result<TrustResult> Trust(const std::string& xAppleIDSessionId, const std::string& scnt, http::CookieStore& jar);

  // Turns the session token into an iCloud web session; the body is the account information.
  Result<AccountLoginResult> AccountLogin(const std::string& clientId, const std::string& dsWebAuthToken,
                                          const std::string& trustToken, http::CookieStore& jar);

  const Endpoints& endpoints() const { return endpoints_; }

 private:
  // The older sign-in that sends the password itself; only for a service
  // that does not know SRP.
  Result<SignInResult> signInWithPassword(const std::string& accountName, const std::string& password,
                                          const std::optional<std::string>& trustToken, http::CookieStore& jar);

  // Step 1 of the SRP sign-in: the "X-Apple-HC" stamp the sign-in page asks
  // for, or none when it asks for no proof of work.
  Result<std::optional<std::string>> proofOfWork(const std::string& identityBaseUrl, const std::string& widgetKey,
                                                 http::CookieStore& jar);

  // The standard headers with the widget key and the time zone of now.
  std::vector<http::Header> defaultHeaders() const;

  http::Transport& http_;
  Endpoints endpoints_;
  Clock clock_;
};

}  // namespace mf::icloud
