// Registration of the host with the current user's browsers, and its
// removal. The manifest <name>.json is written beside the executable; each
// browser's entry (platform/browserhosts.hpp) points at it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "nativehost/host.hpp"
#include "platform/browserhosts.hpp"
#include "platform/files.hpp"

namespace mf::install {

// The install failed because no extension would be allowed to start the host.
extern const Error ErrNoAllowedOrigins;

// The manifest as browsers read it: the Host record's name, description,
// path, type and allowed origins, in that order, indented by two spaces,
// strings escaped as in the messages ("<", ">", "&" as \u sequences), no
// trailing newline. An error when the executable's path has no exact UTF-8
// form (a folder name that is not UTF-8 on Linux): the browser could not find
// the file the manifest would name.
Result<std::string> manifestJson(const nativehost::Host& host);

// The directory of the executable joined with AppName + ".json".
std::filesystem::path manifestPath(const nativehost::Host& host);

// Receives what the person who runs the install should be told although it
// succeeded (an entry of another installation replaced), one line each.
using Notice = std::function<void(std::string_view line)>;

// Writes the manifest (permission bits 0644) and points every entry at it.
// Stops at the first failure to write the manifest; a failed entry does not
// stop the others, and the first failure is returned. An entry that pointed
// elsewhere is replaced, logged and told to notice.
Error Install(const nativehost::Host& host, platform::Files& files,
              const std::vector<std::unique_ptr<platform::HostEntry>>& entries, const Notice& notice = {});

// One browser's registration of the host, as Registrations finds it.
struct Registration {
  std::string browser;  // "Google Chrome"
  std::string where;    // the entry: a file path or a registry key
  bool found = false;   // an entry of the host's name is there
  // The manifest the entry names (the entry itself when it is a copy), and
  // whether that is this installation's manifest or a copy of it.
  std::filesystem::path manifest;
  bool ours = false;
  // What that manifest says, when it could be read: the program the browser
  // starts and the extension origins it lets start it.
  std::filesystem::path executable;
  std::vector<std::string> allowedOrigins;
  // What went wrong: the entry or its manifest cannot be read, or (for this
  // installation's manifest) it names another program or allows no origin.
  Error problem;

  // The browser can start this program through the entry.
  bool usable() const { return found && ours && !problem; }
};

// How the host is registered with each entry, read without changing
// anything; each entry's manifest is read as the browser would read it.
std::vector<Registration> Registrations(const nativehost::Host& host, platform::Files& files,
                                        const std::vector<std::unique_ptr<platform::HostEntry>>& entries);

// Takes out every entry that points at this installation's manifest, then
// removes the manifest and the update stamp file. Every step runs whatever
// the previous one did; what goes wrong is only logged.
void Uninstall(const nativehost::Host& host, platform::Files& files,
               const std::vector<std::unique_ptr<platform::HostEntry>>& entries);

}  // namespace mf::install
