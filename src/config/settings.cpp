#include "config/settings.hpp"

#include <cstdlib>
#include <string>

#include "common/base64.hpp"
#include "common/url.hpp"
#include "config/defaults.hpp"
#include "platform/process.hpp"

namespace mf::config {
namespace {

using Check = bool (*)(std::string_view);

// The default applies only when the lookup returns nothing; an empty string from the lookup
// replaces it. Defaults go through the same check as overrides.
Setting make(const Getenv& getenv, const char* name, const char* fallback, Check check, const char* expected) {
  Setting s;
  s.name = name;
  auto v = getenv(name);
  s.value = v ? *v : std::string(fallback);
  // An empty value skips the check because it means "off" for several settings; load rejects it
  // afterwards for those that need a value.
  if (check != nullptr && !s.value.empty() && !check(s.value)) {
    // The message gives the name and the expected form but not the value, which may be a key.
    s.problem = Error::make("setting " + s.name + " is malformed: expected " + expected);
  }
  return s;
}

bool isHex32(std::string_view v) {
  if (v.size() != 32) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isSwitch(std::string_view v) { return v == "0" || v == "1"; }

}  // namespace

Result<std::string> Setting::get() const {
  // An empty value without a problem counts as success, so callers of optional settings must test
  // for emptiness themselves.
  if (problem) return problem;
  return value;
}

bool isExtensionOrigin(std::string_view origin) {
  constexpr std::string_view prefix = "chrome-extension://";
  // The 33 is 32 letters plus the closing "/": with the 19-character prefix, a valid origin has
  // exactly 52 characters.
  if (!origin.starts_with(prefix) || origin.size() != prefix.size() + 33 || origin.back() != '/') return false;
  for (char c : origin.substr(prefix.size(), 32)) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool isStoreKey(std::string_view key) {
  if (key.size() != 16) return false;
  for (char c : key) {
    // Bytes from 0x80 up fail either way: they are negative where char is signed, and above 0x7e
    // where it is not.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool passwordSignInAllowed(const Settings& settings) {
  return !settings.passwordSignIn.problem && settings.passwordSignIn.value == "1";
}

bool isCount(std::string_view text) {
  // Nine digits give at most 999999999, below the 32-bit signed limit of 2147483647; ten digits
  // could pass it.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isSeconds(std::string_view text) {
  // At most four digits keep n at or below 9999, so the sum cannot overflow. "3600" passes, "3601"
  // fails on value and "00060" on length.
  if (text.empty() || text.size() > 4) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 3600;
}

bool isRequestMib(std::string_view text) {
  if (!isCount(text)) return false;
  const int64_t n = std::stoll(std::string(text));
  return n >= 1 && n <= 4096;
}

uint32_t maxRequestBytes(const Settings& settings) {
  const Setting& s = settings.maxRequestMib;
  const std::string& text = !s.problem && isRequestMib(s.value) ? s.value : std::string(defaults::kMaxRequestMib);
  const uint64_t bytes = static_cast<uint64_t>(std::stoll(text)) << 20;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

Result<int64_t> seconds(const Setting& setting) {
  auto text = setting.get();
  if (!text) return text.error();
  // Checked again because get also succeeds for an empty value; past this line std::stoi sees only
  // one to four digits and cannot throw.
  if (!isSeconds(*text)) return Error::make("setting " + setting.name + " is malformed: expected whole seconds");
  return static_cast<int64_t>(std::stoi(*text));
}

bool isPublicKey(std::string_view base64Text) {
  auto key = base64::decode(base64Text);
  return key && key->size() == 32;
}

Settings load(const Getenv& getenv) {
  namespace d = defaults;
  Settings s;
  const char* url = "an absolute http(s) URL";
  s.updateUrl = make(getenv, "MARKFERRY_UPDATE_URL", d::kUpdateUrl, isHttpUrl, url);
  s.logUrl = make(getenv, "MARKFERRY_LOG_URL", d::kLogUrl, isHttpUrl, url);
  s.identityBaseUrl = make(getenv, "MARKFERRY_IDENTITY_BASE_URL", d::kIdentityBaseUrl, isHttpUrl, url);
  s.setupBaseUrl = make(getenv, "MARKFERRY_SETUP_BASE_URL", d::kSetupBaseUrl, isHttpUrl, url);
  s.webOrigin = make(getenv, "MARKFERRY_WEB_ORIGIN", d::kWebOrigin, isHttpUrl, url);
  s.chinaSetupBaseUrl = make(getenv, "MARKFERRY_CHINA_SETUP_BASE_URL", d::kChinaSetupBaseUrl, isHttpUrl, url);
  s.chinaWebOrigin = make(getenv, "MARKFERRY_CHINA_WEB_ORIGIN", d::kChinaWebOrigin, isHttpUrl, url);
  s.widgetKey = make(getenv, "MARKFERRY_WIDGET_KEY", d::kWidgetKey, isHex32, "32 lower-case hexadecimal digits");
  s.storeKey = make(getenv, "MARKFERRY_STORE_KEY", d::kStoreKey, isStoreKey, "16 printable ASCII characters");
  const char* count = "a whole number of at most 9 decimal digits";
  s.pageCachePages = make(getenv, "MARKFERRY_PAGE_CACHE_PAGES", d::kPageCachePages, isCount, count);
  s.pageCacheMib = make(getenv, "MARKFERRY_PAGE_CACHE_MIB", d::kPageCacheMib, isCount, count);
  s.keyCacheSeconds = make(getenv, "MARKFERRY_KEY_CACHE_SECONDS", d::kKeyCacheSeconds, isCount, count);
  s.maxRequestMib = make(getenv, "MARKFERRY_MAX_REQUEST_MIB", d::kMaxRequestMib, isRequestMib,
                         "a whole number of MiB from 1 to 4096");
  s.caFile = make(getenv, "MARKFERRY_CA_FILE", "", nullptr, "");
  s.logFile = make(getenv, "MARKFERRY_LOG_FILE", "", nullptr, "");
  s.cookiesFile = make(getenv, "MARKFERRY_COOKIES", "", nullptr, "");
  s.passwordSignIn = make(getenv, "MARKFERRY_PASSWORD_SIGN_IN", d::kPasswordSignIn, isSwitch, "0 or 1");
  s.cloudKitMaxWait = make(getenv, "MARKFERRY_CLOUDKIT_MAX_WAIT", d::kCloudKitMaxWait, isSeconds,
                           "whole seconds from 0 to 3600");
  // What updates are checked against cannot be changed at run time, except
  // in a test build.
  const Getenv noEnvironment = [](std::string_view) { return std::optional<std::string>(); };
  s.updatePublicKey = make(d::kUpdateKeyFromEnvironment ? getenv : noEnvironment, "MARKFERRY_UPDATE_PUBLIC_KEY",
                           d::kUpdatePublicKey, isPublicKey, "the base64 of a 32-byte Ed25519 public key");

  // Settings that an operation cannot do without must not be empty.
  for (Setting* req : {&s.identityBaseUrl, &s.setupBaseUrl, &s.webOrigin, &s.chinaSetupBaseUrl, &s.chinaWebOrigin,
                       &s.widgetKey, &s.storeKey, &s.pageCachePages, &s.pageCacheMib, &s.keyCacheSeconds,
                       &s.maxRequestMib, &s.cloudKitMaxWait}) {
    if (req->value.empty()) req->problem = Error::make("setting " + req->name + " is empty");
  }

  auto origins = getenv("MARKFERRY_ALLOWED_ORIGINS");
  const std::string list = origins ? *origins : std::string(d::kAllowedOrigins);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) {
      if (isExtensionOrigin(item)) {
        s.allowedOrigins.push_back(item);
      } else if (!s.allowedOriginsProblem) {
        s.allowedOriginsProblem = Error::make(
            "setting MARKFERRY_ALLOWED_ORIGINS is malformed: expected chrome-extension:// origins of 32 letters a-p "
            "ending in \"/\"");
      }
    }
    start = comma + 1;
  }
  return s;
}

std::vector<const Setting*> Settings::problems() const {
  std::vector<const Setting*> out;
  for (const Setting* x : {&updateUrl, &logUrl, &identityBaseUrl, &setupBaseUrl, &webOrigin, &chinaSetupBaseUrl,
                           &chinaWebOrigin, &widgetKey, &storeKey, &pageCachePages, &pageCacheMib, &keyCacheSeconds,
                           &maxRequestMib, &caFile, &logFile, &cookiesFile, &passwordSignIn, &cloudKitMaxWait,
                           &updatePublicKey}) {
    if (x->problem) out.push_back(x);
  }
  return out;
}

std::optional<std::string> processEnvironment(std::string_view name) { return platform::environmentVariable(name); }

}  // namespace mf::config
