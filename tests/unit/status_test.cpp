#include <gtest/gtest.h>

#include "app/status.hpp"

namespace mf::app {
namespace {

TEST(StatusTest, MaskAppleIdKeepsTheFirstCharacterAndTheDomain) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"john@example.com", "j\u2022\u2022\u2022@example.com"},
      {"j@example.com", "j\u2022\u2022\u2022@example.com"},
      {"\u00e9lodie@example.fr", "\u00e9\u2022\u2022\u2022@example.fr"},  // a character of two bytes, whole
      {"a@b@example.com", "a\u2022\u2022\u2022@example.com"},              // the domain from the last "@"
      {"+15551234567", "+\u2022\u2022\u2022"},                             // no domain: none shown
      {"@example.com", "\u2022\u2022\u2022@example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskAppleId(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mf::app
