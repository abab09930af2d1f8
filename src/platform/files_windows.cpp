#include <windows.h>

#include <string>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrFileNotFound = Error::make("no such file");

namespace {

Error systemError(const std::string& what, const std::filesystem::path& path, DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return wrap(what + " " + text::pathUtf8(path), ErrFileNotFound);
  }
  return Error::make(what + " " + text::pathUtf8(path) + ": " + systemErrorText(err));
}

Error writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data(), want, &put, nullptr)) return Error::make(systemErrorText(::GetLastError()));
    bytes.remove_prefix(put);
  }
  return {};
}

std::filesystem::path withSuffix(const std::filesystem::path& path, const std::wstring& suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// Marks an open file for deletion when its last handle closes, or takes the
// mark back. Unlike FILE_FLAG_DELETE_ON_CLOSE the mark can be taken back, and
// the system honours it when the process is killed.
bool setDeleteOnClose(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// The mark of a backup that a swap left: no file of the user's is taken for
// one. Hidden is the one attribute beside read-only that every file system,
// and Wine, keeps.
constexpr DWORD kBackupMark = FILE_ATTRIBUTE_HIDDEN;

bool isSwapLeftover(const std::filesystem::path& backup) {
  const DWORD attrs = ::GetFileAttributesW(backup.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & kBackupMark) != 0 && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A new file beside the target, under a name of its own. Until commit it is
// marked for deletion, so that a process killed while writing it leaves
// nothing behind.
class WindowsPendingFile final : public PendingFile {
 public:
  // moveAside: a target in use is moved to target + ".bak" for the swap (a
  // running executable) rather than failing the commit.
  WindowsPendingFile(HANDLE h, std::filesystem::path temp, std::filesystem::path target, bool moveAside)
      : handle_(h), temp_(std::move(temp)), target_(std::move(target)), moveAside_(moveAside) {}

  ~WindowsPendingFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    if (!committed_) ::DeleteFileW(temp_.c_str());
  }

  Error write(std::string_view bytes) override {
    if (Error e = writeAll(handle_, bytes)) return wrap("write " + text::pathUtf8(target_) + " (new)", e);
    return {};
  }

  Error commit() override {
    const std::string what = text::pathUtf8(target_);
    if (!::FlushFileBuffers(handle_)) {
      return Error::make("flush " + what + " (new): " + systemErrorText(::GetLastError()));
    }
    // From here on the file outlives its handle.
    if (!setDeleteOnClose(handle_, false)) {
      return Error::make("keep " + what + " (new): " + systemErrorText(::GetLastError()));
    }
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;

    // Replaces what is at the name, a symbolic link included, without
    // following it.
    constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (::MoveFileExW(temp_.c_str(), target_.c_str(), kMove)) {
      committed_ = true;
      return {};
    }
    const DWORD err = ::GetLastError();
    if (!moveAside_ || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) {
      return Error::make("replace " + what + ": " + systemErrorText(err));
    }
    // The target is in use (a running executable): it can be renamed but
    // not replaced. Move it aside, mark it as the swap's own, move the new
    // file in, then drop the old. A ".bak" already there that is not a
    // leftover of a swap is the user's, and stays.
    const auto backup = withSuffix(target_, L".bak");
    const bool leftover = isSwapLeftover(backup);
    if (leftover) ::DeleteFileW(backup.c_str());
    if (!::MoveFileExW(target_.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD asideErr = ::GetLastError();
      if (asideErr == ERROR_ALREADY_EXISTS || asideErr == ERROR_FILE_EXISTS) {
        return Error::make("move " + what + " aside: " + text::pathUtf8(backup) +
                           (leftover ? " is an earlier update's backup, still in use"
                                     : " exists and is not a leftover of an update"));
      }
      return Error::make("move " + what + " aside: " + systemErrorText(asideErr));
    }
    const DWORD attrs = ::GetFileAttributesW(backup.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(backup.c_str(), attrs | kBackupMark);
    if (!::MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD moveErr = ::GetLastError();
      Error e = Error::make("replace " + what + ": " + systemErrorText(moveErr));
      if (!::MoveFileExW(backup.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH)) {
        // The old file is whole, under the backup's name: say where.
        return Error::make(e.message() + "; the old file stays at " + text::pathUtf8(backup) +
                           ", it could not be moved back: " + systemErrorText(::GetLastError()));
      }
      if (attrs != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(target_.c_str(), attrs);
      return e;
    }
    committed_ = true;
    // Fails while the old executable runs; removeBackup() in a later run removes it.
    ::DeleteFileW(backup.c_str());
    return {};
  }

 private:
  HANDLE handle_;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool moveAside_;
  bool committed_ = false;
};

// Starts a new file beside target.
Result<std::unique_ptr<PendingFile>> pendingFile(const std::filesystem::path& target, bool moveAside) {
  const std::wstring stem = L".new-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto temp = withSuffix(target, stem + std::to_wstring(attempt));
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (!setDeleteOnClose(h, true)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
        return systemError("create", target, err);
      }
      return std::unique_ptr<PendingFile>(new WindowsPendingFile(h, std::move(temp), target, moveAside));
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return systemError("create", target, err);
  }
  return Error::make("create " + text::pathUtf8(target) + ": no free temporary name");
}

class WindowsFiles final : public Files {
 public:
  Result<std::string> read(const std::filesystem::path& path, uint64_t maxBytes) override {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemError("open", path, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(h);
      return Error::make("open " + text::pathUtf8(path) + ": a symbolic link, not followed");
    }
    std::string out;
    char buf[16 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        return systemError("read", path, err);
      }
      if (got == 0) break;
      out.append(buf, got);
      if (out.size() > maxBytes) {
        ::CloseHandle(h);
        return Error::make("read " + text::pathUtf8(path) + ": longer than " + std::to_string(maxBytes) + " bytes");
      }
    }
    ::CloseHandle(h);
    return out;
  }

  Error write(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms) override {
    auto pending = pendingFile(path, false);
    if (!pending) return pending.error();
    if (Error e = (*pending)->write(bytes)) return e;
    return (*pending)->commit();
  }

  Error remove(const std::filesystem::path& path) override {
    if (!::DeleteFileW(path.c_str())) return systemError("remove", path, ::GetLastError());
    return {};
  }

  Result<std::unique_ptr<PendingFile>> replacement(const std::filesystem::path& target,
                                                   std::filesystem::perms) override {
    return pendingFile(target, true);
  }

  Error removeBackup(const std::filesystem::path& target) override {
    const auto backup = withSuffix(target, L".bak");
    if (::GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return systemError("remove", backup, ::GetLastError());
    }
    if (!isSwapLeftover(backup)) {
      return Error::make("left alone: " + text::pathUtf8(backup) + " is not a leftover of an update");
    }
    if (!::DeleteFileW(backup.c_str())) return systemError("remove", backup, ::GetLastError());
    return {};
  }
};

}  // namespace

Files& systemFiles() {
  static WindowsFiles files;
  return files;
}

}  // namespace mf::platform
