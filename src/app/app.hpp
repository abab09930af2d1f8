// The host descriptor of this program.
#pragma once

#include "nativehost/host.hpp"

namespace mf::app {

inline constexpr const char* kAppName = "markferry";

// The running version, "1.0.1".
const char* HostVersion();

// The configured host descriptor, before Init: name, version, update URL and
// the allowed extension origins from the settings.
nativehost::Host CreateHost();

}  // namespace mf::app
