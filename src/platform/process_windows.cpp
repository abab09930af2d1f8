#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/process.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

Result<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error::make("cannot find the executable: " + systemErrorText(::GetLastError()));
    if (n < buf.size()) {
      std::error_code ec;
      std::filesystem::path p(std::wstring(buf.data(), n));
      auto canonical = std::filesystem::weakly_canonical(p, ec);
      return ec ? p : canonical;
    }
    buf.resize(buf.size() * 2);
  }
}

void prepareStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

Result<size_t> readStdin(char* buffer, size_t size) {
  DWORD got = 0;
  const DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Error::make("read standard input: " + systemErrorText(err));
  }
  return static_cast<size_t>(got);
}

Error writeStdout(const char* data, size_t size) {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    DWORD put = 0;
    const DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    if (!::WriteFile(h, data, want, &put, nullptr)) {
      return Error::make("write standard output: " + systemErrorText(::GetLastError()));
    }
    data += put;
    size -= put;
  }
  return {};
}

}  // namespace mf::platform
