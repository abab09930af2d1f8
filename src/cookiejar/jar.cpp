// Setting, selecting, listing and removing cookies.
#include <algorithm>

#include "cookiejar/internal.hpp"

namespace mf::cookiejar {
namespace {

bool httpScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

// The public methods read the clock once and pass the instant on, so one call judges its cookies
// against the same time.
std::vector<http::Cookie> Jar::Cookies(const std::string& url) { return cookiesAt(url, now()); }

void Jar::SetCookies(const std::string& url, const std::vector<http::Cookie>& cookieList) {
  setCookiesAt(url, cookieList, now());
}

std::vector<http::Cookie> Jar::AllCookies() { return allCookiesAt(now()); }

// Parsing and key lookup finish before the lock is taken. A URL that does not parse, has another
// scheme or has a bad host is ignored without an error.
void Jar::setCookiesAt(std::string_view url, const std::vector<http::Cookie>& cookieList, Instant now) {
  if (cookieList.empty()) return;
  const auto u = parseUrl(url);
  if (!u || !httpScheme(u->scheme)) return;
  auto host = canonicalHost(u->hostPort);
  if (!host) return;
  const std::string key = jarKey(*host, *psList);
  const std::string defPath = defaultPath(u->path);

  std::lock_guard lock(mu);
  for (const http::Cookie& c : cookieList) {
    auto made = newEntry(c, now, defPath, *host, *psList);
    if (!made) continue;  // a bad Domain attribute drops this cookie alone
    entry& e = *made;
    e.CanonicalHost = *host;
    auto& submap = entries[key];
    // Taken before e is moved into the map below.
    std::string id = e.id();
    if (auto old = submap.find(id); old != submap.end()) {
      // A replaced cookie keeps its creation time, and so its place among cookies with equally
      // long paths.
      e.Creation = old->second.Creation;
    } else {
      e.Creation = now;
    }
    e.Updated = now;
    e.LastAccess = now;
    // Tombstones are stored as well: this is how a server deletes a cookie, by overwriting the
    // live entry with an expired one.
    submap.insert_or_assign(std::move(id), std::move(e));
  }
}

std::vector<http::Cookie> Jar::cookiesAt(std::string_view url, Instant now) {
  const auto u = parseUrl(url);
  if (!u || !httpScheme(u->scheme)) return {};
  auto host = canonicalHost(u->hostPort);
  if (!host) return {};
  const std::string key = jarKey(*host, *psList);
  const bool https = u->scheme == "https";
  // An empty URL path is matched as "/", so that cookies with the path "/" are sent.
  const std::string_view path = u->path.empty() ? std::string_view("/") : std::string_view(u->path);

  std::lock_guard lock(mu);
  auto submap = entries.find(key);
  if (submap == entries.end()) return {};

  // The pointers into the map stay valid because the lock is held and nothing is inserted or
  // erased before they are read.
  std::vector<const entry*> selected;
  for (auto& [id, e] : submap->second) {
    if (!e.Expires.after(now)) {
      // Expired: never sent; its value goes, and it stays as a tombstone.
      if (!e.Value.empty()) e.Value.clear();
      continue;
    }
    if (!e.shouldSend(https, *host, path)) continue;
    // Only cookies selected for sending count as accessed; listing them through allCookiesAt does
    // not.
    e.LastAccess = now;
    selected.push_back(&e);
  }
  std::sort(selected.begin(), selected.end(), [](const entry* a, const entry* b) { return byPathLength(*a, *b); });

  std::vector<http::Cookie> out;
  out.reserve(selected.size());
  for (const entry* e : selected) {
    http::Cookie c;
    // Only name and value are filled in; the attributes appear in allCookiesAt instead.
    c.Name = e->Name;
    c.Value = e->Value;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<http::Cookie> Jar::allCookiesAt(Instant now) {
  std::lock_guard lock(mu);
  std::vector<const entry*> live;
  for (const auto& [key, submap] : entries) {
    for (const auto& [id, e] : submap) {
      if (e.Expires.after(now)) live.push_back(&e);
    }
  }
  std::sort(live.begin(), live.end(), [](const entry* a, const entry* b) { return byCanonicalHost(*a, *b); });

  std::vector<http::Cookie> out;
  out.reserve(live.size());
  for (const entry* e : live) {
    http::Cookie c;
    c.Name = e->Name;
    c.Value = e->Value;
    c.Path = e->Path;
    c.Domain = e->Domain;
    c.Expires = e->Expires;
    c.Secure = e->Secure;
    c.HttpOnly = e->HttpOnly;
    out.push_back(std::move(c));
  }
  return out;
}

void Jar::RemoveCookie(const http::Cookie& cookie) {
  // One second in the past makes the expiry test fail at once for any later read.
  const Instant gone = now().addSeconds(-1);
  std::lock_guard lock(mu);
  // The domain is used as given, without canonicalHost, so it must have the stored form, as in the
  // cookies allCookiesAt returns.
  const std::string key = jarKey(cookie.Domain, *psList);
  auto submap = entries.find(key);
  if (submap == entries.end()) return;
  auto it = submap->second.find(cookie.Domain + ";" + cookie.Path + ";" + cookie.Name);
  if (it == submap->second.end()) return;
  // The entry is turned into a tombstone rather than erased; an unknown cookie is left without an
  // error.
  it->second.Value.clear();
  it->second.Expires = gone;
}

void Jar::RemoveAllHost(const std::string& hostText) {
  auto host = canonicalHost(hostText);
  if (!host) return;
  const std::string key = jarKey(*host, *psList);
  const Instant gone = now().addSeconds(-1);
  std::lock_guard lock(mu);
  auto submap = entries.find(key);
  if (submap == entries.end()) return;
  for (auto& [id, e] : submap->second) {
    if (e.CanonicalHost != *host) continue;
    e.Value.clear();
    e.Expires = gone;
  }
}

void Jar::RemoveAll() {
  const Instant gone = now().addSeconds(-1);
  std::lock_guard lock(mu);
  // The maps keep their size: each entry stays as a tombstone without a value.
  for (auto& [key, submap] : entries) {
    for (auto& [id, e] : submap) {
      e.Value.clear();
      e.Expires = gone;
    }
  }
}

}  // namespace mf::cookiejar
