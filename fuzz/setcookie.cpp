// "Set-Cookie" lines and cookie dates, as Apple's services send them.
//
// Invariants of a parsed cookie: a name that is not empty; a name and value
// without control characters (tab aside), ";" or surrounding blanks, and no
// "=" in the name; a Max-Age that is absent (0), "expire now" (-1) or a count
// of seconds up to the end of year 9999; an Expires between 1601 and 9999.
// A cookie date that reads, written again in the preferred form of RFC 6265
// ("Sun, 06 Nov 1994 08:49:37 GMT"), reads as the same instant.
//
// The cookie then goes into a jar as an answer from www.icloud.com sets it:
// what the jar keeps has a Domain that the host domain-matches and a path
// that starts with "/", and the jar's JSON form makes the same jar (the same
// JSON document: bytes that are not UTF-8 are written as U+FFFD, and that
// character is written as it is once read back).
#include <string>

#include "check.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "cookiejar/jar.hpp"
#include "http/setcookie.hpp"

namespace mf {
namespace {

constexpr int64_t kYear1601 = -11'644'473'600;  // 1601-01-01T00:00:00Z
constexpr int64_t kEndOf9999 = 253'402'300'799;  // 9999-12-31T23:59:59Z

bool inRange(const Instant& t) { return t.seconds >= kYear1601 && t.seconds <= kEndOf9999 && t.nanos == 0; }

bool blankAtEnds(std::string_view s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for a UTC instant (the weekday is not read back).
std::string cookieDate(const Instant& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string iso = t.rfc3339();  // YYYY-MM-DDThh:mm:ssZ
  const int month = std::stoi(iso.substr(5, 2));
  return "Sun, " + iso.substr(8, 2) + " " + kMonths[month - 1] + " " + iso.substr(0, 4) + " " + iso.substr(11, 8) +
         " GMT";
}

void checkInJar(const http::Cookie& cookie) {
  constexpr const char* kHost = "www.icloud.com";
  const Instant now = Instant::fromUnix(1'704'110'400);
  cookiejar::Options options;
  options.Suffixes = cookiejar::builtinPublicSuffixList();
  options.Now = [now] { return now; };
  auto jar = cookiejar::New(options);
  FUZZ_CHECK(jar.ok());
  (*jar)->setCookiesAt("https://www.icloud.com/setup/ws/1/accountLogin", {cookie}, now);
  for (const auto& e : (*jar)->allEntries()) {
    FUZZ_CHECK(e.CanonicalHost == kHost && e.Name == cookie.Name);
    FUZZ_CHECK(e.Domain == kHost || std::string_view(kHost).ends_with("." + e.Domain));
    FUZZ_CHECK(!e.HostOnly || e.Domain == kHost);
    FUZZ_CHECK(e.HostOnly || !cookie.Domain.empty());
    FUZZ_CHECK(e.Path.starts_with('/'));
  }
  const std::string form = *(*jar)->MarshalJSON();
  auto again = cookiejar::NewCookieJar(form, options);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*json::parse(*(*again)->MarshalJSON()) == *json::parse(form));
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view line = fuzz::text(data, size);

  if (auto c = http::parseSetCookie(line)) {
    FUZZ_CHECK(!c->Name.empty());
    FUZZ_CHECK(c->Name.find_first_of(";=") == std::string::npos && c->Value.find(';') == std::string::npos);
    FUZZ_CHECK(!text::hasControl(c->Name) && !text::hasControl(c->Value));
    FUZZ_CHECK(!blankAtEnds(c->Name) && !blankAtEnds(c->Value));
    FUZZ_CHECK(c->Domain.find(';') == std::string::npos && c->Path.find(';') == std::string::npos);
    FUZZ_CHECK(c->MaxAge >= -1 && c->MaxAge <= kEndOf9999);
    if (c->Expires) FUZZ_CHECK(inRange(*c->Expires) && c->Expires->offset == 0);
    checkInJar(*c);
  }

  if (auto when = http::parseCookieDate(line)) {
    FUZZ_CHECK(inRange(*when));
    const std::string again = cookieDate(*when);
    const auto back = http::parseCookieDate(again);
    FUZZ_CHECK(back && *back == *when);
  }
  return 0;
}
