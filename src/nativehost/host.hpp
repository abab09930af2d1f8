// The native-messaging host descriptor and the stdio framing of Chrome's
// native messaging: a 4-byte unsigned length, then that many bytes of JSON.
#pragma once

// windows.h defines PostMessage as a macro. Only platform files include
// windows.h, and they never include this header; should a translation unit
// ever take in both, windows.h first, the macro is dropped here.
#ifdef PostMessage
#undef PostMessage
#endif

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fieldreader.hpp"
#include "common/jsonwriter.hpp"
#include "common/result.hpp"
#include "nativehost/io.hpp"
#include "protocol/envelope.hpp"

namespace mf::nativehost {

// How the length header is read and written.
struct ByteOrder {
  uint32_t (*get)(const unsigned char* bytes);
  void (*put)(unsigned char* bytes, uint32_t value);
};
extern const ByteOrder LittleEndian;
extern const ByteOrder BigEndian;

struct Host {
  std::string AppName;                   // "name" in the manifest
  std::string AppDesc;                   // "description"
  std::filesystem::path ExecName;        // "path": absolute path of the executable
  std::string AppType;                   // "type": always "stdio"
  std::vector<std::string> AllowedExts;  // "allowed_origins"
  bool AutoUpdate = false;               // whether the update check may run
  const ByteOrder* byteOrder = nullptr;  // of the length header
  std::string UpdateUrl;                 // the update manifest
  std::string Version;                   // the running version
};

// Fills the defaults in place and returns the same record. ExecName is the
// caller's to give (the program takes it once, at start); AppName defaults to
// its file name without the extension.
Host& Init(Host& host);

// Returned when input ends before a header: the caller decides what to do
// (the host runs its update check and ends quietly without answering).
extern const Error ErrEndOfInput;
// A header that announces more than the reader's bound (the body is left
// unread), or a message to write that is longer than the browser takes.
extern const Error ErrMessageTooLarge;

// Reads the 4-byte header.
Result<uint32_t> readHeader(const Host& host, ByteReader& reader);
// Writes the 4-byte header in one write.
Error writeHeader(const Host& host, ByteWriter& writer, uint32_t length);

// The body of one framed message as JSON input: at most the announced
// length of bytes from reader, read as they are asked for.
class BodyInput final : public json::Input {
 public:
  BodyInput(ByteReader& reader, uint32_t length) : reader_(reader), remaining_(length) {}
  Result<size_t> read(char* buffer, size_t size) override;

 private:
  ByteReader& reader_;
  uint32_t remaining_;
};

// Writes one framed message holding json; ErrMessageTooLarge, with nothing
// written, when json is longer than the browser takes from a host
// (protocol::kMaxResponseBytes).
Error writeMessage(const Host& host, ByteWriter& writer, const std::string& json);

// Reads one framed message into the record v with readFirst(json::Input&, T&),
// which reads the first JSON value of the body; the bytes after it are not
// read. Length 0 leaves v as it is, without an error. A header that announces
// more than maxLength bytes gives ErrMessageTooLarge at once, the body unread.
// Memory follows what the record keeps, not the announced length nor the
// bytes that arrive.
template <class T>
Error OnMessage(const Host& host, ByteReader& reader, T& v, uint32_t maxLength = UINT32_MAX) {
  auto length = readHeader(host, reader);
  if (!length) return length.error();
  if (*length == 0) return {};
  if (*length > maxLength) {
    return wrap("a message of " + std::to_string(*length) + " bytes is more than the bound of " +
                    std::to_string(maxLength) + " bytes",
                ErrMessageTooLarge);
  }
  BodyInput body(reader, *length);
  return readFirst(body, v);
}

// Encodes the record v (toJson(const T&) -> json::Ordered) and writes it as one message.
template <class T>
Error PostMessage(const Host& host, ByteWriter& writer, const T& v) {
  return writeMessage(host, writer, json::write(toJson(v)));
}

}  // namespace mf::nativehost
