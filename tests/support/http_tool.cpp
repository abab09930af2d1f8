// Test tool: sends one request described as JSON on standard input with the
// HTTP client and prints the outcome as JSON on standard output.
//
// Input:  {"method", "url", "headers": [[name, value], ...], "body",
//          "cookies": bool, "readBody": bool, "maxRedirects", "headerTimeoutMs",
//          "totalTimeoutMs", "proxy": bool, "lookup": [header names]}
// Output: {"status", "headers": [[name, value], ...], "body", "url", "error",
//          "lookup": {name: value}, "storeCalls": [...]}
//
// With "cookies" the client gets an in-memory store that keeps cookies by the
// host of the URL that set them and records every call made to it. With
// "jar" it gets a session cookie jar (no cookie file), whose JSON form is
// printed as "jar".
#include <curl/curl.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/context.hpp"
#include "common/json.hpp"
#include "common/jsonwriter.hpp"
#include "config/settings.hpp"
#include "cookiejar/jar.hpp"
#include "http/curltransport.hpp"
#include "platform/clock.hpp"

namespace {

using mf::json::Ordered;
using mf::json::Value;

std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string out(host);
  curl_free(host);
  return out;
}

class MemoryStore : public mf::http::CookieStore {
 public:
  std::vector<mf::http::Cookie> Cookies(const std::string& url) override {
    const auto& list = byHost_[hostOf(url)];
    Ordered returned = Ordered::array();
    for (const auto& c : list) returned.push_back(Ordered::array({c.Name, c.Value}));
    Ordered call;
    call["call"] = "Cookies";
    call["url"] = url;
    call["returned"] = returned;
    calls_.push_back(call);
    return list;
  }

  void SetCookies(const std::string& url, const std::vector<mf::http::Cookie>& cookies) override {
    Ordered given = Ordered::array();
    auto& list = byHost_[hostOf(url)];
    for (const auto& c : cookies) {
      Ordered o;
      o["name"] = c.Name;
      o["value"] = c.Value;
      o["domain"] = c.Domain;
      o["path"] = c.Path;
      o["expires"] = c.Expires ? Ordered(c.Expires->seconds) : Ordered(nullptr);
      o["maxAge"] = c.MaxAge;
      o["secure"] = c.Secure;
      o["httpOnly"] = c.HttpOnly;
      given.push_back(o);
      std::erase_if(list, [&](const mf::http::Cookie& old) { return old.Name == c.Name; });
      if (c.MaxAge >= 0) {
        mf::http::Cookie kept;
        kept.Name = c.Name;
        kept.Value = c.Value;
        list.push_back(kept);
      }
    }
    Ordered call;
    call["call"] = "SetCookies";
    call["url"] = url;
    call["cookies"] = given;
    calls_.push_back(call);
  }

  const Ordered& calls() const { return calls_; }

 private:
  std::map<std::string, std::vector<mf::http::Cookie>> byHost_;
  Ordered calls_ = Ordered::array();
};

template <class T>
T field(const Value& in, const char* key, T fallback) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return fallback;
  return it->get<T>();
}

int run() {
  std::ostringstream read;
  read << std::cin.rdbuf();
  const std::string text = std::move(read).str();
  auto parsed = mf::json::parse(text);
  if (!parsed) {
    std::cerr << "http_tool: " << parsed.error().message() << "\n";
    return 2;
  }
  const Value& in = *parsed;

  mf::http::Request request;
  request.method = field<std::string>(in, "method", "POST");
  request.url = field<std::string>(in, "url", "");
  request.body = field<std::string>(in, "body", "");
  if (auto it = in.find("headers"); it != in.end() && it->is_array()) {
    for (const auto& h : *it) request.headers.push_back({h.at(0).get<std::string>(), h.at(1).get<std::string>()});
  }

  // The program's own transport options: its trust anchors and User-Agent.
  mf::http::CurlOptions options = mf::app::curlOptions(mf::config::load(mf::config::processEnvironment));
  options.maxRedirects = field<int>(in, "maxRedirects", options.maxRedirects);
  request.readBody = field<bool>(in, "readBody", true);
  request.timeouts.headerMs = field<long>(in, "headerTimeoutMs", 0);
  request.timeouts.totalMs = field<long>(in, "totalTimeoutMs", 0);
  // Tests talk to loopback stand-ins: a proxy of the environment only when asked for.
  request.useProxy = field<bool>(in, "proxy", false);

  MemoryStore store;
  std::unique_ptr<mf::cookiejar::Jar> jar;
  mf::http::CookieStore* cookies = field<bool>(in, "cookies", false) ? &store : nullptr;
  if (field<bool>(in, "jar", false)) {
    auto made = mf::cookiejar::New(
        mf::cookiejar::Options{mf::cookiejar::builtinPublicSuffixList(), {}, mf::platform::systemNow});
    if (!made) {
      std::cerr << "http_tool: " << made.error().message() << "\n";
      return 2;
    }
    jar = std::move(*made);
    cookies = jar.get();
  }
  request.cookies = cookies;
  mf::http::CurlTransport transport(options);
  auto result = transport.Do(request);

  Ordered out;
  if (result) {
    out["status"] = result->status;
    Ordered headers = Ordered::array();
    for (const auto& h : result->headers) headers.push_back(Ordered::array({h.name, h.value}));
    out["headers"] = headers;
    out["body"] = result->body;
    out["url"] = result->url;
    out["error"] = "";
    Ordered lookup = Ordered::object();
    if (auto it = in.find("lookup"); it != in.end() && it->is_array()) {
      for (const auto& name : *it) lookup[name.get<std::string>()] = result->header(name.get<std::string>());
    }
    out["lookup"] = lookup;
  } else {
    out["status"] = 0;
    out["error"] = result.error().message();
  }
  out["storeCalls"] = store.calls();
  if (jar) {
    auto marshalled = jar->MarshalJSON();
    out["jar"] = mf::json::parse(marshalled ? *marshalled : "null").valueOr(mf::json::Value());
  }
  std::cout << mf::json::write(out) << "\n";
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "http_tool: " << e.what() << "\n";
    return 2;
  }
}
