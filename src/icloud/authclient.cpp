// AuthClient: the calls of a sign-in to Apple's identity service (the SRP
// exchange with its proof of work, the older password sign-in, the second
// factor, trust) and the account login at the iCloud setup service.
#include "icloud/authclient.hpp"

#include <openssl/crypto.h>
#include <utility>

#include "common/base64.hpp"
#include "common/instant.hpp"
#include "common/text.hpp"
#include "config/diag.hpp"
#include "http/redirect.hpp"
#include "icloud/conventions.hpp"
#include "icloud/hashcash.hpp"
#include "icloud/signin.hpp"
#include "icloud/srp.hpp"
#include "identity/identity.hpp"

namespace mf::icloud {
namespace {

// Paths are appended to the identity base URL. kPhonePath serves two calls: as it stands it asks
// for a text message, and with "/securitycode" added it takes the code back.
constexpr const char* kSecondFactorPath = "/appleauth/auth";
constexpr const char* kDeviceCodePath = "/appleauth/auth/verify/trusteddevice/securitycode";
constexpr const char* kPhonePath = "/appleauth/auth/verify/phone";
constexpr const char* kRepairPath = "/appleauth/auth/repair/complete";
constexpr const char* kTrustPath = "/appleauth/auth/2sv/trust";

// What the second factor's state is asked for as: the service answers JSON,
// or a page that holds it.
constexpr const char* kStateAccept = "application/json, text/html";

// A trusted phone number as the SMS calls name it: its id, and its "nonFTEU"
// as the state gave it.
json::Ordered phoneNumberJson(int64_t id, const std::optional<bool>& nonFteu) {
  json::Ordered phone;
  phone["id"] = id;
  if (nonFteu) phone["nonFTEU"] = *nonFteu;
  return phone;
}

// Account-login answers that name a domain are small; a full account record is not read for it.
constexpr size_t kMaxDomainAnswer = 16 * 1024;

// The iCloud domain an account-login answer sends the account to: its
// "domainToUse", or the China mainland setup service when the answer came
// from there after a redirect. "" for none. (The transport follows every
// redirect with a Location or fails the call, so no answer that reaches
// here is a redirect still to be read.)
std::string domainToUse(const http::Response& answer, const Endpoints& endpoints) {
  if (auto china = endpoints.SetupBaseUrl(ICloudDomain::china); china && !china->empty()) {
    if (hostOf(answer.url) == hostOf(*china)) return kChinaDomainName;
  }
  if (answer.body.empty() || answer.body.size() > kMaxDomainAnswer || answer.body.front() != '{') return {};
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return {};
  json::Reader r(*doc, "account login answer");
  std::string domain;
  r.get("domainToUse", domain);
  return r.error() ? std::string() : domain;
}

// A sign-in answer that carries "X-Apple-EDP" or "X-Apple-PDP" asks for an
// escrow exchange, which this host does not make; the service may then ask
// for a code at every sign-in. Noted for a user's log; the value never.
void noteEscrowRequest(const http::Response& answer) {
  for (const char* header : {"X-Apple-EDP", "X-Apple-PDP"}) {
    if (!answer.header(header).empty()) {
      diag::log().warn("sign-in answered {} with {}: the identity service asks for an exchange this host does not "
                       "make, and may ask for a security code at every sign-in",
                       answer.status, header);
    }
  }
}

constexpr const char* kInitPath = "/appleauth/auth/signin/init";
constexpr const char* kCompletePath = "/appleauth/auth/signin/complete?isRememberMeEnabled=true";

// A base64 text of secret bytes, overwritten when it goes out of scope.
class SecretText {
 public:
  explicit SecretText(const srp::SecretBytes& bytes) : text_(base64::encode(bytes.view())) {}
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  // Not copyable, so there is no second object whose buffer would need wiping. The reference from
  // str() must not outlive the object.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// The headers of init and complete: those of the password sign-in, and the
// proof of work when the page asked for one.
std::vector<http::Header> exchangeHeaders(std::vector<http::Header> standard, const std::optional<std::string>& stamp) {
  // The standard headers are passed by value and moved into the result between the two extra ones.
  // Without a stamp the "X-Apple-HC" header is left out entirely.
  std::vector<http::Header> headers{{"Access-Control-Allow-Origin", "*"}};
  for (auto& h : standard) headers.push_back(std::move(h));
  if (stamp) headers.push_back({"X-Apple-HC", *stamp});
  return headers;
}

// The challenge goes into the local computation. The context is not interpreted here: SignIn()
// sends it back unchanged so that the service can match complete to init.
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
  // The name is turned into a known protocol before anything else is used, since the protocol
  // decides how the key is derived from the password.
  auto protocol = srp::protocolNamed(answer.Protocol);
  if (!protocol) return Error::make("sign-in init response: unknown password protocol \"" + answer.Protocol + "\"");
  challenge.protocol = *protocol;
  challenge.iterations = answer.Iteration;
  auto salt = base64::decode(answer.Salt);
  // An absent field arrives as an empty string, which can decode to no bytes without an error. The
  // test for empty catches that case; the same holds for "b" below.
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
  // A kept key takes precedence: if one is present, the password is not looked at, even when both
  // are set.
  if (!credential.Key) {
    return srp::passwordKey(credential.Password, challenge.salt, challenge.iterations, challenge.protocol);
  }
  const PasswordKey& kept = *credential.Key;
  auto salt = base64::decode(kept.Salt);
  auto key = base64::decode(kept.Key);
  // The key must be exactly 32 bytes. A damaged record is reported as such and kept apart from an
  // outdated key, which has its own error.
  if (!salt || !key || key->size() != 32) return Error::make("the kept password key is damaged");
  // The salts are compared as decoded bytes, not as base64 text. All three values must agree: a
  // key kept for 20000 iterations does not serve a challenge that asks for 20001, because the
  // derived key would differ and the proof would fail.
  if (*salt != challenge.salt || kept.Iterations != challenge.iterations ||
      kept.Protocol != srp::nameOf(challenge.protocol)) {
    return ErrPasswordKeyOutdated;
  }
  // The copy has to be made before the plain buffer is wiped, since it is read from that buffer.
  srp::SecretBytes out(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

}  // namespace

// The clock supplies both the time zone label of the headers and the date in the proof of work.
// passwordSignIn permits the fallback to signInWithPassword() when the service has no SRP.
AuthClient::AuthClient(http::Transport& http, Endpoints endpoints, Clock clock, bool passwordSignIn)
    : http_(http), endpoints_(std::move(endpoints)), clock_(std::move(clock)), passwordSignIn_(passwordSignIn) {}

// Cannot report an error, so a missing widget key would turn into "" here. That is why
// signInWithPassword(), sessionHeaders() and SignIn() check WidgetKey() before they come this far.
std::vector<http::Header> AuthClient::defaultHeaders() const {
  return getDefaultHeaders(endpoints_.WidgetKey().valueOr(""), identity::timeZoneLabel(clock_().offset));
}

Result<SignInResult> AuthClient::signInWithPassword(const std::string& accountName, const std::string& password,
                                                    const std::optional<std::string>& trustToken,
                                                    http::CookieStore& jar) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  if (auto key = endpoints_.WidgetKey(); !key) return key.error();

  SignInRequest body{accountName, password, true, {}};
  if (trustToken) body.TrustTokens.push_back(*trustToken);

  std::vector<http::Header> headers{{"Access-Control-Allow-Origin", "*"}};
  for (auto& h : defaultHeaders()) headers.push_back(std::move(h));

  auto resp = post(http_, *base + "/appleauth/auth/signin?isRememberMeEnabled=true", std::move(headers),
                   json::write(toJson(body)), jar);
  if (!resp) {
    diag::log().error("sign-in failed: {}", resp.error().message());
    return resp.error();
  }
  // The sign-in answer holds the auth type and service errors; the session
  // identifiers travel in headers and are not logged.
  diag::log().info("sign-in answered {}: {}", resp->status, text::forLog(resp->body));
  noteEscrowRequest(*resp);
  return readSignInAnswer(*resp);
}

// Copies the identifiers from the session as it is now. Headers must therefore be built afresh for
// each call, after the previous answer was absorbed, or an old "scnt" would be sent.
Result<std::vector<http::Header>> AuthClient::sessionHeaders(const SignInResult& session, bool withBody) const {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  if (auto key = endpoints_.WidgetKey(); !key) return key.error();
  auto headers = defaultHeaders();
  // A request without a body must not announce a content type. The comparison is case-sensitive,
  // so the name has to match the spelling in the default headers.
  if (!withBody) std::erase_if(headers, [](const http::Header& h) { return h.name == "Content-Type"; });
  headers.push_back({"Host", hostOf(*base)});
  headers.push_back({"X-Apple-ID-Session-Id", session.XAppleIdSessionId});
  headers.push_back({"scnt", session.Scnt});
  // The session id and "scnt" are sent even when empty; this header goes along only once the
  // service has given a value to echo.
  if (!session.XAppleAuthAttributes.empty()) headers.push_back({"X-Apple-Auth-Attributes", session.XAppleAuthAttributes});
  return headers;
}

// The common path of the calls between sign-in and account login: send, absorb the new session
// headers, settle the status, log. The session is updated in place, so the caller must pass on the
// same object to the next call and store it if the sign-in is to be resumed.
Result<http::Response> AuthClient::sessionCall(const char* what, const char* method, const std::string& path,
                                               std::vector<http::Header> headers, std::string body,
                                               SignInResult& session, http::CookieStore& jar,
                                               std::string* trustToken, bool logBody) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  auto resp = call(http_, method, *base + path, std::move(headers), std::move(body), jar);
  if (!resp) {
    diag::log().error("{} failed: {}", what, resp.error().message());
    return wrap(what, resp.error());
  }
  // Done before the status is looked at, because a refusal can carry a new session as well, and
  // the next call needs it.
  std::string trust = session.absorb(*resp);
  // An answer without a trust token leaves the caller's value as it was, so a token from an
  // earlier round survives.
  if (trustToken != nullptr && !trust.empty()) *trustToken = std::move(trust);
  const long status = identityStatus(*resp);
  if (status != resp->status) {
    diag::log().info("{} answered {}, which X-Apple-I-Rscd reads as {}", what, resp->status, status);
    // The status is replaced in the answer itself, so callers see a 200 marked "409" as 409.
    // Calling identityStatus() again, as readSecondFactorState() does, gives the same result,
    // because a status other than 200 is returned unchanged.
    resp->status = status;
  }
  // Bodies are logged on request. Otherwise the line tells the status and whether a new session
  // token came, not the token.
  if (logBody) {
    diag::log().info("{} answered {}: {}", what, resp->status, text::forLog(resp->body));
  } else {
    diag::log().info("{} answered {}{}", what, resp->status,
                     resp->header("X-Apple-Session-Token").empty() ? "" : " with a new session token");
  }
  return resp;
}

Result<http::Response> AuthClient::GetSecondFactorState(SignInResult& session, http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/false);
  if (!headers) return headers.error();
  for (auto& h : *headers) {
    if (h.name == "Accept") h.value = kStateAccept;
  }
  return sessionCall("second factor state", "GET", kSecondFactorPath, std::move(*headers), {}, session, jar);
}

// Has no body, hence the headers without a content type. The returned status still has to be
// judged by the caller.
Result<int64_t> AuthClient::RequestDeviceCode(SignInResult& session, http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/false);
  if (!headers) return headers.error();
  auto resp = sessionCall("security code request (trusted devices)", "PUT", kDeviceCodePath, std::move(*headers), {},
                          session, jar);
  if (!resp) return resp.error();
  return static_cast<int64_t>(resp->status);
}

Result<int64_t> AuthClient::RequestSmsCode(SignInResult& session, const TrustedPhoneNumber& phone,
                                           http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/true);
  if (!headers) return headers.error();
  json::Ordered body;
  body["phoneNumber"] = phoneNumberJson(phone.Id, phone.NonFTEU);
  body["mode"] = kCodeBySms;
  auto resp = sessionCall("security code request (text message)", "PUT", kPhonePath, std::move(*headers),
                          json::write(body), session, jar);
  if (!resp) return resp.error();
  return static_cast<int64_t>(resp->status);
}

std::pair<CodeAnswer, Error> AuthClient::Post2FaCode(SignInResult& session, const std::string& securityCode,
                                                     http::CookieStore& jar) {
  CodeAnswer answer;
  auto headers = sessionHeaders(session, /*withBody=*/true);
  if (!headers) return {answer, headers.error()};
  std::string path = kDeviceCodePath;
  std::string body = json::write(toJson(Post2FaCodeRequest{{securityCode}}));
  if (session.CodeMode == kCodeBySms) {
    json::Ordered sms;
    sms["securityCode"]["code"] = securityCode;
    sms["phoneNumber"] = phoneNumberJson(session.PhoneNumberId, session.PhoneNumberNonFTEU);
    sms["mode"] = kCodeBySms;
    path = std::string(kPhonePath) + "/securitycode";
    body = json::write(sms);
  }
  // The body of the answer is not logged: it may repeat the code.
  auto resp = sessionCall("security code", "POST", path, std::move(*headers), std::move(body), session, jar,
                          &answer.XAppleTwosvTrustToken);
  if (!resp) return {answer, resp.error()};
  answer.StatusCode = resp->status;
  answer.CarriedSessionToken = !resp->header("X-Apple-Session-Token").empty();
  answer.SaidValid = saysCodeValid(resp->body);
  return {answer, {}};
}

Result<int64_t> AuthClient::RepairComplete(SignInResult& session, http::CookieStore& jar) {
  auto headers = sessionHeaders(session, /*withBody=*/true);
  if (!headers) return headers.error();
  // Sends an empty JSON object, which fits the content type kept in the headers.
  auto resp = sessionCall("repair", "POST", kRepairPath, std::move(*headers), "{}", session, jar);
  if (!resp) return resp.error();
  return static_cast<int64_t>(resp->status);
}

// Tries GET first and turns to POST if that answers 404 or 405. With GET 405 and then POST 204 the
// result is 204; if POST is turned down as well, its status is the one returned.
Result<TrustResult> AuthClient::Trust(SignInResult& session, http::CookieStore& jar) {
  auto base = endpoints_.IdentityBaseUrl();
  if (!base) return base.error();
  auto key = endpoints_.WidgetKey();
  if (!key) return key.error();
  const std::string referer = *base + "/appleauth/auth/signin?widgetKey=" + *key + "&locale=" + kLocale + "&font=sf";

  TrustResult trust;
  for (const char* method : {"GET", "POST"}) {
    // A POST carries an empty body, and says what it is.
    auto headers = sessionHeaders(session, /*withBody=*/std::string_view(method) == "POST");
    // The headers are built inside the loop because the answer to GET may have replaced the
    // session identifiers that POST has to send.
    if (!headers) return headers.error();
    headers->push_back({"Referer", referer});
    auto resp = sessionCall("trust", method, kTrustPath, std::move(*headers), {}, session, jar,
                            &trust.XAppleTwosvTrustToken, /*logBody=*/true);
    if (!resp) return resp.error();
    trust.StatusCode = resp->status;
    // A status other than these two settles the matter, a failure included: a 401 to GET is
    // returned without trying POST.
    if (resp->status != 404 && resp->status != 405) break;
  }
  // Taken from the session, where sessionCall() has put any new token. If the trust answer brought
  // none, this is the one kept from before.
  trust.XAppleSessionToken = session.XAppleSessionToken;
  return trust;
}

Result<AccountLoginResult> AuthClient::AccountLogin(const std::string& clientId, const std::string& dsWebAuthToken,
                                                    const std::string& trustToken, http::CookieStore& jar,
                                                    ICloudDomain domain) {
  auto base = endpoints_.SetupBaseUrl(domain);
  if (!base) return base.error();
  auto origin = endpoints_.WebOrigin(domain);
  if (!origin) return origin.error();

  std::vector<http::Header> headers{
      {"Content-Type", "text/plain"},
      {"Referer", *origin + "/"},
      {"Accept", "*/*"},
      {"User-Agent", BrowserUserAgent},
      {"Origin", *origin},
  };
  auto resp = post(http_, *base + "/setup/ws/1/accountLogin?clientId=" + clientId, std::move(headers),
                   json::write(toJson(AccountLoginRequest{dsWebAuthToken, true, trustToken})), jar);
  if (!resp) return resp.error();
  // An account record comes from a setup service only: an answer that a
  // redirect brought from anywhere else is none.
  const auto from = http::originOf(resp->url.empty() ? *base : resp->url);
  bool setupService = false;
  for (ICloudDomain d : {ICloudDomain::global, ICloudDomain::china}) {
    auto setup = endpoints_.SetupBaseUrl(d);
    if (!from || !setup || setup->empty()) continue;
    if (auto setupOrigin = http::originOf(*setup); setupOrigin && *setupOrigin == *from) setupService = true;
  }
  if (!setupService) {
    diag::log().error("account login was redirected to {} ({}), which is no iCloud setup service: its answer is not "
                      "taken for an account",
                      from ? text::forLog(from->scheme + "://" + from->host + ":" + from->port, 120)
                           : std::string("a URL without an origin"),
                      resp->status);
    return Error::make("account login: redirected away from the iCloud setup service");
  }
  std::string named = domainToUse(*resp, endpoints_);
  return AccountLoginResult{std::move(resp->body), resp->status, std::move(named)};
}

// Has three outcomes: an error if the page cannot be fetched or the puzzle not solved, an empty
// optional if no proof is asked for, or the stamp for the "X-Apple-HC" header.
Result<std::optional<std::string>> AuthClient::proofOfWork(const std::string& identityBaseUrl,
                                                           const std::string& widgetKey, http::CookieStore& jar) {
  auto headers = defaultHeaders();
  std::erase_if(headers, [](const http::Header& h) { return h.name == "Content-Type"; });  // no body
  // The puzzle is in the headers, so the page itself is not read.
  auto resp = get(http_, identityBaseUrl + "/appleauth/auth/signin?widgetKey=" + widgetKey, std::move(headers), jar,
                  /*readBody=*/false);
  if (!resp) return wrap("sign-in page", resp.error());
  const std::string bits = resp->header("X-Apple-HC-Bits");
  const std::string challenge = resp->header("X-Apple-HC-Challenge");
  // Both headers are needed to compute a stamp; with one of them missing the sign-in goes on
  // without it.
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
  noteEscrowRequest(*answer);
  if (madeKey != nullptr) {
    *madeKey = PasswordKey{base64::encode(passwordKey->view()), base64::encode(exchange->challenge.salt),
                           exchange->challenge.iterations, srp::nameOf(exchange->challenge.protocol)};
  }
  return readSignInAnswer(*answer);
}

}  // namespace mf::icloud
