#include "nativehost/host.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace mf::nativehost {
namespace {

// Bytes 05 01 00 00 give 0x105, which is 261; getBE reads the same bytes as 0x05010000. Each byte
// is widened before the shift, as a plain int could overflow at 24 bits.
uint32_t getLE(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
void putLE(unsigned char* b, uint32_t v) {
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}
uint32_t getBE(const unsigned char* b) {
  return static_cast<uint32_t>(b[3]) | static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[0]) << 24;
}
void putBE(unsigned char* b, uint32_t v) {
  b[3] = static_cast<unsigned char>(v);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[0] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

const ByteOrder LittleEndian{getLE, putLE};
const ByteOrder BigEndian{getBE, putBE};

const Error ErrEndOfInput = Error::make("end of input before a message");
const Error ErrMessageTooLarge = Error::make("message too long");

Host& Init(Host& host) {
  if (host.AppName.empty()) host.AppName = text::pathUtf8(host.ExecName.stem());
  // Runs after AppName has its own default, so a host with neither name nor description gets the
  // file name for both.
  if (host.AppDesc.empty()) host.AppDesc = host.AppName;
  if (host.AppType.empty()) host.AppType = "stdio";
  if (host.byteOrder == nullptr) host.byteOrder = &LittleEndian;
  // Only ever switches the flag on; a true set by the caller stays even without a URL.
  if (!host.UpdateUrl.empty() && !host.Version.empty()) host.AutoUpdate = true;
  return host;
}

Result<uint32_t> readHeader(const Host& host, ByteReader& reader) {
  std::array<unsigned char, 4> buf{};
  size_t got = 0;
  // One read may bring fewer than four bytes, so reading goes on until the header is full or input
  // ends.
  while (got < buf.size()) {
    auto n = reader.read(reinterpret_cast<char*>(buf.data()) + got, buf.size() - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  // No byte at all is the normal end between messages; one to three bytes mean a header cut short.
  if (got == 0) return ErrEndOfInput;
  if (got < buf.size()) return Error::make("unexpected EOF");
  const ByteOrder& order = host.byteOrder != nullptr ? *host.byteOrder : LittleEndian;
  return order.get(buf.data());
}

Error writeHeader(const Host& host, ByteWriter& writer, uint32_t length) {
  std::array<unsigned char, 4> buf{};
  const ByteOrder& order = host.byteOrder != nullptr ? *host.byteOrder : LittleEndian;
  order.put(buf.data(), length);
  auto n = writer.write(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
  if (!n) return n.error();
  if (*n < buf.size()) return Error::make("short write");
  return {};
}

Result<size_t> BodyInput::read(char* buffer, size_t size) {
  // Ends the body without touching the reader, whose next bytes belong to the following message.
  if (remaining_ == 0) return size_t{0};
  auto n = reader_.read(buffer, std::min<size_t>(size, remaining_));
  // With 10 bytes left and a 4096-byte buffer, only 10 are asked for. The second min keeps the
  // unsigned count from wrapping below zero.
  if (n) remaining_ -= static_cast<uint32_t>(std::min<size_t>(*n, remaining_));
  return n;
}

Error writeMessage(const Host& host, ByteWriter& writer, const std::string& json) {
  if (json.size() > protocol::kMaxResponseBytes) {
    return wrap("a message of " + std::to_string(json.size()) + " bytes, more than the browser takes",
                ErrMessageTooLarge);
  }
  if (Error e = writeHeader(host, writer, static_cast<uint32_t>(json.size()))) return e;
  auto n = writer.write(json);
  if (!n) return n.error();
  if (*n < json.size()) return Error::make("short write");
  return {};
}

}  // namespace mf::nativehost
