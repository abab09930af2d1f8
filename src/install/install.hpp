// Registration of the host with the browser for the current user, and its
// removal.
#pragma once

#include "common/result.hpp"
#include "nativehost/host.hpp"

namespace mf::install {

// Registers the host (after Init) with the browser.
Error Install(const nativehost::Host& host);
// Removes that registration; every step runs whatever the previous one did.
void Uninstall(const nativehost::Host& host);

}  // namespace mf::install
