#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/redirect.hpp"
#include "http/setcookie.hpp"
#include "http/transport.hpp"

namespace mf::http {
namespace {

// 1994-11-06T08:49:37Z
constexpr int64_t kNov1994 = 784111777;

// No cookie in want means that the whole line must be dropped, not that a cookie with default
// fields comes back.
struct SetCookieCase {
  const char* line;
  std::optional<Cookie> want;
};

// All other fields keep their defaults, so a row that expects an attribute to be ignored is simply
// make(name, value).
Cookie make(std::string name, std::string value) {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

// Takes the cookie by value and hands the changed copy back, so a row can set a few fields inside
// the table's initializer.
template <class F>
Cookie with(Cookie c, F&& f) {
  f(c);
  return c;
}

// A failed ASSERT here leaves only this helper, so the loop goes on to the remaining rows. The
// trace puts the cookie line into each failure message, since the line numbers are the same for
// all rows.
void expectSame(const std::optional<Cookie>& got, const std::optional<Cookie>& want, const std::string& line) {
  SCOPED_TRACE(line);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->Name, want->Name);
  EXPECT_EQ(got->Value, want->Value);
  EXPECT_EQ(got->Domain, want->Domain);
  EXPECT_EQ(got->Path, want->Path);
  EXPECT_EQ(got->Expires.has_value(), want->Expires.has_value());
  if (got->Expires && want->Expires) {
    EXPECT_EQ(got->Expires->seconds, want->Expires->seconds);
    // Instants may carry a zone offset; a parsed cookie date must be in UTC.
    EXPECT_EQ(got->Expires->offset, 0);
  }
  EXPECT_EQ(got->MaxAge, want->MaxAge);
  EXPECT_EQ(got->Secure, want->Secure);
  EXPECT_EQ(got->HttpOnly, want->HttpOnly);
}

TEST(SetCookie, RealWorldLines) {
  const Instant nov1994 = Instant::fromUnix(kNov1994);
  // Two-digit years split between centuries: 94 is read as 1994 and 69 as 2069, which is the
  // 3124224000 below. A date with an impossible part, such as 30 February or hour 24, is dropped
  // whole instead of being rolled over to the next day, and the cookie itself stays.
  const SetCookieCase cases[] = {
      {"X-APPLE-WEBAUTH-TOKEN=\"v=2:t=AQ==\"; Domain=.apple.com; Path=/; Secure; HttpOnly",
       with(make("X-APPLE-WEBAUTH-TOKEN", "\"v=2:t=AQ==\""), [](Cookie& c) {
         c.Domain = ".apple.com";
         c.Path = "/";
         c.Secure = c.HttpOnly = true;
       })},
      {"aasp=ABC123; Domain=idmsa.apple.com; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Secure",
       with(make("aasp", "ABC123"), [&](Cookie& c) {
         c.Domain = "idmsa.apple.com";
         c.Path = "/";
         c.Expires = nov1994;
         c.Secure = true;
       })},
      {"a=b; expires=Sunday, 06-Nov-94 08:49:37 GMT", with(make("a", "b"), [&](Cookie& c) { c.Expires = nov1994; })},
      {"a=b; Expires=Sun Nov  6 08:49:37 1994", with(make("a", "b"), [&](Cookie& c) { c.Expires = nov1994; })},
      // The lenient date algorithm: any order, odd delimiters, two-digit years.
      {"a=b; Expires=1994-Nov-06 08:49:37", with(make("a", "b"), [&](Cookie& c) { c.Expires = nov1994; })},
      {"a=b; Expires=Thu, 01 Jan 2037 00:00:00 GMT",
       with(make("a", "b"), [](Cookie& c) { c.Expires = Instant::fromUnix(2114380800); })},
      {"a=b; Expires=01-Jan-69 00:00:00 GMT",
       with(make("a", "b"), [](Cookie& c) { c.Expires = Instant::fromUnix(3124224000); })},
      // Unreadable dates are ignored, an earlier good one stays.
      {"a=b; Expires=Feb 30 2020 00:00:00", make("a", "b")},
      {"a=b; Expires=Sun, 06 Nov 1994 24:00:00 GMT", make("a", "b")},
      {"a=b; Expires=Sun, 06 Nov 1600 08:49:37 GMT", make("a", "b")},
      {"a=b; Expires=0", make("a", "b")},
      {"a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Expires=never",
       with(make("a", "b"), [&](Cookie& c) { c.Expires = nov1994; })},
      // Max-Age: zero or less deletes, junk is ignored, the last valid one wins.
      {"dslang=; Max-Age=0; Domain=.apple.com; Path=/",
       with(make("dslang", ""), [](Cookie& c) {
         // Zero is kept as -1, the same value that -1 and -0 give below, so code that reads the
         // cookie has one value for deletion. A number too large for 64 bits is capped, not
         // treated as junk.
         c.MaxAge = -1;
         c.Domain = ".apple.com";
         c.Path = "/";
       })},
      {"a=b; Max-Age=-1", with(make("a", "b"), [](Cookie& c) { c.MaxAge = -1; })},
      {"a=b; Max-Age=-0", with(make("a", "b"), [](Cookie& c) { c.MaxAge = -1; })},
      {"a=b; Max-Age=abc", make("a", "b")},
      {"a=b; Max-Age=12x", make("a", "b")},
      {"a=b; Max-Age=-", make("a", "b")},
      {"a=b; Max-Age=", make("a", "b")},
      {"a=b; Max-Age=3600; Max-Age=bad", with(make("a", "b"), [](Cookie& c) { c.MaxAge = 3600; })},
      {"a=b; Max-Age=99999999999999999999999",
       with(make("a", "b"), [](Cookie& c) { c.MaxAge = 253402300799; })},
      // Names and values: trimmed, "=" inside the value kept, empty value allowed.
      {"  name  =  some value  ; path=/x", with(make("name", "some value"), [](Cookie& c) { c.Path = "/x"; })},
      {"a==b=c", make("a", "=b=c")},
      {"empty=", make("empty", "")},
      {"q=\"quoted\"", make("q", "\"quoted\"")},
      // Attribute names ignore case; unknown ones and an empty Domain are ignored.
      {"a=b;DOMAIN=Example.COM;pAtH=/p;sEcUrE;HTTPONLY;SameSite=None;Priority=High",
       with(make("a", "b"), [](Cookie& c) {
         // The attribute name ignores case, but the value keeps the case it was sent in, and a
         // leading dot stays as well. Whoever matches domains has to allow for both.
         c.Domain = "Example.COM";
         c.Path = "/p";
         c.Secure = c.HttpOnly = true;
       })},
      {"a=b; Domain=; Path=", make("a", "b")},
      {"a=b; Domain=.x.com; Domain=", with(make("a", "b"), [](Cookie& c) { c.Domain = ".x.com"; })},
      {"a=b;;; ;Secure=no", with(make("a", "b"), [](Cookie& c) { c.Secure = true; })},
      // Lines that are ignored as a whole.
      {"novalue", std::nullopt},
      {"novalue; Path=/", std::nullopt},
      {"=value", std::nullopt},
      {"  =value", std::nullopt},
      {"", std::nullopt},
      {"a=b\rInjected: x", std::nullopt},
  };
  for (const auto& tc : cases) expectSame(parseSetCookie(tc.line), tc.want, tc.line);
}

TEST(Response, HeaderLookupIgnoresCaseAndTakesTheFirstValue) {
  Response r;
  // SCNT and scnt are the same name to the lookup, so the order of the list decides. An empty
  // header and a missing one both give an empty string and cannot be told apart through header().
  r.headers = {{"content-type", "application/json"}, {"X-Apple-ID-Session-Id", "s1"},
               {"SCNT", "first"}, {"scnt", "second"}, {"Empty", ""}};
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("x-apple-id-session-id"), "s1");
  EXPECT_EQ(r.header("scnt"), "first");
  EXPECT_EQ(r.header("Empty"), "");
  EXPECT_EQ(r.header("Missing"), "");
}

// The redirect rules, case by case: what reaches the next hop, or a refusal.
TEST(Redirect, GoesToHttpsOnlyAndCarriesNothingButTheUrlToAnotherOrigin) {
  const Origin idmsa{"https", "idmsa.apple.localhost", "443"};
  const Origin samePort{"https", "idmsa.apple.localhost", "443"};
  const Origin otherHost{"https", "evil.localhost", "443"};
  const Origin otherPort{"https", "idmsa.apple.localhost", "8443"};
  const Origin plain{"http", "idmsa.apple.localhost", "80"};
  const std::vector<Header> signIn = {{"Content-Type", "application/json"}, {"scnt", "s"},
                                      {"X-Apple-ID-Session-Id", "id"}, {"X-Apple-Session-Token", "t"},
                                      {"Cookie", "c=1"}, {"Authorization", "Basic x"}, {"Host", "idmsa"},
                                      {"x-apple-session-token", "t"}, {"X-APPLE-ID-SESSION-ID", "id"},
                                      {"SCNT", "s"}, {"Accept", "application/json"}};
  struct Case {
    const char* name;
    std::string method;
    long status;
    Origin to;
    bool refused;
    std::string wantMethod;
    bool wantBody;
    std::vector<std::string> wantHeaders;  // names, in order
  };
  const std::vector<std::string> all = {"Content-Type", "scnt", "X-Apple-ID-Session-Id", "X-Apple-Session-Token",
                                        "Cookie", "Authorization", "Host", "x-apple-session-token",
                                        "X-APPLE-ID-SESSION-ID", "SCNT", "Accept"};
  const std::vector<std::string> bodiless(all.begin() + 1, all.end());
  const Case cases[] = {
      {"307, same origin: all of it again", "POST", 307, samePort, false, "POST", true, all},
      {"308, same origin", "POST", 308, samePort, false, "POST", true, all},
      {"302 POST, same origin: a GET without the body", "POST", 302, samePort, false, "GET", false, bodiless},
      {"307 to another host", "POST", 307, otherHost, true, "", false, {}},
      {"308 to another port", "POST", 308, otherPort, true, "", false, {}},
      {"307 down to http", "POST", 307, plain, true, "", false, {}},
      {"302 down to http", "POST", 302, plain, true, "", false, {}},
      {"303 to another host: a GET without identity", "POST", 303, otherHost, false, "GET", false, {"Accept"}},
      {"301 to another port: a GET without identity", "POST", 301, otherPort, false, "GET", false, {"Accept"}},
      {"302 PUT to another host keeps its body: refused", "PUT", 302, otherHost, true, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HopRequest request{c.method, signIn, "{\"password\":\"secret\"}"};
    const Error e = applyRedirect(request, c.status, idmsa, c.to);
    if (c.refused) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.find<RefusedDestination>(), nullptr);
      EXPECT_TRUE(e.message().starts_with("refused a redirect")) << e.message();
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(request.method, c.wantMethod);
    EXPECT_EQ(request.body.empty(), !c.wantBody);
    std::vector<std::string> names;
    for (const auto& h : request.headers) names.push_back(h.name);
    EXPECT_EQ(names, c.wantHeaders);
  }

  // A GET without a body may follow a 307 to another https origin: only the URL travels.
  HopRequest download{"GET", {{"Accept", "*/*"}, {"X-Apple-Widget-Key", "k"}}, ""};
  ASSERT_FALSE(applyRedirect(download, 307, idmsa, otherHost));
  ASSERT_EQ(download.headers.size(), 1u);
  EXPECT_EQ(download.headers[0].name, "Accept");
}

#ifdef MARKFERRY_BUNDLED_CURL
// The libcurl linked in is the one built for this program, not the system's:
// HTTP and HTTPS over OpenSSL and nothing else, trusting the system's anchors.
TEST(CurlBuild, SpeaksOnlyHttpAndHttpsOverOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  std::vector<std::string> protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.emplace_back(*p);
  EXPECT_THAT(protocols, ::testing::UnorderedElementsAre("http", "https"));
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_THAT(info->ssl_version, ::testing::StartsWith("OpenSSL/"));
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0);
  EXPECT_EQ(info->features & (CURL_VERSION_GSSAPI | CURL_VERSION_KERBEROS5 | CURL_VERSION_IDN | CURL_VERSION_PSL), 0);
  ASSERT_NE(info->cainfo, nullptr);
  EXPECT_STREQ(info->cainfo, "/etc/ssl/certs/ca-certificates.crt");
}
#endif

}  // namespace
}  // namespace mf::http
