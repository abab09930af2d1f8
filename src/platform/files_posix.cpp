/*
 * Reads a file whole under a size limit, and replaces one by filling a new file beside it and
 * renaming that over the path. write is a replacement run from start to end: replacement opens the
 * file, the pending object takes the bytes, and commit flushes them, sets the mode, gives an
 * unnamed file a name and renames it. The new file is made in the target's directory because
 * rename cannot cross file systems. The pending object owns the descriptor and any temporary name,
 * and its destructor clears up what was not committed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text.hpp"
#include "platform/dirsync.hpp"
#include "platform/files.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrFileNotFound = Error::make("no such file");

namespace {

// err is passed in because a close between the failure and this call may change errno. ELOOP is
// what O_NOFOLLOW in read gives for a link.
Error systemError(const std::string& what, const std::filesystem::path& path, int err) {
  if (err == ENOENT) return wrap(what + " " + text::pathUtf8(path), ErrFileNotFound);
  if (err == ELOOP) return Error::make(what + " " + text::pathUtf8(path) + ": a symbolic link, not followed");
  return Error::make(what + " " + text::pathUtf8(path) + ": " + systemErrorText(static_cast<unsigned long>(err)));
}

mode_t modeBits(std::filesystem::perms mode) { return static_cast<mode_t>(mode & std::filesystem::perms::mask); }

// One call may take only part: of 10000 bytes with 4096 taken, 5904 go into the next round.
Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make(systemErrorText(lastSystemError()));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A bare name such as "app" has no parent, and open needs a path, so it becomes ".".
std::filesystem::path directoryOf(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

class PosixPendingFile final : public PendingFile {
 public:
  // fd: the open file. named: its temporary name, or empty for an unnamed file.
  PosixPendingFile(int fd, std::filesystem::path named, std::filesystem::path target, mode_t mode)
      : fd_(fd), temp_(std::move(named)), target_(std::move(target)), mode_(mode) {}

  ~PosixPendingFile() override {
    if (fd_ >= 0) ::close(fd_);
    // An unnamed file vanishes with its descriptor; a named one, also after a failed rename, must
    // be unlinked.
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  }

  Error write(std::string_view bytes) override {
    if (Error e = writeAll(fd_, bytes)) return wrap("write " + text::pathUtf8(target_) + " (new)", e);
    return {};
  }

  Error commit() override {
    const std::string what = text::pathUtf8(target_);
    // Flushed before the rename, so that a crash cannot leave the path naming a file whose data
    // never reached the disk.
    if (::fsync(fd_) != 0) return Error::make("flush " + what + " (new): " + systemErrorText(lastSystemError()));
    // Until here the file has mode 0600; fchmod, unlike a mode given to open, ignores the umask.
    if (::fchmod(fd_, mode_) != 0) {
      return Error::make("set the permissions of " + what + " (new): " + systemErrorText(lastSystemError()));
    }
    if (temp_.empty()) {
      if (Error e = giveName()) return e;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return Error::make("replace " + what + ": " + systemErrorText(lastSystemError()));
    }
    committed_ = true;
    // The rename is a change to the directory and needs a flush of its own.
    syncDirectory(directoryOf(target_));
    return {};
  }

 private:
  // Links the unnamed file into the directory under a fresh temporary name.
  Error giveName() {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path name = target_;
      name += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      // linkat fails on an existing name instead of replacing it, so a taken "app.new-42-0" leads
      // to "app.new-42-1".
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) {
        return Error::make("name " + text::pathUtf8(target_) + " (new): " + systemErrorText(lastSystemError()));
      }
    }
    return Error::make("name " + text::pathUtf8(target_) + " (new): no free temporary name");
  }

  int fd_;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  mode_t mode_;
  bool committed_ = false;
};

class PosixFiles final : public Files {
 public:
  Result<std::string> read(const std::filesystem::path& path, uint64_t maxBytes) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    std::string out;
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return systemError("read", path, err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Checked after the append, so out may pass the limit by up to one buffer; exactly maxBytes
      // bytes are still accepted.
      if (out.size() > maxBytes) {
        ::close(fd);
        return Error::make("read " + text::pathUtf8(path) + ": longer than " + std::to_string(maxBytes) + " bytes");
      }
    }
    ::close(fd);
    return out;
  }

  Error write(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode) override {
    auto pending = replacement(path, mode);
    if (!pending) return pending.error();
    // An early return drops pending, which leaves the old file untouched.
    if (Error e = (*pending)->write(bytes)) return e;
    return (*pending)->commit();
  }

  Error remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
    return {};
  }

  Result<std::unique_ptr<PendingFile>> replacement(const std::filesystem::path& target,
                                                   std::filesystem::perms mode) override {
    const auto dir = directoryOf(target);
#ifdef O_TMPFILE
    // An unnamed file in the target's directory: a crash or a kill leaves nothing.
    const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) return std::unique_ptr<PendingFile>(new PosixPendingFile(unnamed, {}, target, modeBits(mode)));
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return systemError("create", target, errno);
    // The file system has no unnamed files: a named one follows.
#endif
    std::string name = target.native() + ".new-XXXXXX";
    // mkostemp writes the chosen name over the X's in place, so name is then the real path.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return systemError("create", target, errno);
    return std::unique_ptr<PendingFile>(new PosixPendingFile(fd, name, target, modeBits(mode)));
  }

  // A commit leaves no backup here.
  Error removeBackup(const std::filesystem::path& target) override {
    return wrap("no backup of " + text::pathUtf8(target), ErrFileNotFound);
  }
};

}  // namespace

Files& systemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace mf::platform
