#include "icloud/session.hpp"

#include <utility>

namespace mf::icloud {

// The key's own fields are merged into this object rather than nested, and readValue relies on
// that flat layout. Starting from object() makes a record with nothing set come out as {} and not
// as null.
json::Ordered toJson(const LoginInfo& info) {
  json::Ordered j = json::Ordered::object();
  if (!info.Login.empty()) j["login"] = info.Login;
  if (!info.Password.empty()) j["password"] = info.Password;
  if (info.Key) {
    const json::Ordered key = toJson(*info.Key);
    for (const auto& item : key.items()) j[item.key()] = item.value();
  }
  return j;
}

Error readValue(const json::Value& v, LoginInfo& out) {
  json::Reader r(v, "LoginInfo");
  r.get("login", out.Login);
  r.get("password", out.Password);
  // The key's fields lie flat beside the login, so the same object v is read a second time as a
  // PasswordKey. A missing or empty passwordKey leaves out.Key as it was, which ReLogin sees as no
  // kept key.
  if (r.find("passwordKey") != nullptr) {
    PasswordKey key;
    if (Error e = readValue(v, key)) return e;
    if (!key.Key.empty()) out.Key = std::move(key);
  }
  return r.error();
}

SessionStore::SessionStore(store::Store& store, cookiejar::Options jarOptions)
    : store_(store), jarOptions_(std::move(jarOptions)) {}

Error SessionStore::SetLoginInfo(const LoginInfo& info) { return store_.SetObjectItem(kLoginInfoKey, info); }

Result<LoginInfo> SessionStore::GetLoginInfo() {
  LoginInfo info;
  if (Error e = store_.GetObjectItem(kLoginInfoKey, info)) return e;
  return info;
}

Error SessionStore::SetSignInResult(const SignInResult& result) {
  return store_.SetObjectItem(kSignInResultKey, result);
}

Result<SignInResult> SessionStore::GetSignInResult() {
  SignInResult result;
  if (Error e = store_.GetObjectItem(kSignInResultKey, result)) return e;
  return result;
}

Result<std::optional<std::string>> SessionStore::GetTrustedToken() {
  auto token = store_.GetItem(std::string_view(kTrustedTokenKey));
  if (!token) {
    // Having no token is the normal state before a device is first trusted, so it counts as
    // success with an empty optional; as an error it would stop step1signIn.
    if (token.error().is(store::ErrNotFound)) return std::optional<std::string>();
    return token.error();
  }
  return std::optional<std::string>(std::move(*token));
}

Error SessionStore::SetTrustedToken(const std::string& token) { return store_.SetItem(kTrustedTokenKey, token); }

Error SessionStore::SetAccountInfo(const std::string& body) { return store_.SetItem(kAccountKey, body); }

Result<AccountInfo> SessionStore::GetAccountInfo() { return accountFrom(store_.ReadItem(kAccountKey)); }

namespace {

// Any read error, a missing item included, gives the global domain, so an account stored without a
// domain still loads.
ICloudDomain domainFrom(const Result<std::string>& stored) {
  return stored ? domainNamed(*stored) : ICloudDomain::global;
}

}  // namespace

Result<SessionStore::AccountAndJar> SessionStore::GetAccountInfoAndJar() {
  auto stored = store_.ReadItems({kAccountKey, kAuthCookieKey, kAccountDomainKey, kAccountViewKey});
  if (!stored) return stored.error();
  return AccountAndJar{viewFrom((*stored)[0], (*stored)[3]), jarFrom((*stored)[1]), domainFrom((*stored)[2])};
}

Result<AccountView> SessionStore::GetAccountView() {
  auto stored = store_.ReadItems({kAccountKey, kAccountViewKey});
  if (!stored) return stored.error();
  return viewFrom((*stored)[0], (*stored)[1]);
}

Result<AccountView> SessionStore::viewFrom(const Result<std::string>& body, const Result<std::string>& entry) {
  if (!body) return body.error();
  if (entry) {
    if (auto view = readAccountViewEntry(*entry, *body)) return std::move(*view);
  }
  return accountViewOf(*body);
}

Result<SessionStore::SignInStart> SessionStore::GetSignInStart() {
  auto stored = store_.ReadItems({kAuthCookieKey, kLoginInfoKey, kAccountDomainKey});
  if (!stored) return stored.error();
  SignInStart start{jarFrom((*stored)[0]), {}, domainFrom((*stored)[2])};
  LoginInfo info;
  // A missing or undecodable login record leaves login empty and does not stop the sign-in. decode
  // returns an Error that tests true on failure, hence the negation.
  if ((*stored)[1] && !json::decode(*(*stored)[1], info)) start.login = std::move(info.Login);
  return start;
}

Result<std::unique_ptr<cookiejar::Jar>> SessionStore::GetAuthCookieJar() {
  return jarFrom(store_.ReadItem(kAuthCookieKey));
}

Result<AccountInfo> SessionStore::accountFrom(const Result<std::string>& stored) {
  if (!stored) return stored.error();
  AccountInfo info;
  if (Error e = json::decode(*stored, info)) return e;
  return info;
}

Result<std::unique_ptr<cookiejar::Jar>> SessionStore::jarFrom(const Result<std::string>& stored) {
  if (!stored) return stored.error();
  return cookiejar::NewCookieJar(*stored, jarOptions_);
}

Error SessionStore::SetAuthCookieJar(cookiejar::Jar& jar) {
  auto text = jar.MarshalJSON();
  if (!text) return text.error();
  return store_.SetItem(kAuthCookieKey, *text);
}

Error SessionStore::KeepCookies(const std::vector<AnsweredCookies>& noted) {
  if (noted.empty()) return {};
  return keepCookies(noted, nullptr);
}

Error SessionStore::KeepCookiesWith(const std::vector<AnsweredCookies>& noted, const store::Store::CachedPage& page) {
  return keepCookies(noted, &page);
}

Error SessionStore::keepCookies(const std::vector<AnsweredCookies>& noted, const store::Store::CachedPage* page) {
  // The noted cookies alone, each set at the time its answer came.
  cookiejar::Options alone = jarOptions_;
  alone.Filename.clear();
  auto answered = cookiejar::New(alone);
  if (!answered) return answered.error();
  for (const auto& set : noted) (*answered)->setCookiesAt(set.url, set.cookies, set.at);
  const auto entries = (*answered)->allEntries();

  Error failed;
  auto merge = [&](const std::string& stored) -> std::string {
    auto jar = cookiejar::NewCookieJar(stored, jarOptions_);
    if (!jar) {
      failed = wrap("the stored session cookies", jar.error());
      return stored;
    }
    (*jar)->merge(entries);
    auto text = (*jar)->MarshalJSON();
    if (!text) {
      failed = text.error();
      return stored;
    }
    return std::move(*text);
  };
  auto kept = page != nullptr ? store_.GetItemAndSetCached(kAuthCookieKey, merge, *page)
                              : store_.GetItem(kAuthCookieKey, {}, merge);
  if (!kept) return kept.error().is(store::ErrNotFound) ? Error() : kept.error();
  return failed;
}

Error SessionStore::SetSignInResultAndJar(const SignInResult& result, cookiejar::Jar& jar, const LoginInfo* login) {
  auto record = store::detail::encode([&] { return json::write(toJson(result)); });
  if (!record) return record.error();
  auto cookies = jar.MarshalJSON();
  if (!cookies) return cookies.error();
  // A null login leaves the stored login_info untouched rather than clearing it; signIn counts on
  // this when a re-login made no key.
  if (login == nullptr) return store_.SetItems({{kSignInResultKey, *record}, {kAuthCookieKey, *cookies}});
  auto info = store::detail::encode([&] { return json::write(toJson(*login)); });
  if (!info) return info.error();
  return store_.SetItems({{kLoginInfoKey, *info}, {kSignInResultKey, *record}, {kAuthCookieKey, *cookies}});
}

Error SessionStore::SetAccountInfoAndJar(const std::string& body, cookiejar::Jar& jar, ICloudDomain domain) {
  auto cookies = jar.MarshalJSON();
  if (!cookies) return cookies.error();
  const std::string_view domainName = domain == ICloudDomain::china ? kChinaDomainName : "";
  if (const auto view = accountViewEntry(body)) {
    return store_.SetItems(
        {{kAccountKey, body}, {kAuthCookieKey, *cookies}, {kAccountDomainKey, domainName}, {kAccountViewKey, *view}});
  }
  return store_.SetItems({{kAccountKey, body}, {kAuthCookieKey, *cookies}, {kAccountDomainKey, domainName}});
}

Result<std::unique_ptr<cookiejar::Jar>> SessionStore::NewJar() { return cookiejar::New(jarOptions_); }

}  // namespace mf::icloud
