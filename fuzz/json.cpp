// JSON reading and writing, the conventions every record goes through.
//
// Invariants:
//  - what is written reads back as the same value (unless it held a number
//    too large for a double, which is written as null), and from the second
//    writing on the text no longer changes ("-0" reads back as the integer 0);
//  - written text is valid UTF-8 with "<", ">", "&", U+2028 and U+2029 escaped;
//  - the scanner that finds where a value ends says the same whether the text
//    comes at once or in two pieces, and parseFirst reads a whole document as
//    parse does;
//  - json::FieldReader reads a text and a byte-string field as json::Reader
//    reads them from the parsed document, or refuses the text as parse does.
#include <cmath>
#include <string>

#include "check.hpp"
#include "common/fieldreader.hpp"
#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "common/utf8.hpp"

namespace {

bool finite(const mf::json::Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_structured()) return true;
  for (const auto& e : v) {
    if (!finite(e)) return false;
  }
  return true;
}

// One text field "a" and one byte-string field "b", preset so that a field
// left alone shows; short names, so that the fuzzer comes upon them.
struct TwoFields {
  std::string a = "preset";
  std::string b = "preset";
};

mf::Error readValue(const mf::json::Value& v, TwoFields& out) {
  mf::json::Reader r(v, "TwoFields");
  r.get("a", out.a);
  r.getBytes("b", out.b);
  return r.error();
}

void checkFieldReader(std::string_view text) {
  TwoFields expected;
  const mf::Error want = mf::json::decode(text, expected);
  TwoFields got;
  mf::json::FieldReader reader("TwoFields");
  reader.get("a", got.a);
  reader.getBytes("b", got.b);
  const mf::Error e = reader.read(text);
  FUZZ_CHECK(static_cast<bool>(e) == static_cast<bool>(want));
  FUZZ_CHECK(got.a == expected.a && got.b == expected.b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view text = fuzz::text(data, size);

  json::ValueScanner whole;
  whole.feed(text);
  json::ValueScanner split;
  const size_t cut = size == 0 ? 0 : data[0] % size;
  split.feed(text.substr(0, cut));
  split.feed(text.substr(cut));
  FUZZ_CHECK(whole.state() == split.state());
  if (whole.state() == json::ValueScanner::State::kComplete) FUZZ_CHECK(whole.end() == split.end());

  checkFieldReader(text);

  auto value = json::parse(text);
  if (!value) return 0;
  auto first = json::parseFirst(text);
  FUZZ_CHECK(first.ok() && *first == *value);

  const std::string written = json::write(*value);
  FUZZ_CHECK(utf8::valid(written));
  FUZZ_CHECK(written.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos && written.find("\xE2\x80\xA9") == std::string::npos);

  auto again = json::parse(written);
  FUZZ_CHECK(again.ok());
  if (finite(*value)) FUZZ_CHECK(*again == *value);
  const std::string settled = json::write(*again);
  auto third = json::parse(settled);
  FUZZ_CHECK(third.ok() && json::write(*third) == settled);
  return 0;
}
