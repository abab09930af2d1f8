#include "icloud/login.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/log.hpp"
#include "protocol/errors.hpp"

namespace mf::icloud {
namespace {

constexpr const char* kCloudKitSessionCookie = "X-APPLE-WEBAUTH-PCS-Cloudkit";

// Floor division: whole seconds since the epoch, rounded down.
int64_t floorSeconds(const Instant& t) { return t.seconds; }

}  // namespace

bool isSuccessful(int64_t statusCode) { return statusCode == 200 || statusCode == 204; }

LoginFlow::LoginFlow(AuthClient& auth, SessionStore& session, identity::Identity& identity, Clock clock)
    : auth_(auth), session_(session), identity_(identity), clock_(std::move(clock)) {}

Result<SignInResult> LoginFlow::step1signIn(const std::string& login, const std::string& password, cookiejar::Jar& jar) {
  auto token = session_.GetTrustedToken();
  if (!token) return token.error();
  return auth_.SignIn(login, password, *token, jar);
}

int64_t LoginFlow::step2send2fa(const SignInResult& signInResult, const std::string& code, cookiejar::Jar& jar) {
  auto [status, err] = auth_.Post2FaCode(signInResult.XAppleIdSessionId, signInResult.Scnt, code, jar);
  (void)err;  // logged by the call; counts as an unsuccessful status
  return status;
}

Result<TrustResult> LoginFlow::step3trustThisDevice(const SignInResult& signInResult, cookiejar::Jar& jar) {
  auto trust = auth_.Trust(signInResult.XAppleIdSessionId, signInResult.Scnt, jar);
  if (!trust) return trust.error();
  if (isSuccessful(trust->StatusCode)) {
    if (Error e = session_.SetTrustedToken(trust->XAppleTwosvTrustToken)) return e;
  }
  return trust;
}

Error LoginFlow::step4accountLogin(const std::string& xAppleSessionToken, cookiejar::Jar& jar) {
  auto clientId = identity_.GetClientId();
  if (!clientId) return clientId.error();
  auto token = session_.GetTrustedToken();
  if (!token) return token.error();

  auto result = auth_.AccountLogin(*clientId, xAppleSessionToken, token->value_or(""), jar);
  if (!result) return result.error();
  // A refused account login is a failed sign-in: nothing is stored, and the
  // extension hears that the session is not usable.
  if (result->StatusCode < 200 || result->StatusCode > 299) {
    diag::log().error("account login answered {}", result->StatusCode);
    if (result->StatusCode == 401 || result->StatusCode == 403 || result->StatusCode == 421) {
      return protocol::HostErrorUnauthorized;
    }
    return Error::make("account login answered status " + std::to_string(result->StatusCode));
  }
  return session_.SetAccountInfoAndJar(result->AccountInfo, jar);
}

Error LoginFlow::Login(const std::string& login, const std::string& password) {
  std::unique_ptr<cookiejar::Jar> jar;
  if (auto stored = session_.GetAuthCookieJar(); stored && *stored) {
    jar = std::move(*stored);
  } else {
    auto fresh = session_.NewJar();
    if (!fresh) return fresh.error();
    jar = std::move(*fresh);
  }

  if (Error e = session_.SetLoginInfo(LoginInfo{login, password})) return e;

  auto result = step1signIn(login, password, *jar);
  if (!result) return result.error();
  if (result->StatusCode == 401) return protocol::NewHostError(protocol::LoginResultWrongLoginPassword);
  if (result->StatusCode == 403) return protocol::NewHostError(protocol::LoginResultForbidden);

  if (Error e = session_.SetSignInResultAndJar(*result, *jar)) return e;

  if (result->AuthType == "hsa2" && result->StatusCode == 409) {
    return protocol::NewHostError(protocol::LoginResultNeed2Fa);
  }
  return step4accountLogin(result->XAppleSessionToken, *jar);
}

Error LoginFlow::SecondFactorAuth(const std::string& code) {
  auto signIn = session_.GetSignInResult();
  if (!signIn) return protocol::HostErrorUnauthorized;
  auto jar = session_.GetAuthCookieJar();
  if (!jar || !*jar) return protocol::HostErrorUnauthorized;

  if (!isSuccessful(step2send2fa(*signIn, code, **jar))) {
    return protocol::NewHostError(protocol::LoginResultWrong2FaCode);
  }
  auto trust = step3trustThisDevice(*signIn, **jar);
  if (!trust) return trust.error();
  if (!isSuccessful(trust->StatusCode)) return protocol::NewHostError(protocol::LoginResultWrong2FaCode);
  return step4accountLogin(trust->XAppleSessionToken, **jar);
}

Error LoginFlow::ReLogin() {
  auto info = session_.GetLoginInfo();
  if (!info) return protocol::NewHostError(protocol::LoginResultWrongLoginPassword);
  return Login(info->Login, info->Password);
}

Result<bool> LoginFlow::IsAuthExpired() { return authExpired(session_.GetAuthCookieJar()); }

Result<bool> LoginFlow::authExpired(const Result<std::unique_ptr<cookiejar::Jar>>& jar) const {
  if (!jar) {
    if (jar.error().is(store::ErrNotFound)) return protocol::HostErrorUnauthorized;
    return jar.error();
  }
  const auto cookies = (*jar)->AllCookies();
  const Instant now = clock_();
  for (const auto& c : cookies) {
    if (text::equalFoldAscii(c.Name, kCloudKitSessionCookie)) {
      const Instant expires = c.Expires.value_or(Instant::zero());
      return floorSeconds(expires) < floorSeconds(now);
    }
  }
  return protocol::HostErrorUnauthorized;
}

Result<AccountInfo> LoginFlow::GetPublicAccountInfo() {
  // The session's jar and account, read together: a signed-in session
  // answers from that one store access.
  auto stored = session_.GetAccountInfoAndJar();
  if (!stored) return stored.error();
  auto expired = authExpired(stored->jar);
  if (!expired) return expired.error();
  Result<AccountInfo> info = std::move(stored->account);
  if (*expired) {
    if (Error e = ReLogin()) return e;
    info = session_.GetAccountInfo();
  }
  if (!info) {
    if (info.error().is(store::ErrNotFound)) return protocol::HostErrorUnauthorized;
    return info.error();
  }
  return info;
}

}  // namespace mf::icloud
