// Byte streams for the framing: standard input and output, or memory in tests.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mf::nativehost {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to size bytes; 0 means end of input.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes the bytes; returns how many were written.
  virtual Result<size_t> write(std::string_view bytes) = 0;
};

class StdinReader final : public ByteReader {
 public:
  Result<size_t> read(char* buffer, size_t size) override;
};

class StdoutWriter final : public ByteWriter {
 public:
  Result<size_t> write(std::string_view bytes) override;
};

// Memory-backed streams.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buffer, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter final : public ByteWriter {
 public:
  Result<size_t> write(std::string_view bytes) override {
    data.append(bytes);
    ++writes;
    return bytes.size();
  }
  std::string data;
  int writes = 0;
};

}  // namespace mf::nativehost
