// The jar's building blocks: URL and host handling, Punycode, matching rules,
// sort orders and the lock-file retry. Shared by the jar's sources and tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "cookiejar/jar.hpp"
#include "common/url.hpp"
#include "platform/filelock.hpp"
#include "platform/retry.hpp"

namespace mf::cookiejar {

extern const Error errIllegalDomain;    // "cookiejar: illegal cookie domain attribute"
extern const Error errMalformedDomain;  // "cookiejar: malformed cookie domain attribute"
extern const Error errNoHostname;       // "cookiejar: no host name available (IP only)"

// Lower-case, port removed, one trailing "." removed, non-ASCII labels in Punycode.
Result<std::string> canonicalHost(std::string_view host);
// Whether host carries a port (an IPv6 literal only counts in brackets).
bool hasPort(std::string_view host);
// Splits "host:port" or "[v6]:port" into host and port.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort);
// Punycode, with the prefix "xn--", for each label holding a non-ASCII byte.
Result<std::string> toASCII(std::string_view s);
// prefix followed by the RFC 3492 encoding of label (read as UTF-8).
Result<std::string> encode(std::string_view prefix, std::string_view label);
// Unicode simple lower-casing, code point by code point; invalid UTF-8 bytes become U+FFFD.
std::string toLower(std::string_view s);
// s in double quotes with special characters escaped, for error messages.
std::string quote(std::string_view s);

bool isIPv4(std::string_view s);
bool isIPv6(std::string_view s);
inline bool isIP(std::string_view s) { return isIPv4(s) || isIPv6(s); }

// The registrable domain of a canonical host (one label and its public
// suffix), or the host itself for an IP address.
std::string jarKey(std::string_view host, const PublicSuffixList& list);
// The default path of a request path (RFC 6265, 5.1.4).
std::string defaultPath(std::string_view path);

struct DomainAndType {
  std::string domain;
  bool hostOnly = false;
};
// The Domain of an entry and whether it is host-only, from the request host and
// the Domain attribute; errIllegalDomain, errMalformedDomain or errNoHostname.
Result<DomainAndType> domainAndType(std::string_view host, std::string_view domain, const PublicSuffixList& list);
// An entry from a cookie record (CanonicalHost and the bookkeeping instants unset).
Result<entry> newEntry(const http::Cookie& c, Instant now, std::string_view defPath, std::string_view host,
                       const PublicSuffixList& list);

// "Cookie" header order: longer paths first, then earlier creation, then name, then value.
bool byPathLength(const entry& a, const entry& b);
// By canonical host (bytes), then byPathLength.
bool byCanonicalHost(const entry& a, const entry& b);

// The retry of lockFile: the first try at once, then gaps of 100 µs growing by
// 1.5 up to 100 ms, and no try started more than 3 s after the first.
class attempt : public platform::Retry {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  using SleepFn = std::function<void(Clock::time_point)>;

  static constexpr std::chrono::nanoseconds kInitialGap{100'000};
  static constexpr double kFactor = 1.5;
  static constexpr std::chrono::nanoseconds kMaxGap{100'000'000};
  static constexpr std::chrono::nanoseconds kTotal{3'000'000'000};

  // Starts the sequence now, on the given clock (empty: the system's).
  explicit attempt(platform::WaitClock clock = {})
      : platform::Retry({kInitialGap, kFactor, kMaxGap, kTotal}, std::move(clock)) {}
  attempt(NowFn now, SleepFn sleepUntil) : attempt(platform::WaitClock{std::move(now), std::move(sleepUntil)}) {}
};

// Locks path (creating it), retrying as attempt allows on the given clock.
Result<platform::FileLock> lockFile(const std::filesystem::path& path, const platform::WaitClock& clock = {});

}  // namespace mf::cookiejar
