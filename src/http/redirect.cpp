/*
 * Decides what a redirect does to a request: applyRedirect refuses a target off https, then turns
 * the method into GET where the status asks for it, and only then compares origins. The order
 * matters: a POST answered with 302 has lost its body by then and may go to another origin, while
 * one answered with 307 is refused.
 */
#include "http/redirect.hpp"

#include <memory>

#include "common/text.hpp"

namespace mf::http {
namespace {

void removeHeader(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return text::equalFoldAscii(h.name, name); });
}

}  // namespace

Error refusedDestination(const std::string& what) {
  return Error::fromInfo(std::make_shared<RefusedDestination>("refused " + what));
}

bool isIdentityHeader(std::string_view name) {
  for (std::string_view fixed : {"Cookie", "Authorization", "Proxy-Authorization", "Host", "scnt"}) {
    if (text::equalFoldAscii(name, fixed)) return true;
  }
  // Apple's session, sign-in and trust headers (X-Apple-ID-Session-Id,
  // X-Apple-Session-Token, X-Apple-TwoSV-Trust-Token, ...) and its client
  // description all start so.
  constexpr std::string_view kApple = "X-Apple-";
  return name.size() >= kApple.size() && text::equalFoldAscii(name.substr(0, kApple.size()), kApple);
}

Error applyRedirect(HopRequest& request, long status, const Origin& from, const Origin& to) {
  if (to.scheme != "https") {
    return refusedDestination("a redirect to " + to.scheme + "://" + to.host + ":" + to.port +
                              ": only https is followed");
  }
  // A PUT keeps its method and body on 301 or 302 but becomes a GET on 303.
  const bool toGet = ((status == 301 || status == 302) && request.method == "POST") ||
                     (status == 303 && request.method != "GET" && request.method != "HEAD");
  if (toGet) {
    request.method = "GET";
    request.body.clear();
    removeHeader(request.headers, "Content-Type");
    removeHeader(request.headers, "Content-Length");
  }
  if (from == to) return {};
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    return refusedDestination("a redirect (" + std::to_string(status) + ") to another origin, " + to.host + ":" +
                              to.port + ": it would repeat the " + request.method + " request there");
  }
  // Headers that isIdentityHeader does not name, such as Accept or User-Agent, still go to the new
  // origin.
  std::erase_if(request.headers, [](const Header& h) { return isIdentityHeader(h.name); });
  return {};
}

}  // namespace mf::http
