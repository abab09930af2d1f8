#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "platform/owner.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

Result<Owner> ownerOf(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return Error::make("cannot look at " + text::pathUtf8(path) + ": " + systemErrorText(lastSystemError()));
  }
  return Owner{st.st_uid == ::geteuid(), "uid " + std::to_string(st.st_uid)};
}

}  // namespace mf::platform
