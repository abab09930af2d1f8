// The iCloud session as the store keeps it between host processes: the
// credentials for a new sign-in, the pending sign-in, the trust token, the
// account information and the session's cookie jar.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/instant.hpp"
#include "common/jsonreader.hpp"
#include "common/result.hpp"
#include "cookiejar/jar.hpp"
#include "http/cookie.hpp"
#include "icloud/account.hpp"
#include "icloud/auth.hpp"
#include "store/store.hpp"

namespace mf::icloud {

inline constexpr const char* kLoginInfoKey = "login_info";
inline constexpr const char* kSignInResultKey = "sign_in_result";
inline constexpr const char* kTrustedTokenKey = "trusted_token";
inline constexpr const char* kAccountKey = "account";
inline constexpr const char* kAuthCookieKey = "auth_cookie";
// The iCloud domain of the account ("iCloud.com.cn" for the China mainland;
// empty or missing for iCloud.com), written with the account.
inline constexpr const char* kAccountDomainKey = "account_domain";
// The account's view (AccountView), written with the account when its body
// has one; read only beside the body it was made from.
inline constexpr const char* kAccountViewKey = "account_view";

// The Apple ID and what proves its password, kept (sealed in the store) for
// re-login: the SRP password key, never the password. A record written by an
// earlier version may hold the password itself; it is read, used once, and
// replaced by the key at the next accepted sign-in.
struct LoginInfo {
  std::string Login;               // "login", left out when empty
  std::string Password;            // "password": read from earlier records only, left out when empty
  std::optional<PasswordKey> Key = std::nullopt;  // "passwordKey", "salt", "iterations", "protocol"
};
json::Ordered toJson(const LoginInfo& info);
Error readValue(const json::Value& v, LoginInfo& out);

// The cookies one answer set, with the URL it answered and when.
struct AnsweredCookies {
  std::string url;
  std::vector<http::Cookie> cookies;
  Instant at;
};

// A cookie store that hands every call on to a jar and notes the cookies the
// answers set, in order and with the clock's time, so that they can reach the
// stored jar once the calls are done (SessionStore::KeepCookies).
class NotingCookieStore final : public http::CookieStore {
 public:
  NotingCookieStore(http::CookieStore& jar, std::vector<AnsweredCookies>& noted, Clock clock)
      : jar_(jar), noted_(noted), clock_(std::move(clock)) {}
  std::vector<http::Cookie> Cookies(const std::string& url) override { return jar_.Cookies(url); }
  void SetCookies(const std::string& url, const std::vector<http::Cookie>& cookies) override {
    jar_.SetCookies(url, cookies);
    if (!cookies.empty()) noted_.push_back({url, cookies, clock_()});
  }

 private:
  http::CookieStore& jar_;
  std::vector<AnsweredCookies>& noted_;
  Clock clock_;
};

// The session's records in the store. Jars are made with jarOptions (the
// cookie file, the clock).
class SessionStore {
 public:
  SessionStore(store::Store& store, cookiejar::Options jarOptions);

  Error SetLoginInfo(const LoginInfo& info);
  Result<LoginInfo> GetLoginInfo();
  Error SetSignInResult(const SignInResult& result);
  Result<SignInResult> GetSignInResult();
  // The stored trust token, or none; errors other than "not stored" pass on.
  Result<std::optional<std::string>> GetTrustedToken();
  Error SetTrustedToken(const std::string& token);
  // Stores the account-login body byte for byte.
  Error SetAccountInfo(const std::string& body);
  // Reads "account"; ErrNotFound when nothing is stored.
  Result<AccountInfo> GetAccountInfo();

  // The session's jar from "auth_cookie"; ErrNotFound when nothing is stored.
  Result<std::unique_ptr<cookiejar::Jar>> GetAuthCookieJar();

  // The stored account's view: kept beside the body, or made from it (when
  // the view is missing or was made from another body); ErrNotFound when no
  // account is stored, the body's read error when it does not read.
  Result<AccountView> GetAccountView();
  // The view from what the store gave for "account" and "account_view".
  static Result<AccountView> viewFrom(const Result<std::string>& body, const Result<std::string>& entry);

  // The account's view and the session's jar, read in one store access
  // as they are written (SetAccountInfoAndJar). Each is ErrNotFound when
  // nothing is stored under it; the outer error is the store's.
  struct AccountAndJar {
    Result<AccountView> account;
    Result<std::unique_ptr<cookiejar::Jar>> jar;
    ICloudDomain domain = ICloudDomain::global;
  };
  Result<AccountAndJar> GetAccountInfoAndJar();

  // What a new sign-in starts from, in one store access: the session's jar
  // (ErrNotFound when none is stored), the Apple ID signed in last ("" when
  // none) and the iCloud domain of its account.
  struct SignInStart {
    Result<std::unique_ptr<cookiejar::Jar>> jar;
    std::string login;
    ICloudDomain domain = ICloudDomain::global;
  };
  Result<SignInStart> GetSignInStart();
  // Stores the jar's JSON form under "auth_cookie".
  Error SetAuthCookieJar(cookiejar::Jar& jar);
  // Merges the noted cookies into the stored jar, in one transaction: each
  // takes the place of the stored one unless that was set later (by another
  // process meanwhile, say), as jars merge. Nothing is written when nothing
  // was noted, or when no jar is stored (the session ended meanwhile); a
  // stored jar that cannot be read is left as it is, and the error returned.
  Error KeepCookies(const std::vector<AnsweredCookies>& noted);
  // The same, with a cached page written in the same transaction (one
  // durable commit for both), whether or not a jar is stored.
  Error KeepCookiesWith(const std::vector<AnsweredCookies>& noted, const store::Store::CachedPage& page);
  // The clock the session's jars are made with.
  const Clock& clock() const { return jarOptions_.Now; }

  // The two moments where a record and the jar that goes with it are written
  // together, in one store transaction, so that a process killed in between
  // never leaves a sign-in result (or account) beside the cookies of another
  // session: the pending sign-in with its jar, and the account-login body
  // with its jar.
  // With login, the login information is written in the same transaction.
  Error SetSignInResultAndJar(const SignInResult& result, cookiejar::Jar& jar, const LoginInfo* login = nullptr);
  // The account-login body, its view, its jar and the account's iCloud domain.
  Error SetAccountInfoAndJar(const std::string& body, cookiejar::Jar& jar,
                             ICloudDomain domain = ICloudDomain::global);
  // A jar without stored entries (the cookie file's only).
  Result<std::unique_ptr<cookiejar::Jar>> NewJar();

  store::Store& store() { return store_; }

 private:
  Error keepCookies(const std::vector<AnsweredCookies>& noted, const store::Store::CachedPage* page);
  // The record and the jar from what the store gave for them.
  static Result<AccountInfo> accountFrom(const Result<std::string>& stored);
  Result<std::unique_ptr<cookiejar::Jar>> jarFrom(const Result<std::string>& stored);

  store::Store& store_;
  cookiejar::Options jarOptions_;
};

}  // namespace mf::icloud
