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

class WindowsPendingFile final : public PendingFile {
 public:
  WindowsPendingFile(HANDLE h, std::filesystem::path temp, std::filesystem::path target)
      : handle_(h), temp_(std::move(temp)), target_(std::move(target)) {}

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
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;

    constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (::MoveFileExW(temp_.c_str(), target_.c_str(), kMove)) {
      committed_ = true;
      return {};
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) {
      return Error::make("replace " + what + ": " + systemErrorText(err));
    }
    // The target is in use (a running executable): it can be renamed but
    // not replaced. Move it aside, move the new file in, then drop the old.
    const auto backup = withSuffix(target_, L".bak");
    if (!::MoveFileExW(target_.c_str(), backup.c_str(), kMove)) {
      return Error::make("move " + what + " aside: " + systemErrorText(::GetLastError()));
    }
    if (!::MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD moveErr = ::GetLastError();
      ::MoveFileExW(backup.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH);
      return Error::make("replace " + what + ": " + systemErrorText(moveErr));
    }
    committed_ = true;
    // Fails while the old executable runs; the next run removes it.
    ::DeleteFileW(backup.c_str());
    return {};
  }

 private:
  HANDLE handle_;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool committed_ = false;
};

class WindowsFiles final : public Files {
 public:
  Result<std::string> read(const std::filesystem::path& path, uint64_t maxBytes) override {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemError("open", path, ::GetLastError());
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
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemError("create", path, ::GetLastError());
    Error e = writeAll(h, bytes);
    ::CloseHandle(h);
    if (e) return wrap("write " + text::pathUtf8(path), e);
    return {};
  }

  Error remove(const std::filesystem::path& path) override {
    if (!::DeleteFileW(path.c_str())) return systemError("remove", path, ::GetLastError());
    return {};
  }

  Result<std::unique_ptr<PendingFile>> replacement(const std::filesystem::path& target,
                                                   std::filesystem::perms) override {
    const std::wstring stem = L".new-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto temp = withSuffix(target, stem + std::to_wstring(attempt));
      HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        return std::unique_ptr<PendingFile>(new WindowsPendingFile(h, std::move(temp), target));
      }
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
        return Error::make("create a file beside " + text::pathUtf8(target) + ": " + systemErrorText(err));
      }
    }
    return Error::make("create a file beside " + text::pathUtf8(target) + ": no free temporary name");
  }
};

}  // namespace

Files& systemFiles() {
  static WindowsFiles files;
  return files;
}

}  // namespace mf::platform
