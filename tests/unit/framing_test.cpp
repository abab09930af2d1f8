#include <gtest/gtest.h>

#include <string>

#include "common/jsonwriter.hpp"
#include "nativehost/host.hpp"
#include "protocol/envelope.hpp"

namespace mf::nativehost {
namespace {

using protocol::RequestCommand;
using protocol::ResponseCommand;

// Four header bytes, written out.
std::string bytes4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  // Braces choose the initializer-list constructor, so zero bytes are kept and the string is four
  // bytes long whatever the values.
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

Host initialised() {
  Host h;
  h.ExecName = std::filesystem::path("app") / "markferry.exe";
  return Init(h);
}

// The name comes from the file name without its extension, and the description from the name.
// AutoUpdate is worked out by Init: off for a host with only a path, on for one with a name, an
// update URL and a version.
TEST(Framing, InitFillsDefaults) {
  Host h = initialised();
  EXPECT_EQ(h.ExecName, std::filesystem::path("app") / "markferry.exe");
  EXPECT_EQ(h.AppName, "markferry");
  EXPECT_EQ(h.AppDesc, h.AppName);
  EXPECT_EQ(h.AppType, "stdio");
  EXPECT_EQ(h.byteOrder, &LittleEndian);
  EXPECT_FALSE(h.AutoUpdate);

  Host u;
  u.AppName = "markferry";
  u.UpdateUrl = "https://example.localhost/downloads/updates.xml";
  u.Version = "1.0.1";
  EXPECT_TRUE(Init(u).AutoUpdate);
  EXPECT_EQ(u.AppName, "markferry");
}

TEST(Framing, ByteOrders) {
  unsigned char out[4] = {};
  LittleEndian.put(out, 0x0A0B0C0Du);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), bytes4(0x0D, 0x0C, 0x0B, 0x0A));
  BigEndian.put(out, 0x0A0B0C0Du);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), bytes4(0x0A, 0x0B, 0x0C, 0x0D));
}

TEST(Framing, HeaderIsLittleEndianByDefault) {
  // The explicit size keeps the two zero bytes. Low byte first, this is 0x02 + 0x01 * 256 = 0x102.
  StringReader r(std::string("\x02\x01\x00\x00", 4));
  auto n = readHeader(initialised(), r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0x102u);

  Host big = initialised();
  big.byteOrder = &BigEndian;
  StringReader rb(std::string("\x00\x00\x01\x02", 4));
  EXPECT_EQ(*readHeader(big, rb), 0x102u);
}

TEST(Framing, ReadingRequests) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string command;
  };
  // The announced length is an upper bound, and reading stops where the JSON value ends. The 15
  // bytes of {"command":"x"} pass under a length of 50, but a length of 10 cuts a 22-byte value
  // short and fails. The truncated body announces 4,000,000,000 bytes and has only a few. A length
  // of zero counts as an empty request.
  const Case cases[] = {
      {"empty object", bytes4(2, 0, 0, 0) + "{}", true, ""},
      {"length zero", bytes4(0, 0, 0, 0), true, ""},
      {"three header bytes", std::string("\x02\x00\x00", 3), false, ""},
      {"body shorter than announced", bytes4(50, 0, 0, 0) + R"({"command":"x"})", true, "x"},
      {"header shorter than the value", bytes4(10, 0, 0, 0) + R"({"command":"abcdefgh"})", false, ""},
      {"bytes after the value", bytes4(20, 0, 0, 0) + R"({"command":"abc"}xyz)", true, "abc"},
      {"truncated body", bytes4(0x00, 0x28, 0x6b, 0xee) + R"({"command":"ab)", false, ""},
      {"not json", bytes4(3, 0, 0, 0) + "abc", false, ""},
  };
  for (const auto& c : cases) {
    StringReader r(c.input);
    RequestCommand req;
    Error e = OnMessage(initialised(), r, req);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.message();
    // Checked for failures too: a request that could not be read leaves the command empty.
    EXPECT_EQ(req.command, c.command) << c.name;
  }
}

TEST(Framing, AHeaderAnnouncingMoreThanTheBoundIsRefusedUnread) {
  // The header only: a reader asked for the body would find none and fail otherwise.
  for (const uint32_t announced : {101u, 0xFFFFFFFFu}) {
    StringReader r(std::string(reinterpret_cast<const char*>(&announced), 4));
    RequestCommand req;
    EXPECT_TRUE(OnMessage(initialised(), r, req, 100).is(ErrMessageTooLarge)) << announced;
  }
  StringReader within(bytes4(16, 0, 0, 0) + R"({"command":"x"})");
  RequestCommand req;
  EXPECT_FALSE(OnMessage(initialised(), within, req, 16));
  EXPECT_EQ(req.command, "x");
}

TEST(Framing, NothingLongerThanTheBrowserTakesIsWrittenAndACommandIsEchoedInPart) {
  StringWriter w;
  EXPECT_TRUE(writeMessage(initialised(), w, std::string(protocol::kMaxResponseBytes + 1, ' ')).is(ErrMessageTooLarge));
  EXPECT_EQ(w.writes, 0);
  EXPECT_FALSE(writeMessage(initialised(), w, std::string(protocol::kMaxResponseBytes, ' ')));

  // Cut at the bound, never inside a character.
  const std::string e = "\xc3\xa9";  // é
  struct Case {
    std::string command, echoed;
  };
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += e;
  const Case cases[] = {
      {std::string(2 << 20, 'c'), std::string(protocol::kMaxEchoedCommandBytes, 'c')},
      {accented, accented.substr(0, protocol::kMaxEchoedCommandBytes)},
      {"a" + accented, "a" + accented.substr(0, protocol::kMaxEchoedCommandBytes - 2)},
      {"getBookmarks", "getBookmarks"},
      // Not UTF-8: a run of stray continuation bytes costs at most three.
      {std::string(300, '\x80'), [] {
         std::string out;
         for (size_t i = 0; i < protocol::kMaxEchoedCommandBytes - 3; ++i) out += "\\ufffd";
         return out;
       }()},
  };
  for (const Case& c : cases) {
    const std::string text = protocol::writeResponse({c.command, "1.0.1", 1, {}});
    EXPECT_EQ(text, R"({"command":")" + c.echoed + R"(","hostVersion":"1.0.1","errorCode":1})");
  }
}

TEST(Framing, EndOfInputBeforeHeaderIsDistinguished) {
  StringReader r("");
  RequestCommand req;
  EXPECT_TRUE(OnMessage(initialised(), r, req).is(ErrEndOfInput));
}

TEST(Framing, ResponseIsLengthThenCompactJson) {
  ResponseCommand resp{"x<y", "1.0.1", 1, {}};
  StringWriter w;
  ASSERT_FALSE(PostMessage(initialised(), w, resp));
  const std::string body = R"({"command":"x\u003cy","hostVersion":"1.0.1","errorCode":1})";
  ASSERT_EQ(body.size(), 58u);
  EXPECT_EQ(w.data, bytes4(58, 0, 0, 0) + body);
  EXPECT_EQ(w.writes, 2);
}

TEST(Framing, PayloadTravelsAsBase64) {
  ResponseCommand resp{"getUserInfo", "1.0.1", 0, R"({"a":1})"};
  StringWriter w;
  ASSERT_FALSE(PostMessage(initialised(), w, resp));
  // Seven bytes make two full groups of three and one byte over, hence the two padding signs.
  EXPECT_NE(w.data.find(R"("payload":"eyJhIjoxfQ==")"), std::string::npos) << w.data;
}

TEST(Framing, ResponseWrittenDirectlyIsTheEnvelopeAsJson) {
  // The payload sizes leave 0, 1 and 2 bytes after the last group of three, so each form of base64
  // padding is compared. The second command mixes characters that need escaping with a byte that
  // is not valid UTF-8.
  const ResponseCommand cases[] = {
      {"getBookmarks", "1.0.1", 0, R"({"zones":[]})"},
      {"x<y>&\"\n\xff\u2028", "1.0.1", 51, {}},
      {"", "", -7, std::string(1000, '\0')},
      {"getUserInfo", "1.0.1", 0, "a"},
      {"getUserInfo", "1.0.1", 0, "ab"},
  };
  for (const auto& r : cases) EXPECT_EQ(protocol::writeResponse(r), json::write(toJson(r))) << r.command;
}

TEST(Framing, AResponseWrittenAroundItsPayloadInPlaceIsTheSameText) {
  // Every length of the last base64 group, a command that needs escaping,
  // and every byte value; the payload as the buffer's last bytes, as a page
  // read from the store into it lies.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::pair<std::string, std::string> cases[] = {
      {"getBookmarks", "a"}, {"getBookmarks", "ab"}, {"getBookmarks", "abc"}, {"getBookmarks", "abcd"},
      {"get\"Book<marks>", R"({"zones":[]})"}, {"getBookmarks", bytes + bytes + "x"},
  };
  for (const auto& [command, payload] : cases) {
    std::string buffer(protocol::payloadBufferSize(command, payload.size()), '?');
    ASSERT_EQ(protocol::payloadOffset(command, payload.size()), buffer.size() - payload.size());
    buffer.replace(buffer.size() - payload.size(), payload.size(), payload);
    protocol::writeResponseInPlace(command, buffer, payload.size());
    EXPECT_EQ(buffer, protocol::writeResponse({command, "1.0.1", 0, payload})) << command << " " << payload.size();
  }
}

TEST(Framing, LargestPayloadFitsTheBrowsersLimitExactly) {
  // Chromium takes no message from a host above 1 MiB (1,048,576 bytes of
  // JSON): the number is the browser's, so it is written out here.
  constexpr size_t kChromiumLimit = 1'048'576;
  // What is measured is the JSON alone, without the four length bytes.
  const size_t n = protocol::maxPayloadBytes("getBookmarks");
  auto size = [](size_t payload) {
    return protocol::writeResponse({"getBookmarks", "1.0.1", 0, std::string(payload, 'x')}).size();
  };
  EXPECT_LE(size(n), kChromiumLimit);
  EXPECT_GT(size(n + 1), kChromiumLimit);
  // Base64 goes by three bytes: the largest payload leaves at most three
  // bytes of the limit unused.
  EXPECT_GE(size(n) + 3, kChromiumLimit);
}

TEST(Framing, ShortWriteFails) {
  class Short final : public ByteWriter {
   public:
    // Reports success with too small a count, 2 for the four length bytes, so PostMessage has to
    // compare the count and not just look for an error.
    Result<size_t> write(std::string_view bytes) override { return bytes.size() / 2; }
  } w;
  Error e = PostMessage(initialised(), w, ResponseCommand{"x", "1.0.1", 1, {}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "short write");
}

}  // namespace
}  // namespace mf::nativehost
