#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"
#include "platform/filelock.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrLockHeld = Error::make("the file is locked by another holder");

Result<FileLock> FileLock::tryLock(const std::filesystem::path& path) {
  // flock locks belong to the open file description, so a second open of the
  // same path in this process conflicts too (unlike fcntl record locks).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::make("cannot open lock file " + text::pathUtf8(path) + ": " + systemErrorText(lastSystemError()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const unsigned long err = lastSystemError();
    ::close(fd);
    if (err == EWOULDBLOCK) return wrap("cannot lock " + text::pathUtf8(path), ErrLockHeld);
    return Error::make("cannot lock " + text::pathUtf8(path) + ": " + systemErrorText(err));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ >= 0) {
    ::flock(static_cast<int>(handle_), LOCK_UN);
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace mf::platform
