#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace mf::text {
namespace {

TEST(TextForLog, EscapesControlCharactersAndBoundsTheLength) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"authType":"hsa2"})", R"({"authType":"hsa2"})"},
      // A body with a line break cannot forge a second log line.
      {"ok\n2026-12-14 10:00:00.000 [info] forged", "ok\\n2026-12-14 10:00:00.000 [info] forged"},
      {std::string("a\0b\r\t\x1b[31m\x7f\\", 12), "a\\x00b\\r\\t\\x1b[31m\\x7f\\\\"},
      {"ünïcødé", "ünïcødé"},
  };
  for (const auto& c : cases) EXPECT_EQ(forLog(c.in), c.out);

  const std::string big(100'000, 'x');
  EXPECT_EQ(forLog(big), std::string(200, 'x') + "... (100000 bytes)");
  EXPECT_EQ(forLog("abcdef", 3), "abc... (6 bytes)");
}

}  // namespace
}  // namespace mf::text
