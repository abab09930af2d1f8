#include "protocol/envelope.hpp"

#include "common/base64.hpp"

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

}  // namespace mf::protocol
