#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "platform/process.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::make("cannot find the executable: " + ec.message());
  auto canonical = std::filesystem::weakly_canonical(p, ec);
  if (ec) return p;
  return canonical;
}

void prepareStdio() { std::signal(SIGPIPE, SIG_IGN); }

Result<size_t> readStdin(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::make("read standard input: " + systemErrorText(lastSystemError()));
  }
}

Error writeStdout(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make("write standard output: " + systemErrorText(lastSystemError()));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace mf::platform
