// The iCloud sign-in across host processes: "login" signs in and either
// completes the session or asks for a security code and waits for it;
// "login2FaCommand" continues from the stored sign-in; "getUserInfo" answers
// from the session. Results that the extension must tell apart are
// protocol::HostError values.
//
// The second factor as Apple's identity service runs it: after a sign-in
// answered 409 the host asks for a code (on the trusted devices, else by text
// message to the first trusted phone number) and remembers the way with the
// pending sign-in; the code goes back the same way. A code answered 2xx, or
// 409 with a new session token or a body that says the code is valid, was
// accepted; the client is then trusted (in the newest identity session) and
// the account login opens the iCloud session. A sign-in answered 412 first
// completes the repair step the account needs. A sign-in answered with a
// security-key challenge ends at once: this host cannot answer one, and no
// code will come.
//
// The password is never kept: what a sign-in keeps for the next one is the
// SRP password key it proved with (PasswordKey), and only once the identity
// service accepted the sign-in (answered 200, 409, or 412 and the repair).
#pragma once

#include <memory>
#include <string>

#include "common/instant.hpp"
#include "common/result.hpp"
#include "cookiejar/jar.hpp"
#include "icloud/account.hpp"
#include "icloud/authclient.hpp"
#include "icloud/session.hpp"
#include "identity/identity.hpp"

namespace mf::icloud {

// The error of a sign-in whose account can receive no security code (an
// account that signs in with security keys only); compare with Error::is.
extern const Error ErrNoWayToSendCode;
// The error of a sign-in answered with a security-key challenge
// ("fsaChallenge"): no code can be asked for; compare with Error::is.
extern const Error ErrSecurityKeysOnly;

class LoginFlow {
 public:
  LoginFlow(AuthClient& auth, SessionStore& session, identity::Identity& identity, Clock clock);

  Error Login(const std::string& login, const std::string& password);
  Error SecondFactorAuth(const std::string& code);
  // Signs in again with the stored Apple ID and password key; 100 when none
  // is stored or the key no longer proves the password.
  Error ReLogin();
  // Whether the session cookie of CloudKit has expired; 51 when there is none.
  Result<bool> IsAuthExpired();
  Result<AccountInfo> GetPublicAccountInfo();
  // The same record as the JSON text that "getUserInfo" answers, taken from
  // the account's view without reading the whole record.
  Result<std::string> GetPublicAccountText();

  Result<SignInResult> step1signIn(const std::string& login, const Credential& credential, cookiejar::Jar& jar,
                                   PasswordKey* madeKey);
  // Asks for a security code the way the account can receive one, and notes
  // the way in the session; ErrNoWayToSendCode when there is none.
  Error requestSecurityCode(SignInResult& session, cookiejar::Jar& jar);
  CodeAnswer step2send2fa(SignInResult& session, const std::string& code, cookiejar::Jar& jar);
  Result<TrustResult> step3trustThisDevice(SignInResult& session, const std::string& codeTrustToken,
                                           cookiejar::Jar& jar);
  // Opens the iCloud session at the domain given, or at the one the setup
  // service names instead, and stores the account, the jar and the domain.
  Error step4accountLogin(const std::string& xAppleSessionToken, cookiejar::Jar& jar,
                          ICloudDomain domain = ICloudDomain::global);

  SessionStore& session() { return session_; }

 private:
  // A sign-in with the Apple ID and what proves the password: typed, or kept
  // (reLogin).
  Error signIn(const std::string& login, const Credential& credential, bool reLogin);
  // IsAuthExpired on a jar read already.
  Result<bool> authExpired(const Result<std::unique_ptr<cookiejar::Jar>>& jar) const;

  AuthClient& auth_;
  SessionStore& session_;
  identity::Identity& identity_;
  Clock clock_;
};

// True for 200 and 204.
bool isSuccessful(int64_t statusCode);

// Whether the identity service accepted a security code: any 2xx, or 409
// with a new session token or "securityCode": {"valid": true}.
bool codeAccepted(const CodeAnswer& answer);

}  // namespace mf::icloud
