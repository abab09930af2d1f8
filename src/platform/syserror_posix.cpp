/*
 * Words errno values through the standard library's generic category, falling back to the number
 * when the message is empty.
 */
#include <cerrno>
#include <system_error>

#include "platform/syserror.hpp"

namespace mf::platform {

std::string systemErrorText(unsigned long code) {
  std::string text = std::generic_category().message(static_cast<int>(code));
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

unsigned long lastSystemError() { return static_cast<unsigned long>(errno); }

}  // namespace mf::platform
