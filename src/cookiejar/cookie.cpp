// The entry model and the matching rules: URLs, hosts, jar keys, Domain and
// Path attributes, and the two sort orders.
#include <algorithm>

#include "cookiejar/internal.hpp"

namespace mf::cookiejar {

const Error errIllegalDomain = Error::make("cookiejar: illegal cookie domain attribute");
const Error errMalformedDomain = Error::make("cookiejar: malformed cookie domain attribute");
const Error errNoHostname = Error::make("cookiejar: no host name available (IP only)");

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// s ends with "." followed by suffix.
bool hasDotSuffix(std::string_view s, std::string_view suffix) {
  // The dot before the suffix keeps "badexample.com" from matching "example.com". The strict size
  // test comes first so that the index cannot wrap below zero.
  return s.size() > suffix.size() && s.ends_with(suffix) && s[s.size() - suffix.size() - 1] == '.';
}

Error addressError(std::string_view hostPort, const char* why) {
  return Error::make("address " + std::string(hostPort) + ": " + why);
}

Instant clampExpiry(Instant t) {
  // Expiries outside the years 0001-9999 could not be written as RFC 3339
  // date-times and read back; they behave the same at the ends of that range.
  if (t > endOfTime) return endOfTime;
  if (t < Instant::zero()) return Instant::zero();
  return t;
}

}  // namespace

bool hasPort(std::string_view host) {
  const auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 0) return false;
  // A single colon always counts as a port separator, even with nothing after it. With more, "::1"
  // is a bare address and only a form like "[::1]:80" has a port.
  if (colons == 1) return true;
  return host.starts_with('[') && host.find("]:") != std::string_view::npos;
}

// The last colon separates the port. For "[::1]:443" the bracket closes at 4 and the last colon is
// at 5, which gives "::1" and "443". The port text is not checked and may be empty.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort) {
  const size_t last = hostPort.rfind(':');
  if (last == std::string_view::npos) return addressError(hostPort, "missing port in address");
  std::string_view host;
  size_t openFrom = 0;   // where a stray "[" is looked for
  size_t closeFrom = 0;  // where a stray "]" is looked for
  // Index 0 exists here, since a colon was found above.
  if (hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return addressError(hostPort, "missing ']' in address");
    if (close + 1 == hostPort.size()) return addressError(hostPort, "missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons, and
    // "[::1]x:80" has no port where one is expected.
    if (close + 1 != last) {
      return addressError(hostPort, hostPort[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostPort.substr(1, close - 1);
    // The stray-bracket searches start after the pair already accepted, so that pair is not
    // reported itself.
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = hostPort.substr(0, last);
    if (host.find(':') != std::string_view::npos) return addressError(hostPort, "too many colons in address");
  }
  if (hostPort.find('[', openFrom) != std::string_view::npos) return addressError(hostPort, "unexpected '[' in address");
  if (hostPort.find(']', closeFrom) != std::string_view::npos) return addressError(hostPort, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostPort.substr(last + 1))};
}

Result<std::string> canonicalHost(std::string_view hostText) {
  // Lower-casing comes first so that Punycode is made from lower-case letters. The port goes
  // before the trailing dot, because in "example.com.:443" the dot is last only once the port is
  // gone.
  std::string host = toLower(hostText);
  if (hasPort(host)) {
    auto split = splitHostPort(host);
    if (!split) return split.error();
    host = std::move(split->first);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return toASCII(host);
}

bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    // At most three digits are read per part, so "1.2.3.2555" stops after "255" with text left
    // over and fails here.
    if (parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool isIPv6(std::string_view s) {
  int groups = 0;          // 16-bit groups written (an IPv4 tail counts as two)
  bool ellipsis = false;   // "::" seen
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = true;
    i = 2;
    if (i == s.size()) return true;
  }
  // Each pass reads one group of up to four hex digits and the separator after it. "2001:db8::1"
  // counts three groups with "::" seen, which is valid as fewer than eight.
  while (groups < 8) {
    const size_t start = i;
    while (i < s.size() && isHex(s[i]) && i - start < 4) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // An IPv4 address ends the text in place of the last two groups.
      if (groups + 2 > 8 || (!ellipsis && groups != 6)) return false;
      if (!isIPv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    ++groups;
    if (i == s.size()) break;
    // Anything but a colon fails, which also catches a fifth hex digit. A single colon at the end
    // fails too, while "1::" is accepted below.
    if (s[i] != ':' || i + 1 == s.size()) return false;
    ++i;
    if (s[i] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      ++i;
      if (i == s.size()) break;
    }
  }
  // Text is left when eight groups were read and more follows, as with a ninth group.
  if (i != s.size()) return false;
  // "::" stands for at least one group of zeros.
  return ellipsis ? groups < 8 : groups == 8;
}

std::string jarKey(std::string_view host, const PublicSuffixList& list) {
  if (isIP(host)) return std::string(host);
  const std::string suffix = list.PublicSuffix(host);
  // A host that is itself a public suffix has no registrable domain above it and becomes its own
  // key.
  if (suffix == host) return std::string(host);
  if (suffix.size() >= host.size()) return std::string(host);
  const size_t i = host.size() - suffix.size();
  if (host[i - 1] != '.') return std::string(host);  // the list gave a suffix that does not fit
  const size_t prevDot = i >= 2 ? host.rfind('.', i - 2) : std::string_view::npos;
  return std::string(host.substr(prevDot == std::string_view::npos ? 0 : prevDot + 1));
}

std::string defaultPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  const size_t last = path.rfind('/');
  if (last == 0) return "/";
  // The last "/" is dropped with what follows: "/a/b" and "/a/" both give "/a", while "/a" gives
  // "/" above.
  return std::string(path.substr(0, last));
}

Result<DomainAndType> domainAndType(std::string_view host, std::string_view domainAttr, const PublicSuffixList& list) {
  if (domainAttr.empty()) return DomainAndType{std::string(host), true};
  if (isIP(host)) return errNoHostname;
  if (domainAttr[0] == '.') domainAttr.remove_prefix(1);
  if (domainAttr.empty() || domainAttr[0] == '.') return errMalformedDomain;
  std::string domain = toLower(domainAttr);
  if (domain.back() == '.') return errMalformedDomain;

  const std::string ps = list.PublicSuffix(domain);
  if (!ps.empty() && !hasDotSuffix(domain, ps)) {
    // The attribute names a public suffix: only the host itself may set it,
    // and then the cookie is host-only.
    if (host == domain) return DomainAndType{std::string(host), true};
    return errIllegalDomain;
  }
  // A host may name itself or a parent domain, but not a sibling or a subdomain: "a.example.com"
  // cannot set a cookie for "b.example.com".
  if (host != domain && !hasDotSuffix(host, domain)) return errIllegalDomain;
  return DomainAndType{std::move(domain), false};
}

// Name, Path and Domain are filled before the early returns, so a tombstone has the id of the
// cookie it replaces. Its Value, Secure and HttpOnly keep their defaults.
Result<entry> newEntry(const http::Cookie& c, Instant now, std::string_view defPath, std::string_view host,
                       const PublicSuffixList& list) {
  entry e;
  e.Name = c.Name;
  e.Path = (!c.Path.empty() && c.Path[0] == '/') ? c.Path : std::string(defPath);

  auto dt = domainAndType(host, c.Domain, list);
  if (!dt) return dt.error();
  e.Domain = std::move(dt->domain);
  e.HostOnly = dt->hostOnly;

  // A nonzero MaxAge wins over Expires; zero counts as not given.
  if (c.MaxAge != 0) {
    e.Persistent = true;
    // Seconds from 0001-01-01 to the end of time: no Max-Age needs more.
    constexpr int64_t kSpan = 315'537'897'599;
    e.Expires = clampExpiry(now.addSeconds(std::clamp(c.MaxAge, -kSpan, kSpan)));
    if (c.MaxAge < 0) return e;  // a tombstone
  } else if (c.Expires) {
    e.Persistent = true;
    e.Expires = clampExpiry(*c.Expires);
    // An expiry equal to now already counts as expired.
    if (!e.Expires.after(now)) return e;  // a tombstone
  } else {
    e.Persistent = false;
    // A session cookie gets the latest instant, so expiry tests need no special case; Persistent
    // tells it apart.
    e.Expires = endOfTime;
  }
  e.Value = c.Value;
  e.Secure = c.Secure;
  e.HttpOnly = c.HttpOnly;
  return e;
}

// The key of an entry within its submap, such as "example.com;/;sid". Jar::RemoveCookie builds the
// same string by hand, so the two must change together.
std::string entry::id() const {
  std::string s;
  s.reserve(Domain.size() + Path.size() + Name.size() + 2);
  s += Domain;
  s += ';';
  s += Path;
  s += ';';
  s += Name;
  return s;
}

bool entry::domainMatch(std::string_view host) const {
  if (Domain == host) return true;
  return !HostOnly && hasDotSuffix(host, Domain);
}

bool entry::pathMatch(std::string_view requestPath) const {
  if (requestPath == Path) return true;
  // An entry read from JSON may lack a path; it matches every request path.
  if (Path.empty()) return true;
  if (requestPath.starts_with(Path)) {
    if (Path.back() == '/') return true;
    // The prefix must end at a "/" boundary: "/foo" matches "/foo/bar" but not "/foobar". The
    // index is valid because equal paths returned earlier, so the request path is longer.
    if (requestPath[Path.size()] == '/') return true;
  }
  return false;
}

bool entry::shouldSend(bool https, std::string_view host, std::string_view path) const {
  return domainMatch(host) && pathMatch(path) && (https || !Secure);
}

bool byPathLength(const entry& a, const entry& b) {
  if (a.Path.size() != b.Path.size()) return a.Path.size() > b.Path.size();
  // Cookies first set in one call share their Creation, so name and value settle the order.
  if (a.Creation != b.Creation) return a.Creation < b.Creation;
  if (a.Name != b.Name) return a.Name < b.Name;
  return a.Value < b.Value;
}

bool byCanonicalHost(const entry& a, const entry& b) {
  if (a.CanonicalHost != b.CanonicalHost) return a.CanonicalHost < b.CanonicalHost;
  return byPathLength(a, b);
}

}  // namespace mf::cookiejar
