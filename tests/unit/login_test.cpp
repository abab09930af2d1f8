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
constexpr const char* kSetupChina = "https://setup.icloud.com.cn.localhost";
constexpr const char* kOriginChina = "https://www.icloud.com.cn.localhost";
constexpr const char* kWidgetKey = "0123456789abcdef0123456789abcdef";
// The sign-in page, the SRP init (answered 404 here: a service without SRP,
// so that the flow's steps after the sign-in are what these tests look at;
// the SRP exchange has tests of its own) and the password sign-in.
constexpr const char* kSignInPage = "/appleauth/auth/signin?widgetKey=";
constexpr const char* kSignInInit = "/appleauth/auth/signin/init";
constexpr const char* kSignIn = "/appleauth/auth/signin?isRememberMeEnabled=true";
constexpr const char* kSecurityCode = "/appleauth/auth/verify/trusteddevice/securitycode";
constexpr const char* kSecondFactorState = "/appleauth/auth$";
constexpr const char* kPhone = "/appleauth/auth/verify/phone";
constexpr const char* kPhoneCode = "/appleauth/auth/verify/phone/securitycode";
constexpr const char* kRepair = "/appleauth/auth/repair/complete";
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

// An answer of the identity service that hands the session on: a new "scnt"
// and new auth attributes.
Answer handedOn(long status, const std::string& n, std::string body = "") {
  return Answer{status, {{"scnt", "scnt-" + n}, {"X-Apple-Auth-Attributes", "attrs-" + n}}, std::move(body), {}};
}

// The second factor's state with trusted devices and one phone number, and
// a code on its way to the devices.
void scriptCodeRequest(ScriptedTransport& http) {
  http.answer(kSecondFactorState,
              handedOn(200, "2", R"({"trustedPhoneNumbers":[{"id":7,"numberWithDialCode":"+1 ••42"}],)"
                                 R"("noTrustedDevices":false})"));
  http.answer(kSecurityCode, handedOn(202, "3", "{}"));
}

class LoginTest : public ::testing::Test {
 protected:
  Endpoints endpoints() const {
    return {{"MARKFERRY_IDENTITY_BASE_URL", kIdentity, {}},
            {"MARKFERRY_SETUP_BASE_URL", kSetup, {}},
            {"MARKFERRY_WEB_ORIGIN", kOrigin, {}},
            {"MARKFERRY_WIDGET_KEY", kWidgetKey, {}},
            {"MARKFERRY_CHINA_SETUP_BASE_URL", kSetupChina, {}},
            {"MARKFERRY_CHINA_WEB_ORIGIN", kOriginChina, {}}};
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
  // A service before SRP (init answers 404) that may be sent the password.
  AuthClient auth_{http_, endpoints(), clock_, /*passwordSignIn=*/true};
  SessionStore session_{store_, cookiejar::Options{cookiejar::builtinPublicSuffixList(), dir_.path() / "cookies", clock_}};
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
  Answer rscd401 = signInAnswer(200);
  rscd401.headers.push_back({"X-Apple-I-Rscd", "401"});
  const Case cases[] = {
      {"wrong password", signInAnswer(401), {}, protocol::LoginResultWrongLoginPassword, false, false},
      {"wrong password, its status in X-Apple-I-Rscd", rscd401, {}, protocol::LoginResultWrongLoginPassword, false,
       false},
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
    AuthClient auth(http, endpoints(), clock_, /*passwordSignIn=*/true);
    SessionStore session(store, cookiejar::Options{cookiejar::builtinPublicSuffixList(), dir.path() / "cookies", clock_});
    LoginFlow flow(auth, session, identity, clock_);
    scriptSignIn(http, c.signIn);
    for (const auto& a : c.accountLogin) http.answer(kAccountLogin, a);
    if (c.code == protocol::LoginResultNeed2Fa) scriptCodeRequest(http);

    EXPECT_EQ(code(flow.Login("me@example.com", "secret")), c.code);
    // The login is kept once the identity service took the password, and
    // never with the password (a password sign-in has no key to keep).
    EXPECT_EQ(store.ReadItem("login_info").valueOr("<none>"),
              c.signInResult ? R"({"login":"me@example.com"})" : "<none>");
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

// The calls sent to a path (the whole path, any query), in order.
std::vector<const ScriptedTransport::Sent*> sentTo(const ScriptedTransport& http, const std::string& path) {
  std::vector<const ScriptedTransport::Sent*> out;
  for (const auto& s : http.sent) {
    if (s.url.substr(0, s.url.find('?')) == std::string(kIdentity) + path) out.push_back(&s);
  }
  return out;
}

TEST_F(LoginTest, SecondFactorAsksForACodeAndGoesOnInTheNewestSession) {
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), protocol::Unauthorized);  // nothing pending
  EXPECT_TRUE(http_.sent.empty());

  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  scriptCodeRequest(http_);
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), protocol::LoginResultNeed2Fa);
  // The state of the second factor, then a code asked for on the trusted
  // devices, each call in the session as the answer before handed it on.
  ASSERT_EQ(http_.sent.size(), 5u);
  const auto& state = http_.sent[3];
  EXPECT_EQ(state.method + " " + state.url, std::string("GET ") + kIdentity + "/appleauth/auth");
  EXPECT_EQ(state.header("X-Apple-ID-Session-Id"), "session-1");
  EXPECT_EQ(state.header("scnt"), "scnt-1");
  EXPECT_EQ(state.header("Content-Type"), "");
  const auto& request = http_.sent[4];
  EXPECT_EQ(request.method + " " + request.url, std::string("PUT ") + kIdentity + kSecurityCode);
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.header("scnt"), "scnt-2");
  EXPECT_EQ(request.header("X-Apple-Auth-Attributes"), "attrs-2");
  EXPECT_EQ(stored("sign_in_result"),
            R"({"AuthType":"hsa2","XAppleIdSessionId":"session-1","XAppleSessionToken":"signin-token",)"
            R"("Scnt":"scnt-3","StatusCode":409,"XAppleAuthAttributes":"attrs-3","CodeMode":"trusteddevice",)"
            R"("PhoneNumberId":0,"Domain":"","PhoneNumberNonFTEU":null})");
  // The state was asked for as JSON or a page.
  EXPECT_EQ(state.header("Accept"), "application/json, text/html");
  EXPECT_EQ(request.header("Accept"), "application/json");

  // A refused code leaves the sign-in waiting, in the session its answer handed on.
  http_.answer(kSecurityCode, handedOn(400, "4", "{}"));
  EXPECT_EQ(code(flow_.SecondFactorAuth("000000")), protocol::LoginResultWrong2FaCode);
  EXPECT_EQ(stored("trusted_token"), "<none>");
  EXPECT_THAT(stored("sign_in_result"), HasSubstr(R"("Scnt":"scnt-4","StatusCode":409,"XAppleAuthAttributes":"attrs-4")"));

  // The right code, answered 409 with a new session: accepted.
  Answer accepted = handedOn(409, "5", R"({"securityCode":{"valid":true}})");
  accepted.headers.push_back({"X-Apple-ID-Session-Id", "session-2"});
  accepted.headers.push_back({"X-Apple-Session-Token", "code-session"});
  http_.answer(kSecurityCode, accepted);
  http_.answer(kTrust, Answer{204,
                              {{"X-Apple-Session-Token", "trusted-session"},
                               {"X-Apple-TwoSV-Trust-Token", "trust-token-1"}},
                              "",
                              {}});
  http_.answer(kAccountLogin, accountLoginAnswer());
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), 0);

  std::vector<const ScriptedTransport::Sent*> codes;
  for (const auto* s : sentTo(http_, kSecurityCode)) {
    if (s->method == "POST") codes.push_back(s);
  }
  ASSERT_EQ(codes.size(), 2u);
  const char* scnts[] = {"scnt-3", "scnt-4"};
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i]->cookies, "aasp=idcookie");  // from the jar stored by the sign-in
    EXPECT_EQ(codes[i]->header("X-Apple-ID-Session-Id"), "session-1");
    EXPECT_EQ(codes[i]->header("scnt"), scnts[i]);
    EXPECT_EQ(codes[i]->header("Host"), "idmsa.apple.localhost");
    EXPECT_EQ(codes[i]->header("X-Apple-Widget-Key"), kWidgetKey);
  }
  EXPECT_EQ(codes[1]->body, R"({"securityCode":{"code":"123456"}})");
  const auto& trust = sent(kTrust);
  EXPECT_EQ(trust.method, "GET");
  EXPECT_EQ(trust.body, "");
  EXPECT_EQ(trust.header("Content-Type"), "");
  EXPECT_EQ(trust.header("X-Apple-ID-Session-Id"), "session-2");
  EXPECT_EQ(trust.header("scnt"), "scnt-5");
  EXPECT_EQ(trust.header("X-Apple-Auth-Attributes"), "attrs-5");
  EXPECT_EQ(trust.header("Referer"), std::string(kIdentity) + "/appleauth/auth/signin?widgetKey=" + kWidgetKey +
                                         "&locale=en_us&font=sf");
  // The trust answer's session token opens the account login.
  EXPECT_THAT(sent(kAccountLogin).body, HasSubstr(R"("dsWebAuthToken":"trusted-session")"));
  EXPECT_THAT(sent(kAccountLogin).body, HasSubstr(R"("trustToken":"trust-token-1")"));
  EXPECT_EQ(stored("trusted_token"), "trust-token-1");
}

TEST_F(LoginTest, ACodeGoesByTextMessageWhereNoTrustedDeviceTakesIt) {
  struct Case {
    const char* name;
    const char* state;  // the second factor's state
    Answer deviceRequest;  // its answer, when the devices are asked
    bool asksDevices;
  };
  const Case cases[] = {
      {"no trusted devices, a list of numbers", R"({"trustedPhoneNumbers":[{"id":7},{"id":8}],"noTrustedDevices":true})",
       {}, false},
      {"no trusted devices, one number", R"({"trustedPhoneNumber":{"id":7},"noTrustedDevices":true})", {}, false},
      {"the fields one level down",
       R"({"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":7}],"noTrustedDevices":true}})", {}, false},
      {"the devices refuse", R"({"trustedPhoneNumbers":[{"id":7}]})", handedOn(412, "x", "{}"), true},
      {"a page, the numbers in a bridge, with nonFTEU",
       R"(<html><script type="application/json" class="boot_args">{"direct":{"hasTrustedDevices":false,"twoSV":)"
       R"({"bridgeInitiateData":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":7,"nonFTEU":true}]}}}}})"
       R"(</script></html>)",
       {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.sent.clear();
    scriptSignIn(http_, signInAnswer(409, "hsa2"));
    http_.answer(kSecondFactorState, Answer{200, {}, c.state, {}});
    if (c.asksDevices) http_.answer(kSecurityCode, c.deviceRequest);
    http_.answer(kPhone, handedOn(200, "sms", "{}"));
    ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), protocol::LoginResultNeed2Fa);
    EXPECT_EQ(sentTo(http_, kSecurityCode).size(), c.asksDevices ? 1u : 0u);
    const auto phone = sentTo(http_, kPhone);
    ASSERT_EQ(phone.size(), 1u);
    EXPECT_EQ(phone[0]->method, "PUT");
    // The number goes back as the state gave it.
    const std::string number = std::string(c.state).find("nonFTEU") != std::string::npos
                                   ? R"({"id":7,"nonFTEU":true})"
                                   : R"({"id":7})";
    EXPECT_EQ(phone[0]->body, R"({"phoneNumber":)" + number + R"(,"mode":"sms"})");
    EXPECT_EQ(http_.unused(), 0u);

    // The code goes back the way it came.
    http_.answer(kPhoneCode, Answer{200, {}, "", {}});
    http_.answer(kTrust, Answer{204, {{"X-Apple-Session-Token", "trusted"}}, "", {}});
    http_.answer(kAccountLogin, accountLoginAnswer());
    EXPECT_EQ(code(flow_.SecondFactorAuth("654321")), 0);
    const auto posted = sentTo(http_, kPhoneCode);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]->body, R"({"securityCode":{"code":"654321"},"phoneNumber":)" + number + R"(,"mode":"sms"})");
    EXPECT_EQ(posted[0]->header("scnt"), "scnt-sms");
  }

  // Neither way: an account that signs in with security keys only.
  http_.sent.clear();
  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  http_.answer(kSecondFactorState, Answer{200, {}, R"({"trustedPhoneNumbers":[],"noTrustedDevices":true})", {}});
  testutil::LogCapture log;
  const Error e = flow_.Login("me@example.com", "secret");
  EXPECT_TRUE(e.is(ErrNoWayToSendCode));
  EXPECT_THAT(log.text(), HasSubstr("security keys only"));
}

TEST_F(LoginTest, AnUnreadableStateStillAsksTheTrustedDevices) {
  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  http_.answer(kSecondFactorState,
               Answer{200, {{"Content-Type", "text/html;charset=UTF-8"}}, "<html>+1 (555) 0142</html>", {}});
  http_.answer(kSecurityCode, handedOn(202, "3", "{}"));
  testutil::LogCapture log;
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), protocol::LoginResultNeed2Fa);
  EXPECT_EQ(sentTo(http_, kSecurityCode).size(), 1u);
  EXPECT_THAT(stored("sign_in_result"), HasSubstr(R"("CodeMode":"trusteddevice")"));
  // Its length and type are logged, never its body.
  EXPECT_THAT(log.text(), HasSubstr("second factor state unreadable (answered 200, 26 bytes, Content-Type "
                                    "\"text/html;charset=UTF-8\")"));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("0142")));
}

TEST_F(LoginTest, ASecurityKeyChallengeEndsTheSignInAtOnce) {
  Answer keys = signInAnswer(409);
  keys.body = R"({"authType":"hsa2","fsaChallenge":{"challenge":"c2Vj","keyHandles":["aGFu"],"rpId":"apple.com"},)"
              R"("keyNames":["Blue key"]})";
  scriptSignIn(http_, keys);
  testutil::LogCapture log;
  const Error e = flow_.Login("me@example.com", "secret");
  EXPECT_TRUE(e.is(ErrSecurityKeysOnly));
  EXPECT_EQ(code(e), -1);  // 50 for the extension
  EXPECT_EQ(http_.sent.size(), 3u);  // no state read, no code asked for
  EXPECT_EQ(stored("sign_in_result"), "<none>");
  EXPECT_EQ(stored("login_info"), "<none>");
  EXPECT_THAT(log.text(), HasSubstr("signs in with security keys"));
}

TEST_F(LoginTest, ACodeSaidValidWithoutATokenIsAcceptedInTheNewestSession) {
  Answer signIn = signInAnswer(409, "hsa2");
  signIn.headers.push_back({"X-Apple-EDP", "edp-secret-value"});
  scriptSignIn(http_, signIn);
  scriptCodeRequest(http_);
  testutil::LogCapture log;
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), protocol::LoginResultNeed2Fa);
  // The escrow header is noted, its value never.
  EXPECT_THAT(log.text(), HasSubstr("with X-Apple-EDP: the identity service asks for an exchange"));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("edp-secret-value")));

  http_.answer(kSecurityCode, handedOn(409, "4", R"({"securityCode":{"valid":true,"tooManyCodesValidated":false}})"));
  http_.answer(kTrust, Answer{204, {{"X-Apple-TwoSV-Trust-Token", "trust-token"}}, "", {}});
  http_.answer(kAccountLogin, accountLoginAnswer());
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), 0);
  EXPECT_EQ(sent(kTrust).header("scnt"), "scnt-4");
  // Neither the code's answer nor trust's carried a session token: the
  // sign-in's opens the account login.
  EXPECT_THAT(sent(kAccountLogin).body, HasSubstr(R"("dsWebAuthToken":"signin-token")"));
  EXPECT_EQ(stored("trusted_token"), "trust-token");
  EXPECT_EQ(http_.unused(), 0u);
}

TEST_F(LoginTest, TrustIsAGetAndAPostWhereTheServiceTakesNoGet) {
  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  scriptCodeRequest(http_);
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), protocol::LoginResultNeed2Fa);
  http_.answer(kSecurityCode, Answer{204, {}, "", {}});
  http_.answer(kTrust, Answer{405, {}, "", {}});
  http_.answer(kTrust, Answer{204, {{"X-Apple-Session-Token", "trusted"}}, "", {}});
  http_.answer(kAccountLogin, accountLoginAnswer());
  EXPECT_EQ(code(flow_.SecondFactorAuth("123456")), 0);
  const auto trust = sentTo(http_, kTrust);
  ASSERT_EQ(trust.size(), 2u);
  EXPECT_EQ(trust[0]->method, "GET");
  EXPECT_EQ(trust[1]->method, "POST");
  EXPECT_EQ(trust[1]->header("Content-Type"), "application/json");
  EXPECT_EQ(stored("trusted_token"), "");  // a trust answer without a token stores an empty one
}

TEST_F(LoginTest, ASignInAnswered412IsRepairedFirst) {
  scriptSignIn(http_, signInAnswer(412, "hsa2"));
  Answer repaired = handedOn(200, "r", "{}");
  repaired.headers.push_back({"X-Apple-Session-Token", "repaired-token"});
  http_.answer(kRepair, repaired);
  http_.answer(kAccountLogin, accountLoginAnswer());
  ASSERT_EQ(code(flow_.Login("me@example.com", "secret")), 0);
  const auto repair = sentTo(http_, kRepair);
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0]->method, "POST");
  EXPECT_EQ(repair[0]->body, "{}");
  EXPECT_EQ(repair[0]->header("X-Apple-ID-Session-Id"), "session-1");
  EXPECT_THAT(sent(kAccountLogin).body, HasSubstr(R"("dsWebAuthToken":"repaired-token")"));

  // A refused repair is a failure of its own, and no account login follows.
  http_.sent.clear();
  scriptSignIn(http_, signInAnswer(412, "hsa2"));
  http_.answer(kRepair, Answer{400, {}, "{}", {}});
  testutil::LogCapture log;
  EXPECT_EQ(code(flow_.Login("me@example.com", "secret")), -1);
  EXPECT_TRUE(sentTo(http_, "/setup/ws/1/accountLogin").empty());
  EXPECT_EQ(http_.sent.back().url, std::string(kIdentity) + kRepair);
  EXPECT_THAT(log.text(), HasSubstr("repair step"));
}

TEST_F(LoginTest, AChinaMainlandAccountSignsInAtItsOwnSetupServiceAndKeepsTheChoice) {
  const auto accountLoginAt = [this](size_t i) {
    const std::string& url = http_.sent.at(i).url;
    return url.substr(0, url.find('?'));
  };
  scriptSignIn(http_, signInAnswer(200));
  http_.answer(std::string(kSetup) + kAccountLogin,
               Answer{421, {}, R"({"success":false,"domainToUse":"iCloud.com.cn"})", {}});
  http_.answer(std::string(kSetupChina) + kAccountLogin, accountLoginAnswer());
  ASSERT_EQ(code(flow_.Login("li@example.cn", "secret")), 0);
  ASSERT_EQ(http_.sent.size(), 5u);
  EXPECT_EQ(accountLoginAt(3), std::string(kSetup) + kAccountLogin);
  EXPECT_EQ(accountLoginAt(4), std::string(kSetupChina) + kAccountLogin);
  const auto& china = http_.sent[4];
  EXPECT_EQ(china.header("Origin"), kOriginChina);
  EXPECT_EQ(china.header("Referer"), std::string(kOriginChina) + "/");
  EXPECT_EQ(china.body, http_.sent[3].body);  // the same session token, once more
  EXPECT_EQ(stored("account_domain"), "iCloud.com.cn");
  EXPECT_EQ(session_.GetAccountInfoAndJar()->domain, ICloudDomain::china);

  // The same Apple ID, however typed, signs in there at once; another starts at iCloud.com.
  http_.sent.clear();
  scriptSignIn(http_, signInAnswer(200));
  http_.answer(kAccountLogin, accountLoginAnswer());
  ASSERT_EQ(code(flow_.Login("LI@example.cn", "secret")), 0);
  EXPECT_EQ(accountLoginAt(3), std::string(kSetupChina) + kAccountLogin);
  http_.sent.clear();
  scriptSignIn(http_, signInAnswer(200));
  http_.answer(kAccountLogin, accountLoginAnswer());
  ASSERT_EQ(code(flow_.Login("someone@example.com", "secret")), 0);
  EXPECT_EQ(accountLoginAt(3), std::string(kSetup) + kAccountLogin);
  EXPECT_EQ(stored("account_domain"), "");
  EXPECT_EQ(http_.unused(), 0u);
}

TEST_F(LoginTest, AFailedTrustGives104AndTheTokenOutlivesAFailedAccountLogin) {
  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  scriptCodeRequest(http_);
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
  // The answer comes from the account's view, kept at the login; a body
  // replaced without its view (by an earlier version) is read itself.
  EXPECT_EQ(flow_.GetPublicAccountText().valueOr(""), json::write(toJson(*info)));
  ASSERT_FALSE(session_.SetAccountInfo(R"({"dsInfo":{"dsid":"678"}})"));
  EXPECT_EQ(flow_.GetPublicAccountInfo().valueOr({}).Dsid(), "678");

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
  // A password kept by an earlier version signs in (the password sign-in keeps no key).
  ASSERT_FALSE(session_.SetLoginInfo({"me@example.com", "secret"}));
  SessionStore listedEarlier(store_, cookiejar::Options{cookiejar::builtinPublicSuffixList(), dir_.path() / "cookies",
                                                        [] { return kNow.addSeconds(59); }});
  LoginFlow checkedLater(auth_, listedEarlier, identity_, [] { return kNow.addSeconds(61); });
  scriptSignIn(http_, signInAnswer(409, "hsa2"));
  scriptCodeRequest(http_);
  EXPECT_EQ(code(checkedLater.GetPublicAccountInfo().error()), protocol::LoginResultNeed2Fa);
  EXPECT_THAT(http_.sent.back().url, HasSubstr(kSecurityCode));
}

TEST(IdentityAnswers, AreReadAsTheServiceMeansThem) {
  const auto answer = [](long status, std::vector<http::Header> headers = {}) {
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
  };
  // The status in X-Apple-I-Rscd counts when a 200 carries it.
  EXPECT_EQ(identityStatus(answer(200, {{"X-Apple-I-Rscd", "401"}})), 401);
  EXPECT_EQ(identityStatus(answer(200, {{"x-apple-i-rscd", "409"}})), 409);
  EXPECT_EQ(identityStatus(answer(200, {{"X-Apple-I-Rscd", "4O1"}})), 200);
  EXPECT_EQ(identityStatus(answer(200, {{"X-Apple-I-Rscd", "4010"}})), 200);
  EXPECT_EQ(identityStatus(answer(409, {{"X-Apple-I-Rscd", "200"}})), 409);

  // A code is accepted by any 2xx, or by a 409 that opens a new session or
  // says the code is valid.
  EXPECT_TRUE(codeAccepted({204, false, "", false}));
  EXPECT_TRUE(codeAccepted({202, false, "", false}));
  EXPECT_TRUE(codeAccepted({409, true, "", false}));
  EXPECT_TRUE(codeAccepted({409, false, "", true}));
  EXPECT_FALSE(codeAccepted({409, false, "", false}));
  EXPECT_FALSE(codeAccepted({400, true, "", true}));
  EXPECT_FALSE(codeAccepted({0, false, "", false}));
  EXPECT_TRUE(saysCodeValid(R"({"securityCode":{"valid":true,"securityCodeLocked":false}})"));
  EXPECT_TRUE(saysCodeValid(R"({"SecurityCode":{"Valid":true}})"));
  for (const char* body : {R"({"securityCode":{"valid":false}})", R"({"securityCode":{"valid":"true"}})",
                           R"({"securityCode":true})", R"({"valid":true})", "<html>valid</html>", "", "{"}) {
    EXPECT_FALSE(saysCodeValid(body)) << body;
  }

  // Each session header an answer carries replaces the kept one; the others stay.
  SignInResult session;
  session.XAppleIdSessionId = "id-1";
  session.XAppleSessionToken = "token-1";
  session.Scnt = "scnt-1";
  session.XAppleAuthAttributes = "attrs-1";
  EXPECT_EQ(session.absorb(answer(409, {{"scnt", "scnt-2"}, {"X-Apple-TwoSV-Trust-Token", "trust"}})), "trust");
  EXPECT_EQ(session.Scnt, "scnt-2");
  EXPECT_EQ(session.XAppleIdSessionId, "id-1");
  EXPECT_EQ(session.XAppleAuthAttributes, "attrs-1");
  EXPECT_EQ(session.absorb(answer(200, {{"X-Apple-Session-Token", "token-2"}, {"X-Apple-Auth-Attributes", "a2"}})),
            "");
  EXPECT_EQ(session.XAppleSessionToken, "token-2");
  EXPECT_EQ(session.XAppleAuthAttributes, "a2");

  // The account name the service proves: lower case, typed as it was otherwise.
  EXPECT_EQ(srpAccountName("Jane.Doe@Example.COM"), "jane.doe@example.com");
  EXPECT_EQ(srpAccountName("ÉLODIE@exemple.fr"), "élodie@exemple.fr");

}

TEST_F(LoginTest, ReLoginWithoutStoredCredentialsIs100) {
  EXPECT_EQ(code(flow_.ReLogin()), protocol::LoginResultWrongLoginPassword);
  EXPECT_TRUE(http_.sent.empty());
}

}  // namespace
}  // namespace mf::icloud
