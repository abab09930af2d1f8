// The client of Apple's identity service and of the iCloud setup service:
// the calls of a sign-in, each made through the transport handed down.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/instant.hpp"
#include "http/cookie.hpp"
#include "http/transport.hpp"
#include "icloud/auth.hpp"
#include "icloud/conventions.hpp"
#include "icloud/secondfactor.hpp"

namespace mf::icloud {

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

  // The answer that holds the second factor's state (readSecondFactorState
  // reads it): which trusted phone numbers a code can go to. It asks for JSON
  // or a page, as the service may answer either.
  Result<http::Response> GetSecondFactorState(SignInResult& session, http::CookieStore& jar);
  // Asks for a security code on the user's trusted devices; the status.
  Result<int64_t> RequestDeviceCode(SignInResult& session, http::CookieStore& jar);
  // Asks for a security code by text message to a trusted phone number, the
  // number named as the state named it; the status.
  Result<int64_t> RequestSmsCode(SignInResult& session, const TrustedPhoneNumber& phone, http::CookieStore& jar);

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
