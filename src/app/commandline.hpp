// The install, uninstall and forget front ends of the command line: install
// and uninstall report to the remote event log and register or remove the
// host; forget makes the host forget the account.
#pragma once

#include "app/context.hpp"
#include "install/install.hpp"

namespace mf::app {

// Registers the host with the current user's browsers. The error says what
// failed (the caller shows it and ends with status 1); it has been logged
// and reported to the remote event log. notice receives what the person
// installing should hear although the install succeeded.
Error InstallCommand(RunContext& context, const install::Notice& notice);
// Removes that registration; never fails as a whole. Returns, for the person
// who asked, the note that the store remains and how to forget it.
std::string UninstallCommand(RunContext& context);

// Removes the account, the session, the cached pages and the installation's
// identifiers (the whole store of the working directory, and the stores moved
// aside beside it) and the store's key from the operating system's keeper.
// Returns what was removed, one line each, for the person who asked.
Result<std::string> ForgetCommand(RunContext& context);

}  // namespace mf::app
