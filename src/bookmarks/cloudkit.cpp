#include "bookmarks/cloudkit.hpp"

#include "common/json.hpp"

namespace mf::bookmarks::cloudkit {
namespace {

// Error bodies are small; anything larger is not one of CloudKit's.
constexpr size_t kMaxErrorBody = 64 * 1024;

}  // namespace

bool sessionRefused(long status) { return status == 401 || status == 421; }

std::string loggable(std::string_view code) {
  std::string out;
  for (char c : code.substr(0, 64)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? c : '?';
  }
  return out;
}

std::string serverErrorCode(std::string_view body) {
  if (body.size() > kMaxErrorBody) return {};
  auto doc = json::parse(body);
  if (!doc) return {};
  json::Reader r(*doc, "error answer");
  std::string code;
  r.get("serverErrorCode", code);
  return loggable(code);
}

Error failedAnswer(std::string_view call, long status, std::string_view body) {
  std::string message = "CloudKit " + std::string(call) + " answered " + std::to_string(status);
  if (std::string code = serverErrorCode(body); !code.empty()) message += " " + code;
  return Error::make(message);
}

}  // namespace mf::bookmarks::cloudkit
