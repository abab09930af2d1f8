// The run context: everything one run of the host needs, built once in main
// from the settings and handed down to each module as the part it uses.
// Building it does no I/O: the store, the network and the cookie file are
// touched only by the command that needs them.
#pragma once

#include "bookmarks/bookmarkservice.hpp"
#include "commands/commands.hpp"
#include "common/instant.hpp"
#include "config/settings.hpp"
#include "eventlog/eventlog.hpp"
#include "http/curltransport.hpp"
#include "icloud/authclient.hpp"
#include "icloud/login.hpp"
#include "icloud/session.hpp"
#include "identity/identity.hpp"
#include "nativehost/host.hpp"
#include "platform/browserhosts.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"
#include "update/update.hpp"

namespace mf::app {

// What a run context is made of. The real program takes the system clock,
// the curl transport and the store of the working directory; tests may hand
// in their own.
struct Dependencies {
  Clock clock;
  http::Transport* http = nullptr;   // none: a CurlTransport with the settings' trust anchors
  platform::Files* files = nullptr;  // none: the operating system's
  update::LocalOffset localOffset;   // none: the operating system's zone rules
  bookmarks::Sleep sleep;            // none: the thread sleeps
  store::Store* store = nullptr;     // none: localStore(settings, files, storeFolder)
  // The folder of the store "data.db": the working directory when empty (the
  // message exchange, which the browser starts in the executable's folder);
  // the command-line verbs give the executable's folder, wherever they run.
  std::filesystem::path storeFolder;
  // The executable's path, taken once at start by the program's entry; the
  // error says why it is unknown.
  Result<std::filesystem::path> executable = platform::ErrExecutableUnknown;
};

class RunContext {
 public:
  explicit RunContext(config::Settings settings, Dependencies deps = {});
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const config::Settings& settings() const { return settings_; }

  // The host descriptor of this program, before Init: name, executable,
  // version, update URL and the allowed extension origins.
  nativehost::Host CreateHost() const;

  // The executable's path as taken at start, or why it is unknown.
  const Result<std::filesystem::path>& executable() const { return executable_; }

  // The services behind the command handlers.
  commands::Services services();

  eventlog::EventLog& eventLog() { return eventLog_; }
  store::Store& store() { return store_; }
  update::Updater& updater() { return updater_; }
  platform::Files& files() { return files_; }

  // The network failure of the last update check run by the "updateHost"
  // command, if any: the command answers 0 whatever the check did, and the
  // command line then ends with status 1.
  const Error& updateFailure() const { return updateFailure_; }

  // The entries of this host with the current user's browsers.
  Result<std::vector<std::unique_ptr<platform::HostEntry>>> hostEntries(
      platform::Browsers which = platform::Browsers::kPresent) const;

  const Clock& clock() const { return clock_; }

 private:
  config::Settings settings_;
  Clock clock_;
  http::CurlTransport curl_;
  http::Transport& http_;
  platform::Files& files_;
  store::Store ownStore_;
  store::Store& store_;
  identity::Identity identity_;
  eventlog::EventLog eventLog_;
  icloud::SessionStore session_;
  icloud::AuthClient auth_;
  icloud::LoginFlow login_;
  bookmarks::BookmarkService bookmarks_;
  Result<std::filesystem::path> executable_;
  update::Updater updater_;
  Error updateFailure_;
};

// The trust anchors, User-Agent and redirect policy of the real transport.
http::CurlOptions curlOptions(const config::Settings& settings);

// The store "data.db" in folder (empty: the working directory, resolved at
// every access) as the settings describe it, its key held by the operating
// system's keeper (the key files of Linux without a Secret Service in
// <configuration folder>/markferry/keys).
store::Store localStore(const config::Settings& settings, platform::Files& files,
                        const std::filesystem::path& folder = {});

// The cookie file of the iCloud session: MARKFERRY_COOKIES, else
// ".markferry-cookies" in the home directory.
std::filesystem::path cookieFile(const config::Settings& settings);

}  // namespace mf::app
