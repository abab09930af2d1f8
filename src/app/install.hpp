// The install and uninstall front ends of the command line: each reports to
// the remote event log and registers or removes the host.
#pragma once

#include "app/context.hpp"
#include "install/install.hpp"

namespace mf::app {

// Registers the host with the current user's browsers. The error says what
// failed (the caller shows it and ends with status 1); it has been logged
// and reported to the remote event log. notice receives what the person
// installing should hear although the install succeeded.
Error InstallCommand(RunContext& context, const install::Notice& notice);
// Removes that registration; never fails as a whole.
void UninstallCommand(RunContext& context);

}  // namespace mf::app
