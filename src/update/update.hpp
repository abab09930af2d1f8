// The self-update: at most once per local calendar day the maker's update
// manifest is read, and when it offers this host a newer version, that
// version is downloaded beside the executable, checked against the maker's
// Ed25519 key (update/signature.hpp) and only then swapped in, so that the
// executable's path never holds a partial or unverified file (the swap:
// platform/files.hpp). Both fetches are https only, redirects included (the
// transport refuses anything else). The stamp file <exe>.chk holds the time
// of the last check (nanoseconds since the epoch).
// Without a maker's key the check is off: nothing unsigned is ever installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/instant.hpp"
#include "http/transport.hpp"
#include "nativehost/host.hpp"
#include "platform/browserhosts.hpp"
#include "platform/files.hpp"
#include "update/manifest.hpp"

namespace mf::update {

// The download client's limits, for the manifest and the download alike.
inline constexpr long kHttpDialTimeoutMs = 10'000;        // TCP and TLS handshake
inline constexpr long kResponseHeaderTimeoutMs = 10'000;  // until the response headers are in
inline constexpr long kHttpOverallTimeoutMs = 15'000;     // the whole fetch
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
// Far above any build of the host, sanitised test builds included (about 80 MB
// stripped): the bound only stops an endless or runaway body.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{128} << 20;

// The kind of error of a fetch that failed on the network (no connection,
// TLS refused, a time-out, a body cut short): find it with
// Error::find<NetworkFailure>(). Where the program ends with status 1 on such
// a failure is the caller's choice.
class NetworkFailure final : public ErrorInfo {
 public:
  using ErrorInfo::ErrorInfo;
};

// The local zone's offset from UTC, in seconds, at an instant (Unix seconds).
using LocalOffset = std::function<int32_t(int64_t unixSeconds)>;

struct UpdaterDeps {
  http::Transport& http;
  platform::Files& files;
  Clock clock;
  LocalOffset localOffset;
};

struct UpdaterOptions {
  std::string publicKey;              // the maker's Ed25519 key (32 bytes); empty: the check is off
  std::string os = platform::kOsName;  // this platform's name in the manifest
};

class Updater {
 public:
  Updater(UpdaterDeps deps, UpdaterOptions options);

  // The whole check, when the host allows it (AutoUpdate) and a maker's key
  // is built in: the outcome goes to the diagnostic log. Returns an error
  // only for a network failure of either fetch (NetworkFailure); every other
  // failure is logged and leaves the executable as it was. First removes the
  // backup that an earlier swap left (Windows), and no other file.
  Error AutoUpdateCheck(const nativehost::Host& host);

  // The steps of the check, each usable on its own.

  // The offer to download, nullopt when there is none (checked today, up to
  // date, no usable manifest); an error only for a network failure.
  Result<std::optional<Update>> needUpdate(const nativehost::Host& host);

  bool isCheckedToday(const nativehost::Host& host);
  // The stamp's time; the epoch when it is missing or unreadable.
  Instant getCheckTimestamp(const nativehost::Host& host);
  // The stamp's time; nothing when it is missing or unreadable. Reads only.
  std::optional<Instant> lastCheck(const nativehost::Host& host);
  // Whether AutoUpdateCheck checks at all for host: its path is known, it
  // has an update URL (AutoUpdate) and this build a maker's key.
  bool checkIsOn(const nativehost::Host& host) const;
  Error writeCheckTimestamp(const nativehost::Host& host, const Instant& when);

  // The offer of the maker's manifest for this host and platform.
  Result<Update> getDownloadUrlAndVersion(const nativehost::Host& host);

  // Downloads the offer beside the executable, verifies it and swaps it in.
  Error downloadLatest(const nativehost::Host& host, const Update& offer);

 private:
  // GET under the download client's limits. A transport failure is a
  // NetworkFailure, except a body over maxBytes or a failure of the sink.
  Result<http::Response> get(const std::string& url, uint64_t maxBytes, http::BodySink sink);
  int64_t localDay(int64_t unixSeconds) const;

  UpdaterDeps deps_;
  UpdaterOptions options_;
};

// The stamp file of an executable: <exe>.chk.
std::filesystem::path stampFile(const std::filesystem::path& execName);

}  // namespace mf::update
