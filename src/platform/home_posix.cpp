/*
 * Takes the home directory from HOME; unset and empty both give an empty path.
 */
#include <cstdlib>

#include "platform/home.hpp"

namespace mf::platform {

std::filesystem::path homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  return std::filesystem::path(home);
}

}  // namespace mf::platform
