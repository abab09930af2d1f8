#include "icloud/session.hpp"

#include <utility>

namespace mf::icloud {

json::Ordered toJson(const LoginInfo& info) {
  json::Ordered j = json::Ordered::object();
  if (!info.Login.empty()) j["login"] = info.Login;
  if (!info.Password.empty()) j["password"] = info.Password;
  return j;
}

Error readValue(const json::Value& v, LoginInfo& out) {
  json::Reader r(v, "LoginInfo");
  r.get("login", out.Login);
  r.get("password", out.Password);
  return r.error();
}

SessionStore::SessionStore(store::Store& store, cookiejar::Options jarOptions)
    : store_(store), jarOptions_(std::move(jarOptions)) {}

Error SessionStore::SetLoginInfo(const LoginInfo& info) { return store_.SetObjectItem(loginInfoKey, info); }

Result<LoginInfo> SessionStore::GetLoginInfo() {
  LoginInfo info;
  if (Error e = store_.GetObjectItem(loginInfoKey, info)) return e;
  return info;
}

Error SessionStore::SetSignInResult(const SignInResult& result) {
  return store_.SetObjectItem(signInResultKey, result);
}

Result<SignInResult> SessionStore::GetSignInResult() {
  SignInResult result;
  if (Error e = store_.GetObjectItem(signInResultKey, result)) return e;
  return result;
}

Result<std::optional<std::string>> SessionStore::GetTrustedToken() {
  auto token = store_.GetItem(std::string_view(trustedTokenKey));
  if (!token) {
    if (token.error().is(store::ErrNotFound)) return std::optional<std::string>();
    return token.error();
  }
  return std::optional<std::string>(std::move(*token));
}

Error SessionStore::SetTrustedToken(const std::string& token) { return store_.SetItem(trustedTokenKey, token); }

Error SessionStore::SetAccountInfo(const std::string& body) { return store_.SetItem(accountKey, body); }

Result<AccountInfo> SessionStore::GetAccountInfo() {
  AccountInfo info;
  if (Error e = store_.GetObjectItem(accountKey, info)) return e;
  return info;
}

Result<std::unique_ptr<cookiejar::Jar>> SessionStore::GetAuthCookieJar() {
  auto bytes = store_.GetItem(std::string_view(authCookieKey));
  if (!bytes) return bytes.error();
  return cookiejar::NewCookieJar(*bytes, jarOptions_);
}

Error SessionStore::SetAuthCookieJar(cookiejar::Jar& jar) {
  auto text = jar.MarshalJSON();
  if (!text) return text.error();
  return store_.SetItem(authCookieKey, *text);
}

Result<std::unique_ptr<cookiejar::Jar>> SessionStore::NewJar() { return cookiejar::New(jarOptions_); }

}  // namespace mf::icloud
