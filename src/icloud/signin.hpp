// The sign-in of Apple's identity service, which never receives the password:
//  1. GET the sign-in page; when it asks for a proof of work
//     ("X-Apple-HC-Bits", "X-Apple-HC-Challenge"), the stamp goes out as
//     "X-Apple-HC" with the next two calls;
//  2. POST signin/init with the Apple ID and the public value A; the answer
//     gives the salt, iteration count, password protocol, B and "c";
//  3. POST signin/complete with the proofs M1 and M2; its answer is read as
//     the sign-in answer (status, auth type, session identifiers).
// An init answered 404 means a service that predates SRP: SignIn then sends
// the password itself. (AuthClient::SignIn, in authclient.cpp, makes the calls;
// this header holds the records they exchange.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/jsonreader.hpp"
#include "common/result.hpp"
#include "http/cookie.hpp"

namespace mf::icloud {

struct SignInInitRequest {
  std::string PublicA;                 // "a": base64 of A
  std::string AccountName;             // "accountName"
  std::vector<std::string> Protocols;  // "protocols"
};

struct SignInInitResponse {
  int64_t Iteration = 0;  // "iteration"
  std::string Salt;       // "salt": base64
  std::string Protocol;   // "protocol": "s2k" or "s2k_fo"
  std::string PublicB;    // "b": base64 of B
  std::string Context;    // "c": the service's handle on this exchange, sent back as it came
};

struct SignInCompleteRequest {
  std::string AccountName;               // "accountName"
  std::string Context;                   // "c"
  std::string M1;                        // "m1": base64
  std::string M2;                        // "m2": base64
  bool RememberMe = true;                // "rememberMe"
  std::vector<std::string> TrustTokens;  // "trustTokens": never null
};

json::Ordered toJson(const SignInInitRequest& r);
json::Ordered toJson(const SignInCompleteRequest& r);
Error readValue(const json::Value& v, SignInInitResponse& out);

}  // namespace mf::icloud
