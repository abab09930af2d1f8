// The request and response envelopes of the extension protocol.
#pragma once

#include <cstddef>
#include <string>

#include "common/fieldreader.hpp"
#include "common/jsonreader.hpp"
#include "protocol/errors.hpp"

namespace mf::protocol {

using Command = std::string;

struct RequestCommand {
  Command command;            // "command"
  std::string clientVersion;  // "clientVersion": read, never used
  std::string payload;        // "payload": JSON bytes, base64 on the wire; empty = none
};

struct ResponseCommand {
  Command command;          // "command": echoed as received
  std::string hostVersion;  // "hostVersion"
  ErrorCode errorCode = Success;  // "errorCode"
  std::string payload;      // "payload": JSON bytes, base64 on the wire; left out when empty
  // Not a field: the whole response as its handler wrote it (a page answered
  // from the cache, writeResponseInPlace), which is then sent as it is;
  // empty otherwise. The fields above still say what it holds, but payload.
  std::string written = {};
};

Error readValue(const json::Value& v, RequestCommand& out);
// Reads the first JSON value of in as readValue would read its document,
// without building the document: only the three fields are kept, and the
// payload is decoded from base64 as it is read.
Error readFirst(json::Input& in, RequestCommand& out);
Error readValue(const json::Value& v, ResponseCommand& out);
json::Ordered toJson(const RequestCommand& r);
json::Ordered toJson(const ResponseCommand& r);

// The response as the JSON text of toJson, written straight into one string
// of the final size: a payload near a megabyte is not copied on the way. The
// command is echoed up to kMaxEchoedCommandBytes (cut at a character's
// boundary): a request may name any command, of any length.
std::string writeResponse(const ResponseCommand& r);

// The most bytes of the request's command that a response echoes.
inline constexpr size_t kMaxEchoedCommandBytes = 256;

// The response to a successful command whose payload is payloadSize bytes,
// written into one buffer that already holds the payload at its end (a
// cached page, read into the buffer as it is to be sent): the payload is
// encoded in place and the envelope written around it, the same text as
// writeResponse writes. The buffer must be payloadBufferSize(...) bytes
// long, the payload in its last payloadSize bytes (at payloadOffset).
size_t payloadBufferSize(const Command& command, size_t payloadSize);
size_t payloadOffset(const Command& command, size_t payloadSize);
void writeResponseInPlace(const Command& command, std::string& buffer, size_t payloadSize);

// The browser refuses a message from the host whose JSON text is longer.
inline constexpr size_t kMaxResponseBytes = 1'048'576;

// The largest payload (JSON bytes, before base64) that a successful response
// to command can carry within kMaxResponseBytes.
size_t maxPayloadBytes(const Command& command);

}  // namespace mf::protocol
