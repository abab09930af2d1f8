// The cookie jar of the iCloud web session: an RFC 6265 jar whose deletions
// and expiries leave tombstones, whose copies merge by update time, and whose
// JSON form survives between runs (in the local store, and in a cookie file
// read under a lock file).
#pragma once

#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.hpp"
#include "common/result.hpp"
#include "http/cookie.hpp"
#include "platform/retry.hpp"

namespace mf::cookiejar {

// The public-suffix list the jar consults for registrable domains and for
// Domain attributes that name a public suffix.
class PublicSuffixList {
 public:
  virtual ~PublicSuffixList() = default;
  // The public suffix of domain, such as "com" or "co.uk"; for a name that no
  // rule covers, its last label.
  virtual std::string PublicSuffix(std::string_view domain) const = 0;
  // Where the list comes from.
  virtual std::string String() const = 0;
};

// The copy of the Public Suffix List built into libpsl.
std::shared_ptr<const PublicSuffixList> builtinPublicSuffixList();

// A jar made without a clock or without a public suffix list: the caller
// hands both down (a fault of the caller, never of the input).
extern const Error ErrNoClock;
extern const Error ErrNoSuffixList;

// How a jar is made; the caller hands down the list, the file and the clock.
struct Options {
  // The public suffix list of the jar (builtinPublicSuffixList(): libpsl's).
  std::shared_ptr<const PublicSuffixList> Suffixes;
  // The cookie file; empty: none at all (nothing is read at construction and
  // Save does nothing).
  std::filesystem::path Filename;
  // The clock of the jar's public operations.
  Clock Now;
  // The clock and sleep of the wait for the cookie file's lock; empty: the
  // system's.
  platform::WaitClock LockWait{};
};

// The latest expiry there is; session cookies carry it.
inline constexpr Instant endOfTime{253'402'300'799, 0, 0};  // 9999-12-31T23:59:59Z

// One stored cookie.
struct entry {
  std::string Name;
  std::string Value;   // empty in a tombstone
  std::string Domain;  // host-only: the canonical host; else the Domain attribute, lower-cased, no leading "."
  std::string Path;
  bool Secure = false;
  bool HttpOnly = false;
  bool Persistent = false;  // came with Max-Age or Expires
  bool HostOnly = false;
  Instant Expires = Instant::zero();  // endOfTime when not persistent
  Instant Creation = Instant::zero();
  Instant LastAccess = Instant::zero();
  Instant Updated = Instant::zero();  // last written by SetCookies; decides merges and the purge
  std::string CanonicalHost;          // canonical host of the URL that set the entry

  // Domain;Path;Name: two cookies with the same id are the same cookie.
  std::string id() const;
  bool domainMatch(std::string_view host) const;
  bool pathMatch(std::string_view requestPath) const;
  bool shouldSend(bool https, std::string_view host, std::string_view path) const;
};

class Jar;

// Makes a jar: the options' list, and the cookie file's entries when it names
// one; then purges what expired more than a day ago.
Result<std::unique_ptr<Jar>> New(const Options& options);
// New at a given instant.
Result<std::unique_ptr<Jar>> newAtTime(const Options& options, Instant now);
// A jar made with New(options) and then given the entries of jsonData (the
// JSON form of MarshalJSON; may be empty).
Result<std::unique_ptr<Jar>> NewCookieJar(std::string_view jsonData, const Options& options);

// The cookie file: configured when it is not empty, else ".markferry-cookies"
// in the home directory.
std::filesystem::path DefaultCookieFile(std::string_view configured, const std::filesystem::path& home);

class Jar final : public http::CookieStore {
 public:
  Jar(const Jar&) = delete;
  Jar& operator=(const Jar&) = delete;

  // The cookies to send to url, Name and Value only, in "Cookie" header order.
  std::vector<http::Cookie> Cookies(const std::string& url) override;
  // Stores the cookies a response to url set; deletions leave tombstones.
  void SetCookies(const std::string& url, const std::vector<http::Cookie>& cookies) override;
  // Every live cookie, by canonical host, then in "Cookie" header order.
  std::vector<http::Cookie> AllCookies();

  // Turns the cookie with the Domain, Path and Name of cookie (taken as given)
  // into a tombstone.
  void RemoveCookie(const http::Cookie& cookie);
  // Turns every cookie set from host into a tombstone.
  void RemoveAllHost(const std::string& host);
  // Turns every cookie into a tombstone.
  void RemoveAll();

  // The JSON form of every entry, tombstones included; the error is always empty.
  Result<std::string> MarshalJSON();
  // The same for the persistent entries only.
  Result<std::string> MarshalPersistentJSON();
  // Reads one JSON value from in and merges its entries (newer Updated wins).
  // Does not take the jar's mutex.
  Error MergeFrom(std::istream& in);
  // Merges the jar with its cookie file and writes the file back.
  Error Save();

  // --- The internal twins and steps, public for tests. Those below that do not
  // say otherwise expect the caller to hold mu or to own the jar alone.

  // Take mu themselves.
  void setCookiesAt(std::string_view url, const std::vector<http::Cookie>& cookies, Instant now);
  std::vector<http::Cookie> cookiesAt(std::string_view url, Instant now);
  std::vector<http::Cookie> allCookiesAt(Instant now);
  Error saveAt(Instant now);

  void merge(const std::vector<entry>& list);
  void deleteExpired(Instant now);
  std::vector<entry> allEntries() const;
  std::vector<entry> allPersistentEntries() const;
  Error load();
  Error writeTo(std::ostream& out) const;

  const std::filesystem::path& cookieFile() const { return filename; }
  const PublicSuffixList& publicSuffixList() const { return *psList; }

 private:
  friend Result<std::unique_ptr<Jar>> newAtTime(const Options& options, Instant now);
  Jar() = default;

  Instant now() const { return clock(); }
  std::vector<const entry*> sortedEntries(bool persistentOnly) const;
  std::string marshal(bool persistentOnly) const;

  std::filesystem::path filename;  // empty: no cookie file
  std::shared_ptr<const PublicSuffixList> psList;
  std::mutex mu;  // guards entries
  std::map<std::string, std::map<std::string, entry>> entries;  // jar key -> id -> entry
  Clock clock;
  platform::WaitClock lockClock;
};

}  // namespace mf::cookiejar
