/*
 * Checks JSON writing, parsing and the reading of records from it. A record type here has a
 * readValue overload that takes its fields through Reader, and decode runs it on a parsed text.
 * The first tests fix the expected results by hand; the larger ones for ListReader and FieldReader
 * instead run the same text through decode or parseFirst and demand the same outcome. A change to
 * Reader or the parser therefore also moves what those two must do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/base64.hpp"
#include "common/fieldreader.hpp"
#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"

namespace mf::json {
namespace {

TEST(JsonWrite, EscapesLikeTheProtocolExpects) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"truncated \xe2\x82", R"("truncated \ufffd\ufffd")"},
      {"ünïcødé €", "\"ünïcødé €\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // The text is appended with its surrounding quotes.
    appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, CompactInInsertionOrder) {
  Ordered j;
  // Inserted before "a", so sorted keys would show in the result.
  j["z"] = 1;
  j["a"] = Ordered::array({true, nullptr, "x"});
  j["m"] = Ordered::object();
  EXPECT_EQ(write(j), R"({"z":1,"a":[true,null,"x"],"m":{}})");
}

// Whole doubles lose their point. Plain digits are used from 0.000001 up to 1e20; at 1e21 and at
// 1.5e-7 the exponent form takes over.
TEST(JsonWrite, NumbersAsShortestRoundTrip) {
  EXPECT_EQ(write(Value(1.0)), "1");
  EXPECT_EQ(write(Value(0.1)), "0.1");
  EXPECT_EQ(write(Value(1e21)), "1e+21");
  EXPECT_EQ(write(Value(1.5e-7)), "1.5e-7");
  EXPECT_EQ(write(Value(123456789.0)), "123456789");
  EXPECT_EQ(write(Value(int64_t{-42})), "-42");
  // Above 2^53: the shortest digits that read back the same double.
  EXPECT_EQ(write(Value(12345678901234567168.0)), "12345678901234567000");
  EXPECT_EQ(write(Value(1e20)), "100000000000000000000");
  EXPECT_EQ(write(Value(-123.456)), "-123.456");
  EXPECT_EQ(write(Value(0.000001)), "0.000001");
  EXPECT_EQ(write(Value(-2.5e-8)), "-2.5e-8");
  EXPECT_EQ(write(Value(0.0)), "0");
}

struct Sample {
  std::string name;
  bool flag = false;
  int64_t count = 0;
  std::vector<std::string> tags;
  std::string bytes;
};

// Fields are read one after the other without a check in between. The Reader collects failures
// until error() is asked, so one bad field does not keep the later ones from being read.
Error readValue(const Value& v, Sample& out) {
  Reader r(v, "Sample");
  r.get("name", out.name);
  r.get("flag", out.flag);
  r.get("count", out.count);
  r.get("tags", out.tags);
  // getBytes decodes base64, where get would store the text as it stands.
  r.getBytes("bytes", out.bytes);
  return r.error();
}

TEST(JsonRead, KeysMatchExactlyFirstThenIgnoringCase) {
  Sample s;
  ASSERT_FALSE(decode(R"({"NAME":"upper","Flag":true,"COUNT":3,"extra":1})", s));
  EXPECT_EQ(s.name, "upper");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.count, 3);

  Sample exact;
  // The exact name wins although the other spelling comes first. The member "extra" above matches
  // no field and is ignored.
  ASSERT_FALSE(decode(R"({"NAME":"upper","name":"exact"})", exact));
  EXPECT_EQ(exact.name, "exact");
}

TEST(JsonRead, WrongTypeFailsThatFieldOnly) {
  Sample s;
  // Two fields are wrong: a number for a text, and 1.5 for an integer, which is refused rather
  // than cut to 1. The flag and the tags lie around them and are still read.
  Error e = decode(R"({"name":5,"flag":true,"count":1.5,"tags":["a"]})", s);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("\"name\""), std::string::npos) << e.message();
  EXPECT_EQ(s.name, "");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.tags, std::vector<std::string>{"a"});
}

TEST(JsonRead, NullAndMissingLeaveFieldsAlone) {
  Sample s;
  s.name = "kept";
  s.tags = {"x"};
  // Null means different things by type: the text keeps its value, the list is emptied.
  ASSERT_FALSE(decode(R"({"name":null,"tags":null})", s));
  EXPECT_EQ(s.name, "kept");
  EXPECT_TRUE(s.tags.empty());
  Sample t;
  // A null document counts as a record without fields, while a list or an empty text is an error.
  EXPECT_FALSE(decode("null", t));
  EXPECT_TRUE(decode("[1]", t));
  EXPECT_TRUE(decode("", t));
}

TEST(JsonRead, ByteStringsAreBase64) {
  struct Case {
    const char* json;
    std::string bytes;
    bool ok;
  };
  // CR and LF inside the base64 text are skipped, but a space is refused.
  const Case cases[] = {
      {R"({"bytes":"aGVsbG8="})", "hello", true},
      {R"({"bytes":"aGVs\r\nbG8="})", "hello", true},
      {R"({"bytes":"aGVsbG8"})", "", false},      // missing padding
      {R"({"bytes":"aGV sbG8="})", "", false},    // outside the alphabet
      {R"({"bytes":"aGVsbG8=aGVs"})", "", false}, // data after padding
      {R"({"bytes":""})", "", true},
  };
  for (const auto& c : cases) {
    Sample s;
    // Preset so that a refused value shows: the field has to end up empty, not keep its old bytes.
    s.bytes = "previous";
    Error e = decode(c.json, s);
    EXPECT_EQ(!e, c.ok) << c.json;
    EXPECT_EQ(s.bytes, c.ok ? c.bytes : std::string()) << c.json;
  }
  // Seven bytes are two groups of three and one left over, which takes two padding signs.
  EXPECT_EQ(base64::encode("hello!?"), "aGVsbG8hPw==");
}

TEST(JsonParse, RefusesDeepNestingWithoutCrashing) {
  // A parser that recursed without a limit could run out of stack on this input.
  EXPECT_FALSE(parse(std::string(100000, '[')));
  // One level above the limit is refused and exactly the limit accepted, with the brackets
  // balanced so that depth is the one difference.
  EXPECT_FALSE(parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  EXPECT_FALSE(parseFirst(std::string(100000, '{')));
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  struct Case {
    std::string text;
    bool ok;
    std::string written;
  };
  // The value ends where its own syntax ends: a brace inside a text does not count, "truefalse"
  // gives true, and -12.5e3x is read up to the x. An incomplete word or an unclosed object is
  // still an error.
  const Case cases[] = {
      {R"({"a":"}"} trailing junk)", true, R"({"a":"}"})"},
      {R"(  ["x\"]"] [)", true, R"(["x\"]"])"},
      {"42", true, "42"},
      {"42 43", true, "42"},
      {R"("str"x)", true, R"("str")"},
      {"nullx", true, "null"},
      {"truefalse", true, "true"},
      {"false]", true, "false"},
      {"-12.5e3x", true, "-12500"},
      {"nul", false, ""},
      {"nulx", false, ""},
      {"\xEF\xBB\xBF{}", false, ""},  // a byte-order mark is not JSON
      {R"({"a":1)", false, ""},
      {"", false, ""},
      {"}", false, ""},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.text);
    // Stops the test on a mismatch, so that a failed result is not dereferenced below.
    ASSERT_EQ(v.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(write(*v), c.written);
    }
  }
}

TEST(JsonParse, InvalidUtf8InStringsBecomesReplacementCharacter) {
  auto v = parse("\"a\xff\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(JsonParse, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* json;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
      {R"("\uDC00")", "\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then text
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.text) << c.json;
  }
}

TEST(JsonParse, ByteOrderMarkIsRefusedEverywhere) {
  EXPECT_FALSE(parse("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parseFirst("\xEF\xBB\xBF{}"));
  Sample s;
  // The sense is reversed here: decode returns an Error, true on failure, while parse returns a
  // Result, true on success.
  EXPECT_TRUE(decode("\xEF\xBB\xBF{\"name\":\"x\"}", s));
}

TEST(JsonParse, ErrorsDoNotQuoteTheInput) {
  // The text breaks off inside the value, so the error arises right at the secret.
  auto v = parse(R"({"password":"hunter2)");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().find("hunter2"), std::string::npos) << v.error().message();
}

// A record whose only field is a list, read the usual way.
struct OneList {
  std::vector<Value> items;
};
Error readValue(const Value& v, OneList& out) {
  Reader r(v, "OneList");
  r.get("items", out.items);
  return r.error();
}

// Expected values are not listed; decode supplies them for each text, so a new case needs no more
// than its text.
TEST(JsonListReader, ReadsWhatDecodeReadsElementByElement) {
  const std::string deep = R"({"items":[)" + std::string(300, '[') + std::string(300, ']') + "]}";
  const std::string cases[] = {
      R"({"items":[1,-2,18446744073709551615,2.5,"s\u00e9\n",true,null,{},[]]})",
      R"({"items":[{"a":{"b":[1,{"c":[]}]},"a":2,"z":[[3],[4,[5]]]},[{"k":"v"}]]})",
      R"({"other":[9],"items":[{"x":1}],"more":{"items":[7]}})",
      R"({"Items":[1],"ITEMS":[2],"iTeMs":[3]})",   // the lowest name of those equal ignoring case
      R"({"ITEMS":[1],"items":[2],"Items":[3]})",   // the exact name first
      R"({"items":[1],"items":[2,3]})",             // a repeated name keeps its last value
      R"({"ITEMS":[1],"ITEMS":[2]})",
      "{\"items\":[\"\\ud800 \\udc00\",\"\xff\"]}",  // lone surrogates and invalid UTF-8 read as U+FFFD
      R"({"items":null})", R"({})", "null", " { \"items\" : [ 1 ] } ",
      // Errors: what decode refuses.
      R"({"items":5})", R"({"items":{"a":[1]}})", R"({"items":"[1]"})", "[]", R"("items")", "5",
      R"({"items":[1,2)", R"({"items":[1]}x)", R"({"items":[1]},)", "\xEF\xBB\xBF{\"items\":[]}", "", deep,
  };
  for (const std::string& text : cases) {
    OneList whole;
    const Error expected = decode(text, whole);
    const ListReader list(text, "items", "OneList");
    std::vector<Value> elements;
    const Error got = list.forEach([&](const Value& v) {
      elements.push_back(v);
      return Error();
    });
    // Whether both fail is compared, not the wording.
    EXPECT_EQ(static_cast<bool>(got), static_cast<bool>(expected)) << text << ": " << got.message();
    // On an error, elements may already have been handed out before the bad spot, as in [1,2
    // without its end, so they are not compared.
    if (!expected) {
      EXPECT_EQ(Value(elements), Value(whole.items)) << text;
    }
  }
}

TEST(JsonListReader, StopsAtTheFirstErrorOfTheCallerAndCanReadAgain) {
  const std::string text = R"({"items":[{"n":1},{"n":2},{"n":3}]})";
  const ListReader list(text, "items", "OneList");
  ASSERT_FALSE(list.error());
  const Error stop = Error::make("enough");
  std::vector<int64_t> seen;
  // Returns the error at the second element, so a 3 in seen would mean that the reader went on.
  auto upTo2 = [&](const Value& v) {
    seen.push_back(v["n"].get<int64_t>());
    return seen.back() == 2 ? stop : Error();
  };
  EXPECT_TRUE(list.forEach(upTo2).is(stop));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  seen.clear();
  // The second pass starts again at the first element; an error from the caller does not use the
  // reader up.
  EXPECT_TRUE(list.forEach(upTo2).is(stop));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

// Text and byte fields, preset so that a field left alone shows.
struct TwoFields {
  std::string name = "preset";
  std::string bytes = "preset";
};
Error readValue(const Value& v, TwoFields& out) {
  Reader r(v, "TwoFields");
  r.get("name", out.name);
  r.getBytes("bytes", out.bytes);
  return r.error();
}

// Hands out the text one to three bytes at a time.
class Trickle final : public Input {
 public:
  // Keeps a view, so the text has to outlive the object.
  explicit Trickle(std::string_view text) : text_(text) {}
  Result<size_t> read(char* buffer, size_t size) override {
    // With a large buffer, position 0 gives one byte, position 1 two, and position 3 one again.
    // Escapes and multi-byte characters are thus split between reads. At the end of the text n is
    // 0.
    const size_t n = std::min({size, text_.size() - pos_, size_t{1} + pos_ % 3});
    text_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

TEST(JsonFieldReader, ReadsWhatReaderReadsFromTheDocument) {
  // This depth and the next one differ by a single list, one on each side of the nesting limit.
  const std::string deep = R"({"name":"x","more":)" + std::string(256, '[') + std::string(256, ']') + "}";
  const std::string tooDeep = R"({"name":"x","more":)" + std::string(257, '[') + std::string(257, ']') + "}";
  const std::string cases[] = {
      R"({"name":"plain","bytes":"aGk="})",
      R"({"NAME":"upper","Name":"mixed","nAmE":"odd"})",  // the lowest name of those equal ignoring case
      R"({"Name":"b","NAME":"a","NAME":"c"})",            // ... and its last value
      R"({"NAME":"folded","name":"exact","Name":"later"})",
      R"({"name":"first","name":"second"})",
      R"({"name":"first","name":null})",
      R"({"name":5,"bytes":"aGk="})",  // a field of the wrong type, the other still read
      R"({"name":{"name":"inner"},"bytes":[1]})",
      R"({"name":true,"bytes":false})",
      R"({"name":"x","bytes":"a!=="})",  // invalid base64 empties the field
      R"({"name":"x","bytes":"aGk"})",
      R"({"bytes":"aGk=\n","bytes":"aG\r\nk="})",
      R"({"bytes":"\u0061Gk\u003d"})",  // escapes inside base64
      R"({"name":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \u20ac \ud83d\ude00 \u0000"})",
      R"({"name":"a\ud800b\udc00c\ud800\ud800\udc00\ud800\u0041"})",  // lone surrogates
      "{\"name\":\"\xff \xc0\xaf \xed\xa0\x80 \xe2\x82 \xf0\x9f\x98 \xe2\x82\xac\"}",  // invalid UTF-8
      "{\"na\xffme\":\"x\",\"\\u006eame\":\"escaped key\"}",
      R"({"other":[1,-2.5e+3,0,-0,1E2,{"name":"no"}],"name":"yes","x":{"y":null}})",
      R"({"name_long":"no","nam":"no"})",
      " \t\r\n{ \"name\" : \"spaced\" } \n", deep, "null", "{}",
      std::string("{\"name\":\"x\"} \0 after a NUL", 26),  // a NUL ends the text
      // What Reader refuses.
      R"(["name"])", R"("name")", "5", "true",
      // What the parser refuses.
      "", " ", "{", R"({"name":"x")", R"({"name":"x",})", R"({"name" "x"})", R"({name:"x"})", R"({"name":'x'})",
      R"({"name":"x"} x)", R"({"name":"x"},)", "\xEF\xBB\xBF{\"name\":\"x\"}", tooDeep, "{\"name\":\"a\tb\"}",
      R"({"name":"\x"})", R"({"name":"\u12G4"})", R"({"name":"\u12)", R"({"a":01})", R"({"a":1.})", R"({"a":.5})",
      R"({"a":-})", R"({"a":1e})", R"({"a":1-2})", R"({"a":+1})", R"({"a":tru})", R"({"a":nul,"name":"x"})",
      R"({"a":[1,]})", R"({"a":[1 2]})", R"({"a":}})", "{\"name\":\"x\xc3\"}", "{\"name\":\"\\ud800",
  };
  for (const std::string& text : cases) {
    TwoFields expected;
    const Error want = decode(text, expected);
    // True when the parser itself refuses the text, as opposed to a field of the wrong type.
    const bool syntax = !parse(text);

    TwoFields got;
    FieldReader whole("TwoFields");
    // Targets are named before reading starts and filled while the text goes by, so they have to
    // stay alive until read returns.
    whole.get("name", got.name);
    whole.getBytes("bytes", got.bytes);
    const Error e = whole.read(text);
    EXPECT_EQ(static_cast<bool>(e), static_cast<bool>(want)) << text << ": " << e.message();
    // For broken syntax the two may word the error differently. Where the text parses, the
    // messages have to be equal.
    if (!syntax) {
      EXPECT_EQ(e.message(), want.message()) << text;
    }
    // Compared after errors too: in {"name":"x"} x the name is met before the fault, and the field
    // must still end up as decode leaves it.
    EXPECT_EQ(got.name, expected.name) << text;
    EXPECT_EQ(got.bytes, expected.bytes) << text;

    // The first value of a stream, as parseFirst and Reader take it.
    TwoFields firstExpected;
    auto first = parseFirst(text);
    // Text after the first value is no error on this path, so some cases that fail above succeed
    // here.
    const Error wantFirst = first ? readValue(*first, firstExpected) : first.error();
    TwoFields firstGot;
    FieldReader stream("TwoFields");
    stream.get("name", firstGot.name);
    stream.getBytes("bytes", firstGot.bytes);
    Trickle input(text);
    const Error f = stream.readFirst(input);
    EXPECT_EQ(static_cast<bool>(f), static_cast<bool>(wantFirst)) << text << ": " << f.message();
    EXPECT_EQ(firstGot.name, firstExpected.name) << text;
    EXPECT_EQ(firstGot.bytes, firstExpected.bytes) << text;
  }
}

TEST(JsonFieldReader, StopsReadingWhereTheFirstValueEnds) {
  // Each of these shows its own end by a closing sign or the last letter of true. A number would
  // not: its end shows only in what follows.
  for (const std::string value : {R"({"name":"x"})", R"("s")", "true", "[1,{}]"}) {
    // The byte FF cannot occur in valid UTF-8, which makes it a clear marker for the first unread
    // byte.
    const std::string text = value + "\xff garbage";
    Trickle input(text);
    FieldReader r("TwoFields");
    std::string name;
    r.get("name", name);
    (void)r.readFirst(input);
    char rest[64] = {};
    // Reads on from where the reader left the input. Had it taken even one byte too many, the
    // marker would be gone.
    ASSERT_TRUE(input.read(rest, sizeof rest));
    EXPECT_EQ(rest[0], '\xff') << value;
  }
}

TEST(JsonFieldReader, ReturnsTheInputsReadErrorAsItIs) {
  class Failing final : public Input {
   public:
    Result<size_t> read(char* buffer, size_t) override {
      // The first call delivers the opening brace and the next one fails, so the error comes in
      // the middle of an object.
      if (calls++ > 0) return failure;
      buffer[0] = '{';
      return size_t{1};
    }
    Error failure = Error::make("pipe broke");
    int calls = 0;
  } input;
  FieldReader r("TwoFields");
  std::string name = "preset";
  r.get("name", name);
  // The very error of the input has to come back, not a syntax error about the unfinished object,
  // and the field keeps its preset.
  EXPECT_TRUE(r.readFirst(input).is(input.failure));
  EXPECT_EQ(name, "preset");
}

}  // namespace
}  // namespace mf::json
