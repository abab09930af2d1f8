#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrExecutableUnknown = Error::make("cannot find the executable's path");

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  // The kernel's name for the running file, resolved. When that file was
  // replaced or removed, the name is the old one with " (deleted)" added:
  // only a name that leads to the running file itself is taken.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return wrap("cannot find the executable", Error::make(ec.message()));
  struct stat running {};
  struct stat named {};
  // Following this link reaches the running file even after its name is gone, which gives the
  // identity to compare with.
  if (::stat("/proc/self/exe", &running) != 0) {
    return Error::make("cannot find the executable: " + systemErrorText(lastSystemError()));
  }
  // Device and inode number together identify a file, so another file now at the same path is
  // refused.
  if (::stat(p.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
    return Error::make("cannot find the executable: the file it was started from was replaced or removed since (" +
                       text::pathUtf8(p) + ")");
  }
  return p;
}

void unsetEnvironment(const char* name) { ::unsetenv(name); }

std::optional<std::string> environmentVariable(std::string_view name) {
  // getenv needs a terminating null, which a view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void forbidCoreDumps() {
  const struct rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// A write to a closed pipe then returns -1 with EPIPE.
void prepareStdio() { std::signal(SIGPIPE, SIG_IGN); }

bool stdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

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
    // If 4 of 10 bytes were taken, the next turn writes the remaining 6.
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
