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
#include <string_view>
#include <vector>

#include "common/instant.hpp"
#include "common/jsonreader.hpp"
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
  bool FsaChallenge = false;                // "fsaChallenge" is there: the account signs in with a security key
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
  std::optional<bool> PhoneNumberNonFTEU;  // that number's "nonFTEU" as the state gave it; null when it gave none

  // Not stored: whether the sign-in answer asked for a security key
  // ("fsaChallenge"), which this host cannot offer.
  bool SecurityKeyAsked = false;

  // Takes the session headers that the answer carries: each one present
  // replaces the kept one. Returns the trust token the answer carried, if any.
  std::string absorb(const http::Response& answer);
};

struct TrustResult {
  std::string XAppleSessionToken;     // header "x-apple-session-token"
  std::string XAppleTwosvTrustToken;  // header "x-apple-twosv-trust-token"
  int64_t StatusCode = 0;
};

// The answer to a security code: its status, whether it carried a new
// session token, and whether its body says the code is valid
// ("securityCode": {"valid": true}). A code answered 409 with either was
// accepted.
struct CodeAnswer {
  int64_t StatusCode = 0;
  bool CarriedSessionToken = false;
  std::string XAppleTwosvTrustToken;  // when the answer carried one
  bool SaidValid = false;
};

// Whether a code answer's body says the code is valid; a body that is not
// JSON, or says nothing of it, does not.
bool saysCodeValid(std::string_view body);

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
json::Ordered toJson(const PasswordKey& k);
Error readValue(const json::Value& v, PasswordKey& out);

// Reads a sign-in answer: "authType" from the body, the session identifiers
// from the headers, the status, whatever it is, and whether the body asks for
// a security key. A body that is not a sign-in answer is an error.
Result<SignInResult> readSignInAnswer(const http::Response& response);

}  // namespace mf::icloud
