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

// Takes out every entry that points at this installation's manifest, then
// removes the manifest and the update stamp file. Every step runs whatever
// the previous one did; what goes wrong is only logged.
void Uninstall(const nativehost::Host& host, platform::Files& files,
               const std::vector<std::unique_ptr<platform::HostEntry>>& entries);

}  // namespace mf::install
