/*
 * Maps the SRP sign-in records to and from the service's JSON, field by field under the service's
 * short names.
 */
#include "icloud/signin.hpp"

#include "common/jsonreader.hpp"

namespace mf::icloud {

json::Ordered toJson(const SignInInitRequest& r) {
  json::Ordered j;
  j["a"] = r.PublicA;
  j["accountName"] = r.AccountName;
  // Made an array before the loop so that an empty list goes out as [] and not as null;
  // trustTokens below is built the same way.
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

// Read errors gather in the Reader and surface once, at the end.
Error readValue(const json::Value& v, SignInInitResponse& out) {
  json::Reader r(v, "SignInInitResponse");
  r.get("iteration", out.Iteration);
  r.get("salt", out.Salt);
  r.get("protocol", out.Protocol);
  r.get("b", out.PublicB);
  r.get("c", out.Context);
  return r.error();
}

}  // namespace mf::icloud
