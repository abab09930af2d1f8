// The calls of an iCloud sign-in: sign-in, the two-factor calls (the state of
// the second factor, asking for a security code, sending it), repair, trust,
// and account login. Each is one HTTP exchange; statuses are returned, never
// judged here.
//
// The identity service hands its session on from answer to answer: any answer
// may carry a new "scnt", "X-Apple-ID-Session-Id", "X-Apple-Session-Token",
// "X-Apple-TwoSV-Trust-Token" or "X-Apple-Auth-Attributes", which replace the
// ones kept so far, and the next call sends the newest. An answer of 200 that
// carries "X-Apple-I-Rscd" is read as the status that header names.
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

// How the security code of a pending sign-in reaches the user, and so where
// it is sent back: pushed to the user's trusted devices, or by text message
// to a trusted phone number.
inline constexpr const char* kCodeByTrustedDevice = "trusteddevice";
inline constexpr const char* kCodeBySms = "sms";

// What a sign-in gives; also the stored "sign_in_result" record, which holds
// the identity session while a sign-in waits for its security code.
struct SignInResult {
  std::string AuthType;              // "authType" of the body
  std::string XAppleIdSessionId;     // header "x-apple-id-session-id"
  std::string XAppleSessionToken;    // header "x-apple-session-token"
  std::string Scnt;                  // header "scnt"
  int64_t StatusCode = 0;
  std::string XAppleAuthAttributes;  // header "x-apple-auth-attributes", echoed back
  std::string CodeMode;              // kCodeByTrustedDevice, kCodeBySms, or "" (asked for nothing)
  int64_t PhoneNumberId = 0;         // the trusted phone number the text message went to
  std::string Domain;                // the iCloud domain the account login starts at ("" for iCloud.com)

  // Takes the session headers that the answer carries: each one present
  // replaces the kept one. Returns the trust token the answer carried, if any.
  std::string absorb(const http::Response& answer);
};

// One trusted phone number of the account, as the second factor's state names it.
struct TrustedPhoneNumber {
  int64_t Id = 0;                 // "id"
  std::string NumberWithDialCode;  // "numberWithDialCode", masked by the service
};

// The state of the second factor ("GET /appleauth/auth"): where a security
// code can go. The fields may also sit inside "phoneNumberVerification".
struct SecondFactorState {
  std::vector<TrustedPhoneNumber> TrustedPhoneNumbers;  // "trustedPhoneNumbers", or the one "trustedPhoneNumber"
  bool NoTrustedDevices = false;                        // "noTrustedDevices"
  int64_t StatusCode = 0;
};
Result<SecondFactorState> readSecondFactorState(const http::Response& answer);

struct TrustResult {
  std::string XAppleSessionToken;     // header "x-apple-session-token"
  std::string XAppleTwosvTrustToken;  // header "x-apple-twosv-trust-token"
  int64_t StatusCode = 0;
};

// The answer to a security code: its status, and whether it carried a new
// session token (a code answered 409 with one was accepted).
struct CodeAnswer {
  int64_t StatusCode = 0;
  bool CarriedSessionToken = false;
  std::string XAppleTwosvTrustToken;  // when the answer carried one
};

struct AccountLoginResult {
  std::string AccountInfo;  // the response body, byte for byte
  int64_t StatusCode = 0;
  // The iCloud domain the setup service sent the account to ("domainToUse"
  // in the body, or a redirect to the China mainland setup service); "" when
  // the answer names none.
  std::string DomainToUse;
};

// The password key P of an SRP sign-in (srp::passwordKey) with the salt,
// iteration count and protocol it was made for. It is kept in place of the
// password: a later sign-in whose init asks for the same three proves the
// password with it.
struct PasswordKey {
  std::string Key;         // "passwordKey": base64 of P
  std::string Salt;        // "salt": base64, as the service gave it
  int64_t Iterations = 0;  // "iterations"
  std::string Protocol;    // "protocol": "s2k" or "s2k_fo"
};

// What a sign-in proves the password with: the password as the user typed
// it, or the key kept from an earlier sign-in.
struct Credential {
  std::string Password;
  std::optional<PasswordKey> Key;
};

// A sign-in with a kept key whose init answered another salt, iteration count
// or protocol (the password was changed): the key no longer proves it.
extern const Error ErrPasswordKeyOutdated;
// A service without SRP, which would need the password itself, while sending
// it is turned off (or only a kept key is at hand).
extern const Error ErrNoSrp;

// The status of an identity-service answer: the one in "X-Apple-I-Rscd" when
// a 200 carries it, else the HTTP status.
long identityStatus(const http::Response& answer);

// The account name as the identity service proves it: lower case.
std::string srpAccountName(std::string_view accountName);

json::Ordered toJson(const SignInRequest& r);
json::Ordered toJson(const Post2FaCodeRequest& r);
json::Ordered toJson(const AccountLoginRequest& r);
json::Ordered toJson(const SignInResult& r);
Error readValue(const json::Value& v, ServiceError& out);
Error readValue(const json::Value& v, SignInResponse& out);
Error readValue(const json::Value& v, SignInResult& out);
Error readValue(const json::Value& v, TrustedPhoneNumber& out);
json::Ordered toJson(const PasswordKey& k);
Error readValue(const json::Value& v, PasswordKey& out);

// Reads a sign-in answer: "authType" from the body, the session identifiers
// from the headers, and the status, whatever it is. A body that is not a
// sign-in answer is an error.
Result<SignInResult> readSignInAnswer(const http::Response& response);

// The four calls of a sign-in, made through the transport handed down, to the
// endpoints of the settings, with the client-info time zone read from clock.
class AuthClient {
 public:
  // passwordSignIn: whether a service without SRP may be sent the password
  // itself (off unless a setting turns it on: the password then goes to
  // whoever answers).
  AuthClient(http::Transport& http, Endpoints endpoints, Clock clock, bool passwordSignIn = false);

  // Signs in with the Apple ID and a proof of the password (SRP, see
  // signin.hpp), made from the password or from a kept key; against a service
  // without SRP, with the password itself where that is allowed. trustToken
  // is the stored trust token, if any. madeKey, when given, receives the key
  // the proof was made with (empty after a password sign-in).
  Result<SignInResult> SignIn(const std::string& accountName, const Credential& credential,
                              const std::optional<std::string>& trustToken, http::CookieStore& jar,
                              PasswordKey* madeKey = nullptr);

  // The calls below run in the identity session of a sign-in: they send its
  // newest headers and take the ones each answer carries into it.

  // The second factor's state: which trusted phone numbers a code can go to.
  Result<SecondFactorState> GetSecondFactorState(SignInResult& session, http::CookieStore& jar);
  // Asks for a security code on the user's trusted devices; the status.
  Result<int64_t> RequestDeviceCode(SignInResult& session, http::CookieStore& jar);
  // Asks for a security code by text message to a trusted phone number; the status.
  Result<int64_t> RequestSmsCode(SignInResult& session, int64_t phoneNumberId, http::CookieStore& jar);

  // Sends the security code the way it was asked for (session.CodeMode). A
  // failed call is status 0 with the error.
  std::pair<CodeAnswer, Error> Post2FaCode(SignInResult& session, const std::string& securityCode,
                                           http::CookieStore& jar);

  // Completes the repair step that a sign-in answered 412 asks for; the status.
  Result<int64_t> RepairComplete(SignInResult& session, http::CookieStore& jar);

  // Asks the identity service to trust this client: a GET, or where the
  // service answers that with 404 or 405, a POST.
  Result<TrustResult> Trust(SignInResult& session, http::CookieStore& jar);

  // Turns the session token into an iCloud web session, at the setup service
  // of the given iCloud domain; the body is the account information.
  Result<AccountLoginResult> AccountLogin(const std::string& clientId, const std::string& dsWebAuthToken,
                                          const std::string& trustToken, http::CookieStore& jar,
                                          ICloudDomain domain = ICloudDomain::global);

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
  // The standard headers, the identity service's "Host" and the session's
  // headers; without "Content-Type" for a call without a body.
  Result<std::vector<http::Header>> sessionHeaders(const SignInResult& session, bool withBody) const;
  // One call in the session: its answer's session headers taken in, its
  // status read through "X-Apple-I-Rscd". what names it in the log, which
  // gets the status (and the body with logBody).
  Result<http::Response> sessionCall(const char* what, const char* method, const std::string& path,
                                     std::vector<http::Header> headers, std::string body, SignInResult& session,
                                     http::CookieStore& jar, std::string* trustToken = nullptr,
                                     bool logBody = false);

  http::Transport& http_;
  Endpoints endpoints_;
  Clock clock_;
  bool passwordSignIn_;
};

}  // namespace mf::icloud
