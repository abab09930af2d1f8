/*
 * Tests the text codecs of the bookmark fields: base64, zlib, HTML escaping, and the chains built
 * from them. The layers are tested from the inside out, and later tests use the earlier codecs to
 * build their input or to open a result. Encoding escapes the text, compresses it and then applies
 * base64; decoding undoes these steps in reverse and fails if the base64 or zlib step fails. zlib
 * itself, called through `deflateWith`, serves as the independent reference for the compressed
 * bytes.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>

#include "bookmarks/encoder.hpp"
#include "common/jsonreader.hpp"
#include "config/diag.hpp"

namespace mf::bookmarks {
namespace {

// The generator is seeded by the caller and `std::mt19937` has a fixed sequence, so a failing test
// sees the same bytes on each run.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// A zlib stream made by zlib itself, optionally with a preset dictionary.
std::string deflateWith(std::string_view data, std::string_view dictionary = {}) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  // The dictionary has to be set after `deflateInit` and before the first `deflate` call; the
  // stream header then announces that a dictionary is needed.
  if (!dictionary.empty()) {
    EXPECT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                   static_cast<uInt>(dictionary.size())),
              Z_OK);
  }
  // `deflateBound` gives the worst-case size for this stream's settings, so the single `deflate`
  // call with `Z_FINISH` below can complete without a loop. The string is cut to the real length
  // afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zlibOf(std::string_view data) {
  auto stream = EncodeZlib(data);
  EXPECT_TRUE(stream) << stream.error().message();
  return stream.valueOr("");
}

// Collects what the program's log receives while it lives.
class LogCapture {
 public:
  // The pattern `%v` keeps only the message, with no time or level, so digits found in the text
  // come from the message itself.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    diag::log().sinks().push_back(sink_);
  }
  // The log shares ownership of the sink and would keep it after this object is gone, while the
  // sink writes to `out_` by reference. It must therefore leave the list before the members are
  // destroyed.
  ~LogCapture() {
    auto& sinks = diag::log().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_.str(); }

 private:
  // Declared before `sink_`, because members are initialized in this order and the sink takes a
  // reference to the stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(Base64Field, EncodesPaddedWithoutLineBreaks) {
  EXPECT_EQ(EncodeB64(""), "");
  EXPECT_EQ(EncodeB64("abc"), "YWJj");
  EXPECT_EQ(EncodeB64("abcd"), "YWJjZA==");
  EXPECT_EQ(EncodeB64("abcde"), "YWJjZGU=");
  // 3000 bytes become 4000 characters, long enough for an encoder that wraps its lines to show a
  // break.
  const std::string bytes = randomBytes(3000, 1);
  const std::string text = EncodeB64(bytes);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  auto back = DecodeB64(text);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.bytes, bytes);
}

TEST(Base64Field, DecodesValidTextAndKeepsTheGroupsBeforeTheFirstBadOne) {
  struct Case {
    std::string text;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"YWJj", "abc", true},
      {"YWJjZA==", "abcd", true},
      {"YWJjZGU=", "abcde", true},
      {"YWJj\r\nZA==\n", "abcd", true},  // line breaks between groups
      {"Y\nW\r\nJj", "abc", true},       // and inside one
      {"\r\n", "", true},
      {"YWJjZA", "abc", false},  // missing padding
      {"YWJjZGU", "abc", false},
      {"Y", "", false},
      {"YWJj ZA==", "abc", false},  // a space is outside the alphabet
      {"YWJjYWJj*WJj", "abcabc", false},
      {"YWJjYW*j", "abc", false},  // the bad group gives nothing
      {"!WJj", "", false},
      {"YWJjZA=a", "abc", false},      // padding inside a group
      {"YWJj====", "abc", false},      // a group of padding
      {"====", "", false},
      {"YWJjZA==YWJj", "abcd", false},  // data after the padding
      {"YWJjZA==\r\n=", "abcd", false},
      {"YWJj-_==", "abc", false},  // the URL-safe alphabet is not base64
  };
  for (const auto& c : cases) {
    auto d = DecodeB64(c.text);
    // `DecodeB64` hands back the good leading bytes together with the error, whereas
    // `base64::decode` gives either a value or nothing. Both must agree on which texts are valid.
    EXPECT_EQ(d.error.ok(), c.ok) << c.text;
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    EXPECT_EQ(base64::decode(c.text).has_value(), c.ok) << c.text;
    // In two pieces, cut anywhere, the stream decoder comes to the same.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      // Cutting at 0 and at the full length also covers an empty piece. A cut inside a group, such
      // as "YW" and "Jj", requires the decoder to carry the unfinished group from one `feed` to
      // the next.
      std::string bytes;
      base64::StreamDecoder stream(bytes);
      stream.feed(std::string_view(c.text).substr(0, cut));
      stream.feed(std::string_view(c.text).substr(cut));
      EXPECT_EQ(stream.valid(), c.ok) << c.text << " cut at " << cut;
      // For invalid text only the verdict is compared; what the stream decoder has written by then
      // is not checked.
      if (c.ok) {
        EXPECT_EQ(bytes, c.bytes) << c.text << " cut at " << cut;
      }
    }
  }
}

TEST(ZlibField, WritesLevelSixStreamsWithoutDictionary) {
  // The inputs range from nothing, through random bytes that hardly compress, to one repeated byte
  // that shrinks to very little.
  for (const std::string& data : {std::string(), std::string("abc"), randomBytes(200'000, 2),
                                  std::string(300'000, 'a')}) {
    const std::string stream = zlibOf(data);
    ASSERT_GE(stream.size(), 2u);
    // Read as one big-endian number the header is 0x789c = 30876 = 31 * 996, which satisfies
    // zlib's header check.
    EXPECT_EQ(stream.substr(0, 2), "\x78\x9c");
    EXPECT_EQ(stream, deflateWith(data));  // what zlib writes at level 6
    auto back = DecodeZlib(stream);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

TEST(ZlibField, LogsTheBytesTheCompressorAcceptedOncePerCall) {
  LogCapture log;
  (void)zlibOf(std::string(128, 'x'));
  const std::string text = log.text();
  EXPECT_NE(text.find("128"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(ZlibField, ReadsToTheEndOfTheStreamAndIgnoresWhatFollows) {
  auto got = DecodeZlib(zlibOf("hello") + "trailing bytes");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello");
}

TEST(ZlibField, RefusesBadStreamsWithoutBytes) {
  const std::string data = "the quick brown fox jumps over the lazy dog, twice: the quick brown fox";
  const std::string good = zlibOf(data);
  std::string badTrailer = good;
  // The last byte belongs to the Adler-32 checksum, so the compressed data stays intact and only
  // the final comparison can fail.
  badTrailer.back() = static_cast<char>(badTrailer.back() ^ 1);
  std::string badHeader = good;
  badHeader[1] = static_cast<char>(badHeader[1] ^ 1);  // header check no longer a multiple of 31
  std::string corrupt = good;
  corrupt[4] = static_cast<char>(corrupt[4] ^ 0x55);
  const std::string cases[] = {
      "",
      good.substr(0, 2),
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 1),  // trailer cut short
      badTrailer,
      badHeader,
      corrupt,
      deflateWith(data, "the quick brown fox"),     // asks for a preset dictionary
      std::string("\x1f\x8b\x08\x00", 4) + good,  // gzip, not zlib
      "not compressed at all",
  };
  for (const auto& c : cases) {
    auto got = DecodeZlib(c);
    EXPECT_FALSE(got) << testing::PrintToString(c) << " inflated to " << testing::PrintToString(got.valueOr(""));
  }
}

TEST(ZlibField, RefusesContentAboveTheLimit) {
  // The limit is inclusive: exactly `kMaxInflatedSize` bytes pass and one more is refused. Zero
  // bytes compress so well that the streams stay small, so the limit has to apply to the output,
  // not to the input.
  EXPECT_TRUE(DecodeZlib(zlibOf(std::string(kMaxInflatedSize, '\0'))));
  EXPECT_FALSE(DecodeZlib(zlibOf(std::string(kMaxInflatedSize + 1, '\0'))));
  EXPECT_FALSE(DecodeZlib(deflateWith(std::string(64 * kMaxInflatedSize, '\0'))));
}

TEST(HtmlText, EscapesExactlyFiveCharacters) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain é text; #1", "plain é text; #1"},
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"&amp;", "&amp;amp;"},
      {"\xff<\xc3", "\xff&lt;\xc3"},  // not UTF-8: passed through
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHtml(c.text), c.escaped) << c.text;
}

// The breadth of the named table and of numeric references is checked against
// Python's html.unescape by the process tests; these are the rules themselves.
TEST(HtmlText, UnescapesCharacterReferences) {
  struct Case {
    std::string text;
    std::string unescaped;
  };
  // In "&notit;" the longest known name without ";" is "not", so the sign is followed by the
  // untouched "it;". The long decimal number does not fit in 64 bits and must end as U+FFFD
  // instead of wrapping round to some other character.
  const Case cases[] = {
      {"no ampersand", "no ampersand"},
      {"&quot;|&#34;|&#x22;|&#X22", "\"|\"|\"|\""},
      {"&amp;lt;", "&lt;"},      // one pass
      {"&amp|&lt|&copy", "&|<|\xc2\xa9"},  // legacy names without ";"
      {"&notin;|&notin|&notit;", "\xe2\x88\x89|\xc2\xacin|\xc2\xacit;"},
      {"&zwj|&unknown;|& |&", "&zwj|&unknown;|& |&"},  // no ";" on a newer name; unknown names
      {"&#0;|&#xD800;|&#x110000;|&#99999999999999999999;", "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd"},
      {"&#128;|&#x9f;|&#x81;", "\xe2\x82\xac|\xc5\xb8|\xc2\x81"},  // Windows-1252, and its gaps
      {"&#|&#;|&#x;|&#xg", "&#|&#;|&#x;|&#xg"},
      {"&#x1F600;&#65", "\xf0\x9f\x98\x80" "A"},
      {"\xff&amp;\xc3", "\xff&\xc3"},  // not UTF-8: passed through
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeHtml(c.text), c.unescaped) << c.text;
}

TEST(PositionCodec, RoundTripsAnyText) {
  const std::string cases[] = {
      "", "abc", "&'\"<>", "&amp; &#34; &quot; literally", "line\nbreaks\r\n", "\xff\xfe not UTF-8 \xc3",
      randomBytes(5000, 3),
  };
  for (const auto& text : cases) {
    auto encoded = EncodeHtmlZlibB64(text);
    ASSERT_TRUE(encoded) << encoded.error().message();
    // The fixed header bytes 0x78 0x9c start with the bit groups 011110 and 001001, which are 30
    // and 9, or "e" and "J" in base64. The third character already depends on the data.
    EXPECT_EQ(encoded->substr(0, 2), "eJ");
    auto decoded = DecodeB64ZlibHtml(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, text);
  }
}

TEST(PositionCodec, DecodingRestoresQuotesFromEitherReference) {
  auto decoded = DecodeB64ZlibHtml(EncodeB64(zlibOf("&quot;a&#34;")));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, "\"a\"");
}

TEST(PositionCodec, DecodingStopsAtTheFirstFailingStep) {
  const std::string valid = EncodeB64(zlibOf("{&#34;a&#34;:1}"));
  // The first two texts fail in base64: one lacks its last character, the other has a stray one.
  // The third is good base64 of something that is no zlib stream. The last holds 5 of the 9 bytes
  // of a stream, so its checksum is missing.
  for (const std::string& text : {valid.substr(0, valid.size() - 1), valid + "!", EncodeB64("not zlib"),
                                  EncodeB64(zlibOf("x").substr(0, 5))}) {
    EXPECT_FALSE(DecodeB64ZlibHtml(text)) << text;
  }
}

TEST(PositionValue, CompressesTheEscapedDocument) {
  const std::string value = EncodePosition(0, 0, "X");
  EXPECT_EQ(value.substr(0, 2), "eJ");
  const auto stream = DecodeB64(value);
  ASSERT_FALSE(stream.error);
  auto escaped = DecodeZlib(stream.bytes);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped,
            "{&#34;default&#34;:{&#34;sortValues&#34;:[{&#34;changeID&#34;:0,&#34;sortValue&#34;:0,"
            "&#34;deviceIdentifier&#34;:&#34;X&#34;}]}}");
  // The plain document has 80 characters; each of its 12 quotes grows from one character to the
  // five of `&#34;`, which adds 48.
  EXPECT_EQ(escaped->size(), 128u);
}

TEST(PositionValue, WritesIntegersAndTheDeviceAsJson) {
  struct Case {
    int64_t changeId;
    int64_t sortValue;
    std::string device;
    std::string document;
  };
  const Case cases[] = {
      {7, -1, "DEV-1", R"({"default":{"sortValues":[{"changeID":7,"sortValue":-1,"deviceIdentifier":"DEV-1"}]}})"},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), "",
       R"({"default":{"sortValues":[{"changeID":9223372036854775807,"sortValue":-9223372036854775808,)"
       R"("deviceIdentifier":""}]}})"},
      {1, 2, "a\"b\\c<&>\n",
       R"({"default":{"sortValues":[{"changeID":1,"sortValue":2,"deviceIdentifier":"a\"b\\c\u003c\u0026\u003e\n"}]}})"},
  };
  for (const auto& c : cases) {
    auto document = DecodeB64ZlibHtml(EncodePosition(c.changeId, c.sortValue, c.device));
    ASSERT_TRUE(document) << document.error().message();
    EXPECT_EQ(*document, c.document);
    auto parsed = json::parse(*document);
    ASSERT_TRUE(parsed) << *document;
    EXPECT_EQ((*parsed)["default"]["sortValues"][0]["deviceIdentifier"], c.device);
  }
}

}  // namespace
}  // namespace mf::bookmarks
