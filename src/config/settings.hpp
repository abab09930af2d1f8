// The settings of the program. Each has a build-time default (a CMake cache
// variable) and can be overridden at start-up by the environment variable of
// the same name. A malformed value is reported in the diagnostic log and makes
// the operations that need the setting fail with a clear error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace mf::config {

// One setting: its value and, when the value is malformed, why.
struct Setting {
  std::string name;   // the environment variable, e.g. "MARKFERRY_LOG_URL"
  std::string value;  // as configured (may be malformed)
  Error problem;      // empty when the value is usable

  // The value, or an error naming the setting when it is malformed.
  Result<std::string> get() const;
};

struct Settings {
  Setting updateUrl;        // empty: no update check
  Setting logUrl;           // empty: no remote event posts
  Setting identityBaseUrl;  // Apple's identity service, no trailing "/"
  Setting setupBaseUrl;     // the iCloud setup service
  Setting webOrigin;        // the iCloud web application's origin
  Setting chinaSetupBaseUrl;  // the setup service of iCloud.com.cn (China mainland accounts)
  Setting chinaWebOrigin;     // the iCloud web application's origin there
  Setting widgetKey;
  // The key of stores written before per-installation data keys (16
  // printable ASCII characters): read only to re-seal such a store.
  Setting storeKey;
  Setting pageCachePages;   // the most bookmark pages the store keeps (decimal)
  Setting pageCacheMib;     // the most MiB of bookmark pages the store keeps (decimal)
  Setting keyCacheSeconds;  // Linux: how long the kernel keyring caches the store's key; 0: not at all
  Setting maxRequestMib;    // the largest request frame read, in MiB (1 to 4096)
  Setting caFile;           // PEM trust anchors used instead of the system's
  Setting logFile;          // diagnostic log file; empty: discard
  Setting cookiesFile;      // the cookie file (MARKFERRY_COOKIES); empty: default
  // "1": an identity service without SRP may be sent the password itself
  // (it then goes to whoever answers); empty or "0": never.
  Setting passwordSignIn;
  Setting cloudKitMaxWait;  // seconds one command may wait in all when CloudKit asks for waits
  // The maker's update-signing key, base64 of 32 bytes; empty: no update
  // check. Fixed at build time; only a test build takes it from the environment.
  Setting updatePublicKey;
  std::vector<std::string> allowedOrigins;  // the well-formed ones, in order
  Error allowedOriginsProblem;

  // Every setting with a problem, for reporting at start-up.
  std::vector<const Setting*> problems() const;
};

using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// Builds settings from the build-time defaults and the given environment. The
// program calls it once, in main, and hands each module what it uses.
Settings load(const Getenv& getenv);

// The process environment, for load: values as UTF-8 text (read as UTF-16 on
// Windows, whatever the code page).
std::optional<std::string> processEnvironment(std::string_view name);

// Value checks, exposed for tests.
bool isExtensionOrigin(std::string_view origin);
bool isStoreKey(std::string_view key);
// Decimal digits of a number that fits 32 bits, no sign ("0" included).
bool isCount(std::string_view text);
bool isPublicKey(std::string_view base64Text);
// Whether the MARKFERRY_PASSWORD_SIGN_IN setting allows the password sign-in.
bool passwordSignInAllowed(const Settings& settings);
// A whole number of MiB from 1 to 4096, in decimal digits.
bool isRequestMib(std::string_view text);
// The bound of a request frame in bytes, from MARKFERRY_MAX_REQUEST_MIB; the
// default's when the setting is malformed (reported at start-up). 4096 MiB
// and more: whatever the 4-byte header can announce.
uint32_t maxRequestBytes(const Settings& settings);
// A whole number of seconds, 0 to 3600, in decimal digits.
bool isSeconds(std::string_view text);
// The seconds of a setting that isSeconds accepts.
Result<int64_t> seconds(const Setting& setting);

}  // namespace mf::config
