/*
 * Turns CloudKit's refusals into the host's errors. An answer outside 200-299 enters through
 * failedAnswer, which takes the error dictionary from the body and the wait from the header and
 * hands both to failure; an error found inside a successful answer can go to failure directly.
 * failure logs first, then picks one of three kinds: unauthorized, Throttled with its wait, or
 * plain. Nothing here keeps state between calls.
 */
#include "bookmarks/cloudkit.hpp"

#include <cmath>
#include <limits>

#include "common/jsonreader.hpp"
#include "config/diag.hpp"
#include "protocol/errors.hpp"

namespace mf::bookmarks::cloudkit {
namespace {

// Error bodies are small; anything larger is not one of CloudKit's.
constexpr size_t kMaxErrorBody = 64 * 1024;
// The most of a reason from outside that a log line shows.
constexpr size_t kMaxLoggedReason = 200;

constexpr std::string_view kAuthenticationRequired = "AUTHENTICATION_REQUIRED";
constexpr std::string_view kAccessDenied = "ACCESS_DENIED";

}  // namespace

bool sessionRefused(long status) { return status == 401 || status == 421; }

bool throttlingStatus(long status) { return status == 429 || status == 503; }

bool throttlingCode(std::string_view code) {
  return code == "THROTTLED" || code == "TRY_AGAIN_LATER" || code == "RETRY_LATER";
}

std::optional<int64_t> retryAfterSeconds(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty() || header.size() > 18) return std::nullopt;  // an HTTP date, or past any sensible wait
  int64_t seconds = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    // At most 18 digits get here, so the largest value, 999999999999999999, fits in int64_t and
    // the sum cannot overflow.
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

std::string loggable(std::string_view code) {
  std::string out;
  for (char c : code.substr(0, 64)) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += keep ? c : '?';
  }
  return out;
}

ItemError readErrorBody(std::string_view body) {
  ItemError out;
  if (body.size() > kMaxErrorBody) return out;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return out;
  json::Reader r(*doc, "error answer");
  r.get("serverErrorCode", out.ServerErrorCode);
  r.get("reason", out.Reason);
  if (const json::Value* wait = r.find("retryAfter"); wait != nullptr && wait->is_number()) {
    // Rounding up keeps the host from asking too early: 1.2 becomes 2. The upper bound lies just
    // below the largest int64_t, so the cast stays defined.
    const double seconds = std::ceil(wait->get<double>());
    if (seconds >= 0 && seconds < 9.2e18) out.RetryAfter = static_cast<int64_t>(seconds);
  }
  // An error of the reader drops what was read so far, so no half-read dictionary reaches failure.
  if (r.error()) return ItemError{};
  return out;
}

void logItemError(std::string_view context, const ItemError& error) {
  std::string_view reason(error.Reason);
  diag::log().error("{}, reason {:?}", context, reason.substr(0, kMaxLoggedReason));
  if (error.ServerErrorCode == kAccessDenied) {
    diag::log().error(
        "CloudKit denied access: iCloud data on the web is turned off for this account (\"Access iCloud Data on "
        "the Web\" is off, or Advanced Data Protection keeps the web out); the user can turn it on in the iCloud "
        "settings of an Apple device");
  }
}

Error failure(const Failure& f) {
  const std::string code = loggable(f.error.ServerErrorCode);
  std::string message = "CloudKit " + std::string(f.call);
  if (f.item.empty()) {
    message += " answered " + std::to_string(f.status);
  } else {
    message += ": a " + std::string(f.item) + " of the answer is an error";
  }
  if (!code.empty()) message += " " + code;

  if (f.error.failed()) {
    logItemError(message, f.error);
  } else {
    diag::log().error("{}", message);
  }

  // The refused session is tested before the throttling: a 503 that carries
  // "AUTHENTICATION_REQUIRED" leads to a new sign-in, not to a wait.
  if (sessionRefused(f.status) || f.error.ServerErrorCode == kAuthenticationRequired) {
    return wrap(message, protocol::HostErrorUnauthorized);
  }
  if (throttlingStatus(f.status) || throttlingCode(f.error.ServerErrorCode)) {
    // The body's wait (or the item's) comes first; the header's is the answer's as a whole.
    std::optional<int64_t> wait = f.error.RetryAfter ? f.error.RetryAfter : f.headerWait;
    // A negative wait counts as none named, so a Throttled error holds either no wait or one of
    // zero or more seconds.
    if (wait && *wait < 0) wait.reset();
    return Error::fromInfo(std::make_shared<const Throttled>(message, wait));
  }
  return Error::make(message);
}

Error failedAnswer(std::string_view call, const http::Response& resp) {
  return failure({call, resp.status, {}, readErrorBody(resp.body), retryAfterSeconds(resp.header("Retry-After"))});
}

}  // namespace mf::bookmarks::cloudkit
