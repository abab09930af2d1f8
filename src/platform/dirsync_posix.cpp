/*
 * Opens the directory itself and fsyncs that descriptor, with an empty path meaning the working
 * directory.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform/dirsync.hpp"

namespace mf::platform {

void syncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace mf::platform
