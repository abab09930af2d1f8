/*
 * Checks how settings are built from environment values and which values are accepted. Most tests
 * hand a map to loadWith, which passes it to load as a lookup function, so no variable of the
 * process has to be set. A malformed URL or key makes its own get() fail and adds an entry to
 * problems(), while the defaults add none. The last test calls the value checks directly, without
 * loading.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/url.hpp"
#include "config/defaults.hpp"
#include "config/settings.hpp"

namespace mf::config {
namespace {

Settings loadWith(std::map<std::string, std::string> env) {
  return load([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // An absent name gives nullopt, but a name set to "" gives an empty string; the request bound
    // test relies on that difference.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, BuildDefaults) {
  Settings s = loadWith({});
  EXPECT_EQ(*s.identityBaseUrl.get(), "https://idmsa.apple.com");
  EXPECT_EQ(*s.setupBaseUrl.get(), "https://setup.icloud.com");
  EXPECT_EQ(*s.webOrigin.get(), "https://www.icloud.com");
  EXPECT_EQ(*s.widgetKey.get(), "83545bf919730e51dbfba24e7e8a78d2");
  EXPECT_TRUE(isStoreKey(*s.storeKey.get()));
  EXPECT_EQ(s.updateUrl.value, "");
  EXPECT_EQ(s.logUrl.value, "");
  EXPECT_TRUE(s.allowedOrigins.empty());
  EXPECT_TRUE(s.problems().empty());
}

TEST(Settings, EnvironmentOverridesAndMalformedValuesAreReported) {
  const std::string ext = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  Settings s = loadWith({
      {"MARKFERRY_LOG_URL", "ftp://logs.example/api/logs"},
      {"MARKFERRY_STORE_KEY", "short"},
      {"MARKFERRY_IDENTITY_BASE_URL", "https://idmsa.apple.localhost:8443"},
      {"MARKFERRY_ALLOWED_ORIGINS", ext + ", chrome-extension://xyz/"},
  });
  EXPECT_EQ(*s.identityBaseUrl.get(), "https://idmsa.apple.localhost:8443");
  EXPECT_FALSE(s.logUrl.get());
  EXPECT_NE(s.logUrl.get().error().message().find("MARKFERRY_LOG_URL"), std::string::npos);
  EXPECT_FALSE(s.storeKey.get());
  // The log URL and the store key. The bad second origin is not counted here: it is reported in
  // allowedOriginsProblem, and the good origin before it is kept.
  EXPECT_EQ(s.problems().size(), 2u);
  EXPECT_EQ(s.allowedOrigins, std::vector<std::string>{ext});
  EXPECT_TRUE(s.allowedOriginsProblem);
}

TEST(Settings, UpdateKeyFromTheEnvironmentOnlyInTestBuilds) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
  Settings s = loadWith({{"MARKFERRY_UPDATE_PUBLIC_KEY", key}});
  if (defaults::kUpdateKeyFromEnvironment) {
    EXPECT_EQ(*s.updatePublicKey.get(), key);
  } else {
    EXPECT_EQ(s.updatePublicKey.value, defaults::kUpdatePublicKey);
  }
  // A key is 32 bytes, 44 characters in base64. The first of these has 40 characters and so 30
  // bytes, the last 48 with two of padding and so 34 bytes.
  for (const char* bad : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd", "not base64!",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ=="}) {
    EXPECT_FALSE(isPublicKey(bad)) << bad;
  }
  if (defaults::kUpdateKeyFromEnvironment) {
    Settings bad = loadWith({{"MARKFERRY_UPDATE_PUBLIC_KEY", "AAAA"}});
    EXPECT_FALSE(bad.updatePublicKey.get());
    EXPECT_EQ(bad.problems().size(), 1u);
  }
}

TEST(Settings, TheRequestBoundIsInMibFromOneTo4096) {
  // The value is shifted left by 20 bits. 4095 still fits in 32 bits, but 4096 would be 2^32, one
  // more than uint32_t holds, so UINT32_MAX is expected.
  const std::pair<const char*, uint32_t> cases[] = {
      {nullptr, 64u << 20}, {"1", 1u << 20}, {"4095", 4095u << 20}, {"4096", UINT32_MAX},
      // Malformed: reported, and the default holds.
      {"0", 64u << 20}, {"4097", 64u << 20}, {"64MiB", 64u << 20}, {"", 64u << 20},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    Settings s = value != nullptr ? loadWith({{"MARKFERRY_MAX_REQUEST_MIB", value}}) : loadWith({});
    EXPECT_EQ(maxRequestBytes(s), bytes);
    // A row that ends at the default is taken as malformed unless it is unset or says "64": "0"
    // gives 64 MiB and must be reported, "1" gives another bound and must not.
    const bool wellFormed = value == nullptr || bytes != 64u << 20 || std::string(value) == "64";
    EXPECT_EQ(s.problems().empty(), wellFormed);
  }
}

TEST(Settings, ValueChecks) {
  EXPECT_TRUE(isExtensionOrigin("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"));
  EXPECT_FALSE(isExtensionOrigin("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaq/"));
  EXPECT_FALSE(isExtensionOrigin("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(isStoreKey("0123456789abcdef"));
  // Still 16 characters long, so it is the control character at the end that is refused, not the
  // length.
  EXPECT_FALSE(isStoreKey("0123456789abcde\x7f"));
  EXPECT_TRUE(isHttpUrl("http://127.0.0.1:9/x"));
  EXPECT_FALSE(isHttpUrl("https://"));
  EXPECT_FALSE(isHttpUrl("https://host/with space"));
  EXPECT_FALSE(isHttpUrl("idmsa.apple.com"));
  EXPECT_FALSE(isHttpUrl("https://:443/"));
  EXPECT_FALSE(isHttpUrl("https:host/x"));
}

}  // namespace
}  // namespace mf::config
