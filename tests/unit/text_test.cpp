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

// Here paths are bytes: UTF-8 text becomes a path byte for byte, and a path
// becomes text exactly only when its bytes are UTF-8.
TEST(PathText, OnePairOfConversions) {
  const std::string jose = "/home/José Ñandú 日本/markferry";
  EXPECT_EQ(pathFromUtf8(jose).native(), jose);
  EXPECT_EQ(pathUtf8(pathFromUtf8(jose)), jose);
  EXPECT_EQ(exactPathUtf8(pathFromUtf8(jose)), jose);

  const std::filesystem::path latin1(std::string("/home/Jos\xe9/\xff\xfe"));
  EXPECT_EQ(pathUtf8(latin1), "/home/Jos\\xe9/\\xff\\xfe");
  EXPECT_EQ(exactPathUtf8(latin1), std::nullopt);
}

}  // namespace
}  // namespace mf::text
