// Advisory, exclusive, non-waiting locks on a file, across processes.
// A second lock of the same path fails too, also inside one process, and a
// lock held by a process that ended is released by the operating system.
//
// A lock file may be one that exists only while it is held: it is created by
// the lock and removed by its release (or removed by a release that asks so,
// removeFileOnRelease). Another process waiting for it then holds a file that
// is no longer the one at the path; it notices and tries again on the new
// file (POSIX, for every lock), or cannot open the path until the last holder
// has let go (Windows, where the file is deleted when closed).
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace mf::platform {

// The error of tryLock when another holder has the lock.
extern const Error ErrLockHeld;

class FileLock {
 public:
  enum class Lifetime {
    kKept,              // the lock file stays after the release
    kRemovedOnRelease,  // the release removes it
  };

  // Creates the file when missing and locks it; fails at once with an error
  // that is ErrLockHeld when someone else holds the lock.
  static Result<FileLock> tryLock(const std::filesystem::path& path, Lifetime lifetime = Lifetime::kKept);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Has the release remove the lock file as well (a lock file of kKept
  // whose owner goes away for good): on POSIX systems while the lock is still
  // held, on Windows as soon as the file is closed.
  void removeFileOnRelease(const std::filesystem::path& path) { removeOnRelease_ = path; }

  // Releases the lock (also done by the destructor).
  void release();

 private:
  FileLock(intptr_t handle, std::filesystem::path removeOnRelease)
      : handle_(handle), removeOnRelease_(std::move(removeOnRelease)) {}
  intptr_t handle_ = -1;
  std::filesystem::path removeOnRelease_;  // empty: the file stays
};

}  // namespace mf::platform
