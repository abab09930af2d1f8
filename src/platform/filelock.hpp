// Advisory, exclusive, non-waiting locks on a file, across processes.
// A second lock of the same path fails too, also inside one process, and a
// lock held by a process that ended is released by the operating system.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace mf::platform {

// The error of tryLock when another holder has the lock.
extern const Error ErrLockHeld;

class FileLock {
 public:
  // Creates the file when missing and locks it; fails at once with an error
  // that is ErrLockHeld when someone else holds the lock.
  static Result<FileLock> tryLock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock (also done by the destructor).
  void release();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

}  // namespace mf::platform
