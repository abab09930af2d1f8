// How the host reads CloudKit's answers to its two calls: which answers are
// failures, which of those a new sign-in may mend, and which ask the host to
// wait and ask again (and for how long).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bookmarks/page.hpp"
#include "common/error.hpp"
#include "http/transport.hpp"

namespace mf::bookmarks::cloudkit {

// 401, and 421 ("authentication required"): the session is not accepted,
// and a new sign-in may help.
bool sessionRefused(long status);

// Whether the status is one of success (200-299).
inline bool successful(long status) { return status >= 200 && status <= 299; }

// 429 and 503: CloudKit asks to be asked again later.
bool throttlingStatus(long status);

// The error codes that ask to be asked again later: "THROTTLED",
// "TRY_AGAIN_LATER", "RETRY_LATER".
bool throttlingCode(std::string_view serverErrorCode);

// The wait of a Retry-After header in its delta-seconds form; nothing for
// any other text.
std::optional<int64_t> retryAfterSeconds(std::string_view header);

// CloudKit's error dictionary in a JSON error body ("serverErrorCode",
// "reason", "retryAfter"); empty when the body is none (too large, not
// JSON, another shape).
ItemError readErrorBody(std::string_view body);

// The error of an answer that asks the host to wait and ask again. It keeps
// the wait CloudKit named, from the body's "retryAfter" or else the
// Retry-After header: none when it named none.
class Throttled final : public ErrorInfo {
 public:
  Throttled(std::string message, std::optional<int64_t> waitSeconds)
      : ErrorInfo(std::move(message)), waitSeconds_(waitSeconds) {}
  const std::optional<int64_t>& waitSeconds() const { return waitSeconds_; }

 private:
  std::optional<int64_t> waitSeconds_;
};

// What failed, for failure().
struct Failure {
  std::string_view call;              // "changes/zone" or "records/modify"
  long status = 0;                    // the answer's status; 0 for an item of a 2xx answer
  std::string_view item;              // the item that is an error ("zone", "record"); empty for the whole answer
  ItemError error;                    // CloudKit's error dictionary, when there is one
  std::optional<int64_t> headerWait;  // the answer's Retry-After
};

// The error for a failed answer or item, written to the diagnostic log with
// CloudKit's code and reason (bounded, escaped):
//  - 401, 421 or "AUTHENTICATION_REQUIRED": wraps HostErrorUnauthorized;
//  - 429, 503 or a throttling code: a Throttled error with the wait named;
//  - anything else: an error naming the call, the status and the code, such
//    as "CloudKit changes/zone answered 500 INTERNAL_ERROR".
// "ACCESS_DENIED" gets a log line of its own: iCloud data on the web is
// turned off for the account.
Error failure(const Failure& f);

// Writes context with CloudKit's error code and reason (bounded, escaped) to
// the diagnostic log, and for "ACCESS_DENIED" the line that says iCloud data
// on the web is turned off for the account.
void logItemError(std::string_view context, const ItemError& error);

// The failure of a whole answer outside 200-299.
Error failedAnswer(std::string_view call, const http::Response& resp);

// A code or record name from outside, made safe for a log line: letters,
// digits, "_" and "-" kept, anything else "?", at most 64 characters.
std::string loggable(std::string_view code);

}  // namespace mf::bookmarks::cloudkit
