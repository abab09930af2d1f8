// Every record that the program reads from outside, read from one document:
// the envelope and the command payloads (the browser), the sign-in answers,
// the second factor's state and the account record (Apple), and the records
// kept in the store.
//
// Invariants: a record that the program also writes reads back the same
// (envelope, SignInResult, LoginInfo); the account record's normal form is a
// fixed point; a sign-in answer is refused exactly when its body does not read
// as one.
#include <string>

#include "check.hpp"
#include "commands/payloads.hpp"
#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "icloud/account.hpp"
#include "icloud/auth.hpp"
#include "icloud/secondfactor.hpp"
#include "icloud/session.hpp"
#include "icloud/signin.hpp"
#include "protocol/envelope.hpp"

namespace mf {
namespace {

template <class T>
T readRecord(const json::Value& v) {
  T record;
  (void)readValue(v, record);  // a field of the wrong type still leaves the others read
  return record;
}

// Writes record, reads it back into a fresh one and returns that.
template <class T>
T roundTrip(const T& record) {
  T back;
  FUZZ_CHECK(!json::decode(json::write(toJson(record)), back));
  return back;
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view text = fuzz::text(data, size);
  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const json::Value& v = *parsed;

  const auto request = readRecord<protocol::RequestCommand>(v);
  const auto requestBack = roundTrip(request);
  FUZZ_CHECK(requestBack.command == request.command && requestBack.clientVersion == request.clientVersion &&
             requestBack.payload == request.payload);

  commands::LoginPayload loginPayload;
  (void)commands::decode(text, loginPayload);
  commands::SecondFactorPayload secondFactor;
  (void)commands::decode(text, secondFactor);
  commands::GetBookmarksPayload getBookmarks;
  (void)commands::decode(text, getBookmarks);
  (void)readRecord<commands::CreateBookmarksPayload>(v);
  (void)readRecord<icloud::SignInInitResponse>(v);

  const auto result = readRecord<icloud::SignInResult>(v);
  const auto resultBack = roundTrip(result);
  FUZZ_CHECK(resultBack.AuthType == result.AuthType && resultBack.XAppleIdSessionId == result.XAppleIdSessionId &&
             resultBack.XAppleSessionToken == result.XAppleSessionToken && resultBack.Scnt == result.Scnt &&
             resultBack.StatusCode == result.StatusCode &&
             resultBack.XAppleAuthAttributes == result.XAppleAuthAttributes && resultBack.CodeMode == result.CodeMode &&
             resultBack.PhoneNumberId == result.PhoneNumberId && resultBack.Domain == result.Domain);

  const auto login = readRecord<icloud::LoginInfo>(v);
  const auto loginBack = roundTrip(login);
  FUZZ_CHECK(loginBack.Login == login.Login && loginBack.Password == login.Password);

  const auto account = readRecord<icloud::AccountInfo>(v);
  const std::string normal = json::write(toJson(account));
  FUZZ_CHECK(json::write(toJson(roundTrip(account))) == normal);

  icloud::SignInResponse answer;
  const bool readable = !json::decode(text, answer);
  http::Response response;
  response.status = 409;
  response.body = std::string(text);
  response.headers = {{"scnt", "s"}};
  auto signIn = icloud::readSignInAnswer(response);
  FUZZ_CHECK(signIn.ok() == readable);
  if (signIn) FUZZ_CHECK(signIn->AuthType == answer.AuthType && signIn->Scnt == "s" && signIn->StatusCode == 409);

  // The second factor's state: read or refused, never more.
  response.status = 200;
  (void)icloud::readSecondFactorState(response);
  return 0;
}
