#include "icloud/session.hpp"

#include "store/localstorage.hpp"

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

Error SetLoginInfo(const LoginInfo& info) { return store::SetObjectItem(loginInfoKey, info); }

Result<LoginInfo> GetLoginInfo() {
  LoginInfo info;
  if (Error e = store::GetObjectItem(loginInfoKey, info)) return e;
  return info;
}

Error SetSignInResult(const SignInResult& result) { return store::SetObjectItem(signInResultKey, result); }

Result<SignInResult> GetSignInResult() {
  SignInResult result;
  if (Error e = store::GetObjectItem(signInResultKey, result)) return e;
  return result;
}

Result<std::optional<std::string>> GetTrustedToken() {
  auto token = store::GetItem(std::string_view(trustedTokenKey));
  if (!token) {
    if (token.error().is(store::ErrNotFound)) return std::optional<std::string>();
    return token.error();
  }
  return std::optional<std::string>(std::move(*token));
}

Error SetTrustedToken(const std::string& token) { return store::SetItem(trustedTokenKey, token); }

Error SetAccountInfo(const std::string& body) { return store::SetItem(accountKey, body); }

Result<AccountInfo> GetAccountInfo() {
  AccountInfo info;
  if (Error e = store::GetObjectItem(accountKey, info)) return e;
  return info;
}

Result<std::unique_ptr<cookiejar::Jar>> GetAuthCookieJar() {
  auto bytes = store::GetItem(std::string_view(authCookieKey));
  if (!bytes) return bytes.error();
  return cookiejar::NewCookieJar(*bytes);
}

Error SetAuthCookieJar(cookiejar::Jar& jar) {
  auto text = jar.MarshalJSON();
  if (!text) return text.error();
  return store::SetItem(authCookieKey, *text);
}

}  // namespace mf::icloud
