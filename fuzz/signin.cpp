// The SRP sign-in's init answer (salt, iteration count, protocol, B and "c"),
// read from the identity service and turned into the proofs of signin/complete,
// against a scripted transport.
//
// Invariants: a sign-in that gets as far as signin/complete sends back the
// answer's "c" as it came, the account name, and proofs of 32 bytes; it does
// so only for an answer with a known protocol and base64 salt and B.
#include <string>

#include "check.hpp"
#include "common/base64.hpp"
#include "icloud/authclient.hpp"
#include "icloud/signin.hpp"
#include "icloud/srp.hpp"
#include "testutil.hpp"

namespace mf {
namespace {

using testutil::ScriptedTransport;

constexpr const char* kAccount = "user@example.com";

class NoCookies final : public http::CookieStore {
 public:
  std::vector<http::Cookie> Cookies(const std::string&) override { return {}; }
  void SetCookies(const std::string&, const std::vector<http::Cookie>&) override {}
};

icloud::Endpoints endpoints() {
  return {{"MARKFERRY_IDENTITY_BASE_URL", "https://idmsa.apple.localhost", {}},
          {"MARKFERRY_SETUP_BASE_URL", "https://setup.icloud.localhost", {}},
          {"MARKFERRY_WEB_ORIGIN", "https://www.icloud.localhost", {}},
          {"MARKFERRY_WIDGET_KEY", "0123456789abcdef0123456789abcdef", {}}};
}

// The body of the call to signin/complete.
json::Value completeBody(const ScriptedTransport& http) {
  FUZZ_CHECK(http.sent.size() == 3 && http.sent[2].url.find("/signin/complete") != std::string::npos);
  auto body = json::parse(http.sent[2].body);
  FUZZ_CHECK(body.ok());
  return *body;
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view text = fuzz::text(data, size);

  icloud::SignInInitResponse init;
  const bool readable = !json::decode(text, init);
  // PBKDF2 runs as many rounds as the answer asks for (up to icloud::srp::kMaxIterations,
  // seconds of work): keep the runs to the parsing and the arithmetic around it.
  if (init.Iteration > 5000 && init.Iteration <= icloud::srp::kMaxIterations) return -1;

  ScriptedTransport http;
  http.answer("/appleauth/auth/signin?widgetKey=", {200, {}, "", {}});
  http.answer("/appleauth/auth/signin/init", {200, {}, std::string(text), {}});
  http.answer("/appleauth/auth/signin/complete",
              {409, {{"X-Apple-ID-Session-Id", "session"}, {"scnt", "scnt"}}, R"({"authType":"hsa2"})", {}});
  icloud::AuthClient auth(http, endpoints(), [] { return Instant::fromUnix(1'704'110'400); });
  NoCookies jar;
  auto result = auth.SignIn(kAccount, icloud::Credential{"correct horse battery staple", std::nullopt}, std::nullopt, jar);
  if (!result) {
    FUZZ_CHECK(http.sent.size() == 2);
    return 0;
  }

  FUZZ_CHECK(readable && icloud::srp::protocolNamed(init.Protocol));
  FUZZ_CHECK(base64::decode(init.Salt).value_or("").size() > 0 && base64::decode(init.PublicB).value_or("").size() > 0);
  FUZZ_CHECK(result->AuthType == "hsa2" && result->XAppleIdSessionId == "session" && result->StatusCode == 409);
  const json::Value body = completeBody(http);
  FUZZ_CHECK(body.value("c", std::string()) == init.Context && !init.Context.empty());
  FUZZ_CHECK(body.value("accountName", std::string()) == kAccount);
  FUZZ_CHECK(base64::decode(body.value("m1", std::string())).value_or("").size() == 32);
  FUZZ_CHECK(base64::decode(body.value("m2", std::string())).value_or("").size() == 32);
  return 0;
}
