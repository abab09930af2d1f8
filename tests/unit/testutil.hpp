// What the unit tests share: a scoped temporary directory, a store in it,
// a capture of the diagnostic log, and an HTTP transport that answers from a
// script and records what it was sent.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "config/diag.hpp"
#include "http/setcookie.hpp"
#include "http/transport.hpp"
#include "platform/keeper.hpp"
#include "store/store.hpp"

namespace mf::testutil {

namespace fs = std::filesystem;

// A new empty directory, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mf-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline constexpr const char* kStoreKey = "Kx7!pQ2#vB9@mZ4$";

// Sets an environment variable (unsets it for nullptr) for the scope, and
// puts the old value back; the time-zone rules are reread on both sides.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A keeper that gives no key out: its keyring is locked. A store that asks
// it fails every access and stays as it is.
class LockedKeeper final : public platform::KeyKeeper {
 public:
  Result<std::string> Fetch(const std::string&, platform::KeyPlace) override { return platform::ErrKeyLocked; }
  Result<platform::FoundKey> Lookup(const std::string&, platform::KeyPlace) override { return platform::ErrKeyLocked; }
  Result<platform::KeyPlace> Keep(const std::string&, std::string_view) override { return platform::ErrKeyLocked; }
  void Uncache(const std::string&) override {}
  Result<std::vector<std::string>> Forget(const std::string&, platform::KeyPlace) override {
    return platform::ErrKeyLocked;
  }
};

// The keeper of the stores under root: the system's key files in root/keys,
// never the Secret Service or the kernel's keyring of the user running the tests.
inline std::shared_ptr<platform::KeyKeeper> testKeeper(const fs::path& root) {
  platform::KeeperOptions options;
  options.storeDir = root / store::kStoreDirName;
  options.keyFileDir = root / "keys";
  options.cacheLifetime = std::chrono::seconds(0);
  options.secretService = false;
  return platform::systemKeeper(options, platform::systemFiles());
}

// The store "data.db" inside root, its key in root/keys. With a key other
// than kStoreKey, the same store as seen by a process whose keyring is
// locked: every access fails (platform::ErrKeyLocked) and nothing changes.
inline store::Store makeStore(const fs::path& root, std::string key = kStoreKey) {
  store::OpenOptions options;
  options.dir = root / store::kStoreDirName;
  options.legacyKey = kStoreKey;
  options.keeper = key == kStoreKey ? testKeeper(root) : std::make_shared<LockedKeeper>();
  return store::Store(options);
}

// Collects what the program's log receives while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    diag::log().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = diag::log().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An HTTP transport that answers each call from a script. Answers are queued
// per URL fragment: a call takes the first queued answer whose fragment its
// URL contains (a fragment that ends in "$" must end the URL). Like the real transport it asks the request's cookie store
// before the call and hands it the cookies that the answer's "Set-Cookie"
// headers set. A call without an answer fails.
class ScriptedTransport final : public http::Transport {
 public:
  struct Answer {
    long status = 200;
    std::vector<http::Header> headers;
    std::string body;
    Error error;  // set: the call fails with it (after cookies were asked)
  };

  // What one call sent.
  struct Sent {
    std::string method, url, body;
    std::vector<http::Header> headers;
    std::string cookies;  // the "Cookie" header the cookie store gave, "" for none
    http::Timeouts timeouts;
    bool useProxy = true;
    uint64_t maxBodyBytes = 0;

    // The first value of a header, names compared ignoring case; "" when missing.
    std::string header(std::string_view name) const {
      http::Response r;
      r.headers = headers;
      return r.header(name);
    }
  };

  void answer(std::string urlFragment, Answer a) { script_.push_back({std::move(urlFragment), std::move(a)}); }

  Result<http::Response> Do(const http::Request& request) override {
    Sent s{request.method, request.url,      request.body,        request.headers, {},
           request.timeouts, request.useProxy, request.maxBodyBytes};
    if (request.cookies != nullptr) {
      for (const auto& c : request.cookies->Cookies(request.url)) {
        if (!s.cookies.empty()) s.cookies += "; ";
        s.cookies += c.Name + "=" + c.Value;
      }
    }
    sent.push_back(s);
    auto it = std::find_if(script_.begin(), script_.end(), [&](const auto& entry) {
      const std::string& fragment = entry.first;
      if (fragment.ends_with('$')) return request.url.ends_with(std::string_view(fragment).substr(0, fragment.size() - 1));
      return request.url.find(fragment) != std::string::npos;
    });
    if (it == script_.end()) return Error::make("no scripted answer for " + request.method + " " + request.url);
    Answer a = std::move(it->second);
    script_.erase(it);

    if (request.cookies != nullptr) {
      std::vector<http::Cookie> set;
      for (const auto& h : a.headers) {
        if (text::equalFoldAscii(h.name, "Set-Cookie")) {
          if (auto c = http::parseSetCookie(h.value)) set.push_back(std::move(*c));
        }
      }
      if (!set.empty()) request.cookies->SetCookies(request.url, set);
    }
    if (a.error) return a.error;
    if (request.maxBodyBytes > 0 && a.body.size() > request.maxBodyBytes) return http::ErrBodyTooLarge;
    http::Response r;
    r.status = a.status;
    r.headers = std::move(a.headers);
    r.url = request.url;
    if (request.bodySink) {
      if (Error e = request.bodySink(a.body)) return e;
    } else if (request.readBody) {
      r.body = std::move(a.body);
    }
    return r;
  }

  // Answers still waiting for a call.
  size_t unused() const { return script_.size(); }

  std::vector<Sent> sent;

 private:
  std::deque<std::pair<std::string, Answer>> script_;
};

// A scripted answer: status, body and headers.
inline ScriptedTransport::Answer answer(long status, std::string body, std::vector<http::Header> headers = {}) {
  ScriptedTransport::Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

}  // namespace mf::testutil
