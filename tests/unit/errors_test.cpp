/*
 * Pins how errors are built, wrapped and recognised. Wrapping puts context in front of the message
 * but keeps the cause's identity and host code, so a particular error can still be found under
 * several layers, while equal text never makes two errors the same. The last case covers the
 * result type, which holds either a value or such an error.
 */
#include <gtest/gtest.h>

#include "protocol/errors.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace mf {
namespace {

TEST(Errors, WrapReadsContextColonCause) {
  const Error cause = Error::make("disk full");
  const Error e = wrap("saving cookies", cause);
  EXPECT_EQ(e.message(), "saving cookies: disk full");
  EXPECT_EQ(wrap("outer", e).message(), "outer: saving cookies: disk full");
  // An empty error stays empty when wrapped, so a result can be wrapped before anyone has tested
  // it for failure.
  EXPECT_FALSE(wrap("context", Error()));
}

TEST(Errors, DistinguishedErrorsCompareByIdentityNotText) {
  const Error notFound = Error::make("not found");
  const Error sameText = Error::make("not found");
  EXPECT_TRUE(notFound.is(notFound));
  EXPECT_FALSE(sameText.is(notFound));
  EXPECT_TRUE(wrap("reading key", notFound).is(notFound));
  EXPECT_FALSE(wrap("reading key", sameText).is(notFound));
}

TEST(Errors, HostErrorCarriesItsCodeThroughWrapping) {
  const Error e = protocol::NewHostError(protocol::LoginResultNeed2Fa);
  EXPECT_EQ(e.message(), "status code 103");
  EXPECT_TRUE(protocol::IsHostError(e));
  EXPECT_EQ(protocol::hostErrorCode(wrap("login", e)), protocol::LoginResultNeed2Fa);
  EXPECT_FALSE(protocol::IsHostError(Error::make("status code 103")));
  EXPECT_EQ(protocol::hostErrorCode(Error::make("plain")), std::nullopt);

  EXPECT_EQ(protocol::hostErrorCode(protocol::HostErrorUnauthorized), 51);
  EXPECT_EQ(protocol::hostErrorCode(protocol::HostErrorGeneralError), 50);
  EXPECT_TRUE(wrap("session", protocol::HostErrorUnauthorized).is(protocol::HostErrorUnauthorized));
  // The same number is not the same error: a fresh host error with code 51 is not the shared
  // constant. Compare codes through hostErrorCode when only the number matters.
  EXPECT_FALSE(protocol::NewHostError(51).is(protocol::HostErrorUnauthorized));
}

TEST(Errors, ResultHoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error::make("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.valueOr(3), 3);
}

}  // namespace
}  // namespace mf
