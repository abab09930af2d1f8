// Writing to the bookmark zone: "create" operations, and the records-modify
// calls that carry them.
#include <algorithm>
#include <cmath>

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

// The value comes before its type in every field built here; the text must already be encoded as
// the type asks, since nothing is converted.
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

// The error dictionary of one item of a records/modify answer (an object).
ItemError itemError(const json::Value& record) {
  ItemError out;
  json::Reader r(record, "record");
  const json::Value* code = r.find("serverErrorCode");
  // A record without a code, or with a null one, is a created record: the empty result tells the
  // caller so, and any reason beside it is ignored.
  if (code == nullptr || code->is_null()) return out;
  // A code that is no string is kept as its JSON text, so that 5 becomes "5" and is not mistaken
  // for a missing code.
  out.ServerErrorCode = code->is_string() ? code->get<std::string>() : code->dump();
  if (const json::Value* reason = r.find("reason"); reason != nullptr && reason->is_string()) {
    out.Reason = reason->get<std::string>();
  }
  if (const json::Value* wait = r.find("retryAfter"); wait != nullptr && wait->is_number()) {
    const double seconds = wait->get<double>();
    // The range is checked before the cast, which would be undefined for a value outside int64_t.
    // A fraction is rounded up, so 0.5 asks for one second.
    if (seconds >= 0 && seconds < 9.2e18) out.RetryAfter = static_cast<int64_t>(std::ceil(seconds));
  }
  return out;
}

// Whether the code asks for something a repeated call could get: a new
// sign-in, or a wait.
bool repeatable(std::string_view code) {
  return code == "AUTHENTICATION_REQUIRED" || cloudkit::throttlingCode(code);
}

// The failure of a 2xx records/modify answer to `sent` operations, if any: it
// must hold one record object per operation, none of them an error. When
// every record is the same error that a repeated call may mend (a refused
// session, a wait), the call failed as a whole.
Error modifyAnswerFailure(const http::Response& resp, size_t sent) {
  constexpr std::string_view kCall = "records/modify";
  const auto headerWait = cloudkit::retryAfterSeconds(resp.header("Retry-After"));
  auto doc = json::parse(resp.body);
  if (!doc) {
    diag::log().error("CloudKit records/modify answer: {}", doc.error().message());
    return wrap("CloudKit records/modify answer", doc.error());
  }
  const json::Value* records = nullptr;
  if (doc->is_object()) records = json::Reader(*doc, "records/modify answer").find("records");
  if (records == nullptr || !records->is_array()) {
    // A successful status may still carry one error dictionary for the whole call. With a 200 the
    // status decides nothing in failure, so the code alone does: "THROTTLED" with a retryAfter of
    // 5 gives a Throttled error of 5 seconds.
    ItemError whole = cloudkit::readErrorBody(resp.body);
    if (whole.failed()) return cloudkit::failure({kCall, resp.status, {}, std::move(whole), headerWait});
    diag::log().error("CloudKit records/modify answer: no \"records\" list");
    return Error::make("CloudKit records/modify answer: no \"records\" list");
  }
  // The counts must agree before the records are looked at, because the test below for "every
  // record refused" compares with sent. For a call without operations an empty list passes, and
  // the call succeeds.
  if (records->size() != sent ||
      !std::all_of(records->begin(), records->end(), [](const json::Value& r) { return r.is_object(); })) {
    diag::log().error("CloudKit records/modify answered {} items for {} operations, not one record each",
                      records->size(), sent);
    return Error::make("CloudKit records/modify answer: not one record per operation");
  }

  std::vector<ItemError> refused;
  std::vector<std::string> codes;
  for (const auto& record : *records) {
    ItemError e = itemError(record);
    if (!e.failed()) continue;
    std::string code = cloudkit::loggable(e.ServerErrorCode);
    // Each code is listed once, in the order first seen, and at most eight are kept to bound the
    // log line. The refused records are all counted, whatever their codes.
    if (std::find(codes.begin(), codes.end(), code) == codes.end() && codes.size() < 8) codes.push_back(code);
    refused.push_back(std::move(e));
  }
  if (refused.empty()) return {};
  // Repeating sends the same operations again, which is right only when no record was created. If
  // 200 of 200 are "THROTTLED", the call may be repeated; if 199 are, one record exists already
  // and the error must be a plain one. The status is given as 0 so that only the code decides, and
  // the first record's wait stands for all, with the header's as fallback.
  if (refused.size() == sent && codes.size() == 1 && repeatable(refused.front().ServerErrorCode)) {
    return cloudkit::failure({kCall, 0, "record", refused.front(), headerWait});
  }
  std::string joined;
  for (const auto& c : codes) joined += (joined.empty() ? "" : ", ") + c;
  diag::log().error("CloudKit refused {} of {} new records: {}", refused.size(), sent, joined);
  cloudkit::logItemError("CloudKit records/modify: the first refused record, " +
                             cloudkit::loggable(refused.front().ServerErrorCode),
                         refused.front());
  return Error::make("CloudKit refused " + std::to_string(refused.size()) + " of " + std::to_string(sent) +
                     " new records");
}

}  // namespace

std::string modifyRequest(std::span<const std::string> operations) {
  // The fixed text around the operations takes 51 bytes, and the extra byte for each operation
  // covers its comma, so the body is built without growing.
  size_t size = 64;
  for (const auto& op : operations) size += op.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"operations\":[";
  for (size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) body += ',';
    // The text goes in unescaped, so each operation must be one complete JSON value, as
    // createOperation returns it. Without operations the list is simply empty.
    body += operations[i];
  }
  body += "],\"zoneID\":{\"zoneName\":\"Bookmarks\"}}";
  return body;
}

Result<std::string> createOperation(const NewBookmark& entry, const std::string& recordName,
                                    const std::string& deviceId, std::optional<int64_t> changeId) {
  json::Ordered position;  // null without a change number
  if (changeId) {
    std::string value = EncodePosition(*changeId, entry.SortValue, deviceId);
    // An empty text is how EncodePosition reports failure. Stopping here keeps a positioned record
    // from going out without its position.
    if (value.empty()) return Error::make("cannot encode the position of a new record");
    position = typed(std::move(value), "BYTES");
  }

  // The type decides which fields go out: a leaf gets its URL and the "TitleURLAndIdentityHash"
  // pair, a list gets the "TitleAndIdentityHash" pair and its Url is ignored, and another type
  // gets only the common fields.
  const bool leaf = entry.RecordType == kLeaf;
  const bool list = entry.RecordType == kList;
  json::Ordered fields = json::Ordered::object();
  if (leaf) fields["TitleURLAndIdentityHash_generation"] = number(1);
  fields["ParentAndPosition_generation"] = number(1);
  if (leaf) fields["TitleURLAndIdentityHash_deviceIdentifier"] = typed(deviceId, "STRING");
  fields["ParentAndPosition_deviceIdentifier"] = typed(deviceId, "STRING");
  fields["Title"] = typed(EncodeB64(entry.Title), "ENCRYPTED_BYTES");
  json::Ordered parent;
  parent["recordName"] = entry.ParentId;
  parent["action"] = "NONE";
  fields["ParentFolder"]["value"] = std::move(parent);
  fields["ParentFolder"]["type"] = "REFERENCE";
  fields["Position"] = std::move(position);
  if (leaf) fields["URL"] = typed(EncodeB64(entry.Url), "ENCRYPTED_BYTES");
  if (list) fields["TitleAndIdentityHash_generation"] = number(1);
  if (list) fields["TitleAndIdentityHash_deviceIdentifier"] = typed(deviceId, "STRING");

  json::Ordered record;
  record["recordName"] = recordName;
  record["recordType"] = entry.RecordType;
  record["fields"] = std::move(fields);
  record["deleted"] = false;
  json::Ordered operation;
  operation["operationType"] = "create";
  operation["record"] = std::move(record);
  return json::write(operation);
}

Result<http::Response> BookmarkService::ModifyBookmark(const std::string& databaseUrl, const std::string& clientId,
                                                       const std::string& dsid, http::CookieStore& jar,
                                                       std::string content, icloud::ICloudDomain domain) {
  // Checked before anything is sent, since the address is built by appending to this URL and would
  // otherwise have no host.
  if (databaseUrl.empty()) return Error::make("the stored account information names no CloudKit database");
  auto webOrigin = origin(domain);
  if (!webOrigin) return webOrigin.error();
  const std::string url = databaseUrl + kContainerPath + "/records/modify?remapEnums=true&clientId=" + clientId +
                          "&dsid=" + dsid;
  // No User-Agent of its own: the transport's.
  std::vector<http::Header> headers{
      {"Origin", *webOrigin},
      {"Content-Type", "text/plain;charset=UTF-8"},
  };
  auto resp = icloud::post(http_, url, std::move(headers), std::move(content), jar);
  if (!resp) {
    diag::log().error("CloudKit records/modify failed: {}", resp.error().message());
    return wrap("CloudKit records/modify", resp.error());
  }
  diag::log().info("CloudKit records/modify answered {} ({} bytes)", resp->status, resp->body.size());
  // Only the status is judged here. Errors of single records inside a successful answer are left
  // to modifyAnswerFailure, which applyOnce calls next.
  if (!cloudkit::successful(resp->status)) return cloudkit::failedAnswer("records/modify", *resp);
  return resp;
}

// The body is built anew on each call and then moved away, while the operations are only read.
// That lets Writer::send pass the same span again after a re-login or a wait.
Error BookmarkService::applyOnce(const RequestInfo& info, std::span<const std::string> operations) {
  auto resp = ModifyBookmark(info.databaseUrl, info.clientId, info.dsid, *info.cookieJar, modifyRequest(operations),
                             info.domain);
  if (!resp) return resp.error();
  return modifyAnswerFailure(*resp, operations.size());
}

// The calls of one command, and what they created so far.
class BookmarkService::Writer {
 public:
  Writer(BookmarkService& service, RequestInfo info) : service_(service), info_(std::move(info)) {}

  // One call for the operations (first and last: their record names), made
  // again, the same operations, after a re-login or a wait.
  Error send(std::span<const std::string> operations, const std::string& first, const std::string& last) {
    for (;;) {
      Error failed;
      // The information is missing only when again has cleared it. A failed read is treated like a
      // failed call: it goes to again below, which decides whether another pass is made.
      if (!info_) {
        auto read = service_.sessionInfo();  // only after a re-login
        if (read) {
          info_ = std::move(*read);
        } else {
          failed = read.error();
        }
      }
      if (info_) {
        failed = service_.applyOnce(*info_, operations);
        if (!failed) {
          // The first name is set only while nothing has been created, the last one after every
          // success. After calls of 200 and 50 records the count is 250, with the first name from
          // the first call and the last from the second.
          if (created_ == 0) firstCreated_ = first;
          lastCreated_ = last;
          created_ += operations.size();
          return {};
        }
      }
      if (!service_.again(failed, info_)) return failed;
    }
  }

  // The command's outcome for a failure: once records were created, a plain
  // error (the extension must not take it for a refused session and send
  // them all again), with what was created in the log.
  Error outcome(Error failed) const {
    if (!failed || created_ == 0) return failed;
    diag::log().error("{} new records were created before the failure: the first {}, the last {}", created_,
                      cloudkit::loggable(firstCreated_), cloudkit::loggable(lastCreated_));
    // Only the message of the failure is carried over, not its kind, so neither an unauthorized
    // nor a Throttled error can be recognised in it. If the third call fails after two full ones,
    // the text starts with "400 new records were created".
    return Error::make(std::to_string(created_) + " new records were created, then: " + failed.message());
  }

 private:
  // Held by reference, with the command's re-login and wait counters in it, so a Writer must not
  // outlive the service or the command.
  BookmarkService& service_;
  std::optional<RequestInfo> info_;
  size_t created_ = 0;
  std::string firstCreated_, lastCreated_;
};

Error BookmarkService::CreateBookmarks(size_t positioned, const NewBookmarks& entries) {
  startCommand();
  // Everything from the store first: no call waits on it, and a store that
  // becomes busy later stops nothing.
  std::optional<RequestInfo> info;
  // The same retry rule as in Writer::send applies here, and on the same counters: a re-login
  // spent on this loop is no longer available to the calls that follow.
  while (!info) {
    auto read = sessionInfo();
    if (read) {
      info = std::move(*read);
    } else if (!again(read.error(), info)) {
      return read.error();
    }
  }
  auto device = identity_.TryDeviceId();
  if (!device) return wrap("device identifier", device.error());
  int64_t firstChange = 0;
  if (positioned > 0) {
    // The whole run of numbers is taken at once and only its first is returned; the others follow
    // from it by counting up. Numbers left over after a failure are not given back.
    auto taken = identity_.TakeChangeIds(static_cast<int64_t>(positioned));
    if (!taken) return wrap("change counter", taken.error());
    firstChange = *taken;
  }

  Writer writer(*this, std::move(*info));
  std::vector<std::string> operations;
  operations.reserve(kMaxOperationsPerCall);
  std::string first, last;
  size_t numbered = 0;
  bool sent = false;
  // The batch is cleared even when the call failed. That loses nothing that is still needed,
  // because the error stops the entries and the last flush is skipped.
  auto flush = [&] {
    Error e = writer.send(operations, first, last);
    operations.clear();
    sent = true;
    return e;
  };
  Error failed = entries([&](const NewBookmark& entry) -> Error {
    std::optional<int64_t> change;
    if (entry.SortValue != -1) {
      // Guards the reserved run: a caller that announced fewer positioned records than it delivers
      // gets an error instead of a number that was never taken. Calls already sent by then stay
      // done, and outcome reports them.
      if (numbered == positioned) return Error::make("more positioned records than change numbers taken");
      // Only positioned records use up a number. With a first number of 10 and SortValues 0, -1
      // and 1, the records get 10, none and 11.
      change = firstChange + static_cast<int64_t>(numbered++);
    }
    // The name is chosen here, once for each record and before the call, so a repeated call
    // carries the same name and the log can tell what was created.
    std::string name = identity::newLowerCaseIdentifier();
    auto operation = createOperation(entry, name, *device, change);
    if (!operation) return operation.error();
    if (operations.empty()) first = name;
    last = std::move(name);
    operations.push_back(std::move(*operation));
    // Full batches leave from here, the rest after the loop: 450 records go out as 200, 200 and
    // 50. With exactly 400 the list is empty at the end and sent is true, so no empty call
    // follows.
    return operations.size() == kMaxOperationsPerCall ? flush() : Error();
  });
  // A request without records still makes its one (empty) call.
  if (!failed && (!operations.empty() || !sent)) failed = flush();
  return writer.outcome(std::move(failed));
}

}  // namespace mf::bookmarks
