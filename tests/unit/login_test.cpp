// The sign-in flow against a scripted transport: what each call sends, what
// the store holds afterwards, and which result code comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "icloud/login.hpp"
#include "identity/identity.hpp"
#include "protocol/errors.hpp"
#include "testutil.hpp"

namespace mf::icloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ScriptedTransport;
using Answer = ScriptedTransport::Answer;

constexpr const char* kIdentity = "https://idmsa.apple.localhost";
constexpr const char* kSetup = "https://setup.icloud.localhost";
constexpr const char* kOrigin = "https://www.icloud.localhost";
constexpr const char* kWidgetKey = "0123456789abcdef0123456789abcdef";
// The sign-in page, the SRP init (answered 404 here: a service without SRP,
// so that the flow's steps after the sign-in are what these tests look at;
// the SRP exchange has tests of its own) and the password sign-in.
constexpr const char* kSignInPage = "/appleauth/auth/signin?widgetKey=";
constexpr const char* kSignInInit = "/appleauth/auth/signin/init";
constexpr const char* kSignIn = "/appleauth/auth/signin?isRememberMeEnabled=true";
constexpr const char* kSecurityCode = "/appleauth/auth/verify/trusteddevice/securitycode";
constexpr const char* kTrust = "/appleauth/auth/2sv/trust";
constexpr const char* kAccountLogin = "/setup/ws/1/accountLogin";

// 2024-01-01T12:00:00 at UTC+05:30.
const Instant kNow = Instant::fromUnix(1'704'110'400, 0, 5 * 3600 + 1800);

Answer signInAnswer(long status, const std::string& authType = "") {
  Answer a;
  a.status = status;
  a.headers = {{"X-Apple-ID-Session-Id", "session-1"},
               {"scnt", "scnt-1"},
               {"X-Apple-Session-Token", "signin-token"},
               {"Set-Cookie", "aasp=idcookie; Domain=apple.localhost; Path=/; Secure; HttpOnly"}};
  a.body = authType.empty() ? R"({"serviceErrors":[]})" : R"({"authType":")" + authType + R"("})";
  return a;
}

// The account login answers with the session cookies of iCloud.
Answer accountLoginAnswer(long status = 200, int64_t pcsLifetimeSeconds = 3600) {
  Answer a;
  a.status = status;
  a.headers = {
      {"Set-Cookie", "X-APPLE-WEBAUTH-TOKEN=web; Domain=icloud.localhost; Path=/; Secure; HttpOnly"},
      {"Set-Cookie", "X-APPLE-WEBAUTH-PCS-Cloudkit=pcs; Domain=icloud.localhost; Path=/; Max-Age=" +
                         std::to_string(pcsLifetimeSeconds) + "; Secure"},
  };
  a.body = R"({"dsInfo":{"dsid":"12345"},"webservices":{"ckdatabasews":{"url":"https://p42-ckdatabasews.icloud.localhost:443"}}})";
  return a;
}

// The exchange of one sign-in whose password call answers signIn.
void scriptSignIn(ScriptedTransport& http, Answer signIn) {
  http.answer(kSignInPage, Answer{200, {}, "", {}});
  http.answer(kSignInInit, Answer{404, {}, "", {}});
  http.answer(kSignIn, std::move(signIn));
}

class LoginTest : public ::testing::Test {
 protected:
  Endpoints endpoints() const {
    return {{"MARKFERRY_IDENTITY_BASE_URL", kIdentity, {}},
            {"MARKFERRY_SETUP_BASE_URL", kSetup, {}},
            {"MARKFERRY_WEB_ORIGIN", kOrigin, {}},
            {"MARKFERRY_WIDGET_KEY", kWidgetKey, {}}};
  }

  // The store entry under key, or "<none>".
  std::string stored(const char* key) { return store_.ReadItem(key).valueOr("<none>"); }

  // The result code of an error, or 0 for none, or -1 for an error without one.
  static int code(const Error& e) {
    if (!e) return 0;
    return protocol::hostErrorCode(e).value_or(-1);
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : http_.sent) out.push_back(s.url.substr(0, s.url.find('?')).substr(s.url.find("/", 8)));
    return out;
  }

  const ScriptedTransport::Sent& sent(const std::string& path) const {
    for (const auto& s : http_.sent) {
      if (s.url.find(path) != std::string::npos) return s;
    }
    ADD_FAILURE() << "nothing sent to " << path;
    return http_.sent.front();
  }

  testutil::TempDir dir_;
  store::Store store_ = testutil::makeStore(dir_.path());
  Instant now_ = kNow;
  Clock clock_ = [this] { return now_; };
  ScriptedTransport http_;
  identity::Identity identity_{store_, clock_};
  AuthClient auth_{http_, endpoints(), clock_};
  SessionStore session_{store_, cookiejar::Options{nullptr, dir_.path() / "cookies", clock_}};
  LoginFlow flow_{auth_, session_, identity_, clock_};
};

TEST_F(LoginTest, SignInSendsTheStandardHeadersAndTheCredentials) {
  scriptSignIn(http_, signInAnswer(401));
  EXPECT_EQ(code(flow_.Login("me@example.com", "pw \"<&>\"")), protocol::LoginResultWrongLoginPassword);

  const auto& s = sent(kSignIn);
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, std::string(kIdentity) + "/appleauth/auth/signin?isRememberMeEnabled=true");
  EXPECT_EQ(s.body,
            R"({"accountName":"me@example.com","password":"pw \"\u003c\u0026\u003e\"","rememberMe":true,)"
            R"("trustTokens":[]})");
  EXPECT_EQ(s.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  EXPECT_EQ(s.header("Accept"), "application/json");
  EXPECT_EQ(s.header("X-Apple-Widget-Key"), kWidgetKey);
  EXPECT_EQ(s.header("X-Apple-ID-Account-Country"), "US");
  // The clock's zone, truncated to whole hours.
  EXPECT_EQ(s.header("X-Apple-I-FD-Client-Info"),
            R"({"F":"","L":"en_us","U":"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.1 )"
            R"((KHTML, like Gecko) Version/10.1.2 Safari/603.3.1","V":"1.1","Z":"GMT+05:00"})");
  EXPECT_EQ(s.header("User-Agent"), "");  // the transport's own
  EXPECT_EQ(s.timeouts.totalMs, kTotalTimeoutMs);
}

TEST_F(LoginTest, EachSignInAnswerWritesItsRecordsAndGivesItsCode) {
  struct Case {
    const char* name;
    Answer signIn;
    std::vector<Answer> accountLogin;
    int code;
    bool signInResult, accountInfo;
  };
  const Case cases[] = {
      {"wrong password", signInAnswer(401), {}, protocol::LoginResultWrongLoginPassword, false, false},
      {"locked", signInAnswer(403), {}, protocol::LoginResultForbidden, false, false},
      {"second factor", signInAnswer(409, "hsa2"), {}, protocol::LoginResultNeed2Fa, true, false},
      {"signed in", signInAnswer(200, "hsa2"), {accountLoginAnswer()}, 0, true, true},
      {"409 of another type", signInAnswer(409, "sa"), {accountLoginAnswer()}, 0, true, true},
      // A refused account login stores nothing and tells the extension.
      {"account login refused", signInAnswer(200), {accountLoginAnswer(421)}, protocol::Unauthorized, true, false},
      {"account login fails", signInAnswer(200), {accountLoginAnswer(500)}, -1, true, false},
      {"account login unreachable", signInAnswer(200), {Answer{0, {}, {}, Error::make("connect refused")}}, -1, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    store::Store store = testutil::makeStore(dir.path());
    ScriptedTransport http;
    identity::Identity identity(store, clock_);
    AuthClient auth(http, endpoints(), clock_);
    SessionStore session(store, cookiejar::Options{nullptr, dir.path() / "cookies", clock_});
    LoginFlow flow(auth, session, identity, clock_);
    scriptSignIn(http, c.signIn);
    for (const auto& a : c.accountLogin) http.answer(kAccountLogin, a);

    EXPECT_EQ(code(flow.Login("me@example.com", "secret")), c.code);
    EXPECT_EQ(store.ReadItem("login_info").valueOr(""), R"({"login":"me@example.com","password":"secret"})");
    EXPECT_EQ(store.ReadItem("sign_in_result").ok(), c.signInResult);
    EXPECT_EQ(store.ReadItem("auth_cookie").ok(), c.signInResult);
    EXPECT_EQ(store.ReadItem("account").ok(), c.accountInfo);
    EXPECT_EQ(http.unused(), 0u);
  }
}

TEST_F(LoginTest, AccountLoginSendsTheSessionTokenTheClientIdAndTheSignInCookies) {
  scriptSignIn(http_, signInAnswer(200));
  http_.answer(kAccountLogin, accountLoginAnswer());
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), 0);

  const std::string clientId = stored("client_id");
  ASSERT_EQ(clientId.size(), 36u);
  const auto& s = sent(kAccountLogin);
  EXPECT_EQ(s.url, std::string(kSetup) + "/setup/ws/1/accountLogin?clientId=" + clientId);
  EXPECT_EQ(s.body, R"({"dsWebAuthToken":"signin-token","extended_login":true,"trustToken":""})");
  EXPECT_EQ(s.header("Content-Type"), "text/plain");
  EXPECT_EQ(s.header("Origin"), kOrigin);
  EXPECT_EQ(s.header("Referer"), std::string(kOrigin) + "/");
  EXPECT_EQ(s.header("Accept"), "*/*");
  EXPECT_EQ(s.header("User-Agent"), BrowserUserAgent);
  EXPECT_EQ(s.header("X-Apple-Widget-Key"), "");  // not an identity-service call
  EXPECT_EQ(s.cookies, "");                        // the identity service's cookie stays with it

  // The body is kept byte for byte, and the jar holds the iCloud session.
  EXPECT_EQ(stored("account"), accountLoginAnswer().body);
  EXPECT_THAT(stored("auth_cookie"), HasSubstr(R"("Name":"X-APPLE-WEBAUTH-PCS-Cloudkit","Value":"pcs")"));
  EXPECT_THAT(paths(), ElementsAre("/appleauth/auth/signin", "/appleauth/auth/signin/init", "/appleauth/auth/signin",
                                   kAccountLogin));
}

TEST_F(LoginTest, SecondFactorRetriesWithTheStoredSessionAndTrustsTheDevice) {
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), protocol::Unauthorized);  // nothing pending
  EXPECT_TRUE(http_.sent.empty());

  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), protocol::LoginResultNeed2Fa);
  const std::string pending = stored("sign_in_result");
  EXPECT_EQ(pending,
            R"({"AuthType":"hsa2","XAppleIdSessionId":"session-1","XAppleSessionToken":"signin-token",)"
            R"("Scnt":"scnt-1","StatusCode":409})");

  // A refused code writes nothing; the next try sends the same session.
  http_.answer(kSecurityCode, Answer{400, {}, "{}", {}});
  EXPECT_EQ(code(flow_.SecondFactorAuth("000000")), protocol::LoginResultWrong2FaCode);
  EXPECT_EQ(stored("trusted_token"), "<none>");
  EXPECT_EQ(stored("sign_in_result"), pending);

  http_.answer(kSecurityCode, Answer{204, {}, "", {}});
  http_.answer(kTrust, Answer{204,
                              {{"X-Apple-Session-Token", "trusted-session"},
                               {"X-Apple-TwoSV-Trust-Token", "trust-token-1"}},
                              "",
                              {}});
  http_.answer(kAccountLogin, accountLoginAnswer());
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), 0);

  std::vector<const ScriptedTransport::Sent*> codes;
  for (const auto& s : http_.sent) {
    if (s.url.find(kSecurityCode) != std::string::npos) codes.push_back(&s);
  }
  ASSERT_EQ(codes.size(), 2u);
  for (const auto* s : codes) {
    EXPECT_EQ(s->cookies, "aasp=idcookie");  // from the jar stored by the sign-in
    EXPECT_EQ(s->header("X-Apple-ID-Session-Id"), "session-1");
    EXPECT_EQ(s->header("scnt"), "scnt-1");
    EXPECT_EQ(s->header("Host"), "idmsa.apple.localhost");
    EXPECT_EQ(s->header("X-Apple-Widget-Key"), kWidgetKey);
  }
  EXPECT_EQ(codes[1]->body, R"({"securityCode":{"code":"123456"}})");
  const auto& trust = sent(kTrust);
  EXPECT_EQ(trust.body, "");
  EXPECT_EQ(trust.header("Referer"), std::string(kIdentity) + "/appleauth/auth/signin?widgetKey=" + kWidgetKey +
                                         "&locale=en_us&font=sf");
  // The trust answer's session token opens the account login.
  EXPECT_THAT(sent(kAccountLogin).body, HasSubstr(R"("dsWebAuthToken":"trusted-session")"));
  EXPECT_THAT(sent(kAccountLogin).body, HasSubstr(R"("trustToken":"trust-token-1")"));
  EXPECT_EQ(stored("trusted_token"), "trust-token-1");
}

TEST_F(LoginTest, AFailedTrustGives104AndTheTokenOutlivesAFailedAccountLogin) {
  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), protocol::LoginResultNeed2Fa);
  http_.answer(kSecurityCode, Answer{200, {}, "", {}});
  http_.answer(kTrust, Answer{500, {}, "", {}});
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), protocol::LoginResultWrong2FaCode);
  EXPECT_EQ(stored("trusted_token"), "<none>");

  http_.answer(kSecurityCode, Answer{200, {}, "", {}});
  http_.answer(kTrust, Answer{200, {{"X-Apple-TwoSV-Trust-Token", "kept"}}, "", {}});
  http_.answer(kAccountLogin, Answer{0, {}, {}, Error::make("connection reset")});
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), -1);
  EXPECT_EQ(stored("trusted_token"), "kept");
  EXPECT_EQ(stored("account"), "<none>");

  // The next sign-in sends it.
  scriptSignIn(http_, signInAnswer(401));
  (void)flow_.Login("me@example.com", "secret");
  EXPECT_THAT(http_.sent.back().body, HasSubstr(R"("trustTokens":["kept"])"));
}

TEST_F(LoginTest, UserInfoNeedsALiveCloudKitCookieAndSignsInAgainWhenItExpires) {
  EXPECT_EQ(code(flow_.GetPublicAccountInfo().error()), protocol::Unauthorized);  // never signed in

  scriptSignIn(http_, signInAnswer(200));
  http_.answer(kAccountLogin, accountLoginAnswer(200, 60));
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), 0);
  auto info = flow_.GetPublicAccountInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Dsid(), "12345");

  // Long expired: the jar no longer lists the cookie, and there is no session.
  now_ = kNow.addSeconds(3600);
  EXPECT_EQ(code(flow_.GetPublicAccountInfo().error()), protocol::Unauthorized);

  // Expiring between the jar's listing and the flow's reading of the clock:
  // a new sign-in with the stored credentials, which now asks for the second
  // factor.
  now_ = kNow;
  scriptSignIn(http_, signInAnswer(200));
  http_.answer(kAccountLogin, accountLoginAnswer(200, 60));
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), 0);
  SessionStore listedEarlier(store_, cookiejar::Options{nullptr, dir_.path() / "cookies",
                                                        [] { return kNow.addSeconds(59); }});
  LoginFlow checkedLater(auth_, listedEarlier, identity_, [] { return kNow.addSeconds(61); });
  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  EXPECT_EQ(code(checkedLater.GetPublicAccountInfo().error()), protocol::LoginResultNeed2Fa);
  EXPECT_THAT(http_.sent.back().url, HasSubstr(kSignIn));
}

TEST_F(LoginTest, ReLoginWithoutStoredCredentialsIs100) {
  EXPECT_EQ(code(flow_.ReLogin()), protocol::LoginResultWrongLoginPassword);
  EXPECT_TRUE(http_.sent.empty());
}

}  // namespace
}  // namespace mf::icloud
