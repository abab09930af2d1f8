#include "icloud/signin.hpp"

#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/instant.hpp"
#include "common/text.hpp"
#include "config/log.hpp"
#include "icloud/auth.hpp"
#include "icloud/conventions.hpp"
#include "icloud/hashcash.hpp"
#include "icloud/srp.hpp"

namespace mf::icloud {
namespace {

constexpr const char* kInitPath = "/appleauth/auth/signin/init";
constexpr const char* kCompletePath = "/appleauth/auth/signin/complete?isRememberMeEnabled=true";

// A base64 text of secret bytes, overwritten when it goes out of scope.
class SecretText {
 public:
  explicit SecretText(const srp::SecretBytes& bytes) : text_(base64::encode(bytes.view())) {}
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// The headers of init and complete: those of the password sign-in, and the
// proof of work when the page asked for one.
std::vector<http::Header> exchangeHeaders(std::vector<http::Header> standard, const std::optional<std::string>& stamp) {
  std::vector<http::Header> headers{{"Access-Control-Allow-Origin", "*"}};
  for (auto& h : standard) headers.push_back(std::move(h));
  if (stamp) headers.push_back({"X-Apple-HC", *stamp});
  return headers;
}

struct InitAnswer {
  srp::ServerChallenge challenge;
  std::string context;  // "c"
};

// The init answer as the SRP client needs it; every field must be there.
Result<InitAnswer> readInitAnswer(const http::Response& response) {
  SignInInitResponse answer;
  if (Error e = json::decode(response.body, answer)) return wrap("sign-in init response", e);
  InitAnswer out;
  srp::ServerChallenge& challenge = out.challenge;
  auto protocol = srp::protocolNamed(answer.Protocol);
  if (!protocol) return Error::make("sign-in init response: unknown password protocol \"" + answer.Protocol + "\"");
  challenge.protocol = *protocol;
  challenge.iterations = answer.Iteration;
  auto salt = base64::decode(answer.Salt);
  if (!salt || salt->empty()) return Error::make("sign-in init response: \"salt\" is missing or not base64");
  challenge.salt = std::move(*salt);
  auto publicB = base64::decode(answer.PublicB);
  if (!publicB || publicB->empty()) return Error::make("sign-in init response: \"b\" is missing or not base64");
  challenge.publicB = std::move(*publicB);
  if (answer.Context.empty()) return Error::make("sign-in init response: \"c\" is missing");
  out.context = std::move(answer.Context);
  return out;
}

// P for the challenge: made from the password, or the kept key when the
// challenge asks for the salt, iteration count and protocol it was made for.
Result<srp::SecretBytes> passwordKeyFor(const Credential& credential, const srp::ServerChallenge& challenge) {
  if (!credential.Key) {
    return srp::passwordKey(credential.Password, challenge.salt, challenge.iterations, challenge.protocol);
  }
  const PasswordKey& kept = *credential.Key;
  auto salt = base64::decode(kept.Salt);
  auto key = base64::decode(kept.Key);
  if (!salt || !key || key->size() != 32) return Error::make("the kept password key is damaged");
  if (*salt != challenge.salt || kept.Iterations != challenge.iterations ||
      kept.Protocol != srp::nameOf(challenge.protocol)) {
    return ErrPasswordKeyOutdated;
  }
  srp::SecretBytes out(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

}  // namespace

json::Ordered toJson(const SignInInitRequest& r) {
  json::Ordered j;
  j["a"] = r.PublicA;
  j["accountName"] = r.AccountName;
  j["protocols"] = json::Ordered::array();
  for (const auto& p : r.Protocols) j["protocols"].push_back(p);
  return j;
}

json::Ordered toJson(const SignInCompleteRequest& r) {
  json::Ordered j;
  j["accountName"] = r.AccountName;
  j["c"] = r.Context;
  j["m1"] = r.M1;
  j["m2"] = r.M2;
  j["rememberMe"] = r.RememberMe;
  j["trustTokens"] = json::Ordered::array();
  for (const auto& t : r.TrustTokens) j["trustTokens"].push_back(t);
  return j;
}

Error readValue(const json::Value& v, SignInInitResponse& out) {
  json::Reader r(v, "SignInInitResponse");
  r.get("iteration", out.Iteration);
  r.get("salt", out.Salt);
  r.get("protocol", out.Protocol);
  r.get("b", out.PublicB);
  r.get("c", out.Context);
  return r.error();
}

Result<std::optional<std::string>> AuthClient::proofOfWork(const std::string& identityBaseUrl,
                                                           const std::string& widgetKey, http::CookieStore& jar) {
  auto headers = defaultHeaders();
  std::erase_if(headers, [](const http::Header& h) { return h.name == "Content-Type"; });  // no body
  auto resp = get(http_, identityBaseUrl + "/appleauth/auth/signin?widgetKey=" + widgetKey, std::move(headers), jar,
                  /*readBody=*/false);
  if (!resp) return wrap("sign-in page", resp.error());
  const std::string bits = resp->header("X-Apple-HC-Bits");
  const std::string challenge = resp->header("X-Apple-HC-Challenge");
  if (bits.empty() || challenge.empty()) {
    diag::log().info("sign-in page answered {}; no proof of work asked", resp->status);
    return std::optional<std::string>();
  }
  auto stamp = solveHashcash(bits, challenge, hashcashDate(clock_()));
  if (!stamp) return stamp.error();
  diag::log().info("sign-in page answered {}; proof of work of {} bits: {}", resp->status, bits, *stamp);
  return std::optional<std::string>(std::move(*stamp));
}

Result<SignInResult> AuthClient::SignIn(const std::string& accountName, const Credential& credential,
                                        const std::optional<std::string>& trustToken, http::CookieStore& jar,
                                        PasswordKey* madeKey) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  auto key = endpoints_.WidgetKey();
  if (!key) return key.error();

  auto stamp = proofOfWork(*base, *key, jar);
  if (!stamp) {
    diag::log().error("sign-in failed: {}", stamp.error().message());
    return stamp.error();
  }
  auto client = srp::Client::start();
  if (!client) return client.error();

  // The service proves the account name in lower case, whatever was typed.
  const std::string name = srpAccountName(accountName);
  SignInInitRequest init{base64::encode(client->publicA()), name, {"s2k", "s2k_fo"}};
  auto resp = post(http_, *base + kInitPath, exchangeHeaders(defaultHeaders(), *stamp), json::write(toJson(init)), jar);
  if (!resp) {
    diag::log().error("sign-in init failed: {}", resp.error().message());
    return resp.error();
  }
  resp->status = identityStatus(*resp);
  if (resp->status == 404) {
    if (!passwordSignIn_ || credential.Password.empty()) {
      diag::log().error("sign-in init answered 404: the service predates SRP; {}",
                        passwordSignIn_ ? "only a kept password key is at hand" : "sending the password is turned off");
      return ErrNoSrp;
    }
    diag::log().info("sign-in init answered 404: the service predates SRP; signing in with the password");
    return signInWithPassword(accountName, credential.Password, trustToken, jar);
  }
  if (resp->status == 401 || resp->status == 403) {
    // The account is refused before any proof: the answer of a refused sign-in.
    diag::log().info("sign-in init answered {}: {}", resp->status, text::forLog(resp->body));
    return readSignInAnswer(*resp);
  }
  if (resp->status != 200) {
    diag::log().error("sign-in init answered {}: {}", resp->status, text::forLog(resp->body));
    return Error::make("sign-in init answered status " + std::to_string(resp->status));
  }
  auto exchange = readInitAnswer(*resp);
  if (!exchange) {
    diag::log().error("sign-in failed: {}", exchange.error().message());
    return exchange.error();
  }
  diag::log().info("sign-in through SRP: protocol {}, {} iterations", srp::nameOf(exchange->challenge.protocol),
                   exchange->challenge.iterations);

  auto passwordKey = passwordKeyFor(credential, exchange->challenge);
  if (!passwordKey) {
    diag::log().error("sign-in failed: {}", passwordKey.error().message());
    return passwordKey.error();
  }
  std::string body;
  {
    auto proofs = client->proveWithKey(name, *passwordKey, exchange->challenge);
    if (!proofs) {
      diag::log().error("sign-in failed: {}", proofs.error().message());
      return proofs.error();
    }
    SecretText m1(proofs->m1), m2(proofs->m2);
    SignInCompleteRequest complete{name, exchange->context, m1.str(), m2.str(), true, {}};
    if (trustToken) complete.TrustTokens.push_back(*trustToken);
    body = json::write(toJson(complete));
  }
  auto answer = post(http_, *base + kCompletePath, exchangeHeaders(defaultHeaders(), *stamp), std::move(body), jar);
  if (!answer) {
    diag::log().error("sign-in complete failed: {}", answer.error().message());
    return answer.error();
  }
  // Like the password sign-in's answer: the auth type and service errors; the
  // session identifiers travel in headers and are not logged.
  diag::log().info("sign-in answered {}: {}", answer->status, text::forLog(answer->body));
  if (madeKey != nullptr) {
    *madeKey = PasswordKey{base64::encode(passwordKey->view()), base64::encode(exchange->challenge.salt),
                           exchange->challenge.iterations, srp::nameOf(exchange->challenge.protocol)};
  }
  return readSignInAnswer(*answer);
}

}  // namespace mf::icloud
