#include "icloud/login.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/diag.hpp"
#include "protocol/errors.hpp"

namespace mf::icloud {

const Error ErrNoWayToSendCode =
    Error::make("the account offers no way to receive a security code (no trusted device or phone number)");
const Error ErrSecurityKeysOnly =
    Error::make("this Apple ID signs in with security keys, which this host cannot use");

namespace {

constexpr const char* kCloudKitSessionCookie = "X-APPLE-WEBAUTH-PCS-Cloudkit";

// Floor division: whole seconds since the epoch, rounded down.
int64_t floorSeconds(const Instant& t) { return t.seconds; }

bool isSuccess(int64_t status) { return status >= 200 && status <= 299; }

}  // namespace

bool isSuccessful(int64_t statusCode) { return statusCode == 200 || statusCode == 204; }

bool codeAccepted(const CodeAnswer& answer) {
  return isSuccess(answer.StatusCode) || (answer.StatusCode == 409 && (answer.CarriedSessionToken || answer.SaidValid));
}

LoginFlow::LoginFlow(AuthClient& auth, SessionStore& session, identity::Identity& identity, Clock clock)
    : auth_(auth), session_(session), identity_(identity), clock_(std::move(clock)) {}

Result<SignInResult> LoginFlow::step1signIn(const std::string& login, const Credential& credential,
                                            cookiejar::Jar& jar, PasswordKey* madeKey) {
  auto token = session_.GetTrustedToken();
  if (!token) return token.error();
  return auth_.SignIn(login, credential, *token, jar, madeKey);
}

Error LoginFlow::requestSecurityCode(SignInResult& session, cookiejar::Jar& jar) {
  auto answer = auth_.GetSecondFactorState(session, jar);
  if (!answer) return answer.error();
  auto read = readSecondFactorState(*answer);
  SecondFactorState state;
  if (read) {
    state = std::move(*read);
    diag::log().info("second factor state: {} trusted phone number(s){}{}, trusted devices {}{}",
                     state.TrustedPhoneNumbers.size(), state.PhonesFoundAt.empty() ? "" : " in ",
                     state.PhonesFoundAt, state.NoTrustedDevices ? "none" : "some",
                     state.DevicesFoundAt.empty() ? " (not said)" : " (said in " + state.DevicesFoundAt + ")");
  } else {
    // Without the state the trusted devices are still asked for a code:
    // most accounts have one.
    diag::log().warn("second factor state unreadable (answered {}, {} bytes, Content-Type \"{}\"): {}; asking the "
                     "trusted devices for a code",
                     answer->status, answer->body.size(), text::forLog(answer->header("Content-Type"), 80),
                     read.error().message());
  }
  if (!state.NoTrustedDevices) {
    auto status = auth_.RequestDeviceCode(session, jar);
    if (!status) return status.error();
    if (isSuccess(*status)) {
      session.CodeMode = kCodeByTrustedDevice;
      return {};
    }
    diag::log().warn("the trusted devices cannot be sent a security code (answered {})", *status);
  } else {
    diag::log().info("the account has no trusted device: asking for a text message");
  }
  if (!state.TrustedPhoneNumbers.empty()) {
    const TrustedPhoneNumber& phone = state.TrustedPhoneNumbers.front();
    auto status = auth_.RequestSmsCode(session, phone, jar);
    if (!status) return status.error();
    if (isSuccess(*status)) {
      session.CodeMode = kCodeBySms;
      session.PhoneNumberId = phone.Id;
      session.PhoneNumberNonFTEU = phone.NonFTEU;
      return {};
    }
    diag::log().warn("a text message with a security code was refused (answered {})", *status);
  }
  diag::log().error("no security code can be sent: {} trusted phone number(s), trusted devices {}; the account may "
                    "sign in with security keys only",
                    state.TrustedPhoneNumbers.size(), state.NoTrustedDevices ? "none" : "refused");
  return ErrNoWayToSendCode;
}

CodeAnswer LoginFlow::step2send2fa(SignInResult& session, const std::string& code, cookiejar::Jar& jar) {
  auto [answer, err] = auth_.Post2FaCode(session, code, jar);
  (void)err;  // logged by the call; counts as an unsuccessful status
  return answer;
}

Result<TrustResult> LoginFlow::step3trustThisDevice(SignInResult& session, const std::string& codeTrustToken,
                                                    cookiejar::Jar& jar) {
  auto trust = auth_.Trust(session, jar);
  if (!trust) return trust.error();
  if (isSuccessful(trust->StatusCode)) {
    // The trust answer's token, else the one the accepted code came with.
    if (trust->XAppleTwosvTrustToken.empty()) trust->XAppleTwosvTrustToken = codeTrustToken;
    if (Error e = session_.SetTrustedToken(trust->XAppleTwosvTrustToken)) return e;
  }
  return trust;
}

Error LoginFlow::step4accountLogin(const std::string& xAppleSessionToken, cookiejar::Jar& jar, ICloudDomain domain) {
  auto clientId = identity_.GetClientId();
  if (!clientId) return clientId.error();
  auto token = session_.GetTrustedToken();
  if (!token) return token.error();

  auto result = auth_.AccountLogin(*clientId, xAppleSessionToken, token->value_or(""), jar, domain);
  if (!result) return result.error();
  if (!result->DomainToUse.empty() && domainNamed(result->DomainToUse) != domain) {
    // The account lives in another iCloud domain (the China mainland's):
    // once more there, with the same session token.
    domain = domainNamed(result->DomainToUse);
    diag::log().info("account login answered {} and sends the account to {}: signing in there",
                     result->StatusCode, nameOf(domain));
    result = auth_.AccountLogin(*clientId, xAppleSessionToken, token->value_or(""), jar, domain);
    if (!result) return result.error();
  }
  // A refused account login is a failed sign-in: nothing is stored, and the
  // extension hears that the session is not usable.
  if (!isSuccess(result->StatusCode)) {
    diag::log().error("account login answered {}", result->StatusCode);
    if (result->StatusCode == 401 || result->StatusCode == 403 || result->StatusCode == 421) {
      return protocol::HostErrorUnauthorized;
    }
    return Error::make("account login answered status " + std::to_string(result->StatusCode));
  }
  return session_.SetAccountInfoAndJar(result->AccountInfo, jar, domain);
}

Error LoginFlow::Login(const std::string& login, const std::string& password) {
  return signIn(login, Credential{password, std::nullopt}, /*reLogin=*/false);
}

Error LoginFlow::signIn(const std::string& login, const Credential& credential, bool reLogin) {
  auto start = session_.GetSignInStart();
  if (!start) return start.error();
  std::unique_ptr<cookiejar::Jar> jar;
  if (start->jar && *start->jar) {
    jar = std::move(*start->jar);
  } else {
    auto fresh = session_.NewJar();
    if (!fresh) return fresh.error();
    jar = std::move(*fresh);
  }
  // The domain kept with the account holds for the same Apple ID only.
  const bool sameAccount = srpAccountName(start->login) == srpAccountName(login);
  const ICloudDomain domain = sameAccount ? start->domain : ICloudDomain::global;

  PasswordKey madeKey;
  auto result = step1signIn(login, credential, *jar, &madeKey);
  if (!result) {
    if (result.error().is(ErrPasswordKeyOutdated)) {
      diag::log().warn("the kept password key no longer proves the password: the password is needed again");
      return protocol::NewHostError(protocol::LoginResultWrongLoginPassword);
    }
    return result.error();
  }
  if (result->StatusCode == 401) return protocol::NewHostError(protocol::LoginResultWrongLoginPassword);
  if (result->StatusCode == 403) return protocol::NewHostError(protocol::LoginResultForbidden);
  if (result->StatusCode == 409 && result->SecurityKeyAsked) {
    // No code will come: the second factor is a security key, and only a
    // browser's WebAuthn can answer its challenge. Nothing is kept.
    diag::log().error("this Apple ID signs in with security keys (the sign-in answer holds \"fsaChallenge\"), which "
                      "this host cannot use: no security code is asked for");
    return ErrSecurityKeysOnly;
  }
  if (domain == ICloudDomain::china) result->Domain = kChinaDomainName;

  bool accepted = result->StatusCode == 200 || result->StatusCode == 409;
  if (result->StatusCode == 412) {
    // The account needs a repair step (a forced security upgrade, say)
    // before it may go on; then it goes on as after a 200.
    auto repaired = auth_.RepairComplete(*result, *jar);
    if (!repaired) return repaired.error();
    if (!isSuccess(*repaired)) {
      diag::log().error("the sign-in asked for a repair step, which was refused ({})", *repaired);
      return Error::make("the account's repair step was refused (status " + std::to_string(*repaired) + ")");
    }
    accepted = true;
  }
  // Once the identity service accepted the password, the login is kept for
  // the next sign-in: the Apple ID as typed and the key that proved it. A
  // password sign-in makes no key: a re-login leaves the stored record as it
  // was, a new login keeps the Apple ID alone.
  LoginInfo kept{login, {}, madeKey.Key.empty() ? std::nullopt : std::optional<PasswordKey>(madeKey)};
  const LoginInfo* keep = accepted && !(reLogin && !kept.Key) ? &kept : nullptr;

  if (result->AuthType == "hsa2" && result->StatusCode == 409) {
    if (Error e = requestSecurityCode(*result, *jar)) return e;
    if (Error e = session_.SetSignInResultAndJar(*result, *jar, keep)) return e;
    return protocol::NewHostError(protocol::LoginResultNeed2Fa);
  }
  if (Error e = session_.SetSignInResultAndJar(*result, *jar, keep)) return e;
  return step4accountLogin(result->XAppleSessionToken, *jar, domain);
}

Error LoginFlow::SecondFactorAuth(const std::string& code) {
  auto signIn = session_.GetSignInResult();
  if (!signIn) return protocol::HostErrorUnauthorized;
  auto jar = session_.GetAuthCookieJar();
  if (!jar || !*jar) return protocol::HostErrorUnauthorized;

  const SignInResult before = *signIn;
  // A code or trust refused leaves the sign-in waiting; the next try goes on
  // in the identity session as the last answer left it.
  const auto refused = [&] {
    const bool moved = signIn->XAppleIdSessionId != before.XAppleIdSessionId || signIn->Scnt != before.Scnt ||
                       signIn->XAppleAuthAttributes != before.XAppleAuthAttributes ||
                       signIn->XAppleSessionToken != before.XAppleSessionToken;
    if (moved) {
      if (Error e = session_.SetSignInResultAndJar(*signIn, **jar)) {
        diag::log().warn("cannot keep the identity session for the next code: {}", e.message());
      }
    }
    return protocol::NewHostError(protocol::LoginResultWrong2FaCode);
  };

  const CodeAnswer answer = step2send2fa(*signIn, code, **jar);
  if (!codeAccepted(answer)) return refused();
  auto trust = step3trustThisDevice(*signIn, answer.XAppleTwosvTrustToken, **jar);
  if (!trust) return trust.error();
  if (!isSuccessful(trust->StatusCode)) return refused();
  return step4accountLogin(trust->XAppleSessionToken, **jar, domainNamed(signIn->Domain));
}

Error LoginFlow::ReLogin() {
  auto info = session_.GetLoginInfo();
  if (!info || (!info->Key && info->Password.empty())) {
    return protocol::NewHostError(protocol::LoginResultWrongLoginPassword);
  }
  return signIn(info->Login, Credential{info->Password, info->Key}, /*reLogin=*/true);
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
  auto text = GetPublicAccountText();
  if (!text) return text.error();
  AccountInfo info;
  if (Error e = json::decode(*text, info)) return e;
  return info;
}

Result<std::string> LoginFlow::GetPublicAccountText() {
  // The session's jar and account, read together: a signed-in session
  // answers from that one store access.
  auto stored = session_.GetAccountInfoAndJar();
  if (!stored) return stored.error();
  auto expired = authExpired(stored->jar);
  if (!expired) return expired.error();
  Result<AccountView> view = std::move(stored->account);
  if (*expired) {
    if (Error e = ReLogin()) return e;
    view = session_.GetAccountView();
  }
  if (!view) {
    if (view.error().is(store::ErrNotFound)) return protocol::HostErrorUnauthorized;
    return view.error();
  }
  return std::move(view->publicJson);
}

}  // namespace mf::icloud
