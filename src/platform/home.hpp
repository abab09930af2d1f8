// The current user's home directory.
#pragma once

#include <filesystem>

namespace mf::platform {

// The home directory as the environment names it: HOME on POSIX systems; on
// Windows HOMEDRIVE and HOMEPATH joined as two path elements, an empty one
// skipped. Empty when the environment names none, so that a file name joined
// to it stands alone, relative to the working directory.
std::filesystem::path homeDir();

}  // namespace mf::platform
