#include "protocol/envelope.hpp"

#include "common/base64.hpp"
#include "protocol/version.hpp"

namespace mf::protocol {

Error readValue(const json::Value& v, RequestCommand& out) {
  json::Reader r(v, "RequestCommand");
  r.get("command", out.command);
  r.get("clientVersion", out.clientVersion);
  r.getBytes("payload", out.payload);
  return r.error();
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

size_t maxPayloadBytes(const Command& command) {
  // A one-byte payload travels as four base64 characters.
  const ResponseCommand probe{command, kHostVersion, Success, "x"};
  const size_t overhead = json::write(toJson(probe)).size() - 4;
  if (overhead >= kMaxResponseBytes) return 0;
  return (kMaxResponseBytes - overhead) / 4 * 3;
}

}  // namespace mf::protocol
