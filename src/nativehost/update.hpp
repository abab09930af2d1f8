// The self-update check.
#pragma once

#include "nativehost/host.hpp"

namespace mf::nativehost {

// Runs the update check when the host allows it (AutoUpdate).
void AutoUpdateCheck(const Host& host);

}  // namespace mf::nativehost
