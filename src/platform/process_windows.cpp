#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrExecutableUnknown = Error::make("cannot find the executable's path");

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

void unsetEnvironment(const char* name) {
  // Both copies: the process's (SetEnvironmentVariable) and the C runtime's (getenv).
  const std::wstring wide(name, name + std::strlen(name));
  ::SetEnvironmentVariableW(wide.c_str(), nullptr);
  ::_wputenv((wide + L"=").c_str());  // "NAME=" takes it out
}

std::optional<std::string> environmentVariable(std::string_view name) {
  const std::wstring wide(name.begin(), name.end());
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;  // an empty value still takes its terminator
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  if (n >= size) return std::nullopt;  // changed between the two calls
  value.resize(n);
  return text::pathUtf8(std::filesystem::path(std::move(value)));
}

namespace {

// The standard handle the process was started with, or null when it has none:
// a program of the GUI subsystem started without redirection gets no handles.
HANDLE stdHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

// Reads and writes go straight to the inherited handles (ReadFile, WriteFile),
// so no C runtime translation of line ends or of 0x1A as end of file applies to
// them. Should the C runtime's streams be used all the same, they are binary
// too; descriptors without a handle behind them are left alone, as the C
// runtime may treat them as invalid parameters.
namespace {

// A crash that reaches the top ends the process here, with the exception's
// code as its status: the default handling would hand it to Windows Error
// Reporting, which may write a dump of the process's memory.
LONG WINAPI endWithoutReport(EXCEPTION_POINTERS* info) {
  const UINT code = info != nullptr && info->ExceptionRecord != nullptr
                        ? static_cast<UINT>(info->ExceptionRecord->ExceptionCode)
                        : 3;
  ::TerminateProcess(::GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void forbidCoreDumps() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Where Windows Error Reporting still sees a failure (a fast fail skips
  // every handler), its report holds no heap. WerSetFlags is looked up: it is
  // missing from some systems.
  using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    if (auto setFlags = reinterpret_cast<WerSetFlagsFn>(
            reinterpret_cast<void*>(::GetProcAddress(kernel, "WerSetFlags")))) {
      setFlags(kNoHeap);
    }
  }
  ::SetUnhandledExceptionFilter(&endWithoutReport);
}

void prepareStdio() {
  if (stdHandle(STD_INPUT_HANDLE) != nullptr) _setmode(_fileno(stdin), _O_BINARY);
  if (stdHandle(STD_OUTPUT_HANDLE) != nullptr) _setmode(_fileno(stdout), _O_BINARY);
}

bool stdinIsConsole() {
  DWORD mode = 0;
  if (HANDLE in = stdHandle(STD_INPUT_HANDLE)) return ::GetConsoleMode(in, &mode) != 0;
  // Started from a console without redirection: the console stays attached
  // for writeStderr.
  return ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
}

Result<size_t> readStdin(char* buffer, size_t size) {
  HANDLE h = stdHandle(STD_INPUT_HANDLE);
  if (h == nullptr) return Error::make("read standard input: the process has no standard input");
  DWORD got = 0;
  const DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  if (!::ReadFile(h, buffer, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer closed its end: end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    // A message-mode pipe with more of the message left: the next read gets it.
    if (err == ERROR_MORE_DATA) return static_cast<size_t>(got);
    return Error::make("read standard input: " + systemErrorText(err));
  }
  return static_cast<size_t>(got);
}

Error writeStdout(const char* data, size_t size) {
  HANDLE h = stdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr) return Error::make("write standard output: the process has no standard output");
  while (size > 0) {
    DWORD put = 0;
    const DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    if (!::WriteFile(h, data, want, &put, nullptr)) {
      return Error::make("write standard output: " + systemErrorText(::GetLastError()));
    }
    // Only a non-blocking pipe takes nothing; giving up beats spinning.
    if (put == 0) return Error::make("write standard output: the pipe took no bytes");
    data += put;
    size -= put;
  }
  return {};
}

void writeStderr(std::string_view text) {
  HANDLE h = stdHandle(STD_ERROR_HANDLE);
  HANDLE console = INVALID_HANDLE_VALUE;
  if (h == nullptr) {
    // Attached to the parent's console now, or already (stdinIsConsole).
    ::AttachConsole(ATTACH_PARENT_PROCESS);
    console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) h = console;
  }
  if (h == nullptr) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 text whatever its code page.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(size > 0 ? static_cast<size_t>(size) : 0, L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    DWORD put = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr);
  } else {
    DWORD put = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  }
  if (console != INVALID_HANDLE_VALUE) ::CloseHandle(console);
}

}  // namespace mf::platform
