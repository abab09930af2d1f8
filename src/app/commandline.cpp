/*
 * Recognises the command-line verbs, builds the help and version texts, and carries out install,
 * uninstall and forget; status and updateHost are only recognised here. Install and uninstall need
 * a known executable path, then prepare a host descriptor with nativehost::Init and hand it to the
 * install module with the browser entries. Forget works on the context's store alone. Outcomes
 * return to the caller as an Error or as text to print, while progress and failures go to the
 * diagnostic log.
 */
#include "app/commandline.hpp"

#include <system_error>

#include "common/text.hpp"
#include "config/diag.hpp"
#include "install/install.hpp"
#include "protocol/version.hpp"

namespace mf::app {
namespace {

// Shared by both usage texts. IsVerb keeps its own list of names, so a new verb has to be added in
// both places.
constexpr const char* kVerbs =
    "  install          register with your browsers (the extensions allowed: MARKFERRY_ALLOWED_ORIGINS)\n"
    "  uninstall        remove that registration; the store stays\n"
    "  status [--json]  what a browser finds: the registrations, the store, the account, the update check;\n"
    "                   exit status 1 when no browser could use the program\n"
    "  forget           remove the store beside the program (the Apple ID, the session, cached bookmark\n"
    "                   pages) and its key\n"
    "  updateHost       look for an update now\n"
    "  --help, -h, /?   this text\n"
    "  --version        the version\n";

// Said on Windows, where a program without a console window is not waited for
// at an interactive prompt.
constexpr const char* kWindowsConsoleNote =
    "At a Windows prompt, run it as `cmd /c markferry.exe status`: cmd then waits for it and %ERRORLEVEL% is its\n"
    "exit status.\n";

// Empty on other systems, so the usage texts can append it without a condition.
std::string platformNote() { return std::string_view(platform::kOsName) == "windows" ? kWindowsConsoleNote : ""; }

// A path as the person at the console knows it: absolute.
std::string shown(const std::filesystem::path& path) {
  std::error_code ec;
  // An empty path stands for the working directory. In /home/u, "data.db" is shown as
  // "/home/u/data.db". The error_code overload does not throw for a failed lookup; the path is
  // then shown as it was given.
  const auto absolute = std::filesystem::absolute(path.empty() ? std::filesystem::path(".") : path, ec);
  return text::pathUtf8(ec ? path : absolute.lexically_normal());
}

// Each check returns before install::Install is called, so a malformed origin list, an unknown
// executable or an unknown configuration folder leaves the existing registration as it was.
Error registerHost(RunContext& context, const install::Notice& notice) {
  if (const Error& e = context.settings().allowedOriginsProblem) return e;
  if (!context.executable()) return context.executable().error();
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);
  auto entries = context.hostEntries();
  if (!entries) return entries.error();
  return install::Install(host, context.files(), *entries, notice);
}

}  // namespace

bool IsVerb(std::string_view arg) {
  // The match is exact and case-sensitive: "updatehost" is not a verb.
  return arg == "install" || arg == "uninstall" || arg == "status" || arg == "forget" || arg == "updateHost";
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

bool IsVersion(std::string_view arg) { return arg == "--version"; }

std::string VersionText() { return std::string(protocol::kAppName) + " " + protocol::kHostVersion + "\n"; }

std::string UsageText() {
  return std::string(protocol::kAppName) + " " + protocol::kHostVersion +
         ": the native-messaging host of the markferry browser extension, which keeps your browser's bookmarks\n"
         "and your iCloud bookmarks in step. The browser starts it for the extension; it has no window.\n\n"
         "usage: markferry COMMAND\n" +
         kVerbs + "\n" + platformNote();
}

std::string StartedByHandText() {
  return std::string(protocol::kAppName) +
         ": this program is started by your browser for the markferry extension, not by hand. Its commands:\n" +
         kVerbs + platformNote();
}

Error InstallCommand(RunContext& context, const install::Notice& notice) {
  diag::log().info("Installing...");
  context.eventLog().logToServer("info", "installing");
  Error e = registerHost(context, notice);
  if (e) {
    diag::log().error("install failed: {}", e.message());
    // The remote event has the same name as the one sent at the start; only the level "error"
    // tells them apart. The reason for the failure goes to the local log and the caller.
    context.eventLog().logToServer("error", "installing");
  }
  return e;
}

std::string UninstallCommand(RunContext& context) {
  diag::log().info("Uninstalling...");
  context.eventLog().logToServer("info", "uninstalling");
  if (!context.executable()) {
    // Without it the files would be looked for in the working directory.
    diag::log().error("{}: the registration stays", context.executable().error().message());
    return "cannot tell where this program is (" + context.executable().error().message() +
           "): the registration stays\n";
  }
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);
  auto entries = context.hostEntries();
  if (!entries) {
    diag::log().error("{}", entries.error().message());
    // Without the entries the call still goes ahead with an empty list, and the command ends with
    // its usual note instead of an error.
    install::Uninstall(host, context.files(), {});
  } else {
    install::Uninstall(host, context.files(), *entries);
  }
  return "the store " + shown(context.store().directory()) +
         " remains (the Apple ID, the session, cached bookmark pages); `markferry forget` removes it and its key\n";
}

Result<std::string> ForgetCommand(RunContext& context) {
  diag::log().info("Forgetting...");
  auto gone = context.store().Forget();
  if (!gone) {
    diag::log().error("forget failed: {}", gone.error().message());
    return gone.error();
  }
  std::string out;
  // Either count is enough: a store with 0 entries and 3 cached pages is still reported as
  // removed.
  if (gone->entries > 0 || gone->pages > 0) {
    out += "removed the store " + shown(context.store().directory()) + ": " + std::to_string(gone->entries) +
           " entries (the Apple ID, the session, the account information, the installation's identifiers), " +
           std::to_string(gone->pages) + " cached bookmark pages\n";
  }
  for (const std::string& place : gone->keys) out += "removed the store's key from " + place + "\n";
  for (const auto& aside : gone->asideStores) out += "removed the unreadable store " + shown(aside) + "\n";
  // Every kind of removal above adds a line, so empty text at this point means that nothing was
  // found. The test has to stay after the loops: a key or a store moved aside can be removed even
  // when both counts are 0.
  if (out.empty()) out = "nothing to remove: no store in " + shown(context.store().directory()) + "\n";
  diag::log().info("forgotten: {} entries, {} pages, {} keys, {} stores moved aside", gone->entries, gone->pages,
                   gone->keys.size(), gone->asideStores.size());
  return out;
}

}  // namespace mf::app
