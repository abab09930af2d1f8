#include <windows.h>

#include "common/text.hpp"
#include "platform/filelock.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrLockHeld = Error::make("the file is locked by another holder");

Result<FileLock> FileLock::tryLock(const std::filesystem::path& path, Lifetime lifetime) {
  // A file to be removed is deleted when its last handle closes; until then
  // the path cannot be opened again, which keeps the lock exclusive.
  const DWORD attributes =
      FILE_ATTRIBUTE_NORMAL | (lifetime == Lifetime::kRemovedOnRelease ? FILE_FLAG_DELETE_ON_CLOSE : 0);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, attributes,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Error::make("cannot open lock file " + text::pathUtf8(path) + ": " + systemErrorText(::GetLastError()));
  }
  // The zeroed offset and the MAXDWORD lengths cover the whole range, and release must unlock with
  // the same values.
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) {
    // Read before CloseHandle, which may overwrite the last error.
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return wrap("cannot lock " + text::pathUtf8(path), ErrLockHeld);
    return Error::make("cannot lock " + text::pathUtf8(path) + ": " + systemErrorText(err));
  }
  // No path is handed over for either lifetime, since the deletion belongs to the handle's flag.
  return FileLock(reinterpret_cast<intptr_t>(h), {});
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(other.handle_), removeOnRelease_(std::move(other.removeOnRelease_)) {
  // The destructor of the moved-from object then finds nothing to close.
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    removeOnRelease_ = std::move(other.removeOnRelease_);
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ != -1) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED ov{};
    ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    ::CloseHandle(h);
    handle_ = -1;
    // A file opened by another process meanwhile goes once that one closes it.
    if (!removeOnRelease_.empty()) ::DeleteFileW(removeOnRelease_.c_str());
    removeOnRelease_.clear();
  }
}

}  // namespace mf::platform
