#include <gtest/gtest.h>

#include "platform/unicode.hpp"

namespace mf::platform {
namespace {

// The same table holds for every platform's character tables.
TEST(PlatformUnicode, SimpleLowercase) {
  struct Case {
    uint32_t in;
    uint32_t want;
  };
  const Case cases[] = {
      {'A', 'a'},          {'z', 'z'},          {'7', '7'},
      {0x00C9, 0x00E9},    // É
      {0x03A3, 0x03C3},    // Σ: the simple mapping, never the final ς
      {0x0130, 0x0069},    // İ: dotted capital I to plain i, whatever the user's language
      {0x1E9E, 0x00DF},    // ẞ
      {0x00DF, 0x00DF},    // ß has no lower-case form of its own
      {0x2126, 0x03C9},    // Ohm sign
      {0x10400, 0x10428},  // Deseret, past U+FFFF
      {0x4E2D, 0x4E2D},    // no case
  };
  for (const Case& c : cases) EXPECT_EQ(simpleLowercase(c.in), c.want) << std::hex << c.in;
}

TEST(PlatformUnicode, GraphicCharacters) {
  for (uint32_t cp : {uint32_t{'a'}, uint32_t{'1'}, uint32_t{'!'}, 0x20ACu /* € */, 0x0301u /* combining acute */,
                      0x4E2Du, 0x1F600u /* emoji */}) {
    EXPECT_TRUE(isGraphic(cp)) << std::hex << cp;
  }
  for (uint32_t cp : {uint32_t{' '}, 0x00A0u /* no-break space */, 0x0085u /* control */, 0x200Bu /* format */,
                      0x0378u /* unassigned */, 0xE000u /* private use */, 0xFFFEu, 0x10FFFFu /* noncharacters */,
                      0xE0001u /* tag */}) {
    EXPECT_FALSE(isGraphic(cp)) << std::hex << cp;
  }
}

}  // namespace
}  // namespace mf::platform
