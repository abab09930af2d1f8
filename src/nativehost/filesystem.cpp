/*
 * Opens files for writing and hands each one out behind FileInterface, so callers see Error values
 * instead of stream state. Callers get the opener from fs(), which returns the instance given to
 * setFs or, while that is null, one shared real FileSystem. setFs keeps a bare pointer, so the
 * replacement must live until it is swapped out.
 */
#include "nativehost/filesystem.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace mf::nativehost {
namespace {

class RealFile final : public FileInterface {
 public:
  explicit RealFile(std::ofstream out) : out_(std::move(out)) {}
  Result<size_t> Write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return Error::make("write failed");
    return bytes.size();
  }
  Error Close() override {
    // Closing flushes what the stream still buffers, so a failed write may show only here.
    out_.close();
    if (out_.fail()) return Error::make("close failed");
    return {};
  }

 private:
  std::ofstream out_;
};

FileSystem& realFs() {
  static FileSystem f;
  return f;
}
FileSystemInterface* current = nullptr;

}  // namespace

Result<std::unique_ptr<FileInterface>> FileSystem::OpenFile(const std::string& name, unsigned flags, unsigned mode) {
  namespace sfs = std::filesystem;
  std::error_code ec;
  const bool exists = sfs::exists(name, ec);
  if (!exists && (flags & kOpenCreate) == 0) return Error::make("open " + name + ": no such file");
  // Without trunc, in is added because out alone would empty an existing file; in with out keeps
  // its bytes.
  auto openMode = std::ios::binary | std::ios::out | ((flags & kOpenTruncate) != 0 ? std::ios::trunc : std::ios::in);
  // in with out fails on a missing file, so a new one is opened with trunc, which creates it.
  if (!exists) openMode = std::ios::binary | std::ios::out | std::ios::trunc;
  std::ofstream out(name, openMode);
  if (!out) return Error::make("open " + name + ": cannot open for writing");
  if (!exists) sfs::permissions(name, static_cast<sfs::perms>(mode & 0777), sfs::perm_options::replace, ec);
  return std::unique_ptr<FileInterface>(std::make_unique<RealFile>(std::move(out)));
}

FileSystemInterface& fs() { return current != nullptr ? *current : realFs(); }
void setFs(FileSystemInterface* replacement) { current = replacement; }

}  // namespace mf::nativehost
