/*
 * Connects the byte stream interfaces to the process's standard input and output, and serves reads
 * from a string in memory.
 */
#include "nativehost/io.hpp"

#include <algorithm>
#include <cstring>

#include "platform/process.hpp"

namespace mf::nativehost {

Result<size_t> StdinReader::read(char* buffer, size_t size) { return platform::readStdin(buffer, size); }

Result<size_t> StdoutWriter::write(std::string_view bytes) {
  if (Error e = platform::writeStdout(bytes.data(), bytes.size())) return e;
  return bytes.size();
}

Result<size_t> StringReader::read(char* buffer, size_t size) {
  // Once all data is consumed n is 0, the end-of-input signal.
  const size_t n = std::min(size, data_.size() - pos_);
  if (n > 0) std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace mf::nativehost
