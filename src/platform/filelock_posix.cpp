#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"
#include "platform/filelock.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrLockHeld = Error::make("the file is locked by another holder");

Result<FileLock> FileLock::tryLock(const std::filesystem::path& path, Lifetime lifetime) {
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
  // The lock is on the file this process opened; its holder may have removed
  // it from the path in the meantime. Only the file still at the path counts.
  struct stat held{}, current{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &current) != 0 || held.st_dev != current.st_dev ||
      held.st_ino != current.st_ino) {
    ::close(fd);
    return wrap("cannot lock " + text::pathUtf8(path) + ": the lock file was replaced", ErrLockHeld);
  }
  return FileLock(fd, lifetime == Lifetime::kKept ? std::filesystem::path() : path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(other.handle_), removeOnRelease_(std::move(other.removeOnRelease_)) {
  other.handle_ = -1;
  other.removeOnRelease_.clear();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    removeOnRelease_ = std::move(other.removeOnRelease_);
    other.handle_ = -1;
    other.removeOnRelease_.clear();
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ >= 0) {
    // Removed while still held, so that nobody locks a file on its way out
    // without noticing.
    if (!removeOnRelease_.empty()) ::unlink(removeOnRelease_.c_str());
    removeOnRelease_.clear();
    ::flock(static_cast<int>(handle_), LOCK_UN);
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace mf::platform
