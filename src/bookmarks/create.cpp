// Writing to the bookmark zone: "create" operations, and the records-modify
// calls that carry them.
#include <algorithm>

#include "bookmarks/cloudkit.hpp"
#include "bookmarks/encoder.hpp"
#include "bookmarks/service.hpp"
#include "common/json.hpp"
#include "config/log.hpp"
#include "protocol/errors.hpp"

namespace mf::bookmarks {
namespace {

constexpr const char* kLeaf = "BookmarkLeaf";
constexpr const char* kList = "BookmarkList";

json::Ordered typed(std::string value, const char* type) {
  json::Ordered j;
  j["value"] = std::move(value);
  j["type"] = type;
  return j;
}

json::Ordered number(int64_t value) {
  json::Ordered j;
  j["value"] = value;
  return j;
}

// The refusals inside a 200 answer of records/modify: how many records carry
// a "serverErrorCode", and the distinct codes. An answer that is not the
// expected JSON is an error of its own.
struct Refusals {
  size_t count = 0;
  std::vector<std::string> codes;
};

Result<Refusals> refusals(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return wrap("CloudKit records/modify answer", doc.error());
  json::Reader r(*doc, "records/modify answer");
  const json::Value* records = r.find("records");
  if (r.error()) return r.error();
  if (records == nullptr || !records->is_array()) {
    return Error::make("CloudKit records/modify answer: no \"records\" list");
  }
  Refusals out;
  for (const auto& record : *records) {
    json::Reader entry(record, "record");
    const json::Value* code = entry.find("serverErrorCode");
    if (code == nullptr || code->is_null()) continue;
    ++out.count;
    std::string text = cloudkit::loggable(code->is_string() ? code->get<std::string>() : code->dump());
    if (std::find(out.codes.begin(), out.codes.end(), text) == out.codes.end() && out.codes.size() < 8) {
      out.codes.push_back(std::move(text));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : ", ") + c;
  return out;
}

}  // namespace

std::string modifyRequest(std::span<const std::string> operations) {
  size_t size = 64;
  for (const auto& op : operations) size += op.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"operations\":[";
  for (size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) body += ',';
    body += operations[i];
  }
  body += "],\"zoneID\":{\"zoneName\":\"Bookmarks\"}}";
  return body;
}

Result<std::string> BookmarkService::GetCreateBookmarkOperation(const std::string& title, int64_t sortValue,
                                                               const std::string& parentId,
                                                               const std::string& recordType,
                                                               const std::string& url) {
  auto device = identity_.TryDeviceId();
  if (!device) return wrap("device identifier", device.error());
  const std::string recordName = identity::newLowerCaseIdentifier();

  json::Ordered position;  // null for sortValue -1
  if (sortValue != -1) {
    auto changeId = identity_.TryNewChangeId();
    if (!changeId) return wrap("change counter", changeId.error());
    auto positionDevice = identity_.TryDeviceId();
    if (!positionDevice) return wrap("device identifier", positionDevice.error());
    std::string value = EncodePosition(*changeId, sortValue, *positionDevice);
    if (value.empty()) return Error::make("cannot encode the position of a new record");
    position = typed(std::move(value), "BYTES");
  }

  const bool leaf = recordType == kLeaf;
  const bool list = recordType == kList;
  json::Ordered fields = json::Ordered::object();
  if (leaf) fields["TitleURLAndIdentityHash_generation"] = number(1);
  fields["ParentAndPosition_generation"] = number(1);
  if (leaf) fields["TitleURLAndIdentityHash_deviceIdentifier"] = typed(*device, "STRING");
  fields["ParentAndPosition_deviceIdentifier"] = typed(*device, "STRING");
  fields["Title"] = typed(EncodeB64(title), "ENCRYPTED_BYTES");
  json::Ordered parent;
  parent["recordName"] = parentId;
  parent["action"] = "NONE";
  fields["ParentFolder"]["value"] = std::move(parent);
  fields["ParentFolder"]["type"] = "REFERENCE";
  fields["Position"] = std::move(position);
  if (leaf) fields["URL"] = typed(EncodeB64(url), "ENCRYPTED_BYTES");
  if (list) fields["TitleAndIdentityHash_generation"] = number(1);
  if (list) fields["TitleAndIdentityHash_deviceIdentifier"] = typed(*device, "STRING");

  json::Ordered record;
  record["recordName"] = recordName;
  record["recordType"] = recordType;
  record["fields"] = std::move(fields);
  record["deleted"] = false;
  json::Ordered operation;
  operation["operationType"] = "create";
  operation["record"] = std::move(record);
  return json::write(operation);
}

Result<std::string> BookmarkService::ModifyBookmark(const std::string& databaseUrl, const std::string& clientId,
                                                    const std::string& dsid, http::CookieStore& jar,
                                                    std::string content) {
  if (databaseUrl.empty()) return Error::make("the stored account information names no CloudKit database");
  auto origin = endpoints_.WebOrigin();
  if (!origin) return origin.error();
  const std::string url = databaseUrl + kContainerPath + "/records/modify?remapEnums=true&clientId=" + clientId +
                          "&dsid=" + dsid;
  // No User-Agent of its own: the transport's.
  std::vector<http::Header> headers{
      {"Origin", *origin},
      {"Content-Type", "text/plain;charset=UTF-8"},
  };
  auto resp = icloud::post(http_, url, std::move(headers), std::move(content), jar);
  if (!resp) {
    diag::log().error("CloudKit records/modify failed: {}", resp.error().message());
    return wrap("CloudKit records/modify", resp.error());
  }
  diag::log().info("CloudKit records/modify answered {} ({} bytes)", resp->status, resp->body.size());
  if (cloudkit::sessionRefused(resp->status)) return protocol::HostErrorUnauthorized;
  if (!cloudkit::successful(resp->status)) {
    Error e = cloudkit::failedAnswer("records/modify", resp->status, resp->body);
    diag::log().error("{}", e.message());
    return e;
  }
  return std::move(resp->body);
}

Error BookmarkService::applyOnce(std::span<const std::string> operations) {
  auto info = getRequestInfo();
  if (!info) {
    if (info.error().is(store::ErrNotFound)) return protocol::HostErrorUnauthorized;
    return info.error();
  }
  auto body = ModifyBookmark(info->databaseUrl, info->clientId, info->dsid, *info->cookieJar,
                             modifyRequest(operations));
  if (!body) return body.error();
  auto refused = refusals(*body);
  if (!refused) {
    diag::log().error("{}", refused.error().message());
    return refused.error();
  }
  if (refused->count > 0) {
    diag::log().error("CloudKit refused {} of {} new records: {}", refused->count, operations.size(),
                      joined(refused->codes));
    return Error::make("CloudKit refused " + std::to_string(refused->count) + " of " +
                       std::to_string(operations.size()) + " new records");
  }
  return {};
}

Error BookmarkService::applyWithReLogin(std::span<const std::string> operations) {
  Error e = applyOnce(operations);
  if (!e.is(protocol::HostErrorUnauthorized)) return e;
  diag::log().info("CloudKit did not accept the session: signing in again");
  if (Error relogin = login_.ReLogin()) {
    diag::log().warn("re-login failed: {}", relogin.message());
    return e;
  }
  return applyOnce(operations);
}

Error BookmarkService::ApplyBookmarkOperations(const std::vector<std::string>& operations) {
  const std::span<const std::string> all(operations);
  size_t start = 0;
  do {
    const size_t count = std::min(kMaxOperationsPerCall, all.size() - start);
    if (Error e = applyWithReLogin(all.subspan(start, count))) {
      if (start > 0) diag::log().error("{} of {} new records were sent before the failure", start, all.size());
      return e;
    }
    start += count;
  } while (start < all.size());
  return {};
}

}  // namespace mf::bookmarks
