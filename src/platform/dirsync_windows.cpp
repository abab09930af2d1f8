#include "platform/dirsync.hpp"

namespace mf::platform {

// NTFS journals its directory entries itself; there is nothing to flush.
void syncDirectory(const std::filesystem::path&) {}

}  // namespace mf::platform
