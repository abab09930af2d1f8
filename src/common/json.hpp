// The program's JSON conventions, in one place:
//  - writing is compact, with keys in the order the record gives them; "<", ">"
//    and "&" are written as \u003c, \u003e, \u0026, U+2028 and U+2029 as
//    \u2028 and \u2029, and bytes that are not valid UTF-8 as \ufffd
//    (jsonwriter.hpp);
//  - reading takes a record's fields by the key rules of jsonkeys.hpp; unknown
//    keys are ignored; a value of the wrong JSON type fails the read of that
//    field while the other fields are still filled (the first such error is
//    the read's error) (jsonreader.hpp, fieldreader.hpp);
//  - byte strings travel as standard padded base64;
//  - nesting deeper than kMaxDepth is refused.
// This header holds the document types and the parser.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace mf::json {

// A parsed document. Objects keep their keys in ascending order.
using Value = nlohmann::json;
// A document built for writing. Objects keep their keys in insertion order.
using Ordered = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 256;

// Parses one complete JSON document (surrounding white space allowed).
Result<Value> parse(std::string_view text);

// Parses the first JSON value of text; whatever follows it is not examined.
// Fails when the value is incomplete or invalid.
Result<Value> parseFirst(std::string_view text);

// Finds where the first JSON value of a byte stream ends, fed chunk by chunk,
// without building it. Used to stop reading input once a value is complete.
class ValueScanner {
 public:
  enum class State { kNeedMore, kComplete, kInvalid };

  // Feeds more bytes; returns the state after them.
  State feed(std::string_view chunk);
  State state() const { return state_; }
  // Offset, in all bytes fed so far, just past the end of the first value.
  size_t end() const { return end_; }

 private:
  void finish(size_t at);
  State state_ = State::kNeedMore;
  size_t offset_ = 0;
  size_t end_ = 0;
  int depth_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escape_ = false;
  // A bare literal or number at the top level: the literal being matched and
  // how much of it has been seen, or whether a number is being read.
  std::string_view literal_;
  size_t literalSeen_ = 0;
  bool number_ = false;
};

// The text as parse takes it: invalid UTF-8 and escapes of lone surrogates
// read as U+FFFD; a byte-order mark and nesting deeper than kMaxDepth are
// refused. scratch holds the repaired text when it needed a repair.
Result<std::string_view> prepare(std::string_view text, std::string& scratch);

// The error of a syntax fault at byte of a text of size bytes. (The parser's
// own message quotes the input, which may hold secrets.)
Error syntaxError(size_t byte, size_t size);

}  // namespace mf::json
