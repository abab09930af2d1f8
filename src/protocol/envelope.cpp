#include "protocol/envelope.hpp"

#include "common/base64.hpp"
#include "common/jsonwriter.hpp"
#include "protocol/version.hpp"

namespace mf::protocol {

Error readValue(const json::Value& v, RequestCommand& out) {
  json::Reader r(v, "RequestCommand");
  r.get("command", out.command);
  r.get("clientVersion", out.clientVersion);
  r.getBytes("payload", out.payload);
  return r.error();
}

Error readFirst(json::Input& in, RequestCommand& out) {
  json::FieldReader r("RequestCommand");
  r.get("command", out.command);
  r.get("clientVersion", out.clientVersion);
  r.getBytes("payload", out.payload);
  return r.readFirst(in);
}

Error readValue(const json::Value& v, ResponseCommand& out) {
  json::Reader r(v, "ResponseCommand");
  r.get("command", out.command);
  r.get("hostVersion", out.hostVersion);
  int64_t code = 0;
  r.get("errorCode", code);
  out.errorCode = static_cast<ErrorCode>(code);
  r.getBytes("payload", out.payload);
  return r.error();
}

json::Ordered toJson(const RequestCommand& r) {
  json::Ordered j;
  j["command"] = r.command;
  j["clientVersion"] = r.clientVersion;
  if (!r.payload.empty()) j["payload"] = base64::encode(r.payload);
  return j;
}

json::Ordered toJson(const ResponseCommand& r) {
  json::Ordered j;
  j["command"] = r.command;
  j["hostVersion"] = r.hostVersion;
  j["errorCode"] = r.errorCode;
  if (!r.payload.empty()) j["payload"] = base64::encode(r.payload);
  return j;
}

namespace {

// At most kMaxEchoedCommandBytes of command, not ending inside a character
// (a character is at most four bytes: a run of stray continuation bytes in
// text that is not UTF-8 costs no more than three).
std::string_view echoed(std::string_view command) {
  if (command.size() <= kMaxEchoedCommandBytes) return command;
  size_t end = kMaxEchoedCommandBytes;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(command[end]) & 0xC0) == 0x80; ++back) --end;
  return command.substr(0, end);
}

}  // namespace

std::string writeResponse(const ResponseCommand& r) {
  const std::string errorCode = std::to_string(r.errorCode);
  const std::string_view command = echoed(r.command);
  std::string out;
  out.reserve(64 + 2 * command.size() + r.hostVersion.size() + (r.payload.size() + 2) / 3 * 4);
  out += "{\"command\":";
  json::appendString(out, command);
  out += ",\"hostVersion\":";
  json::appendString(out, r.hostVersion);
  out += ",\"errorCode\":" + errorCode;
  if (!r.payload.empty()) {
    out += ",\"payload\":\"";
    base64::appendEncoded(out, r.payload);  // the alphabet needs no escaping
    out += '"';
  }
  out += '}';
  return out;
}

namespace {

// The text before a successful response's payload and after it.
std::string successHead(const Command& command) {
  std::string out = "{\"command\":";
  json::appendString(out, command);
  out += ",\"hostVersion\":";
  json::appendString(out, kHostVersion);
  out += ",\"errorCode\":" + std::to_string(Success) + ",\"payload\":\"";
  return out;
}
constexpr std::string_view kSuccessTail = "\"}";

}  // namespace

size_t payloadBufferSize(const Command& command, size_t payloadSize) {
  return successHead(command).size() + base64::encodedSize(payloadSize) + kSuccessTail.size();
}

size_t payloadOffset(const Command& command, size_t payloadSize) {
  return payloadBufferSize(command, payloadSize) - payloadSize;
}

void writeResponseInPlace(const Command& command, std::string& buffer, size_t payloadSize) {
  const std::string head = successHead(command);
  // The payload at the end starts at least a third of its size after the
  // head, as the encoding in place needs.
  base64::encodeInPlace(buffer, head.size(), buffer.size() - payloadSize, payloadSize);
  buffer.replace(0, head.size(), head);
  buffer.replace(head.size() + base64::encodedSize(payloadSize), kSuccessTail.size(), kSuccessTail);
}

size_t maxPayloadBytes(const Command& command) {
  // A one-byte payload travels as four base64 characters.
  const ResponseCommand probe{command, kHostVersion, Success, "x"};
  const size_t overhead = writeResponse(probe).size() - 4;
  // Keeps the unsigned subtraction below from wrapping when a long command fills the limit alone.
  if (overhead >= kMaxResponseBytes) return 0;
  // Divides first, so only whole base64 groups count: an overhead of 100 leaves 1,048,476
  // characters, or 262,119 groups and 786,357 bytes.
  return (kMaxResponseBytes - overhead) / 4 * 3;
}

}  // namespace mf::protocol
