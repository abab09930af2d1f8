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
// behind; on Linux not even when the process is killed (the data lives in an
// unnamed file until commit).
class PendingFile {
 public:
  virtual ~PendingFile() = default;

  virtual Error write(std::string_view bytes) = 0;

  // Flushes the data to disk, gives the file its permission bits and puts
  // it at the target path in place of what was there: at every instant the
  // path holds either the whole old file or the whole new one. On Windows,
  // where a running executable cannot be replaced, the old file is moved to
  // target + ".bak" for the swap and that backup is removed when the system
  // allows (a running executable's stays until the next run removes it). On
  // failure the target is as it was and nothing is left beside it. Called at
  // most once.
  virtual Error commit() = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // The whole file; an error when it is longer than maxBytes.
  virtual Result<std::string> read(const std::filesystem::path& path, uint64_t maxBytes) = 0;

  // Creates or truncates the file, writes bytes to it and gives it the
  // permission bits mode (POSIX systems).
  virtual Error write(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode) = 0;

  // Removes a file (not a directory).
  virtual Error remove(const std::filesystem::path& path) = 0;

  // Starts a file that will replace target, with the permission bits mode.
  virtual Result<std::unique_ptr<PendingFile>> replacement(const std::filesystem::path& target,
                                                           std::filesystem::perms mode) = 0;
};

// The operating system's files.
Files& systemFiles();

}  // namespace mf::platform
