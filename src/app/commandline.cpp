/*
 * Carries out the console commands that register this program with browsers, take the registration
 * back and remove the store. Install and uninstall both build a host from the run context, pass it
 * through Init and hand it to the install module together with the browser entries. Install stops
 * at the first failure and returns it; uninstall logs a failed listing and goes on. Progress goes
 * to the log, while the returned strings are written for the console.
 */
#include "app/commandline.hpp"

#include <system_error>

#include "common/text.hpp"
#include "config/diag.hpp"
#include "install/install.hpp"

namespace mf::app {
namespace {

// A path as the person at the console knows it: absolute.
std::string shown(const std::filesystem::path& path) {
  std::error_code ec;
  // An empty path becomes "." first, so it shows as the working directory. The error_code overload
  // reports a failure without throwing, and the path is then shown as given.
  const auto absolute = std::filesystem::absolute(path.empty() ? std::filesystem::path(".") : path, ec);
  return text::pathUtf8(ec ? path : absolute.lexically_normal());
}

Error registerHost(RunContext& context, const install::Notice& notice) {
  // Install is reached only when the origins, the executable's path and the browser entries are
  // all good; a failure in any of them returns before anything is registered.
  if (const Error& e = context.settings().allowedOriginsProblem) return e;
  if (!context.executable()) return context.executable().error();
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);
  auto entries = context.hostEntries();
  if (!entries) return entries.error();
  return install::Install(host, context.files(), *entries, notice);
}

}  // namespace

Error InstallCommand(RunContext& context, const install::Notice& notice) {
  diag::log().info("Installing...");
  context.eventLog().logToServer("info", "installing");
  Error e = registerHost(context, notice);
  if (e) {
    diag::log().error("install failed: {}", e.message());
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
    // The list of entries is empty here, but Uninstall still gets the host and the files to work
    // with.
    install::Uninstall(host, context.files(), {});
  } else {
    install::Uninstall(host, context.files(), *entries);
  }
  // Forget works on the store of the working directory, so the hint names the folder to run it in.
  // For a store path of one part, such as data.db, parent_path() is empty and shown() turns that
  // into the working directory.
  return "the store " + shown(context.store().directory()) +
         " remains (the Apple ID, the session, cached bookmark pages); `markferry forget`, run in " +
         shown(context.store().directory().parent_path()) + ", removes it and its key\n";
}

Result<std::string> ForgetCommand(RunContext& context) {
  diag::log().info("Forgetting...");
  auto gone = context.store().Forget();
  if (!gone) {
    diag::log().error("forget failed: {}", gone.error().message());
    return gone.error();
  }
  std::string out;
  // Each kind of removal adds its own lines, so a key or a store moved aside is reported even when
  // the store itself held nothing. The closing text for nothing removed depends on no line having
  // been added.
  if (gone->entries > 0 || gone->pages > 0) {
    out += "removed the store " + shown(context.store().directory()) + ": " + std::to_string(gone->entries) +
           " entries (the Apple ID, the session, the account information, the installation's identifiers), " +
           std::to_string(gone->pages) + " cached bookmark pages\n";
  }
  for (const std::string& place : gone->keys) out += "removed the store's key from " + place + "\n";
  for (const auto& aside : gone->asideStores) out += "removed the unreadable store " + shown(aside) + "\n";
  if (out.empty()) out = "nothing to remove: no store in " + shown(context.store().directory()) + "\n";
  diag::log().info("forgotten: {} entries, {} pages, {} keys, {} stores moved aside", gone->entries, gone->pages,
                   gone->keys.size(), gone->asideStores.size());
  return out;
}

}  // namespace mf::app
