// The iCloud sign-in across host processes: "login" signs in and either
// completes the session or waits for the security code; "login2FaCommand"
// continues from the stored sign-in; "getUserInfo" answers from the session.
#pragma once

#include <string>

#include "common/result.hpp"
#include "cookiejar/jar.hpp"
#include "icloud/account.hpp"
#include "icloud/auth.hpp"

namespace mf::icloud {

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
// True for 200 and 204.
bool isSuccessful(int64_t statusCode);

}  // namespace mf::icloud
