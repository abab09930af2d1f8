// The iCloud sign-in across host processes: "login" signs in and either
// completes the session or waits for the security code; "login2FaCommand"
// continues from the stored sign-in; "getUserInfo" answers from the session.
// Results that the extension must tell apart are protocol::HostError values.
#pragma once

#include <memory>
#include <string>

#include "common/instant.hpp"
#include "common/result.hpp"
#include "cookiejar/jar.hpp"
#include "icloud/account.hpp"
#include "icloud/auth.hpp"
#include "icloud/session.hpp"
#include "identity/identity.hpp"

namespace mf::icloud {

class LoginFlow {
 public:
  LoginFlow(AuthClient& auth, SessionStore& session, identity::Identity& identity, Clock clock);

  Error Login(const std::string& login, const std::string& password);
  Error SecondFactorAuth(const std::string& code);
  // Signs in again with the stored Apple ID and password.
  Error ReLogin();
  // Whether the session cookie of CloudKit has expired; 51 when there is none.
  Result<bool> IsAuthExpired();
  Result<AccountInfo> GetPublicAccountInfo();

  Result<SignInResult> step1signIn(const std::string& login, const std::string& password, cookiejar::Jar& jar);
  int64_t step2send2fa(const SignInResult& signInResult, const std::string& code, cookiejar::Jar& jar);
  Result<TrustResult> step3trustThisDevice(const SignInResult& signInResult, cookiejar::Jar& jar);
  Error step4accountLogin(const std::string& xAppleSessionToken, cookiejar::Jar& jar);

  SessionStore& session() { return session_; }

 private:
  // IsAuthExpired on a jar read already.
  Result<bool> authExpired(const Result<std::unique_ptr<cookiejar::Jar>>& jar) const;

  AuthClient& auth_;
  SessionStore& session_;
  identity::Identity& identity_;
  Clock clock_;
};

// True for 200 and 204.
bool isSuccessful(int64_t statusCode);

}  // namespace mf::icloud
