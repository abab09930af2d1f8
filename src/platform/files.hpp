// The file operations of the self-update and the registration: small files
// read and written whole, removal, and a new file that replaces another in
// one step. systemFiles() gives the operating system's; tests may wrap them
// to make one step fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mf::platform {

// The error of read and remove when the file does not exist; compare with Error::is.
extern const Error ErrFileNotFound;

// A new file, written beside the file it is to replace. Until commit, the
// path it replaces is untouched. Dropped without a commit, it leaves nothing
// behind, not even when the process is killed (on Linux the data lives in an
// unnamed file until commit; on Windows the file is marked for deletion until
// commit).
class PendingFile {
 public:
  virtual ~PendingFile() = default;

  virtual Error write(std::string_view bytes) = 0;

  // Flushes the data to disk, gives the file its permission bits and puts
  // it at the target path in place of what was there. On POSIX systems the
  // path holds either the whole old file or the whole new one at every
  // instant. On Windows, where a running executable cannot be replaced, a
  // target in use is moved aside to target + ".bak" first, marked hidden as
  // the swap's own leftover, and the new file moved in after it: for that
  // instant the path holds no file. The backup is removed at once when the
  // system allows, else by removeBackup() in a later run; a ".bak" that is
  // not the swap's own is never replaced (the commit fails instead). On
  // failure the target is as it was, or, when the old file cannot be moved
  // back, the error says where it stayed. Called at most once.
  virtual Error commit() = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // The whole file; an error when it is longer than maxBytes. A symbolic
  // link at the path is not followed (an error on POSIX systems).
  virtual Result<std::string> read(const std::filesystem::path& path, uint64_t maxBytes) = 0;

  // Writes bytes as the whole content of the file, with the permission bits
  // mode (POSIX systems): a new file under a temporary name, renamed over
  // the path. Whatever was at the path, a symbolic link included, is
  // replaced, never written through.
  virtual Error write(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode) = 0;

  // Removes a file (not a directory).
  virtual Error remove(const std::filesystem::path& path) = 0;

  // Starts a file that will replace target, with the permission bits mode.
  virtual Result<std::unique_ptr<PendingFile>> replacement(const std::filesystem::path& target,
                                                           std::filesystem::perms mode) = 0;

  // Removes the backup that an earlier commit of a replacement of target
  // left beside it (Windows: the old file of a running executable), and
  // nothing else: a file of that name that no commit left, the user's own,
  // stays. ErrFileNotFound when there is no such backup (always on POSIX
  // systems, where a commit leaves none).
  virtual Error removeBackup(const std::filesystem::path& target) = 0;
};

// The operating system's files.
Files& systemFiles();

}  // namespace mf::platform
