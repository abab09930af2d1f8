#include "http/curltransport.hpp"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "config/diag.hpp"
#include "http/redirect.hpp"
#include "http/setcookie.hpp"
#include "http/trust.hpp"
#include "platform/process.hpp"

namespace mf::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Each libcurl type has its own release function; paired with unique_ptr below, these free the
// resource on every early return and on exceptions.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// curl_global_init runs once and its result is kept, so a failure is reported to every later call
// rather than retried. Threads that arrive meanwhile wait in call_once and then read the finished
// rc.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] {
    // libcurl writes the TLS session secrets to the file SSLKEYLOGFILE
    // names, which would let anyone who reads it decrypt the sign-in: the
    // variable goes before libcurl starts and reads it.
    platform::unsetEnvironment("SSLKEYLOGFILE");
    rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  return rc;
}

// A token of RFC 9110: what header names and methods are made of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::equalFoldAscii(h.name, name)) return true;
  }
  return false;
}

// A body that is not wanted, announced as at most this long, is read and
// dropped, so that its connection can serve the command's next call; any
// other ends the transfer, and its connection, at its first byte.
constexpr uint64_t kDroppedBodyBytes = 64 * 1024;

// Other 3xx statuses, such as 300 and 304, are not followed and go back to the caller as results.
bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL for the diagnostic log: no query, no fragment.
std::string forLog(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// Returns "" both when the URL lacks the part and when libcurl fails. CurlText takes over the
// allocated text before it is copied, so it is freed even if the copy throws.
std::string part(CURLU* u, CURLUPart which, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
  CurlText text(out);
  return std::string(text.get());
}

// Checks an absolute http(s) URL and returns its origin.
Result<Origin> parseUrl(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return Error::make("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error::make(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  // CURLU_DEFAULT_PORT fills in a missing port: an https URL without one gets "443" and so has the
  // same origin as one that spells out ":443".
  Origin p{part(u.get(), CURLUPART_SCHEME), part(u.get(), CURLUPART_HOST),
           part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // Origin compares its strings exactly, so case must be levelled here.
  for (char& c : p.scheme) c = text::lowerAscii(c);
  for (char& c : p.host) c = text::lowerAscii(c);
  if (p.scheme != "http" && p.scheme != "https") return Error::make("unsupported URL scheme \"" + p.scheme + "\"");
  return p;
}

// The Location of a redirect resolved against the URL it answered.
Result<std::string> resolve(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u) return Error::make("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return Error::make(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  // Setting a URL on a handle that already holds one resolves a relative reference against it:
  // with a base path of /a/b, the location "c" gives /a/c. The flags let a location with raw
  // spaces through by encoding them.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return Error::make(std::string("invalid redirect location: ") + curl_url_strerror(rc));
  }
  std::string out = part(u.get(), CURLUPART_URL);
  if (out.empty()) return Error::make("invalid redirect location");
  return out;
}

// What one request/response exchange collects, shared with the callbacks.
struct Hop {
  // Call::run fills in the fields down to start before the transfer; the callbacks write the ones
  // after it.
  bool readBody = true;
  long headerTimeoutMs = 0;
  uint64_t maxBodyBytes = 0;
  const BodySink* sink = nullptr;
  SteadyClock::time_point start;

  long status = 0;
  std::vector<Header> headers;
  bool headersDone = false;  // the head of the final (non-1xx) response is in
  bool redirect = false;     // a redirect the client follows
  bool dropBody = false;     // readBody false, and the body is short enough to read and drop
  std::string body;
  uint64_t bodyBytes = 0;
  bool headerTimedOut = false;
  bool bodyTooLarge = false;
  Error sinkError;
};

// Whether the head announces a body of at most kDroppedBodyBytes.
bool announcedShort(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (!text::equalFoldAscii(h.name, "Content-Length")) continue;
    if (h.value.empty() || h.value.size() > 7) return false;
    uint64_t n = 0;
    for (char c : h.value) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n <= kDroppedBodyBytes;
  }
  return false;
}

size_t onHeader(char* data, size_t size, size_t count, void* userp) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  const size_t len = size * count;
  try {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new response head (after a 1xx, say).
      hop->headers.clear();
      hop->headersDone = false;
      hop->dropBody = false;
      hop->redirect = false;
      hop->status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        long code = 0;
        size_t i = sp + 1;
        for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
        if (i == sp + 4) hop->status = code;
      }
      return len;
    }
    if (hop->headersDone) return len;  // trailers are not part of the response head
    if (line.empty()) {
      if (hop->status >= 200) {
        hop->headersDone = true;
        bool hasLocation = false;
        for (const auto& h : hop->headers) {
          if (text::equalFoldAscii(h.name, "Location") && !h.value.empty()) hasLocation = true;
        }
        hop->redirect = isRedirectStatus(hop->status) && hasLocation;
        if (!hop->readBody) hop->dropBody = announcedShort(hop->headers);
      }
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded continuation
      if (!hop->headers.empty()) {
        auto& last = hop->headers.back().value;
        if (!last.empty()) last += ' ';
        last += text::trimSpaceTab(line);
      }
      return len;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    hop->headers.push_back({std::string(text::trimSpaceTab(line.substr(0, colon))),
                            std::string(text::trimSpaceTab(line.substr(colon + 1)))});
    return len;
  } catch (...) {
    return 0;  // ends the transfer with an error
  }
}

size_t onBody(char* data, size_t size, size_t count, void* userp) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  const size_t len = size * count;
  if (hop->redirect) return len;  // a redirect's body is read and dropped
  if (!hop->readBody) {
    return hop->dropBody ? len : 0;  // less than given ends the transfer
  }
  hop->bodyBytes += len;
  if (hop->maxBodyBytes > 0 && hop->bodyBytes > hop->maxBodyBytes) {
    hop->bodyTooLarge = true;
    return 0;
  }
  try {
    if (hop->sink != nullptr && *hop->sink) {
      hop->sinkError = (*hop->sink)(std::string_view(data, len));
      return hop->sinkError ? 0 : len;
    }
    hop->body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

// libcurl calls this repeatedly during a transfer, even when no data moves. The wait is measured
// from just before curl_easy_perform, so connecting and sending the body count towards the header
// timeout.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  if (hop->headersDone || hop->headerTimeoutMs <= 0) return 0;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - hop->start);
  if (waited.count() >= hop->headerTimeoutMs) {
    hop->headerTimedOut = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

class Call {
 public:
  Call(const CurlOptions& options, const Request& request, CURL* easy)
      : easy_(easy),
        options_(options),
        request_(request),
        cookies_(request.cookies),
        method_(request.method),
        url_(request.url),
        headers_(request.headers),
        body_(request.body) {}

  Result<Response> run();

 private:
  // Errors reach the diagnostic log: the URL without its query (clientId,
  // dsid) or fragment.
  Error fail(std::string_view what) const {
    return Error::make(method_ + " " + forLog(url_) + ": " + std::string(what));
  }
  Error checkRequest() const;
  Result<HeaderList> headerList();
  Error applyOptions(CURL* h, Hop& hop, const curl_slist* list, long timeoutMs);
  void handCookies(const std::vector<Header>& headers);
  Error followRedirect(long status, const std::string& location);

  CURL* easy_;  // the caller's; each hop resets its options
  // Both are references and must outlive the Call; Do holds them for the whole run.
  const CurlOptions& options_;
  const Request& request_;
  CookieStore* cookies_;
  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::string body_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Once before the first hop is enough, because a redirect only sets the method to GET and removes
// headers. A line break inside a name or value would otherwise begin another header on the wire.
Error Call::checkRequest() const {
  if (!isToken(method_)) return fail("invalid method");
  for (const auto& h : headers_) {
    if (!isToken(h.name)) return fail("invalid header field name \"" + h.name + "\"");
    if (text::hasControl(h.value)) return fail("invalid header field value for \"" + h.name + "\"");
  }
  return {};
}

// Built anew for each hop, since the store must be asked about the current url_. Its cookies go
// only into the list, never into headers_, so those chosen for one hop are not carried over to the
// next.
Result<HeaderList> Call::headerList() {
  std::string storeCookies;
  if (cookies_ != nullptr) {
    for (const Cookie& c : cookies_->Cookies(url_)) {
      // A cookie that cannot travel in a header is left out rather than sent broken.
      if (c.Name.empty() || text::hasControl(c.Name) || text::hasControl(c.Value)) continue;
      if (!storeCookies.empty()) storeCookies += "; ";
      storeCookies += c.Name + "=" + c.Value;
    }
  }

  HeaderList list;
  auto add = [&](const std::string& line) -> bool {
    // On failure the list is left as it was; on success the head may be new.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)list.release();
    // Without the release above, reset would free the very nodes that head still leads to.
    list.reset(head);
    return true;
  };

  bool cookieMerged = false;
  for (const auto& h : headers_) {
    std::string value = h.value;
    // A request header "a=1" and a store cookie "b=2" go out as "a=1; b=2". Only the first Cookie
    // header is merged; further ones go out unchanged.
    if (!cookieMerged && !storeCookies.empty() && text::equalFoldAscii(h.name, "Cookie")) {
      // One Cookie header: the store's cookies join the one the request brings.
      value = value.empty() ? storeCookies : value + "; " + storeCookies;
      cookieMerged = true;
    }
    // "Name;" is how libcurl is told to send a header with an empty value.
    if (!add(value.empty() ? h.name + ";" : h.name + ": " + value)) return fail("out of memory");
  }
  bool ok = true;
  if (!cookieMerged && !storeCookies.empty()) ok = ok && add("Cookie: " + storeCookies);
  if (!hasHeader(headers_, "User-Agent") && !options_.userAgent.empty()) {
    ok = ok && add("User-Agent: " + options_.userAgent);
  }
  // "Name:" keeps libcurl from sending a header of its own making.
  if (!hasHeader(headers_, "Expect")) ok = ok && add("Expect:");
  if (!hasHeader(headers_, "Accept")) ok = ok && add("Accept:");
  if (!hasHeader(headers_, "Content-Type")) ok = ok && add("Content-Type:");
  if (!ok) return fail("out of memory");
  return list;
}

// The handle keeps pointers to errorBuffer_, body_, hop and list, not copies, so all of them must
// stay in place until curl_easy_perform returns.
Error Call::applyOptions(CURL* h, Hop& hop, const curl_slist* list, long timeoutMs) {
  errorBuffer_[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Otherwise a proxy's 200 answer to CONNECT would reach onHeader and set headersDone before the
  // real server had replied.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // What keeps the call safe must take effect, or the call does not go out.
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Each redirect must come back to run(), where applyRedirect can refuse it or strip the request.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK && !options_.caFile.empty()) {
    rc = useOnlyCaFile(h, options_.caFile.c_str());
  } else if (rc == CURLE_OK) {
    useSystemTrustAnchors(h);
  }
  if (rc != CURLE_OK) return fail(std::string("cannot set up the transfer: ") + curl_easy_strerror(rc));
  // An empty string, unlike an unset option, also overrides proxy variables in the environment.
  if (!request_.useProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request_.timeouts.connectMs);
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (request_.timeouts.headerMs > 0) {
    // Progress calls are off by default; without this onProgress would not run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  }

  // NOBODY tells libcurl that no body follows; with HEAD set as a custom method it could wait for
  // one.
  if (method_ == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method_ == "GET" && body_.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Other methods, and a GET with a body, are built as a POST whose verb is then replaced. The
    // explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
    if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  return {};
}

// Must run before followRedirect, while url_ is still the URL that set the cookies. Lines that
// parseSetCookie rejects are skipped, and the store is not called when none remain.
void Call::handCookies(const std::vector<Header>& headers) {
  if (cookies_ == nullptr) return;
  std::vector<Cookie> set;
  for (const auto& h : headers) {
    if (!text::equalFoldAscii(h.name, "Set-Cookie")) continue;
    if (auto c = parseSetCookie(h.value)) set.push_back(std::move(*c));
  }
  if (!set.empty()) cookies_->SetCookies(url_, set);
}

Error Call::followRedirect(long status, const std::string& location) {
  auto from = parseUrl(url_);
  if (!from) return fail(from.error().message());
  auto next = resolve(url_, location);
  if (!next) return fail(next.error().message());
  auto to = parseUrl(*next);
  if (!to) return fail("redirect to an unusable URL: " + to.error().message());

  // Moved out for applyRedirect to change and moved back even on a refusal, because the error
  // message needs method_.
  HopRequest hop{std::move(method_), std::move(headers_), std::move(body_)};
  Error refused = applyRedirect(hop, status, *from, *to);
  method_ = std::move(hop.method);
  headers_ = std::move(hop.headers);
  body_ = std::move(hop.body);
  if (refused) return wrap(method_ + " " + forLog(url_), refused);
  // Changes last, so that the failures above name the URL that sent the redirect.
  url_ = std::move(*next);
  return {};
}

Result<Response> Call::run() {
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    return fail(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
  }
  if (Error e = checkRequest()) return e;
  if (easy_ == nullptr) return fail("cannot create a libcurl handle");
  // The handle outlives the call: nothing of the call (its buffers, its
  // callbacks' data) stays set on it.
  struct ResetAfter {
    CURL* easy;
    ~ResetAfter() { curl_easy_reset(easy); }
  } resetAfter{easy_};

  const auto began = SteadyClock::now();
  for (int redirects = 0;; ++redirects) {
    auto parsed = parseUrl(url_);
    if (!parsed) return fail(parsed.error().message());
    // Plain http would show the sign-in, the session and the update to
    // anyone on the way.
    if (parsed->scheme != "https") {
      return wrap(method_ + " " + forLog(url_), refusedDestination("plain http: only https is spoken"));
    }

    long timeoutMs = 0;
    const long totalMs = request_.timeouts.totalMs;
    if (totalMs > 0) {
      const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began).count();
      timeoutMs = totalMs - static_cast<long>(used);
      if (timeoutMs <= 0) return fail("timeout: the call took longer than " + std::to_string(totalMs) + " ms");
    }

    auto list = headerList();
    if (!list) return list.error();
    Hop hop;
    hop.readBody = request_.readBody;
    hop.headerTimeoutMs = request_.timeouts.headerMs;
    hop.maxBodyBytes = request_.maxBodyBytes;
    hop.sink = &request_.bodySink;

    curl_easy_reset(easy_);  // the connection cache survives for the next hop and the next call
    if (Error e = applyOptions(easy_, hop, list->get(), timeoutMs)) return e;
    hop.start = SteadyClock::now();
    const CURLcode rc = curl_easy_perform(easy_);

    // Cookies set by any response head that arrived count, even when the body then fails.
    if (hop.headersDone) handCookies(hop.headers);

    // Once the head is in, a broken body only matters when the body is wanted.
    if (rc != CURLE_OK && !(hop.headersDone && (hop.redirect || !request_.readBody))) {
      diag::log().debug("http: {} {}: transfer failed ({})", method_, forLog(url_), static_cast<int>(rc));
      if (hop.headerTimedOut) {
        return fail("timeout awaiting response headers (" + std::to_string(request_.timeouts.headerMs) + " ms)");
      }
      if (hop.bodyTooLarge) return wrap(method_ + " " + forLog(url_), ErrBodyTooLarge);
      if (hop.sinkError) return wrap(method_ + " " + forLog(url_), hop.sinkError);
      std::string what = curl_easy_strerror(rc);
      if (errorBuffer_[0] != '\0' && what != errorBuffer_) what += std::string(": ") + errorBuffer_;
      return fail(what);
    }
    diag::log().debug("http: {} {} -> {}", method_, forLog(url_), hop.status);

    if (hop.redirect) {
      if (redirects >= options_.maxRedirects) {
        return fail("stopped after " + std::to_string(options_.maxRedirects) + " redirects");
      }
      std::string location;
      for (const auto& h : hop.headers) {
        if (text::equalFoldAscii(h.name, "Location")) {
          location = h.value;
          break;
        }
      }
      if (Error e = followRedirect(hop.status, location)) return e;
      continue;
    }

    Response r;
    r.status = hop.status;
    r.headers = std::move(hop.headers);
    r.body = std::move(hop.body);
    r.url = url_;
    return r;
  }
}

}  // namespace

struct CurlTransport::Shared {
  EasyHandle easy;
};

CurlTransport::CurlTransport(CurlOptions options) : options_(std::move(options)) {}

CurlTransport::~CurlTransport() = default;

Result<Response> CurlTransport::Do(const Request& request) {
  try {
    std::unique_lock<std::mutex> inUse(sharedInUse_, std::try_to_lock);
    EasyHandle own;
    CURL* easy = nullptr;
    if (inUse.owns_lock()) {
      if (!shared_ && globalInit() == CURLE_OK) {
        if (EasyHandle made(curl_easy_init()); made) shared_ = std::make_unique<Shared>(Shared{std::move(made)});
      }
      if (shared_) easy = shared_->easy.get();
    } else {
      if (globalInit() == CURLE_OK) own.reset(curl_easy_init());
      easy = own.get();
    }
    Call call(options_, request, easy);
    return call.run();
  } catch (const std::exception& e) {
    return Error::make(request.method + " " + forLog(request.url) + ": " + e.what());
  }
}

Result<Origin> originOf(const std::string& url) { return parseUrl(url); }

}  // namespace mf::http
