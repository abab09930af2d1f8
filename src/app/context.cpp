#include "app/context.hpp"

#include <string>
#include <utility>

#include "config/log.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "protocol/envelope.hpp"
#include "protocol/version.hpp"
#include "update/signature.hpp"

namespace mf::app {
namespace {

store::Store makeStore(const config::Settings& settings) {
  store::OpenOptions options;
  // Relative: resolved against the working directory at every access.
  options.dir = store::kStoreDirName;
  auto key = settings.storeKey.get();
  if (!key) return store::Store(options, key.error());
  options.key = std::move(*key);
  return store::Store(options);
}

// The maker's key; a malformed one was reported at start-up and leaves the check off.
std::string updateKey(const config::Settings& settings) {
  if (settings.updatePublicKey.value.empty() || settings.updatePublicKey.problem) return {};
  return update::decodePublicKey(settings.updatePublicKey.value).valueOr("");
}

cookiejar::Options jarOptions(const config::Settings& settings, Clock clock) {
  cookiejar::Options options;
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

std::filesystem::path cookieFile(const config::Settings& settings) {
  return cookiejar::DefaultCookieFile(settings.cookiesFile.value, platform::homeDir());
}

RunContext::RunContext(config::Settings settings, Dependencies deps)
    : settings_(std::move(settings)),
      clock_(deps.clock ? std::move(deps.clock) : Clock(platform::systemNow)),
      curl_(curlOptions(settings_)),
      http_(deps.http != nullptr ? *deps.http : curl_),
      store_(makeStore(settings_)),
      identity_(store_, clock_),
      eventLog_(http_, identity_, settings_.logUrl),
      session_(store_, jarOptions(settings_, clock_)),
      auth_(http_, icloud::Endpoints::fromSettings(settings_), clock_),
      login_(auth_, session_, identity_, clock_),
      bookmarks_(http_, store_, identity_, session_, login_, icloud::Endpoints::fromSettings(settings_),
                 protocol::maxPayloadBytes("getBookmarks")),
      files_(deps.files != nullptr ? *deps.files : platform::systemFiles()),
      executable_(std::move(deps.executable)),
      updater_({http_, files_, clock_, deps.localOffset ? std::move(deps.localOffset) : platform::utcOffsetSeconds},
               {updateKey(settings_), platform::kOsName}) {}

Result<std::vector<std::unique_ptr<platform::HostEntry>>> RunContext::hostEntries() const {
  auto configDir = platform::userConfigDir();
  if (!configDir) return configDir.error();
  return platform::hostEntries(protocol::kAppName, *configDir);
}

nativehost::Host RunContext::CreateHost() const {
  nativehost::Host host;
  host.AppName = protocol::kAppName;
  if (executable_) host.ExecName = *executable_;
  host.Version = protocol::kHostVersion;
  // A malformed update URL leaves the check off.
  host.UpdateUrl = settings_.updateUrl.get().valueOr("");
  host.AllowedExts = settings_.allowedOrigins;
  return host;
}

commands::Services RunContext::services() {
  commands::Services s;
  s.Login = [this](const std::string& login, const std::string& password) { return login_.Login(login, password); };
  s.SecondFactorAuth = [this](const std::string& code) { return login_.SecondFactorAuth(code); };
  s.GetPublicAccountInfo = [this]() -> Result<json::Ordered> {
    auto info = login_.GetPublicAccountInfo();
    if (!info) return info.error();
    return toJson(*info);
  };
  s.GetBookmarksMemo = [this](const std::string& syncToken) { return bookmarks_.GetBookmarksMemo(syncToken); };
  s.GetCreateBookmarkOperation = [this](const std::string& title, int64_t sortValue, const std::string& parentId,
                                        const std::string& recordType, const std::string& url) {
    return bookmarks_.GetCreateBookmarkOperation(title, sortValue, parentId, recordType, url);
  };
  s.ApplyBookmarkOperations = [this](const std::vector<std::string>& operations) {
    return bookmarks_.ApplyBookmarkOperations(operations);
  };
  s.AutoUpdateCheck = [this](const nativehost::Host& host) { updateFailure_ = updater_.AutoUpdateCheck(host); };
  s.LogInfo = [this](const std::string& message) { eventLog_.LogInfo(message); };
  return s;
}

}  // namespace mf::app
