/*
 * Runs the install and uninstall commands on top of the install module, logging each locally and
 * posting it to the remote event log. Both need the executable's path before they touch a
 * registration; install hands its first error to the caller, uninstall keeps its errors in the
 * log.
 */
#include "app/install.hpp"

#include "config/log.hpp"
#include "install/install.hpp"

namespace mf::app {
namespace {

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

Error InstallCommand(RunContext& context, const install::Notice& notice) {
  diag::log().info("Installing...");
  // Posted before the work begins, so a failed install sends two events with the same message,
  // told apart by their severity.
  context.eventLog().logToServer("info", "installing");
  Error e = registerHost(context, notice);
  if (e) {
    diag::log().error("install failed: {}", e.message());
    context.eventLog().logToServer("error", "installing");
  }
  return e;
}

void UninstallCommand(RunContext& context) {
  diag::log().info("Uninstalling...");
  context.eventLog().logToServer("info", "uninstalling");
  if (!context.executable()) {
    // Without it the files would be looked for in the working directory.
    diag::log().error("{}: the registration stays", context.executable().error().message());
    return;
  }
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);
  auto entries = context.hostEntries();
  if (!entries) {
    diag::log().error("{}", entries.error().message());
    // Uninstall still runs when the entries cannot be listed, with an empty list in their place.
    install::Uninstall(host, context.files(), {});
    return;
  }
  install::Uninstall(host, context.files(), *entries);
}

}  // namespace mf::app
