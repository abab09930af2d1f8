// What a redirect may do to a request. Every call of the program follows
// these rules, whatever its caller:
//  - a redirect goes to https only, never down to http nor to another scheme;
//  - 301 and 302 turn a POST into a GET, 303 anything but GET and HEAD; the
//    body and what describes it are dropped; 307 and 308 keep method and body;
//  - to another origin (scheme, host or port) nothing but the URL travels: a
//    request that would still carry a body or a method other than GET and
//    HEAD is refused (a 307 or 308 from a POST, say), and the headers that
//    identify the caller to the first server (Cookie, Authorization, Host,
//    scnt, X-Apple-*) are dropped. The cookie store decides anew which of its
//    cookies the new origin gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/transport.hpp"

namespace mf::http {

// The kind of error of a call refused because of where it would go: a URL or
// a redirect off https, or a body or method carried to another origin by a
// redirect. Find it with Error::find<RefusedDestination>().
class RefusedDestination final : public ErrorInfo {
 public:
  using ErrorInfo::ErrorInfo;
};

// An error of that kind with the message "refused " + what.
Error refusedDestination(const std::string& what);

// Where a URL leads: scheme and host in lower case, the port as digits with
// the scheme's default filled in.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http or https URL, or why it has none.
Result<Origin> originOf(const std::string& url);

// A request as it goes out on one hop of a call.
struct HopRequest {
  std::string method;
  std::vector<Header> headers;
  std::string body;
};

// Whether a header identifies the caller to the server it was meant for, and
// so never goes to another origin.
bool isIdentityHeader(std::string_view name);

// Turns request into what a redirect with this status (301, 302, 303, 307 or
// 308) from an answer of `from` to a URL of `to` asks for, or refuses it with
// a RefusedDestination (request is then not to be sent).
Error applyRedirect(HopRequest& request, long status, const Origin& from, const Origin& to);

}  // namespace mf::http
