#include "update/update.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "config/diag.hpp"
#include "http/redirect.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"

namespace mf::update {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Division rounded down, where C++ rounds toward zero: -1 / 86400 is 0 with remainder -1, so the
// result becomes -1. Times before the epoch thus fall on the day before it, not on day 0.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A URL for the diagnostic log: no query, no fragment, bounded (the
// download's comes from the manifest).
std::string forLog(const std::string& url) { return url.substr(0, std::min<size_t>(url.find_first_of("?#"), 300)); }

// Text from the manifest, for the diagnostic log.
std::string_view bounded(std::string_view text) { return text.substr(0, 100); }

}  // namespace

std::filesystem::path stampFile(const std::filesystem::path& execName) {
  std::filesystem::path stamp = execName;
  // Appends to the whole name and keeps the extension: "host.exe" gives "host.exe.chk".
  stamp += ".chk";
  return stamp;
}

Updater::Updater(UpdaterDeps deps, UpdaterOptions options) : deps_(std::move(deps)), options_(std::move(options)) {}

Error Updater::AutoUpdateCheck(const nativehost::Host& host) {
  auto& log = diag::log();
  if (host.ExecName.empty()) {
    log.warn("Update check skipped: the executable's path is unknown");
    return {};
  }
  if (!host.AutoUpdate) return {};
  if (options_.publicKey.empty()) {
    log.warn("Update check is off: this build has no key to verify updates with (MARKFERRY_UPDATE_PUBLIC_KEY)");
    return {};
  }
  // Windows cannot remove a running executable: a swap leaves the old one
  // for the next check to remove. Elsewhere there is never one.
  if (Error e = deps_.files.removeBackup(host.ExecName); !e) {
    log.info("removed the previous executable");
  } else if (!e.is(platform::ErrFileNotFound)) {
    log.info("{}", e.message());
  }
  auto offer = needUpdate(host);
  if (!offer) return offer.error();
  // needUpdate has already logged why there is nothing to download.
  if (!offer->has_value()) return {};
  if (Error e = downloadLatest(host, **offer)) {
    // get has logged this one already. Other failures are logged below and reported to the caller
    // as success.
    if (e.find<NetworkFailure>() != nullptr) return e;
    log.error("Update download error: {}", e.message());
    return {};
  }
  log.info("Update is downloaded");
  return {};
}

Result<std::optional<Update>> Updater::needUpdate(const nativehost::Host& host) {
  auto& log = diag::log();
  // Has to come before the stamp is written, or each check would find itself already done.
  if (isCheckedToday(host)) {
    log.info("Update already checked today");
    return std::optional<Update>();
  }
  // Written before the fetch: a failed fetch uses up the day too.
  if (Error e = writeCheckTimestamp(host, deps_.clock())) log.error("Update timestamp error: {}", e.message());

  const auto running = parseSemVer(host.Version);
  auto offer = getDownloadUrlAndVersion(host);
  if (!offer) {
    if (offer.error().find<NetworkFailure>() != nullptr) return offer.error();
    log.error("Update check error: {}", offer.error().message());
    return std::optional<Update>();
  }
  const auto offered = parseSemVer(offer->Version);
  // A manifest without a matching app gives an empty Update, whose empty version does not parse,
  // so that case ends here too. An unreadable version of the running program also ends here, after
  // the fetch.
  if (!running || !offered) {
    log.info("No usable update offered (version {:?})", bounded(offer->Version));
    return std::optional<Update>();
  }
  // Strictly lower: an equal or older offer is not installed.
  if (compareSemVer(*running, *offered) < 0) {
    log.info("Latest update is found: {:?}", bounded(offer->Version));
    return std::optional<Update>(std::move(*offer));
  }
  log.info("Already up to date");
  return std::optional<Update>();
}

int64_t Updater::localDay(int64_t unixSeconds) const {
  // The offset is asked for the given instant, so a stamp from before a clock change keeps its own
  // offset. Without a localOffset function, days are UTC days. Example: 82800 with offset 7200 is
  // 90000, which is day 1, though day 0 in UTC.
  const int32_t offset = deps_.localOffset ? deps_.localOffset(unixSeconds) : 0;
  return floorDiv(unixSeconds + offset, 86'400);
}

bool Updater::isCheckedToday(const nativehost::Host& host) {
  // Compares for equality, so a stamp from a later day, left by a clock since set back, does not
  // hold up the check.
  return localDay(getCheckTimestamp(host).seconds) == localDay(deps_.clock().seconds);
}

Instant Updater::getCheckTimestamp(const nativehost::Host& host) {
  return lastCheck(host).value_or(Instant::fromUnix(0));
}

std::optional<Instant> Updater::lastCheck(const nativehost::Host& host) {
  auto text = deps_.files.read(stampFile(host.ExecName), 64);
  if (!text) return std::nullopt;
  int64_t nanos = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  // std::from_chars does not accept a leading plus sign.
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, nanos);
  // The whole text must be one number in range; even a trailing newline makes the stamp
  // unreadable, which getCheckTimestamp turns into the epoch.
  if (ec != std::errc() || end != last) return std::nullopt;
  // Rounding down keeps the nanosecond part between 0 and 999999999: -1 becomes second -1 plus
  // 999999999 nanoseconds.
  const int64_t seconds = floorDiv(nanos, kNanosPerSecond);
  return Instant::fromUnix(seconds, static_cast<int32_t>(nanos - seconds * kNanosPerSecond));
}

bool Updater::checkIsOn(const nativehost::Host& host) const {
  // These are the conditions AutoUpdateCheck tests one by one at its start; the two must change
  // together.
  return !host.ExecName.empty() && host.AutoUpdate && !options_.publicKey.empty();
}

Error Updater::writeCheckTimestamp(const nativehost::Host& host, const Instant& when) {
  // The total fits in int64_t only for times within about 292 years of 1970.
  const int64_t nanos = when.seconds * kNanosPerSecond + when.nanos;
  return deps_.files.write(stampFile(host.ExecName), std::to_string(nanos), std::filesystem::perms(0644));
}

Result<Update> Updater::getDownloadUrlAndVersion(const nativehost::Host& host) {
  // With no sink, the manifest is read from the response body, which the limit keeps small enough
  // to hold in memory.
  auto r = get(host.UpdateUrl, kMaxManifestBytes, nullptr);
  if (!r) return r.error();
  if (r->status != 200) return Error::make("update manifest: status " + std::to_string(r->status));
  auto manifest = parseUpdateCheckResponse(r->body);
  if (!manifest) return manifest.error();
  return GetUrlAndVersion(*manifest, host.AppName, options_.os);
}

Error Updater::downloadLatest(const nativehost::Host& host, const Update& offer) {
  // Nothing unsigned is fetched.
  if (!offer.Signature.starts_with(kSignaturePrefix)) return ErrNotSigned;

  // The download goes into this pending file. Each return before commit leaves the executable's
  // path untouched.
  auto pending = deps_.files.replacement(host.ExecName, std::filesystem::perms(0755));
  if (!pending) return wrap("cannot make room for the download", pending.error());

  Sha256 digest;
  auto r = get(offer.Url, kMaxDownloadBytes, [&](std::string_view piece) -> Error {
    // Hashing the same pieces that are written lets the file be verified without reading it back.
    digest.update(piece);
    return (*pending)->write(piece);
  });
  if (!r) return r.error();
  // The status is looked at only after the fetch, when the pending file may already hold an error
  // page; without a commit it goes no further.
  if (r->status != 200) return Error::make("Unable to find the update: " + std::to_string(r->status));

  // Uses this host's name and platform, not the entry's. appUrlAndVersion may fall back to an
  // entry for another os, and a file signed for that platform then fails to verify.
  const std::string statement = signedStatement(host.AppName, options_.os, offer.Version, digest.finish());
  if (Error e = verify(options_.publicKey, statement, offer.Signature)) return e;
  if (Error e = (*pending)->commit()) return wrap("cannot put the update in place", e);
  return {};
}

Result<http::Response> Updater::get(const std::string& url, uint64_t maxBytes, http::BodySink sink) {
  auto& log = diag::log();
  log.info("GET {:?}", forLog(url));
  http::Request request;
  request.method = "GET";
  request.url = url;
  // The proxy of the environment, as for every other call: behind a proxy
  // that the network requires, the check reaches the server or fails aloud.
  request.timeouts.connectMs = kHttpDialTimeoutMs;
  request.timeouts.headerMs = kResponseHeaderTimeoutMs;
  request.timeouts.totalMs = kHttpOverallTimeoutMs;
  request.maxBodyBytes = maxBytes;

  // The sink's own failure (a full disk, say) is not the network's.
  Error sinkError;
  if (sink) {
    request.bodySink = [&sink, &sinkError](std::string_view piece) -> Error {
      sinkError = sink(piece);
      return sinkError;
    };
  }
  auto r = deps_.http.Do(request);
  if (r) return r;
  const Error& e = r.error();
  if (e.is(http::ErrBodyTooLarge)) return wrap("GET " + forLog(url), e);
  if (sinkError && e.is(sinkError)) return e;
  // Not the network's failure either: the maker's manifest or server names
  // something other than https.
  if (e.find<http::RefusedDestination>() != nullptr) return e;
  log.critical("GET {:?} failed: {}", forLog(url), e.message());
  return Error::fromInfo(std::make_shared<NetworkFailure>("GET " + forLog(url) + " failed: " + e.message()));
}

}  // namespace mf::update
