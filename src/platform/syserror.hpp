// The operating system's own words for its error numbers.
#pragma once

#include <string>

namespace mf::platform {

// The message of an error number as the system words it, as UTF-8, without a
// trailing line break: errno values on POSIX systems, GetLastError() values
// on Windows. Never empty ("error N" when the system has no text).
std::string systemErrorText(unsigned long code);

// The error of the calling thread's last failed system call (errno, or
// GetLastError()).
unsigned long lastSystemError();

}  // namespace mf::platform
