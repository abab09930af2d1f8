/*
 * Tests the cookie jar from its host and path helpers up to the locked cookie file. The helpers
 * run over tables of inputs; the jar tests then set cookies from a URL and read them back as a
 * Cookie header, as entries or as JSON, moving the clock by assigning to a variable the jar reads.
 * Deleted and expired cookies stay in the jar as tombstones, entries with an empty value, and the
 * merge and purge tests rest on that. The file tests write entries with entryJson, open jars over
 * them and save them again. Lock waits run on a fake clock, while the locks themselves are real
 * and are held by forked processes.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/jsonwriter.hpp"
#include "common/utf8.hpp"
#include "config/diag.hpp"
#include "cookiejar/internal.hpp"
#include "cookiejar/jar.hpp"
#include "platform/filelock.hpp"
#include "platform/home.hpp"
#include "testutil.hpp"

namespace mf::cookiejar {
namespace {

namespace fs = std::filesystem;
using http::Cookie;

// Text that does not parse gives a default Instant instead of a failure, so a typo in a date shows
// up only in the checks that use it.
Instant at(const char* text) {
  auto t = Instant::parseRfc3339(text);
  return t ? *t : Instant{};
}

// The instant most tests run at, in a zone east of Greenwich as a clock reading would be.
const Instant T0 = at("2024-03-01T12:00:00+01:00");

Cookie cookie(std::string name, std::string value) {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

// Works on its own copy and returns it, so a cookie with attributes can be written inside an
// initializer list.
Cookie with(Cookie c, const std::function<void(Cookie&)>& change) {
  change(c);
  return c;
}

// Joins the cookies in the order the jar gave them, so one string comparison checks both the
// selection and the order. No cookies give an empty string.
std::string header(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const Cookie& c : cookies) {
    if (!out.empty()) out += "; ";
    out += c.Name + "=" + c.Value;
  }
  return out;
}

using testutil::LogCapture;
using testutil::TempDir;

// A list whose answers the test decides.
class FakeList final : public PublicSuffixList {
 public:
  // The function is asked on each lookup and its answer passed on unchecked, so a test can also
  // give suffixes that do not fit the host.
  explicit FakeList(std::function<std::string(std::string_view)> f) : f_(std::move(f)) {}
  std::string PublicSuffix(std::string_view domain) const override { return f_(domain); }
  std::string String() const override { return "fake list"; }

 private:
  std::function<std::string(std::string_view)> f_;
};

// A jar without a cookie file whose clock the test sets.
class JarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Suffixes = builtinPublicSuffixList();
    // Reads the fixture's now at each call, so assigning to now moves the jar's time.
    o.Now = [this] { return now; };
    auto made = New(o);
    ASSERT_TRUE(made) << made.error().message();
    jar = std::move(*made);
  }

  // Not a plain read: selecting cookies moves LastAccess of those sent and turns expired ones it
  // meets into tombstones. Where a test calls it therefore affects later checks on entries.
  std::string send(const std::string& url) { return header(jar->Cookies(url)); }
  // The full form, with session cookies and tombstones; MarshalPersistentJSON leaves the session
  // cookies out.
  std::string json() { return *jar->MarshalJSON(); }
  // Looks an entry up by id, which is domain, path and name joined by semicolons, such as
  // "example.com;/a;a". Tombstones are found too. The result is a copy and does not follow later
  // changes in the jar, so tests call this again after each step.
  std::optional<entry> find(const std::string& id) {
    for (const entry& e : jar->allEntries()) {
      if (e.id() == id) return e;
    }
    return std::nullopt;
  }

  Instant now = T0;
  std::unique_ptr<Jar> jar;
};

// --- Hosts, Punycode and matching rules

TEST(CookieJarHost, CanonicalHost) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The port goes, then one trailing dot, and the rest is lower-cased and turned into Punycode.
  // Just one dot is dropped: "example.com.." keeps its other one.
  const Case cases[] = {
      {"www.example.com", "www.example.com"},
      {"WWW.Example.COM", "www.example.com"},
      {"Example.COM.:8080", "example.com"},
      {"example.com.", "example.com"},
      {"example.com..", "example.com."},
      {"[::1]:8080", "::1"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"::1", "::1"},                // several colons and no brackets: no port
      {"[::1]", "[::1]"},            // brackets without a port stay
      {"192.168.0.1:80", "192.168.0.1"},
      {"bücher.de", "xn--bcher-kva.de"},
      {"BÜCHER.de:443", "xn--bcher-kva.de"},  // Unicode lower-casing before Punycode
      {"www.münchen.example.", "www.xn--mnchen-3ya.example"},
  };
  for (const Case& c : cases) {
    auto got = canonicalHost(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Here the brackets do not enclose exactly the host before a single port, so host and port
  // cannot be told apart and the call fails instead of guessing.
  for (const char* bad : {"[::1]:80:90", "[::1]x]:80", "a[b]:80"}) {
    EXPECT_FALSE(canonicalHost(bad)) << bad;
  }
}

TEST(CookieJarHost, Punycode) {
  struct Case {
    const char* label;
    const char* want;
  };
  // encode() converts whatever it is given: plain "abc" still gets the prefix and a closing
  // hyphen. Leaving ASCII labels alone is the work of toASCII, checked below with the labels a and
  // b.
  const Case cases[] = {
      {"bücher", "xn--bcher-kva"},
      {"münchen", "xn--mnchen-3ya"},
      {"ü", "xn--tda"},
      {"abc", "xn--abc-"},
      {"ليهمابتكلموشعربي؟", "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"他们为什么不说中文", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"3年B組金八先生", "xn--3B-ww4c5e180e575a65lsy2b"},
      {"\xff", "xn--zn7c"},  // a byte outside UTF-8 counts as U+FFFD
  };
  for (const Case& c : cases) {
    auto got = encode("xn--", c.label);
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(*got, c.want) << c.label;
  }
  auto mixed = toASCII("a.bücher.b.ü");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, "a.xn--bcher-kva.b.xn--tda");
}

TEST(CookieJarHost, PunycodeOverflowIsAnError) {
  // The first delta is (U+10FFFF - 128) * 2001, past 2^31 - 1.
  const std::string label = std::string(2000, 'a') + "\xf4\x8f\xbf\xbf";
  auto got = encode("xn--", label);
  ASSERT_FALSE(got);
  // U+10FFFF is no graphic character: it is written escaped.
  EXPECT_TRUE(got.error().message() == "cookiejar: invalid label \"" + std::string(2000, 'a') + "\\U0010ffff\"")
      << got.error().message().substr(0, 40) << "..." << got.error().message().substr(2020);
  EXPECT_FALSE(canonicalHost("x." + label + ".com"));

  // Longer than DNS allows: refused before encoding, whose work grows with the
  // square of the label.
  std::string longLabel;
  // 32,000 characters of three UTF-8 bytes each, 96,000 bytes in all. The bound of 400 on the
  // message below shows that the error does not repeat the label.
  for (uint32_t cp = 0x4E00; cp < 0x4E00 + 32000; ++cp) utf8::append(longLabel, cp);
  auto refused = toASCII("x." + longLabel + ".com");
  ASSERT_FALSE(refused);
  EXPECT_LT(refused.error().message().size(), 400u);
  std::string sixtyFour;
  // The limit of 63 is held against the characters before encoding as well as the result: 64 are
  // refused. Each ü is two bytes, so substr(2) removes exactly one of them.
  for (int i = 0; i < 64; ++i) sixtyFour += "ü";
  EXPECT_FALSE(toASCII(sixtyFour));
  EXPECT_TRUE(toASCII(sixtyFour.substr(2)));  // 63 characters
  std::string many;
  for (int i = 0; i < 40; ++i) many += "bücher.";
  EXPECT_FALSE(toASCII(many + "de"));  // 40 labels of 14: past 253 in all

  EXPECT_EQ(quote("a\"b\\c\n\x01\xff\xc3\xa9\xc2\xa0"), "\"a\\\"b\\\\c\\n\\x01\\xff\xc3\xa9\\u00a0\"");
}

TEST(CookieJarHost, HasPort) {
  EXPECT_FALSE(hasPort("example.com"));
  EXPECT_TRUE(hasPort("example.com:80"));
  // The colons of a bare IPv6 address are no port separator; an IPv6 host has a port only after
  // its closing bracket.
  EXPECT_FALSE(hasPort("::1"));
  EXPECT_FALSE(hasPort("[::1]"));
  EXPECT_TRUE(hasPort("[::1]:80"));
}

TEST(CookieJarHost, IpAddresses) {
  for (const char* ip : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "192.168.0.1", "::", "::1", "2001:db8::1",
                         "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::ffff:1.2.3.4", "64:ff9b::192.0.2.33",
                         "1:2:3:4:5:6:1.2.3.4", "FE80::ABCD"}) {
    EXPECT_TRUE(isIP(ip)) << ip;
  }
  for (const char* notIp : {"", "example.com", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4.", "1..2.3",
                            "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "1::2::3", "12345::", ":1", "1:", ":::",
                            "fe80::1%eth0", "[::1]", "1:2:3:4:5:1.2.3.4", "::1.2.3", "g::1"}) {
    EXPECT_FALSE(isIP(notIp)) << notIp;
  }
}

TEST(CookieJarHost, JarKey) {
  const auto& builtin = *builtinPublicSuffixList();
  struct Case {
    const char* host;
    const char* want;
  };
  // The key is the public suffix plus one label: co.uk turns "a.b.example.co.uk" into
  // "example.co.uk". A host that is itself a suffix, a single label or an IP address is its own
  // key.
  const Case cases[] = {
      {"www.example.com", "example.com"},
      {"example.com", "example.com"},
      {"com", "com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"foo.bar.unknowntld", "bar.unknowntld"},  // no rule: the last label is the suffix
      {"localhost", "localhost"},
      {"a.b.github.io", "b.github.io"},  // private suffixes count
      {"192.168.0.1", "192.168.0.1"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(jarKey(c.host, builtin), c.want) << c.host;

  // A suffix that does not fit the host leaves the host as the key.
  FakeList odd([](std::string_view) { return std::string("ample.com"); });
  EXPECT_EQ(jarKey("www.example.com", odd), "www.example.com");
  // This suffix is longer than the host, so there is no label in front of it to add.
  FakeList tooLong([](std::string_view) { return std::string("www.example.com.au"); });
  EXPECT_EQ(jarKey("example.com", tooLong), "example.com");

  EXPECT_EQ(builtin.PublicSuffix("www.example.co.uk"), "co.uk");
  EXPECT_EQ(builtin.PublicSuffix("foo.unknowntld"), "unknowntld");
  EXPECT_EQ(builtin.PublicSuffix("xn--bcher-kva.de"), "de");
  EXPECT_NE(builtin.String().find("libpsl"), std::string::npos);
}

// domainAndType settles which domain a cookie is stored under and whether it is host-only. Without
// an attribute it is the host itself, host-only. With one, a single leading dot is dropped,
// letters are lower-cased, and the result must be the host or a parent of it at a dot. A public
// suffix is refused unless the host is that very suffix, and then the cookie stays host-only. IP
// hosts refuse an attribute even when it equals the address.
TEST(CookieJarHost, DomainAndType) {
  const auto& list = *builtinPublicSuffixList();
  struct Case {
    const char* host;
    const char* attr;
    const char* domain;  // nullptr: the error below
    bool hostOnly;
    const Error* err;
  };
  const Case cases[] = {
      {"www.example.com", "", "www.example.com", true, nullptr},
      {"www.example.com", ".example.com", "example.com", false, nullptr},
      {"www.example.com", "EXAMPLE.com", "example.com", false, nullptr},
      {"www.example.com", "www.example.com", "www.example.com", false, nullptr},
      {"shop.example.com", "com", nullptr, false, &errIllegalDomain},
      {"com", "com", "com", true, nullptr},  // the public-suffix exception
      {"com", ".COM", "com", true, nullptr},
      {"www.example.co.uk", "co.uk", nullptr, false, &errIllegalDomain},
      {"foo.unknowntld", "unknowntld", nullptr, false, &errIllegalDomain},
      {"x.github.io", "github.io", nullptr, false, &errIllegalDomain},
      {"www.example.com", "other.com", nullptr, false, &errIllegalDomain},
      {"www.example.com", "ample.com", nullptr, false, &errIllegalDomain},
      {"example.com", "www.example.com", nullptr, false, &errIllegalDomain},
      {"192.168.0.1", "192.168.0.1", nullptr, false, &errNoHostname},
      {"::1", "example.com", nullptr, false, &errNoHostname},
      {"www.example.com", ".", nullptr, false, &errMalformedDomain},
      {"www.example.com", "..example.com", nullptr, false, &errMalformedDomain},
      {"www.example.com", "example.com.", nullptr, false, &errMalformedDomain},
      // The attribute is never converted to ASCII, so it cannot match a Punycode host.
      {"www.xn--bcher-kva.de", "bücher.de", nullptr, false, &errIllegalDomain},
  };
  for (const Case& c : cases) {
    auto got = domainAndType(c.host, c.attr, list);
    if (c.domain == nullptr) {
      ASSERT_FALSE(got) << c.host << " / " << c.attr;
      // Compares with the error object itself, not its text, so each row tells an illegal domain
      // from a malformed one; the texts are pinned once, after the loop.
      EXPECT_TRUE(got.error().is(*c.err)) << c.host << " / " << c.attr << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.host << " / " << c.attr << ": " << got.error().message();
    EXPECT_EQ(got->domain, c.domain) << c.host << " / " << c.attr;
    EXPECT_EQ(got->hostOnly, c.hostOnly) << c.host << " / " << c.attr;
  }
  EXPECT_EQ(errIllegalDomain.message(), "cookiejar: illegal cookie domain attribute");
  EXPECT_EQ(errMalformedDomain.message(), "cookiejar: malformed cookie domain attribute");
  EXPECT_EQ(errNoHostname.message(), "cookiejar: no host name available (IP only)");
}

TEST(CookieJarHost, DefaultPathAndPathMatch) {
  // The default path is all before the last slash, so "/a/b/" gives "/a/b". If that slash is the
  // first character, or the path does not begin with one, it is "/".
  const std::pair<const char*, const char*> defaults[] = {
      {"", "/"}, {"abc", "/"}, {"/", "/"}, {"/abc", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"//x", "/"}};
  for (auto [in, want] : defaults) EXPECT_EQ(defaultPath(in), want) << in;

  struct Case {
    const char* cookiePath;
    const char* requestPath;
    bool match;
  };
  // A prefix counts only where it ends at a slash: "/docs" covers "/docs/x" but not "/docsx". A
  // cookie path that ends in a slash does not cover the same path without it.
  const Case cases[] = {
      {"/docs", "/docs", true},   {"/docs", "/docs/", true},  {"/docs", "/docs/x", true},
      {"/docs", "/docsx", false}, {"/docs", "/", false},       {"/docs/", "/docs", false},
      {"/docs/", "/docs/", true}, {"/docs/", "/docs/x", true}, {"/", "/anything", true},
      {"", "/", true},            {"", "/x/y", true},  // an entry read from JSON without a path
  };
  for (const Case& c : cases) {
    entry e;
    e.Path = c.cookiePath;
    EXPECT_EQ(e.pathMatch(c.requestPath), c.match) << c.cookiePath << " vs " << c.requestPath;
  }
}

TEST(CookieJarHost, ParseUrl) {
  // Scheme and host are treated differently: the scheme is lower-cased here, while host and port
  // are passed on as written. User info, query and fragment are dropped.
  auto u = parseUrl("HTTPS://user:pw@Example.COM.:8080/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->hostPort, "Example.COM.:8080");
  EXPECT_EQ(u->path, "/a/b");
  u = parseUrl("http://[::1]:80?x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostPort, "[::1]:80");
  EXPECT_EQ(u->path, "");
  // Both lack a scheme, and a URL relative to one ("//example.com/x") is refused as well.
  EXPECT_FALSE(parseUrl("no scheme here"));
  EXPECT_FALSE(parseUrl("//example.com/x"));
}

// --- Setting and selecting

TEST_F(JarTest, HostOnlyCookieFromUppercaseHostWithPortAndTrailingDot) {
  // No Path attribute, so the default path of "/a/b" applies: "/a". The id looked up next shows
  // this, along with the host stripped of capitals, dot and port.
  jar->SetCookies("http://Example.COM.:8080/a/b", {cookie("a", "1")});
  auto e = find("example.com;/a;a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Domain, "example.com");
  EXPECT_EQ(e->CanonicalHost, "example.com");
  EXPECT_TRUE(e->HostOnly);
  EXPECT_FALSE(e->Persistent);
  // A session cookie has no expiry of its own and is given endOfTime; Persistent is what tells it
  // from a lasting one.
  EXPECT_EQ(e->Expires, endOfTime);
  EXPECT_EQ(e->Creation, T0);
  EXPECT_EQ(e->Updated, T0);
  EXPECT_EQ(e->LastAccess, T0);

  EXPECT_EQ(send("http://example.com/a"), "a=1");
  EXPECT_EQ(send("http://EXAMPLE.com:9999/a/c"), "a=1");
  EXPECT_EQ(send("http://example.com/"), "");
  EXPECT_EQ(send("http://www.example.com/a"), "");  // host-only
}

TEST_F(JarTest, DomainCookieIsSentToTheDomainAndItsSubdomains) {
  // Four cookies go in and two stay: a public suffix and an unrelated domain as Domain each drop
  // their own cookie, while d and h are kept.
  jar->SetCookies("https://shop.example.com/", {with(cookie("d", "1"), [](Cookie& c) { c.Domain = ".example.com"; }),
                                                with(cookie("bad", "1"), [](Cookie& c) { c.Domain = "com"; }),
                                                with(cookie("other", "1"), [](Cookie& c) { c.Domain = "example.org"; }),
                                                cookie("h", "1")});
  auto e = find("example.com;/;d");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->HostOnly);
  EXPECT_EQ(e->CanonicalHost, "shop.example.com");
  EXPECT_EQ(jar->allEntries().size(), 2u);  // the bad Domain attributes dropped only their cookies

  EXPECT_EQ(send("http://a.example.com/"), "d=1");
  EXPECT_EQ(send("http://example.com/"), "d=1");
  EXPECT_EQ(send("http://shop.example.com/"), "d=1; h=1");
  // "badexample.com" ends in "example.com" as text but not at a dot, so it is no subdomain.
  EXPECT_EQ(send("http://badexample.com/"), "");
}

TEST_F(JarTest, PublicSuffixAsDomainFromTheSuffixHostItself) {
  jar->SetCookies("http://com/", {with(cookie("x", "1"), [](Cookie& c) { c.Domain = "com"; })});
  auto e = find("com;/;x");
  ASSERT_TRUE(e);
  // Host-only in spite of the Domain attribute; as a domain cookie it would match the hosts under
  // com, such as example.com below.
  EXPECT_TRUE(e->HostOnly);
  EXPECT_EQ(send("http://com/"), "x=1");
  EXPECT_EQ(send("http://example.com/"), "");
}

TEST_F(JarTest, IpHosts) {
  // The cookie with a Domain attribute is refused although the attribute equals the address, so
  // just "ip" is stored. Ports play no part: v6 is set on 8080 and sent to 9090.
  jar->SetCookies("http://192.168.0.1/", {with(cookie("d", "1"), [](Cookie& c) { c.Domain = "192.168.0.1"; }),
                                          cookie("ip", "1")});
  EXPECT_EQ(jar->allEntries().size(), 1u);
  EXPECT_EQ(jarKey("192.168.0.1", jar->publicSuffixList()), "192.168.0.1");
  EXPECT_EQ(send("http://192.168.0.1:8080/"), "ip=1");
  EXPECT_EQ(send("http://192.168.0.2/"), "");

  jar->SetCookies("http://[::1]:8080/", {cookie("v6", "1")});
  EXPECT_EQ(send("http://[::1]:9090/x"), "v6=1");
}

TEST_F(JarTest, MaxAgeWinsOverExpires) {
  // m carries both attributes. Its expiry must be T0 plus 60 s and not the date in 2030, and it is
  // counted on the jar's clock.
  jar->SetCookies("https://example.com/", {with(cookie("m", "1"), [](Cookie& c) {
                                             c.MaxAge = 60;
                                             c.Expires = at("2030-01-01T00:00:00Z");
                                           }),
                                           with(cookie("e", "1"), [](Cookie& c) { c.Expires = at("2030-01-01T00:00:00Z"); })});
  auto m = find("example.com;/;m");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Persistent);
  EXPECT_EQ(m->Expires, T0.addSeconds(60));
  auto e = find("example.com;/;e");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Persistent);
  EXPECT_EQ(e->Expires.rfc3339(), "2030-01-01T00:00:00Z");  // a header date stays in UTC

  // This read, one second before the expiry, is the last to send m and moves its LastAccess to T0
  // + 59 s. The next one meets m expired, clears its value and leaves both LastAccess and Updated
  // alone.
  now = T0.addSeconds(59);
  EXPECT_EQ(send("https://example.com/"), "e=1; m=1");
  now = T0.addSeconds(60);  // expiry not after now: expired
  EXPECT_EQ(send("https://example.com/"), "e=1");
  m = find("example.com;/;m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Value, "");  // met expired: a tombstone now
  EXPECT_EQ(m->Updated, T0);
  EXPECT_EQ(m->LastAccess, T0.addSeconds(59));
}

TEST_F(JarTest, DeletingCookiesLeaveTombstones) {
  jar->SetCookies("https://example.com/", {cookie("keep", "1"), cookie("gone", "1")});
  now = T0.addSeconds(10);
  // Three ways to delete: a cookie the jar holds, one it has never seen, and one whose expiry is
  // already past (11:00 UTC is T0 itself, ten seconds ago by now). Each must leave a tombstone,
  // even the unknown one, since a later merge needs a newer entry to beat a copy held elsewhere.
  jar->SetCookies("https://example.com/",
                  {with(cookie("gone", "x"), [](Cookie& c) { c.MaxAge = -1; }),
                   with(cookie("never", "x"), [](Cookie& c) { c.MaxAge = -1; }),
                   with(cookie("past", "x"), [](Cookie& c) { c.Expires = at("2024-03-01T11:00:00Z"); })});
  EXPECT_EQ(send("https://example.com/"), "keep=1");
  ASSERT_EQ(jar->AllCookies().size(), 1u);

  for (const char* name : {"gone", "never", "past"}) {
    auto e = find(std::string("example.com;/;") + name);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->Value, "") << name;
    EXPECT_TRUE(e->Persistent) << name;
    EXPECT_FALSE(e->Secure || e->HttpOnly) << name;
    EXPECT_EQ(e->Updated, now) << name;
  }
  // A deletion is an update of the same entry, so the creation time survives.
  EXPECT_EQ(find("example.com;/;gone")->Creation, T0);
  // A negative MaxAge gives an expiry one second before now, whereas an expiry date from the past
  // is stored as it came.
  EXPECT_EQ(find("example.com;/;gone")->Expires, now.addSeconds(-1));
  EXPECT_EQ(find("example.com;/;past")->Expires.rfc3339(), "2024-03-01T11:00:00Z");

  const std::string text = json();
  // The expiry 12:00:09+01:00 is T0 + 10 s - 1 s, written with the clock's own offset.
  EXPECT_NE(text.find(R"({"Name":"never","Value":"","Domain":"example.com","Path":"/","Secure":false,)"
                      R"("HttpOnly":false,"Persistent":true,"HostOnly":true,"Expires":"2024-03-01T12:00:09+01:00",)"),
            std::string::npos)
      << text;
}

TEST_F(JarTest, SettingAgainKeepsCreation) {
  jar->SetCookies("http://example.com/", {cookie("a", "1")});
  now = T0.addSeconds(30);
  // The same domain, path and name replace the entry but not its Creation. That matters for
  // sending, since Creation decides the order among paths of equal length.
  jar->SetCookies("http://example.com/", {cookie("a", "2")});
  auto e = find("example.com;/;a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Value, "2");
  EXPECT_EQ(e->Creation, T0);
  EXPECT_EQ(e->Updated, now);
  EXPECT_EQ(e->LastAccess, now);

  now = T0.addSeconds(60);
  // Sending moves LastAccess only. Updated stays at T0 + 30 s, because merging compares it and a
  // mere read must not make a copy look newer.
  EXPECT_EQ(send("http://example.com/"), "a=2");
  e = find("example.com;/;a");
  EXPECT_EQ(e->LastAccess, now);
  EXPECT_EQ(e->Updated, T0.addSeconds(30));
}

TEST_F(JarTest, SecureCookiesOnlyOverHttps) {
  // The Secure cookie arrives over http and is stored all the same; the restriction is applied
  // when cookies are selected for a request.
  jar->SetCookies("http://example.com/", {with(cookie("s", "1"), [](Cookie& c) { c.Secure = true; }), cookie("p", "1")});
  EXPECT_EQ(send("http://example.com/"), "p=1");
  EXPECT_EQ(send("https://example.com/"), "p=1; s=1");
}

TEST_F(JarTest, CookieHeaderOrder) {
  // Longer paths first, then earlier creation, then name, then value.
  jar->SetCookies("http://www.example.com/a/b/c", {with(cookie("short", "1"), [](Cookie& c) { c.Path = "/a"; }),
                                                   with(cookie("long", "1"), [](Cookie& c) { c.Path = "/a/b"; }),
                                                   cookie("zeta", "1"), cookie("alpha", "1")});
  now = T0.addSeconds(1);
  jar->SetCookies("http://www.example.com/a/b/c", {with(cookie("aaa", "1"), [](Cookie& c) { c.Path = "/a"; })});
  // Same name and path length, same creation: the value decides.
  // (The entry with the lower value has the id that comes later.)
  jar->SetCookies("http://www.example.com/", {with(cookie("v", "1"), [](Cookie& c) { c.Path = "/x"; }),
                                              with(cookie("v", "2"), [](Cookie& c) {
                                                c.Path = "/x";
                                                c.Domain = "example.com";
                                              })});
  // long, zeta and alpha have the path "/a/b", the last two by default, and the same creation, so
  // they go by name. short and aaa have "/a" and come after them; short leads because aaa was
  // created a second later.
  EXPECT_EQ(send("http://www.example.com/a/b/c"), "alpha=1; long=1; zeta=1; short=1; aaa=1");
  EXPECT_EQ(send("http://www.example.com/x"), "v=1; v=2");
}

TEST_F(JarTest, EmptyPathAndOtherSchemes) {
  jar->SetCookies("http://example.com", {cookie("root", "1")});
  EXPECT_EQ(find("example.com;/;root")->Path, "/");
  EXPECT_EQ(send("http://example.com"), "root=1");
  EXPECT_EQ(send("http://example.com?q"), "root=1");

  // A scheme other than http or https and a text that is no URL are ignored without an error, so
  // the count below stays at 1.
  jar->SetCookies("ftp://example.com/", {cookie("ftp", "1")});
  jar->SetCookies("not a url", {cookie("x", "1")});
  EXPECT_EQ(jar->allEntries().size(), 1u);

  // Cookies for ftp touches nothing: not even an expired value.
  jar->SetCookies("http://example.com/", {with(cookie("short", "v"), [](Cookie& c) { c.MaxAge = 5; })});
  now = T0.addSeconds(10);
  // short has expired at T0 + 5 s but has not been met by a read yet, so its value is still in the
  // JSON. The ftp request must leave it there; the http request after it clears it.
  const std::string before = json();
  EXPECT_EQ(send("ftp://example.com/"), "");
  EXPECT_EQ(json(), before);
  EXPECT_EQ(send("http://example.com/"), "root=1");
  EXPECT_EQ(find("example.com;/;short")->Value, "");
}

TEST_F(JarTest, AllCookiesListsLiveCookiesByHost) {
  jar->SetCookies("https://b.example.com/x/y", {with(cookie("b", "1"), [](Cookie& c) {
                                                  c.Secure = true;
                                                  c.HttpOnly = true;
                                                  c.MaxAge = 100;
                                                })});
  jar->SetCookies("https://a.example.org/", {with(cookie("a", "1"), [](Cookie& c) { c.Domain = ".Example.ORG"; }),
                                             with(cookie("dead", "1"), [](Cookie& c) { c.MaxAge = -1; })});
  // The order is not by Domain, since "example.org" would come after "b.example.com"; it agrees
  // with the hosts that set the cookies, a.example.org and b.example.com. The deleted one is not
  // listed.
  const auto all = jar->AllCookies();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "a");
  EXPECT_EQ(all[0].Domain, "example.org");
  EXPECT_EQ(all[0].Path, "/");
  EXPECT_EQ(all[0].Expires, endOfTime);
  EXPECT_EQ(all[1].Name, "b");
  EXPECT_EQ(all[1].Domain, "b.example.com");
  EXPECT_EQ(all[1].Path, "/x");
  EXPECT_EQ(all[1].Expires, T0.addSeconds(100));
  EXPECT_TRUE(all[1].Secure && all[1].HttpOnly);
}

TEST_F(JarTest, Removals) {
  jar->SetCookies("http://www.example.com/", {cookie("w", "1"), with(cookie("d", "1"), [](Cookie& c) {
                                                c.Domain = "example.com";
                                                c.Path = "/p";
                                              })});
  jar->SetCookies("http://api.example.com/", {cookie("api", "1")});
  jar->SetCookies("http://other.org/", {cookie("o", "1")});
  now = T0.addSeconds(5);

  // The cookie passed in serves as a key of Domain, Path and Name. Unlike a deletion through
  // SetCookies, removing a cookie the jar does not hold ("none") leaves no tombstone, so the count
  // stays at 4.
  jar->RemoveCookie(with(cookie("d", ""), [](Cookie& c) {
    c.Domain = "example.com";
    c.Path = "/p";
  }));
  jar->RemoveCookie(with(cookie("none", ""), [](Cookie& c) { c.Domain = "example.com"; }));
  auto d = find("example.com;/p;d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Value, "");
  EXPECT_EQ(d->Expires, now.addSeconds(-1));
  // A removal does not move Updated, so in a merge a copy with a later Updated still replaces this
  // entry, while one of the same age does not.
  EXPECT_EQ(d->Updated, T0);
  EXPECT_FALSE(d->Persistent);
  EXPECT_EQ(jar->allEntries().size(), 4u);

  // The argument is canonicalised like the host of a URL, so capitals and a port make no
  // difference.
  jar->RemoveAllHost("WWW.example.com:80");
  EXPECT_EQ(find("www.example.com;/;w")->Value, "");
  EXPECT_EQ(send("http://api.example.com/"), "api=1");  // set from another host under the same key
  jar->RemoveAllHost("[::1]:80:90");  // cannot be canonicalised: nothing happens

  jar->RemoveAll();
  EXPECT_TRUE(jar->AllCookies().empty());
  for (const entry& e : jar->allEntries()) {
    EXPECT_EQ(e.Value, "") << e.id();
    EXPECT_EQ(e.Expires, now.addSeconds(-1)) << e.id();
    EXPECT_EQ(e.Updated, T0) << e.id();
  }
}

TEST(CookieJarOptions, UsesTheGivenPublicSuffixList) {
  // A list under which example.com itself is a public suffix.
  Options o;
  o.Now = [] { return T0; };
  // For "a.example.com" this answers "example.com"; otherwise it gives the text after the last
  // dot, or the whole name if there is none, since npos + 1 is 0. The Domain attribute of x is
  // thus a public suffix and is refused.
  o.Suffixes = std::make_shared<FakeList>([](std::string_view d) {
    return std::string(d.ends_with("example.com") ? "example.com" : d.substr(d.rfind('.') + 1));
  });
  auto jar = New(o);
  ASSERT_TRUE(jar);
  (*jar)->SetCookies("http://a.example.com/", {with(cookie("x", "1"), [](Cookie& c) { c.Domain = "example.com"; }),
                                               cookie("y", "1")});
  EXPECT_EQ(header((*jar)->Cookies("http://a.example.com/")), "y=1");
  EXPECT_EQ((*jar)->publicSuffixList().String(), "fake list");
}

// --- The JSON form

TEST_F(JarTest, JsonForm) {
  // A jar with no entries is written as null, not as an empty list, in both forms. The loading
  // tests compare with the same text.
  EXPECT_EQ(json(), "null");
  EXPECT_EQ(*jar->MarshalPersistentJSON(), "null");

  jar->SetCookies("https://www.example.com/docs/page", {with(cookie("sid", "<a&b>\xe2\x80\xa8\xff\""), [](Cookie& c) {
                                                          c.Path = "/docs";
                                                          c.Domain = "example.com";
                                                          c.Expires = at("2025-01-01T00:00:00Z");
                                                          c.Secure = true;
                                                          c.HttpOnly = true;
                                                        })});
  // Trailing zeros of the fraction are dropped: 123,450,000 ns appears as ".12345". The later
  // creation also puts this entry second in the list.
  now = T0.addNanos(123'450'000);
  jar->SetCookies("https://www.example.com/", {cookie("session", "s")});
  EXPECT_EQ(json(),
            R"([{"Name":"sid","Value":"\u003ca\u0026b\u003e\u2028\ufffd\"","Domain":"example.com","Path":"/docs",)"
            R"("Secure":true,"HttpOnly":true,"Persistent":true,"HostOnly":false,"Expires":"2025-01-01T00:00:00Z",)"
            R"("Creation":"2024-03-01T12:00:00+01:00","LastAccess":"2024-03-01T12:00:00+01:00",)"
            R"("Updated":"2024-03-01T12:00:00+01:00","CanonicalHost":"www.example.com"},)"
            R"({"Name":"session","Value":"s","Domain":"www.example.com","Path":"/","Secure":false,"HttpOnly":false,)"
            R"("Persistent":false,"HostOnly":true,"Expires":"9999-12-31T23:59:59Z",)"
            R"("Creation":"2024-03-01T12:00:00.12345+01:00","LastAccess":"2024-03-01T12:00:00.12345+01:00",)"
            R"("Updated":"2024-03-01T12:00:00.12345+01:00","CanonicalHost":"www.example.com"}])");
}

TEST_F(JarTest, SessionCookiesStayOutOfThePersistentForm) {
  jar->SetCookies("http://example.com/", {cookie("session", "1"),
                                          with(cookie("deleted", "x"), [](Cookie& c) { c.MaxAge = -1; })});
  const std::string all = json();
  EXPECT_NE(all.find(R"("Name":"session")"), std::string::npos);
  EXPECT_NE(all.find(R"("Name":"deleted","Value":"")"), std::string::npos);
  const std::string persistent = *jar->MarshalPersistentJSON();
  EXPECT_EQ(persistent.find(R"("Name":"session")"), std::string::npos);
  // The tombstone is kept in the persistent form because a deleted cookie is marked Persistent.
  // Without it the deletion would not reach the file, and an older copy there would come back.
  EXPECT_NE(persistent.find(R"("Name":"deleted","Value":"")"), std::string::npos);
  EXPECT_EQ(persistent.front(), '[');
}

// NewCookieJar reads the cookie file it is given: one in an empty directory.
class NewCookieJarTest : public ::testing::Test {
 protected:
  // The file named here does not exist in the fresh directory, so the jar holds only what the JSON
  // gives. The call inside is qualified because this method hides the free function of the same
  // name.
  Result<std::unique_ptr<Jar>> NewCookieJar(std::string_view json) {
    Options o;
    o.Suffixes = builtinPublicSuffixList();
    o.Now = [] { return T0; };
    o.Filename = dir.path() / "cookies";
    return cookiejar::NewCookieJar(json, o);
  }
  TempDir dir;
};

TEST_F(NewCookieJarTest, RoundTrip) {
  Options o;
  o.Suffixes = builtinPublicSuffixList();
  Instant now = T0;
  o.Now = [&now] { return now; };
  auto made = New(o);
  ASSERT_TRUE(made);
  Jar& jar = **made;
  jar.SetCookies("https://www.example.com/a/b", {cookie("a", "1"), with(cookie("b", "é\n<"), [](Cookie& c) {
                                                   c.Domain = "example.com";
                                                   c.MaxAge = 3600;
                                                   c.Secure = true;
                                                 })});
  jar.SetCookies("http://other.org/", {with(cookie("gone", "x"), [](Cookie& c) { c.MaxAge = -1; })});
  // One nanosecond puts ip after the others in creation order and shows that the JSON keeps times
  // to the nanosecond; any loss would change the text compared below.
  now = T0.addNanos(1);
  jar.SetCookies("http://192.168.0.1/x", {with(cookie("ip", "1"), [](Cookie& c) { c.Path = "/x"; })});
  const std::string text = *jar.MarshalJSON();

  auto back = NewCookieJar(text);
  ASSERT_TRUE(back) << back.error().message();
  // The old tombstone survives: what NewCookieJar merges is not purged.
  EXPECT_EQ(*(*back)->MarshalJSON(), text);
  EXPECT_EQ(header((*back)->Cookies("http://192.168.0.1/x/y")), "ip=1");
}

TEST_F(NewCookieJarTest, EmptyAndNullInputs) {
  // Reading stops after the first JSON value, so the text after null does no harm. Blank input
  // counts as no cookies.
  for (const char* input : {"", "null", "  \n\t", "[]", "null trailing text"}) {
    auto jar = NewCookieJar(input);
    ASSERT_TRUE(jar) << '"' << input << "\": " << jar.error().message();
    EXPECT_EQ(*(*jar)->MarshalJSON(), "null") << input;
  }
  // Broken JSON is an error to the caller. JSON that is sound but has the wrong shape is treated
  // more mildly, as the next test shows.
  for (const char* input : {"[", "{\"Name\":", "nonsense", "[{]"}) {
    auto jar = NewCookieJar(input);
    EXPECT_FALSE(jar) << input;
  }
}

TEST_F(NewCookieJarTest, InvalidFormatIsDiscardedWithAWarning) {
  // All of these parse as JSON but are not a list of entries with fields of the right types. The
  // jar starts empty, the only trace being a warning in the log.
  for (const char* input : {R"({"Name":"a"})", R"([{"Name":"a","Secure":"yes","CanonicalHost":"example.com"}])",
                            R"([{"Name":"a","Expires":"tomorrow","CanonicalHost":"example.com"}])", "[1]", "\"text\""}) {
    LogCapture log;
    auto jar = NewCookieJar(input);
    ASSERT_TRUE(jar) << input << ": " << jar.error().message();
    EXPECT_EQ(*(*jar)->MarshalJSON(), "null") << input;
    EXPECT_TRUE(log.text().starts_with("warning: discarding cookies in invalid format (error: json: ")) << log.text();
    EXPECT_NE(log.text().find(")\n"), std::string::npos) << log.text();
  }
}

TEST_F(NewCookieJarTest, KeysInOtherLetterCasesAndEntriesWithoutHost) {
  auto jar = NewCookieJar(
      R"([{"name":"a","VALUE":"1","domain":"example.com","PATH":"/","hostonly":true,"persistent":false,)"
      R"("EXPIRES":"9999-12-31T23:59:59Z","canonicalHOST":"example.com","unknown":[1,2]},)"
      R"({"Name":"orphan","Value":"1","Domain":"example.com","Path":"/","Expires":"9999-12-31T23:59:59Z"},)"
      R"(null])");
  ASSERT_TRUE(jar) << jar.error().message();
  EXPECT_EQ(header((*jar)->Cookies("http://example.com/")), "a=1");
  const auto entries = (*jar)->allEntries();
  // The entry without a CanonicalHost and the null one are skipped without failing the rest; there
  // is no host to file them under.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].HostOnly);
  EXPECT_EQ(entries[0].Creation, Instant::zero());  // missing keys stay at their zero values
  EXPECT_EQ(entries[0].Creation.rfc3339(), "0001-01-01T00:00:00Z");
}

TEST_F(NewCookieJarTest, NullDatesAreMissingValuesOfThatFieldOnly) {
  LogCapture log;
  auto jar = NewCookieJar(
      R"([{"Name":"a","Value":"1","Domain":"example.com","Path":"/","HostOnly":true,"Persistent":true,)"
      R"("Expires":"9999-12-31T23:59:59Z","Creation":null,"LastAccess":null,"Updated":null,"CanonicalHost":"example.com"},)"
      R"({"Name":"b","Value":"2","Domain":"example.com","Path":"/","HostOnly":true,"Persistent":true,)"
      R"("Expires":null,"CanonicalHost":"example.com"}])");
  ASSERT_TRUE(jar) << jar.error().message();
  // An empty log shows that null dates were not taken for an invalid format, which would have
  // discarded the whole list.
  EXPECT_EQ(log.text(), "");
  // A missing expiry is the zero instant: that cookie has expired, the other is live.
  EXPECT_EQ(header((*jar)->Cookies("http://example.com/")), "a=1");
  // Expired does not mean gone: b is still among the entries although it was not sent.
  ASSERT_EQ((*jar)->allEntries().size(), 2u);
  EXPECT_EQ((*jar)->allEntries()[0].Creation, Instant::zero());
}

// One persistent, host-only entry as JSON. Creation and LastAccess are set to updated, so this one
// argument decides both merges and the order of entries. Name, value and host are inserted
// unescaped and must not contain quotes or backslashes.
std::string entryJson(const std::string& name, const std::string& value, const Instant& expires, const Instant& updated,
                      const std::string& host = "example.com") {
  return R"({"Name":")" + name + R"(","Value":")" + value + R"(","Domain":")" + host +
         R"(","Path":"/","Persistent":true,"HostOnly":true,"Expires":")" + expires.rfc3339() +
         R"(","Creation":")" + updated.rfc3339() + R"(","LastAccess":")" + updated.rfc3339() + R"(","Updated":")" +
         updated.rfc3339() + R"(","CanonicalHost":")" + host + R"("})";
}

TEST_F(JarTest, MergeByUpdated) {
  const Instant far = at("2030-01-01T00:00:00Z");
  const Instant u = T0;
  auto mergeText = [&](const std::string& text) {
    std::istringstream in(text);
    ASSERT_FALSE(jar->MergeFrom(in));
  };
  mergeText("[" + entryJson("a", "held", far, u) + "]");
  // The same Updated time, so the entry already in the jar stays; only a strictly later one
  // replaces it.
  mergeText("[" + entryJson("a", "tie", far, u.addSeconds(0)) + "]");
  EXPECT_EQ(send("http://example.com/"), "a=held");

  // A later tombstone wins, however the value looked.
  mergeText("[" + entryJson("a", "", T0, u.addNanos(1)) + "]");
  EXPECT_EQ(send("http://example.com/"), "");
  EXPECT_EQ(find("example.com;/;a")->Updated, u.addNanos(1));

  // An older copy does not bring the value back.
  mergeText("[" + entryJson("a", "stale", far, u.addSeconds(-60)) + "]");
  EXPECT_EQ(send("http://example.com/"), "");

  // In list order: the later of two equal ids in one list wins only if newer.
  mergeText("[" + entryJson("b", "1", far, u.addSeconds(2)) + "," + entryJson("b", "2", far, u.addSeconds(1)) + "]");
  EXPECT_EQ(send("http://example.com/"), "b=1");
}

TEST_F(JarTest, MergeFromLeavesWhatFollowsTheValue) {
  // MergeFrom must take exactly one value from the stream and stop behind the closing bracket,
  // without reading ahead into " rest".
  std::istringstream in("[" + entryJson("a", "1", endOfTime, T0) + "] rest");
  ASSERT_FALSE(jar->MergeFrom(in));
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, " rest");
}

TEST(CookieJarPurge, TwentyFourHoursAfterTheLastUpdate) {
  TempDir dir;
  const fs::path file = dir.path() / "cookies";
  const Instant t = T0;
  // Expired an hour before t. An entry is purged when it has expired and its last update is 24
  // hours or more ago; the four entries below vary these two conditions.
  const Instant expired = t.addSeconds(-3600);
  {
    std::ofstream out(file);
    // At time t fresh lacks one second of the 24 hours, old has reached them, live is 48 hours old
    // but has not expired, and alone is the only entry of its host, so its purge empties that
    // host.
    out << "[" << entryJson("fresh", "", expired, t.addSeconds(-24 * 3600 + 1)) << ","
        << entryJson("old", "", expired, t.addSeconds(-24 * 3600)) << ","
        << entryJson("live", "1", endOfTime, t.addSeconds(-48 * 3600)) << ","
        << entryJson("alone", "", expired, t.addSeconds(-48 * 3600), "other.org") << "]\n";
  }
  Options o;
  o.Suffixes = builtinPublicSuffixList();
  o.Filename = file;
  o.Now = [t] { return t; };
  // Loading with a fixed time purges the file's entries at t: old and alone go.
  auto jar = newAtTime(o, t);
  ASSERT_TRUE(jar) << jar.error().message();
  std::vector<std::string> names;
  for (const entry& e : (*jar)->allEntries()) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"live", "fresh"}));  // earlier creation first

  // One nanosecond short of 24 hours keeps it; exactly 24 hours purges it.
  (*jar)->deleteExpired(t.addSeconds(1).addNanos(-1));
  EXPECT_EQ((*jar)->allEntries().size(), 2u);
  (*jar)->deleteExpired(t.addSeconds(1));
  ASSERT_EQ((*jar)->allEntries().size(), 1u);
  EXPECT_EQ((*jar)->allEntries()[0].Name, "live");
}

// --- The cookie file

// A clock that moves only when the lock wait sleeps on it.
struct FakeWait {
  platform::WaitClock::TimePoint now{};
  int sleeps = 0;
  // The clock's functions keep a pointer to this object, so it must stay in place for as long as
  // the jar may wait. Sleeping until t just sets the time to t, and seconds of waiting pass at
  // once.
  platform::WaitClock clock() {
    return {[this] { return now; }, [this](platform::WaitClock::TimePoint t) {
              now = t;
              ++sleeps;
            }};
  }
  std::chrono::nanoseconds waited() const { return now - platform::WaitClock::TimePoint{}; }
};

TEST(CookieJarFile, DefaultCookieFile) {
  // A path given outright wins over the home folder. With neither, the name stays relative and so
  // refers to the current directory.
  EXPECT_EQ(DefaultCookieFile("/somewhere/my-cookies", "/home/me"), fs::path("/somewhere/my-cookies"));
  EXPECT_EQ(DefaultCookieFile("", "/home/me"), fs::path("/home/me/.markferry-cookies"));
  EXPECT_EQ(DefaultCookieFile("", ""), fs::path(".markferry-cookies"));

  // The home folder is the environment's, taken as it stands.
  {
    testutil::ScopedEnv home("HOME", "/home/someone else");
    EXPECT_EQ(platform::homeDir(), fs::path("/home/someone else"));
    EXPECT_EQ(DefaultCookieFile("", platform::homeDir()), fs::path("/home/someone else/.markferry-cookies"));
  }
  testutil::ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(platform::homeDir(), fs::path());
}

TEST(CookieJarFile, MissingDirectoryIsNeitherLockedNorRead) {
  TempDir dir;
  Options o;
  o.Suffixes = builtinPublicSuffixList();
  o.Now = [] { return T0; };
  o.Filename = dir.path() / "missing" / "cookies";
  FakeWait wait;
  o.LockWait = wait.clock();
  auto jar = New(o);
  ASSERT_TRUE(jar) << jar.error().message();
  EXPECT_EQ(wait.sleeps, 0);  // no lock was tried (it would fail and be retried)
  // Opening a jar must not create the missing directory either.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(*(*jar)->MarshalJSON(), "null");
}

TEST(CookieJarFile, LoadsUnderTheLockFile) {
  TempDir dir;
  const fs::path file = dir.path() / "cookies";
  Options o;
  o.Suffixes = builtinPublicSuffixList();
  o.Now = [] { return T0; };
  o.Filename = file;
  {
    auto empty = New(o);  // no file yet
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*(*empty)->MarshalJSON(), "null");
  }
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // New reads it.
  std::ofstream(file) << "[" << entryJson("a", "1", endOfTime, T0) << "]\n";
  auto jar = New(o);
  ASSERT_TRUE(jar) << jar.error().message();
  EXPECT_EQ(header((*jar)->Cookies("http://example.com/")), "a=1");
  EXPECT_EQ((*jar)->cookieFile(), file);
  // The lock file exists only while the jar reads the file: none is left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "cookies.lock"));

  // Opening fails on a file that is not JSON, whereas Save logs the same trouble and overwrites
  // the file.
  std::ofstream(file, std::ios::trunc) << "not json";
  auto bad = New(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot load cookies: json: ")) << bad.error().message();

  // A directory in the file's place makes the read itself fail, so the message lacks the "json: "
  // part seen above.
  fs::remove(file);
  fs::create_directory(file);
  bad = New(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot load cookies: ")) << bad.error().message();
}

TEST(CookieJarFile, SaveMergesWithTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "cookies";
  Instant now = T0;
  Options o;
  o.Suffixes = builtinPublicSuffixList();
  o.Filename = file;
  o.Now = [&now] { return now; };
  auto made = New(o);
  ASSERT_TRUE(made);
  Jar& jar = **made;
  jar.SetCookies("http://example.com/", {cookie("session", "1"), with(cookie("mine", "1"), [](Cookie& c) { c.MaxAge = 600; })});
  ASSERT_FALSE(jar.Save());
  // The file holds cookies, so it is created for its owner alone, with mode 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Another process wrote the file meanwhile.
  std::ofstream(file) << "[" << entryJson("theirs", "2", endOfTime, T0.addSeconds(-5)) << ","
                      << entryJson("mine", "old", endOfTime, T0.addSeconds(-5)) << ","
                      << entryJson("purged", "", T0.addSeconds(-90000), T0.addSeconds(-90000)) << "]";
  // By now "purged" was last updated 90,001 s ago, past the 86,400 s of a day. "mine" in the file
  // is five seconds older than the jar's and loses.
  now = T0.addSeconds(1);
  ASSERT_FALSE(jar.Save());

  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // After a save the jar and the file agree: the text is the persistent form of the merged jar
  // plus a newline.
  EXPECT_EQ(text.substr(0, text.size() - 1), *jar.MarshalPersistentJSON());
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> names;
  for (const auto& e : *parsed) names.push_back(e["Name"].get<std::string>() + "=" + e["Value"].get<std::string>());
  // Newer Updated wins, the purge drops the old tombstone, session cookies stay out.
  EXPECT_EQ(names, (std::vector<std::string>{"theirs=2", "mine=1"}));
  // The jar keeps what it merged from the file.
  EXPECT_EQ(header(jar.Cookies("http://example.com/")), "theirs=2; mine=1; session=1");
}

TEST(CookieJarFile, SaveOverwritesAFileItCannotRead) {
  TempDir dir;
  const fs::path file = dir.path() / "cookies";
  Options o;
  o.Suffixes = builtinPublicSuffixList();
  o.Filename = file;
  o.Now = [] { return T0; };
  auto jar = New(o);
  ASSERT_TRUE(jar);
  (*jar)->SetCookies("http://example.com/", {with(cookie("p", "1"), [](Cookie& c) { c.MaxAge = 60; })});
  // The old text is over 2,000 bytes, longer than what replaces it. If the file were not cut to
  // its new length, the rest of the x's would follow the JSON and break the comparison below.
  std::ofstream(file) << "garbage that is long enough to outlast the new content when not truncated "
                      << std::string(2000, 'x');
  LogCapture log;
  // An unreadable file does not fail the save: the reason is logged, the merge is left out and the
  // jar's own cookies are written.
  ASSERT_FALSE((*jar)->Save());
  EXPECT_TRUE(log.text().starts_with("cannot read cookie file to merge it; ignoring it: json: ")) << log.text();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, *(*jar)->MarshalPersistentJSON() + "\n");
}

// The clock and the list come from the caller; a jar never falls back to the
// system's.
TEST(CookieJarOptions, AJarNeedsAClockAndASuffixList) {
  // Empty options lack both, and the clock is reported first.
  EXPECT_EQ(New(Options{}).error(), ErrNoClock);
  EXPECT_EQ(New(Options{nullptr, {}, [] { return T0; }}).error(), ErrNoSuffixList);
  EXPECT_EQ(NewCookieJar("[]", Options{builtinPublicSuffixList(), {}, {}}).error(), ErrNoClock);
}

TEST(CookieJarFile, SaveWithoutACookieFileDoesNothing) {
  auto jar = New(Options{builtinPublicSuffixList(), {}, [] { return T0; }});
  ASSERT_TRUE(jar);
  (*jar)->SetCookies("http://example.com/", {with(cookie("p", "1"), [](Cookie& c) { c.MaxAge = 60; })});
  EXPECT_TRUE((*jar)->cookieFile().empty());
  // No error here: for a jar without a file, Save has nothing to do and succeeds.
  EXPECT_FALSE((*jar)->Save());
}

// Runs a child process that takes the lock on path; it holds it until released
// or, with holdUntilReleased false, ends at once without letting go.
class LockHolder {
 public:
  // Two pipes join parent and child: over ready the child tells whether it got the lock, and the
  // other, on which nothing is ever written, ends the child when its write end closes. If a pipe
  // or the fork fails, locked_ stays false, so callers must check locked().
  LockHolder(const fs::path& path, bool holdUntilReleased) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Taken after the fork, so the holder is a process other than the one under test. The child
      // ends through _exit, which runs no destructors, so the lock file is left in place as after
      // a crash.
      auto lock = platform::FileLock::tryLock(path);
      const char ok = lock ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      // Blocks until the parent closes its write end, when read returns 0. The child has closed
      // its own copy of that end above; otherwise it would wait for itself and never end.
      if (holdUntilReleased) (void)!::read(release[0], &c, 1);
      ::_exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    // Waits for the child's report, so the lock is settled when the constructor returns. If the
    // child dies first, read returns 0 and the lock counts as not taken.
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
    // Waits for the child's end here, so that its lock has surely lapsed before the test goes on.
    if (!holdUntilReleased) wait();
  }
  ~LockHolder() {
    // Closing comes before waiting: the child ends only once this pipe is closed, so the reverse
    // order would hang.
    if (release_ >= 0) ::close(release_);
    wait();
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool locked() const { return locked_; }

 private:
  void wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // Makes a further call do nothing, since the destructor calls wait() again after a
      // constructor that has already waited.
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(CookieJarFile, LockHeldByALiveProcess) {
  TempDir dir;
  const fs::path file = dir.path() / "cookies";
  std::ofstream(file) << "[" << entryJson("a", "1", endOfTime, T0) << "]";
  LockHolder holder(dir.path() / "cookies.lock", true);
  ASSERT_TRUE(holder.locked());

  Options o;
  o.Suffixes = builtinPublicSuffixList();
  o.Now = [] { return T0; };
  o.Filename = file;
  FakeWait wait;
  o.LockWait = wait.clock();
  // Each try asks for the real lock, which the child holds, while the pauses between tries run on
  // the fake clock.
  auto jar = New(o);
  ASSERT_FALSE(jar);
  // Gave up on the handed-down clock once no try could start within 3 s.
  EXPECT_GT(wait.waited(), std::chrono::milliseconds(2900));
  // The pauses are at most 100 ms, so the last try begins in the final 100 ms before the limit;
  // that is where the lower bound of 2.9 s comes from.
  EXPECT_LE(wait.waited(), std::chrono::seconds(3));
  EXPECT_TRUE(jar.error().is(platform::ErrLockHeld));
  EXPECT_EQ(jar.error().message(), "cannot load cookies: file locked for too long; giving up: cannot lock " +
                                       (dir.path() / "cookies.lock").string() +
                                       ": the file is locked by another holder");
}

TEST(CookieJarFile, LockLeftByADeadProcess) {
  TempDir dir;
  const fs::path file = dir.path() / "cookies";
  std::ofstream(file) << "[" << entryJson("a", "1", endOfTime, T0) << "]";
  LockHolder holder(dir.path() / "cookies.lock", false);
  ASSERT_TRUE(holder.locked());
  // The lock file is still there, but its mere presence does not mean that the lock is held: the
  // system drops the lock with the process. Hence no sleep is needed below.
  ASSERT_TRUE(fs::exists(dir.path() / "cookies.lock"));

  Options o;
  o.Suffixes = builtinPublicSuffixList();
  o.Now = [] { return T0; };
  o.Filename = file;
  FakeWait wait;
  o.LockWait = wait.clock();
  auto jar = New(o);
  EXPECT_EQ(wait.sleeps, 0);  // taken on the first try
  ASSERT_TRUE(jar) << jar.error().message();
  EXPECT_EQ(header((*jar)->Cookies("http://example.com/")), "a=1");
}

TEST(CookieJarFile, BadCookieFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;  // how the error begins, FILE standing for the path; nullptr: a jar without the file's entries
  };
  // Returns a function that keeps its own copy of the text, since the rows run long after the
  // argument is gone.
  const auto write = [](std::string text) {
    return [text](const fs::path& f) { std::ofstream(f, std::ios::binary) << text; };
  };
  // Blank files count as empty, and a value that is no list is only logged; the other rows fail.
  // The limit is 16 MiB (16 << 20 = 16,777,216): one huge file holds 17 MiB of spaces, the other
  // claims 16 GiB (1 << 34) without storing them, so it also shows that the size is not found by
  // reading it all.
  const Case cases[] = {
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }, "read FILE: Is a directory"},
      {"empty", write(""), nullptr},
      {"blank", write(" \n\t\n"), nullptr},
      {"garbage", write("\x01\x02garbage\xff"), "json: "},
      {"cut short", write("[" + entryJson("a", "1", endOfTime, T0).substr(0, 40)), "json: "},
      {"not a list", write(R"({"Name":"a"})"), nullptr},  // a warning in the log
      {"huge", [](const fs::path& f) { std::ofstream(f) << "[" << std::string(17 << 20, ' ') << "]"; },
       "read FILE: the file is larger than 16777216 bytes"},
      {"huge and sparse", [](const fs::path& f) { std::ofstream(f).close(); fs::resize_file(f, 1ull << 34); },
       "read FILE: the file is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row, so that no file or lock of the row before is in the way.
    TempDir dir;
    const fs::path file = dir.path() / "cookies";
    c.make(file);
    Options o;
    o.Suffixes = builtinPublicSuffixList();
    o.Now = [] { return T0; };
    o.Filename = file;
    auto jar = New(o);
    if (c.error == nullptr) {
      ASSERT_TRUE(jar) << jar.error().message();
      EXPECT_EQ(*(*jar)->MarshalJSON(), "null");
    } else {
      ASSERT_FALSE(jar);
      std::string expected = std::string("cannot load cookies: ") + c.error;
      if (auto at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, file.string());
      EXPECT_TRUE(jar.error().message().starts_with(expected)) << jar.error().message();
    }
    // Nothing was changed, and no lock file stays behind.
    EXPECT_FALSE(fs::exists(dir.path() / "cookies.lock"));
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST(CookieJarFile, ALockFileRemovedOnReleaseStaysExclusiveAcrossProcesses) {
  // Processes take the lock in turns as fast as they can; each marks its turn
  // with a file that nobody else may see. A waiter that locked the file just
  // removed by the holder before it must notice and try again.
  TempDir dir;
  const fs::path lock = dir.path() / "cookies.lock";
  const fs::path turn = dir.path() / "turn";
  constexpr int kProcesses = 4;
  constexpr int kTurns = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The child leaves through _exit on each path, so it never goes on to run the parent's part of
    // the test. Its exit status tells the parent what happened: 2 for no lock, 1 for two holders
    // at once.
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kTurns; ++i) {
        auto held = lockFile(lock);
        if (!held) ::_exit(2);
        // O_EXCL together with O_CREAT makes the open fail if the file exists, so checking and
        // marking are one step and two holders cannot both succeed.
        const int fd = ::open(turn.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) ::_exit(1);  // another process holds the lock too
        ::close(fd);
        // Keeps the mark in place for a moment, so that a second holder has time to run into it.
        // The mark is removed before held goes out of scope; after that the next process could
        // still find it and report a false overlap.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::unlink(turn.c_str());
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Waits for all the children before looking at the lock file, which must be gone after the last
  // release.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST(CookieJarFile, RetrySchedule) {
  using namespace std::chrono;
  using TP = attempt::Clock::time_point;
  TP now{};
  int sleeps = 0;
  // The clock and the sleep are the test's own: sleeping sets now to the wanted time. next() waits
  // for the next try when it is not yet due, and more() tells whether another one still fits.
  attempt a([&] { return now; }, [&](TP t) {
    ++sleeps;
    now = t;
  });
  std::vector<nanoseconds> starts;
  while (a.next()) {
    starts.push_back(now - TP{});
    if (!a.more()) break;
  }
  EXPECT_FALSE(a.next());
  ASSERT_GE(starts.size(), 20u);
  EXPECT_EQ(starts[0], nanoseconds(0));
  // Each gap is half as long again as the one before: 100, 150, 225 µs. The checks below allow
  // that growth up to 100 ms.
  EXPECT_EQ(starts[1], microseconds(100));
  EXPECT_EQ(starts[2] - starts[1], microseconds(150));
  EXPECT_EQ(starts[3] - starts[2], microseconds(225));
  nanoseconds largest{0};
  for (size_t i = 1; i < starts.size(); ++i) {
    const auto gap = starts[i] - starts[i - 1];
    EXPECT_LE(gap, milliseconds(100));
    // Compares this gap with the previous one. For i = 1 there is none, and starts[0] - starts[0]
    // gives 0.
    EXPECT_GE(gap, starts[i - 1] - (i >= 2 ? starts[i - 2] : starts[0]));  // never shrinks
    largest = std::max(largest, gap);
  }
  EXPECT_EQ(largest, milliseconds(100));
  EXPECT_LE(starts.back(), seconds(3));
  EXPECT_GT(starts.back() + milliseconds(100), seconds(3));  // no room for another try
  // The first try starts without a sleep, and each later one after exactly one.
  EXPECT_EQ(sleeps, static_cast<int>(starts.size()) - 1);

  // A try that outlasts its gap is followed at once.
  now = TP{};
  sleeps = 0;
  attempt slow([&] { return now; }, [&](TP t) {
    ++sleeps;
    now = t;
  });
  ASSERT_TRUE(slow.next());
  // The try takes 10 ms, far more than the first gap of 100 µs, so the second one is due already
  // and starts without a sleep.
  now += milliseconds(10);
  ASSERT_TRUE(slow.next());
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(now - TP{}, milliseconds(10));
  ASSERT_TRUE(slow.next());
  EXPECT_EQ(sleeps, 1);
  // The next gap is the second of the schedule, 150 µs, counted from the late start at 10 ms, so
  // the third try comes at 10.15 ms. The time lost is not made up by tries in quick succession.
  EXPECT_EQ(now - TP{}, milliseconds(10) + microseconds(150));
}

}  // namespace
}  // namespace mf::cookiejar
