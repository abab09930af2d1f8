// File creation behind an interface, so that the self-update can be tested
// without touching real files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mf::nativehost {

enum OpenFlags : unsigned {
  kOpenWrite = 1u << 0,
  kOpenCreate = 1u << 1,
  kOpenTruncate = 1u << 2,
};

class FileInterface {
 public:
  virtual ~FileInterface() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  virtual Error Close() = 0;
};

class FileSystemInterface {
 public:
  virtual ~FileSystemInterface() = default;
  virtual Result<std::unique_ptr<FileInterface>> OpenFile(const std::string& name, unsigned flags, unsigned mode) = 0;
};

// Opens real files.
class FileSystem final : public FileSystemInterface {
 public:
  Result<std::unique_ptr<FileInterface>> OpenFile(const std::string& name, unsigned flags, unsigned mode) override;
};

// The instance the self-update uses; tests may replace it.
FileSystemInterface& fs();
void setFs(FileSystemInterface* replacement);  // nullptr restores the real one

}  // namespace mf::nativehost
