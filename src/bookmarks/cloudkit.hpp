// How the host reads CloudKit's answers to its two calls.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mf::bookmarks::cloudkit {

// 401, and 421 ("authentication required"): the session is not accepted,
// and a new sign-in may help.
bool sessionRefused(long status);

// Whether the status is one of success (200-299).
inline bool successful(long status) { return status >= 200 && status <= 299; }

// CloudKit's "serverErrorCode" in a JSON error body, as a log may show it:
// letters, digits and "_" only, bounded; "" when there is none.
std::string serverErrorCode(std::string_view body);

// The error for an answer outside 200-299, naming the call, the status and
// CloudKit's error code: "CloudKit changes/zone answered 503 TRY_AGAIN_LATER".
Error failedAnswer(std::string_view call, long status, std::string_view body);

// A code from outside, made safe for a log line: letters, digits and "_"
// kept, anything else "?", at most 64 characters.
std::string loggable(std::string_view code);

}  // namespace mf::bookmarks::cloudkit
