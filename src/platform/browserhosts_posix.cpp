#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "platform/browserhosts.hpp"
#include "platform/files.hpp"

namespace mf::platform {
namespace {

namespace fs = std::filesystem;

struct Browser {
  const char* name;    // for people
  const char* folder;  // under the user's configuration folder
  bool always;         // false: only when the browser's folder exists
};

#ifdef __APPLE__
constexpr Browser kBrowsers[] = {{"Google Chrome", "Google/Chrome", true},
                                 {"Chromium", "Chromium", true},
                                 {"Microsoft Edge", "Microsoft Edge", false},
                                 {"Brave", "BraveSoftware/Brave-Browser", false}};
#else
constexpr Browser kBrowsers[] = {{"Google Chrome", "google-chrome", true},
                                 {"Chromium", "chromium", true},
                                 {"Microsoft Edge", "microsoft-edge", false},
                                 {"Brave", "BraveSoftware/Brave-Browser", false},
                                 {"Vivaldi", "vivaldi", false},
                                 {"Google Chrome Beta", "google-chrome-beta", false},
                                 {"Google Chrome Unstable", "google-chrome-unstable", false}};
#endif

// A manifest is a few hundred bytes; anything far larger is not one of ours.
constexpr uint64_t kMaxManifestBytes = 64 * 1024;

Error fsError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return Error::make(what + " " + text::pathUtf8(path) + ": " + ec.message());
}

// file_ is the path of the entry itself, not of the manifest. files_ is borrowed and serves only
// the copy case; links go straight to std::filesystem.
class FolderEntry final : public HostEntry {
 public:
  FolderEntry(std::string browser, fs::path file, Files& files)
      : browser_(std::move(browser)), file_(std::move(file)), files_(files) {}

  std::string browser() const override { return browser_; }
  std::string where() const override { return text::pathUtf8(file_); }

  Result<EntryLook> look(const fs::path& manifest) const override {
    std::error_code ec;
    // Looks at the link itself without following it, so a link whose target is gone still counts
    // as an entry.
    const auto status = fs::symlink_status(file_, ec);
    EntryLook out;
    if (!fs::exists(status)) {
      // A missing file may set ec too, so that code is let through as "not found"; others, such as
      // denied access, are reported.
      if (ec && ec != std::errc::no_such_file_or_directory) return fsError("cannot look at", file_, ec);
      return out;
    }
    out.found = true;
    out.ours = pointsAt(status, manifest);
    if (fs::is_symlink(status)) {
      fs::path target = fs::read_symlink(file_, ec);
      if (ec) return fsError("cannot read the link", file_, ec);
      // A relative link counts from the folder that holds it, not from the working directory:
      // ../m.json in /c/chromium/NativeMessagingHosts becomes /c/chromium/m.json.
      out.manifest = target.is_relative() ? (file_.parent_path() / target).lexically_normal() : target;
    } else {
      out.manifest = file_;
    }
    return out;
  }

  Result<std::string> add(const fs::path& manifest) override {
    const fs::path folder = file_.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fsError("create the folder", folder, ec);

    std::string replaced;
    const auto status = fs::symlink_status(file_, ec);
    // Has to be worked out before the rename below, after which the old entry can no longer be
    // described.
    if (fs::exists(status) && !pointsAt(status, manifest)) replaced = describe(status);

    // Made under a temporary name, then renamed over the entry: the browser
    // never sees a half-made entry.
    fs::path temp = file_;
    // The process id keeps two installs running at once from using the same temporary name.
    temp += ".new-" + std::to_string(::getpid());
    // Clears a leftover of that name, which would make create_symlink fail; having nothing to
    // remove is fine.
    fs::remove(temp, ec);
    fs::create_symlink(manifest, temp, ec);
    if (ec) {
      // Only a file system that refuses links gets a copy of the manifest
      // instead (EPERM); any other failure is the folder's, and is said as such.
      if (ec != std::errc::operation_not_permitted && ec != std::errc::operation_not_supported) {
        return fsError("cannot write in the folder", folder, ec);
      }
      // The manifest is read in full before the entry is written, so a failed read leaves the old
      // entry as it was.
      auto bytes = files_.read(manifest, kMaxManifestBytes);
      if (!bytes) return wrap("copy the manifest to " + where(), bytes.error());
      if (Error e = files_.write(file_, *bytes, fs::perms(0644))) {
        return wrap("cannot write in the folder " + text::pathUtf8(folder), e);
      }
      return replaced;
    }
    // Replaces an existing link itself, not the file it points to.
    fs::rename(temp, file_, ec);
    if (ec) {
      // A separate code, so that the cleanup does not overwrite the rename's error, which is the
      // one to report.
      std::error_code ignored;
      fs::remove(temp, ignored);
      return fsError("create", file_, ec);
    }
    return replaced;
  }

  std::vector<Error> remove(const fs::path& manifest) override {
    std::error_code ec;
    const auto status = fs::symlink_status(file_, ec);
    if (!fs::exists(status)) return {wrap("no entry at " + where(), ErrFileNotFound)};
    if (!pointsAt(status, manifest)) {
      return {Error::make("left alone: " + where() + " belongs to another program or installation")};
    }
    // Deletes only the link or the copy; the manifest a link points to stays.
    fs::remove(file_, ec);
    if (ec) return {fsError("remove", file_, ec)};
    return {};
  }

 private:
  // What stands at the entry, for a message.
  std::string describe(const fs::file_status& status) const {
    std::error_code ec;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(file_, ec);
      if (!ec) return "a link to " + text::pathUtf8(target);
    }
    if (fs::is_regular_file(status)) return "a file that is not a copy of this manifest";
    return "an entry of another kind";
  }

  // Expects status from symlink_status: one that followed the link would send links down the copy
  // branch.
  bool pointsAt(const fs::file_status& status, const fs::path& manifest) const {
    std::error_code ec;
    if (fs::is_symlink(status)) {
      fs::path target = fs::read_symlink(file_, ec);
      if (ec) return false;
      if (target.is_relative()) target = file_.parent_path() / target;
      // Comparing the text first lets a link match even when the manifest is already deleted,
      // where equivalent would fail. equivalent then catches one file reached by two different
      // paths.
      if (target.lexically_normal() == manifest.lexically_normal()) return true;
      return fs::equivalent(target, manifest, ec) && !ec;
    }
    if (fs::is_regular_file(status)) {
      // A copy made where links were refused: ours while it matches the manifest.
      auto mine = files_.read(manifest, kMaxManifestBytes);
      auto theirs = files_.read(file_, kMaxManifestBytes);
      // If either file cannot be read the answer is no, so remove leaves the entry in place and
      // add reports it as replaced.
      return mine && theirs && *mine == *theirs;
    }
    return false;
  }

  std::string browser_;
  fs::path file_;
  Files& files_;
};

}  // namespace

Result<fs::path> userConfigDir() {
#ifndef __APPLE__
  // An unset, empty or relative value is passed over and HOME decides.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg);
  }
#endif
  const char* home = std::getenv("HOME");
  if (home == nullptr || !fs::path(home).is_absolute()) {
    return Error::make("cannot find the user's configuration folder: HOME is not set to an absolute path");
  }
#ifdef __APPLE__
  return fs::path(home) / "Library" / "Application Support";
#else
  return fs::path(home) / ".config";
#endif
}

std::vector<std::unique_ptr<HostEntry>> hostEntries(std::string_view name, const fs::path& configDir, Files& files,
                                                    Browsers which) {
  std::vector<std::unique_ptr<HostEntry>> out;
  for (const Browser& b : kBrowsers) {
    const fs::path folder = configDir / b.folder;
    std::error_code ec;
    // Tests the browser's own folder, not NativeMessagingHosts, which add creates when needed.
    // With ec given, a folder that cannot be examined counts as absent instead of throwing.
    if (which == Browsers::kPresent && !b.always && !fs::is_directory(folder, ec)) continue;
    // For the name markferry and the folder /c, Chromium's entry on Linux is
    // /c/chromium/NativeMessagingHosts/markferry.json.
    out.push_back(std::make_unique<FolderEntry>(b.name, folder / "NativeMessagingHosts" / (std::string(name) + ".json"),
                                                files));
  }
  return out;
}

}  // namespace mf::platform
