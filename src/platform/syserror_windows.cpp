/*
 * Fetches the system's UTF-16 text for an error number, converts it to UTF-8 and trims its end.
 */
#include <windows.h>

#include "platform/syserror.hpp"

namespace mf::platform {

std::string systemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the call store the address of a new buffer in buffer, hence the cast
  // below and the LocalFree; IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are passed.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                                   nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    // The first call only measures; the second fills text.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<size_t>(size));
      ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), size, nullptr, nullptr);
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

unsigned long lastSystemError() { return ::GetLastError(); }

}  // namespace mf::platform
