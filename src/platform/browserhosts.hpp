// Where the current user's browsers look up a native-messaging host by name,
// and how a host is entered there and taken out again.
//  - Windows: a key under HKEY_CURRENT_USER whose default value is the path
//    of the host's manifest: Google Chrome's, Chromium's and Microsoft
//    Edge's (which also reads Chrome's).
//  - Linux and macOS: <name>.json in a browser's NativeMessagingHosts folder,
//    a symbolic link to the manifest (a copy where links are refused): Google
//    Chrome's and Chromium's always; Microsoft Edge's and Brave's, and on
//    Linux Vivaldi's and those of Chrome's Beta and Unstable channels, when
//    that browser's configuration folder exists.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace mf::platform {

// The name of this operating system in the maker's update manifest.
#if defined(_WIN32)
inline constexpr const char* kOsName = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kOsName = "mac";
#else
inline constexpr const char* kOsName = "linux";
#endif

// What an entry holds, as HostEntry::look finds it.
struct EntryLook {
  bool found = false;  // an entry of this host's name is there
  // The manifest the browser reads through the entry: the link's target or
  // the registry value; the entry itself when it is a file of its own (a copy).
  std::filesystem::path manifest;
  // Whether it is (or is a copy of) the manifest asked about.
  bool ours = false;
};

// One browser's entry for one host.
class HostEntry {
 public:
  virtual ~HostEntry() = default;

  // The browser that reads the entry, for people: "Google Chrome", "Chromium".
  virtual std::string browser() const = 0;

  // The entry as the log names it: "HKCU\Software\...\markferry" or a file path.
  virtual std::string where() const = 0;

  // What the entry holds, compared with manifest; reads only. An error only
  // when the entry cannot be read (a missing entry is found == false).
  virtual Result<EntryLook> look(const std::filesystem::path& manifest) const = 0;

  // Points the entry at the manifest, replacing an entry of the same name.
  // Returns what it replaced when that was not this installation's entry
  // ("a link to /opt/other/markferry.json"), empty otherwise, so that the
  // caller can say so.
  virtual Result<std::string> add(const std::filesystem::path& manifest) = 0;

  // Takes the entry out if it points at the manifest; an entry that points
  // elsewhere belongs to another program and stays. Every step runs whatever
  // the previous one did; the result lists what went wrong or was left alone,
  // a missing entry included.
  virtual std::vector<Error> remove(const std::filesystem::path& manifest) = 0;
};

// The folder under which browsers keep their per-user configuration:
// $XDG_CONFIG_HOME (when absolute) or ~/.config on Linux, ~/Library/Application
// Support on macOS; not used on Windows. Read from the environment: called by
// the program's entry only.
Result<std::filesystem::path> userConfigDir();

// Which browsers hostEntries gives entries for.
enum class Browsers {
  kPresent,  // those whose configuration folder exists (Chrome and Chromium always): where install registers
  kKnown,    // every browser this platform knows, present or not
};

// The entries of the host called name with the current user's browsers.
// configDir is userConfigDir()'s answer (ignored on Windows, where both are
// the same registry keys); files is what a folder entry reads and writes
// through when it copies the manifest, and must outlive the entries.
std::vector<std::unique_ptr<HostEntry>> hostEntries(std::string_view name, const std::filesystem::path& configDir,
                                                    Files& files, Browsers which = Browsers::kPresent);

}  // namespace mf::platform
