#include <windows.h>

#include <string>

#include "platform/home.hpp"

namespace mf::platform {
namespace {

// The value of an environment variable, or an empty text when it is unset.
std::wstring env(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
  if (n == 0 || n >= size) return {};
  value.resize(n);
  return value;
}

}  // namespace

std::filesystem::path homeDir() {
  std::filesystem::path home;
  for (const wchar_t* name : {L"HOMEDRIVE", L"HOMEPATH"}) {
    const std::wstring part = env(name);
    if (part.empty()) continue;
    // "C:" joined with "\Users\me" gives "C:\Users\me".
    home /= std::filesystem::path(part);
  }
  return home;
}

}  // namespace mf::platform
