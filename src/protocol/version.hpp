// Who this program is: its registered name and its version, the one version
// of the project (the CMake project version) that responses, the update check
// and the User-Agent all report.
#pragma once

#include "config/defaults.hpp"

namespace mf::protocol {

inline constexpr const char* kAppName = "markferry";
inline constexpr const char* kHostVersion = config::defaults::kHostVersion;

}  // namespace mf::protocol
