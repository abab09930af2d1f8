// The install and uninstall front ends of the command line: each reports to
// the remote event log and registers or removes the host.
#pragma once

#include "app/context.hpp"

namespace mf::app {

// Registers the host with the browser for the current user.
void Install(RunContext& context);
// Removes that registration.
void UnInstall(RunContext& context);

}  // namespace mf::app
