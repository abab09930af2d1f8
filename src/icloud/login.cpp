#include "icloud/login.hpp"
#include "common/text.hpp"

#include "app/errors.hpp"
#include "app/identity.hpp"
#include "common/instant.hpp"
#include "config/log.hpp"
#include "icloud/session.hpp"
#include "store/localstorage.hpp"

namespace mf::icloud {
namespace {

constexpr const char* kCloudKitSessionCookie = "X-APPLE-WEBAUTH-PCS-Cloudkit";

// Floor division: whole seconds since the epoch, rounded down.
int64_t floorSeconds(const Instant& t) { return t.seconds; }

}  // namespace

bool isSuccessful(int64_t statusCode) { return statusCode == 200 || statusCode == 204; }

Result<SignInResult> step1signIn(const std::string& login, const std::string& password, cookiejar::Jar& jar) {
  auto token = GetTrustedToken();
  if (!token) return token.error();
  return SignIn(login, password, *token, jar);
}

int64_t step2send2fa(const SignInResult& signInResult, const std::string& code, cookiejar::Jar& jar) {
  auto [status, err] = Post2FaCode(signInResult.XAppleIdSessionId, signInResult.Scnt, code, jar);
  (void)err;  // logged by the call; counts as an unsuccessful status
  return status;
}

Result<TrustResult> step3trustThisDevice(const SignInResult& signInResult, cookiejar::Jar& jar) {
  auto trust = Trust(signInResult.XAppleIdSessionId, signInResult.Scnt, jar);
  if (!trust) return trust.error();
  if (isSuccessful(trust->StatusCode)) {
    if (Error e = SetTrustedToken(trust->XAppleTwosvTrustToken)) return e;
  }
  return trust;
}

Error step4accountLogin(const std::string& xAppleSessionToken, cookiejar::Jar& jar) {
  auto clientId = app::GetClientId();
  if (!clientId) return clientId.error();
  auto token = GetTrustedToken();
  if (!token) return token.error();

  auto result = AccountLogin(*clientId, xAppleSessionToken, token->value_or(""), jar);
  if (!result) return result.error();
  // A refused account login is a failed sign-in: nothing is stored, and the
  // extension hears that the session is not usable.
  if (result->StatusCode < 200 || result->StatusCode > 299) {
    diag::log().error("account login answered {}", result->StatusCode);
    if (result->StatusCode == 401 || result->StatusCode == 403 || result->StatusCode == 421) {
      return app::HostErrorUnauthorized;
    }
    return Error::make("account login answered status " + std::to_string(result->StatusCode));
  }
  if (Error e = SetAccountInfo(result->AccountInfo)) return e;
  return SetAuthCookieJar(jar);
}

Error Login(const std::string& login, const std::string& password) {
  std::unique_ptr<cookiejar::Jar> jar;
  if (auto stored = GetAuthCookieJar(); stored && *stored) {
    jar = std::move(*stored);
  } else {
    auto fresh = cookiejar::New();
    if (!fresh) return fresh.error();
    jar = std::move(*fresh);
  }

  if (Error e = SetLoginInfo(LoginInfo{login, password})) return e;

  auto result = step1signIn(login, password, *jar);
  if (!result) return result.error();
  if (result->StatusCode == 401) return app::NewHostError(app::LoginResultWrongLoginPassword);
  if (result->StatusCode == 403) return app::NewHostError(app::LoginResultForbidden);

  if (Error e = SetSignInResult(*result)) return e;
  if (Error e = SetAuthCookieJar(*jar)) return e;

  if (result->AuthType == "hsa2" && result->StatusCode == 409) {
    return app::NewHostError(app::LoginResultNeed2Fa);
  }
  return step4accountLogin(result->XAppleSessionToken, *jar);
}

Error SecondFactorAuth(const std::string& code) {
  auto signIn = GetSignInResult();
  if (!signIn) return app::HostErrorUnauthorized;
  auto jar = GetAuthCookieJar();
  if (!jar || !*jar) return app::HostErrorUnauthorized;

  if (!isSuccessful(step2send2fa(*signIn, code, **jar))) {
    return app::NewHostError(app::LoginResultWrong2FaCode);
  }
  auto trust = step3trustThisDevice(*signIn, **jar);
  if (!trust) return trust.error();
  if (!isSuccessful(trust->StatusCode)) return app::NewHostError(app::LoginResultWrong2FaCode);
  return step4accountLogin(trust->XAppleSessionToken, **jar);
}

Error ReLogin() {
  auto info = GetLoginInfo();
  if (!info) return app::NewHostError(app::LoginResultWrongLoginPassword);
  return Login(info->Login, info->Password);
}

Result<bool> IsAuthExpired() {
  auto jar = GetAuthCookieJar();
  if (!jar) {
    if (jar.error().is(store::ErrNotFound)) return app::HostErrorUnauthorized;
    return jar.error();
  }
  const auto cookies = (*jar)->AllCookies();
  const Instant now = systemNow();
  for (const auto& c : cookies) {
    if (text::equalFoldAscii(c.Name, kCloudKitSessionCookie)) {
      const Instant expires = c.Expires.value_or(Instant::zero());
      return floorSeconds(expires) < floorSeconds(now);
    }
  }
  return app::HostErrorUnauthorized;
}

Result<AccountInfo> GetPublicAccountInfo() {
  auto expired = IsAuthExpired();
  if (!expired) return expired.error();
  if (*expired) {
    if (Error e = ReLogin()) return e;
  }
  auto info = GetAccountInfo();
  if (!info) {
    if (info.error().is(store::ErrNotFound)) return app::HostErrorUnauthorized;
    return info.error();
  }
  return info;
}

}  // namespace mf::icloud
