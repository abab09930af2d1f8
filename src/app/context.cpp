/*
 * Wires up one run: the settings become the options of the transport, cookie jar, store and
 * bookmark service, and the constructor builds the services from them, the later ones on top of
 * the earlier. A transport, file layer, store or clock handed in by the caller takes the place of
 * the real one. Malformed settings do not stop the construction: they fall back to a default,
 * switch a feature off, or travel on as an error to the part that uses them.
 */
#include "app/context.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "config/diag.hpp"
#include "platform/clock.hpp"
#include "platform/browserhosts.hpp"
#include "platform/home.hpp"
#include "platform/keeper.hpp"
#include "protocol/envelope.hpp"
#include "protocol/version.hpp"
#include "update/signature.hpp"

namespace mf::app {
namespace {

// A count setting's value; a malformed one was reported at start-up and
// leaves the default.
int64_t count(const config::Setting& setting, int64_t fallback) {
  // std::stoll throws on text that is not a number, so a setting marked with a problem must not
  // get that far.
  if (setting.problem || setting.value.empty()) return fallback;
  return std::stoll(setting.value);
}

// The maker's key; a malformed one was reported at start-up and leaves the check off.
std::string updateKey(const config::Settings& settings) {
  if (settings.updatePublicKey.value.empty() || settings.updatePublicKey.problem) return {};
  // A key that fails to decode ends up like an absent one: an empty string.
  return update::decodePublicKey(settings.updatePublicKey.value).valueOr("");
}

bookmarks::BookmarkOptions bookmarkOptions(const config::Settings& settings, bookmarks::Sleep sleep) {
  bookmarks::BookmarkOptions options;
  // Ties the size of a page to what one getBookmarks answer may carry.
  options.maxPageBytes = protocol::maxPayloadBytes("getBookmarks");
  if (auto wait = config::seconds(settings.cloudKitMaxWait)) {
    options.maxWait = std::chrono::seconds(*wait);
  } else {
    // maxWait holds either a duration or the error, so a malformed wait is passed on to the
    // bookmark service instead of being replaced by a default.
    options.maxWait = wait.error();
  }
  options.sleep = sleep ? std::move(sleep) : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return options;
}

cookiejar::Options jarOptions(const config::Settings& settings, Clock clock) {
  cookiejar::Options options;
  options.Suffixes = cookiejar::builtinPublicSuffixList();
  options.Filename = cookieFile(settings);
  options.Now = std::move(clock);
  return options;
}

}  // namespace

http::CurlOptions curlOptions(const config::Settings& settings) {
  http::CurlOptions options;
  options.caFile = settings.caFile.value;
  options.userAgent = std::string(protocol::kAppName) + "/" + protocol::kHostVersion;
  return options;
}

store::Store localStore(const config::Settings& settings, platform::Files& files,
                        const std::filesystem::path& folder) {
  store::OpenOptions options;
  // Relative when no folder is given: resolved against the working directory at every access.
  options.dir = folder.empty() ? std::filesystem::path(store::kStoreDirName) : folder / store::kStoreDirName;
  platform::KeeperOptions keeper;
  keeper.storeDir = options.dir;
  // When the configuration folder is unknown, keyFileDir keeps its initial value and opening the
  // store goes on.
  if (auto configDir = platform::userConfigDir()) keeper.keyFileDir = *configDir / protocol::kAppName / "keys";
  keeper.cacheLifetime = std::chrono::seconds(count(settings.keyCacheSeconds, keeper.cacheLifetime.count()));
  keeper.log = [](bool warning, const std::string& line) {
    diag::log().log(warning ? spdlog::level::warn : spdlog::level::info, "{}", line);
  };
  options.keeper = platform::systemKeeper(keeper, files);
  auto legacy = settings.storeKey.get();
  if (legacy) {
    // Either the key or the reason it could not be read is passed on, so the store can tell the
    // two cases apart.
    options.legacyKey = std::move(*legacy);
  } else {
    options.legacyKeyProblem = legacy.error();
  }
  options.cache.maxPages = count(settings.pageCachePages, options.cache.maxPages);
  // The setting counts MiB but maxBytes counts bytes. The default is shifted down to MiB to serve
  // as the fallback, and the result is shifted back up: "64" gives 64 << 20 = 67108864 bytes. A
  // default that is not a whole number of MiB would be rounded down here.
  options.cache.maxBytes = count(settings.pageCacheMib, options.cache.maxBytes >> 20) << 20;
  return store::Store(options);
}

std::filesystem::path cookieFile(const config::Settings& settings) {
  return cookiejar::DefaultCookieFile(settings.cookiesFile.value, platform::homeDir());
}

// Members are initialised in the order the class declares them, whatever the order of this list.
// settings_ and clock_ must stay first, because later initialisers read them and the settings
// parameter has been moved from by then. http_, files_ and store_ are references, so objects
// handed in through deps must outlive the context. curl_ and ownStore_ are built even when a
// replacement is used.
RunContext::RunContext(config::Settings settings, Dependencies deps)
    : settings_(std::move(settings)),
      clock_(deps.clock ? std::move(deps.clock) : Clock(platform::systemNow)),
      curl_(curlOptions(settings_)),
      http_(deps.http != nullptr ? *deps.http : curl_),
      files_(deps.files != nullptr ? *deps.files : platform::systemFiles()),
      ownStore_(localStore(settings_, files_, deps.storeFolder)),
      store_(deps.store != nullptr ? *deps.store : ownStore_),
      identity_(store_, clock_),
      eventLog_(http_, identity_, settings_.logUrl),
      session_(store_, jarOptions(settings_, clock_)),
      auth_(http_, icloud::Endpoints::fromSettings(settings_), clock_, config::passwordSignInAllowed(settings_)),
      login_(auth_, session_, identity_, clock_),
      bookmarks_(http_, store_, identity_, session_, login_, icloud::Endpoints::fromSettings(settings_),
                 bookmarkOptions(settings_, std::move(deps.sleep))),
      executable_(std::move(deps.executable)),
      updater_({http_, files_, clock_, deps.localOffset ? std::move(deps.localOffset) : platform::utcOffsetSeconds},
               {updateKey(settings_), platform::kOsName}) {}

Result<std::vector<std::unique_ptr<platform::HostEntry>>> RunContext::hostEntries(platform::Browsers which) const {
  auto configDir = platform::userConfigDir();
  if (!configDir) return configDir.error();
  return platform::hostEntries(protocol::kAppName, *configDir, files_, which);
}

nativehost::Host RunContext::CreateHost() const {
  nativehost::Host host;
  host.AppName = protocol::kAppName;
  // ExecName stays unset when the path is unknown. Install and uninstall check executable() before
  // they come here; the message exchange goes ahead without it.
  if (executable_) host.ExecName = *executable_;
  host.Version = protocol::kHostVersion;
  // A malformed update URL leaves the check off.
  host.UpdateUrl = settings_.updateUrl.get().valueOr("");
  host.AllowedExts = settings_.allowedOrigins;
  return host;
}

commands::Services RunContext::services() {
  // updateFailure_ is handed over so that the update command can record its network failure where
  // updateFailure() reads it afterwards.
  return {login_, bookmarks_, updater_, eventLog_, updateFailure_};
}

}  // namespace mf::app
