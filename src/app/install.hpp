// The install and uninstall front ends of the command line.
#pragma once

namespace mf::app {

// Registers the host with the browser for the current user.
void Install();
// Removes that registration.
void UnInstall();

}  // namespace mf::app
