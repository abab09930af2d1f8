// The state of a sign-in's second factor, as the identity service answers
// "GET /appleauth/auth": where a security code can go.
//
// The service answers it in more than one shape, and moves its fields about:
//  - the body is JSON, or an HTML page whose <script class="boot_args">
//    element (any attribute order, the class among others) holds the JSON;
//    which one it is is read from the body itself, never from Content-Type;
//  - the trusted phone numbers ("trustedPhoneNumbers", a list, and/or
//    "trustedPhoneNumber", one) and the "no trusted devices" signal
//    ("noTrustedDevices": true, or "hasTrustedDevices": false) stand in one
//    of several objects of that JSON. They are looked for in this order, and
//    the first object that holds them wins (kStatePlaces):
//      1. direct.twoSV.phoneNumberVerification
//      2. direct.twoSV.bridgeInitiateData.phoneNumberVerification
//      3. direct.twoSV
//      4. direct
//      5. twoSV.phoneNumberVerification
//      6. twoSV
//      7. phoneNumberVerification
//      8. the top level
//    The phone numbers and the devices signal are looked for separately.
// A part of the right name but of an unexpected form (a list that is not
// one, a phone number without a numeric id) is taken as absent and logged
// (bounded; a phone number's digits are never logged). A body that holds no
// state at all is an error: the caller goes on without it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonreader.hpp"
#include "common/result.hpp"
#include "http/transport.hpp"

namespace mf::icloud {

// One trusted phone number of the account, as the state names it.
struct TrustedPhoneNumber {
  int64_t Id = 0;                  // "id"
  std::string NumberWithDialCode;  // "numberWithDialCode", masked by the service
  std::optional<bool> NonFTEU;     // "nonFTEU", echoed back with the number when the state gave it
};

struct SecondFactorState {
  std::vector<TrustedPhoneNumber> TrustedPhoneNumbers;
  bool NoTrustedDevices = false;
  int64_t StatusCode = 0;
  std::string PhonesFoundAt;   // the place the numbers came from ("" for none), for the log
  std::string DevicesFoundAt;  // the place the devices signal came from ("" for none)
};

// The objects the state's fields are looked for in, in order; "" is the top level.
inline constexpr std::array<std::string_view, 8> kStatePlaces = {
    "direct.twoSV.phoneNumberVerification",
    "direct.twoSV.bridgeInitiateData.phoneNumberVerification",
    "direct.twoSV",
    "direct",
    "twoSV.phoneNumberVerification",
    "twoSV",
    "phoneNumberVerification",
    "",
};

// An HTML page without the boot_args script that holds the state.
extern const Error ErrNoStateInPage;

// The JSON text of the first <script> element whose class list holds
// "boot_args", or ErrNoStateInPage.
Result<std::string_view> bootArgsScript(std::string_view page);

// The state from an answer's body: JSON, or a page holding it. The status is
// the answer's as the identity service means it (X-Apple-I-Rscd).
Result<SecondFactorState> readSecondFactorState(const http::Response& answer);

// The state from a parsed document.
SecondFactorState stateFrom(const json::Value& document);

}  // namespace mf::icloud
