// Making the creation of a file or directory durable.
#pragma once

#include <filesystem>

namespace mf::platform {

// Flushes the entries of a directory (a file just created in it, say) to disk.
// Best effort: failures are not reported.
void syncDirectory(const std::filesystem::path& dir);

}  // namespace mf::platform
