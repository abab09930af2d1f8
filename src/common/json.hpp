// The program's JSON conventions, in one place:
//  - writing is compact, with keys in the order the record gives them; "<", ">"
//    and "&" are written as \u003c, \u003e, \u0026, U+2028 and U+2029 as
//    \u2028 and \u2029, and bytes that are not valid UTF-8 as \ufffd;
//  - reading matches a key exactly first, then ignoring letter case; unknown
//    keys are ignored; null or a missing key leaves a field as it is; a value of
//    the wrong JSON type fails the read of that field while the other fields are
//    still filled (the first such error is the read's error);
//  - byte strings travel as standard padded base64;
//  - nesting deeper than kMaxDepth is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Writes a document compactly with the escaping rules above.
std::string write(const Value& v);
std::string write(const Ordered& v);
// Appends s as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view s);

// Reads the fields of one JSON object into a record.
class Reader {
 public:
  // what names the record in error messages.
  Reader(const Value& v, std::string_view what);

  // The value under key (exact match first, then ignoring ASCII letter case),
  // or nullptr when missing.
  const Value* find(std::string_view key) const;

  template <class T>
  void get(std::string_view key, T& out);
  // A byte string in base64; invalid base64 leaves out empty.
  void getBytes(std::string_view key, std::string& out);

  // Records the first error.
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const Error& error() const { return error_; }

 private:
  const Value* object_ = nullptr;
  std::string what_;
  Error error_;
};

// Decoders of single values; records add their own readValue overloads, found
// by argument-dependent lookup. A null value leaves out unchanged.
Error readValue(const Value& v, std::string& out);
Error readValue(const Value& v, bool& out);
Error readValue(const Value& v, int64_t& out);
Error readValue(const Value& v, double& out);
Error readValue(const Value& v, Value& out);

// A list: null makes it empty (and absent); otherwise every element is read.
template <class T>
Error readValue(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Error::make(std::string("json: cannot read ") + v.type_name() + " as a list");
  out.clear();
  out.resize(v.size());
  Error first;
  for (size_t i = 0; i < v.size(); ++i) {
    if (Error e = readValue(v[i], out[i]); e && !first) first = e;
  }
  return first;
}

template <class T>
void Reader::get(std::string_view key, T& out) {
  const Value* v = find(key);
  if (v == nullptr) return;
  if (Error e = readValue(*v, out)) fail(wrap("json: field \"" + std::string(key) + "\" of " + what_, e));
}

// Parses text and reads it into record with readValue(const Value&, T&).
template <class T>
Error decode(std::string_view text, T& record) {
  auto v = parse(text);
  if (!v) return v.error();
  return readValue(*v, record);
}

// A source of JSON text that arrives in pieces, as a pipe gives it.
class Input {
 public:
  virtual ~Input() = default;
  // Reads up to size bytes into buffer; 0 means end of input.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

// Reads the text and byte-string fields of one JSON object without building
// the document: the value kept for each declared field is the one Reader::find
// would give, and everything else is checked and dropped as it is read, so
// memory grows with the declared fields' values, not with the text. The
// outcome, outputs and error alike, is that of Reader::get and
// Reader::getBytes on the parsed document; on a syntax error (as parse and
// parseFirst refuse) no output is touched. Text and byte strings can be
// megabytes long: each is unescaped once, straight into what will be kept,
// and a byte string is decoded from base64 as it is read.
class FieldReader {
 public:
  // what names the record in error messages.
  explicit FieldReader(std::string_view what) : what_(what) {}

  // Declares a text field; out must outlive the reading.
  void get(std::string_view key, std::string& out) { fields_.emplace_back(key, &out, false); }
  // Declares a byte string in base64; invalid base64 leaves out empty.
  void getBytes(std::string_view key, std::string& out) { fields_.emplace_back(key, &out, true); }

  // Reads the first JSON value of in; what follows it is not read.
  Error readFirst(Input& in);
  // Reads text as one complete document.
  Error read(std::string_view text);

 private:
  class Cursor;
  class Parser;

  // A declared field and, while reading, the member that stands for it so far.
  struct Field {
    Field(std::string_view k, std::string* o, bool b) : key(k), out(o), bytes(b) {}
    std::string key;
    std::string* out;
    bool bytes;
    bool found = false;      // a member stands for the field
    bool exact = false;      // ... named exactly so
    std::string foldedName;  // ... else its name, equal to the key ignoring case
    std::string type;        // the JSON type of its value
    std::string value;       // a string's text, or a byte string's bytes
    bool valid = true;       // whether a byte string was valid base64
  };

  Error run(Cursor& cursor, bool whole);

  std::string what_;
  std::vector<Field> fields_;
};

// Reads the list under one key of a JSON object element by element, without
// building the document: memory grows with the largest element, not with the
// list. The outcome is that of decode into a record whose only field is that
// list (the key matched as Reader::find does, a missing or null list empty,
// a document that is null reads as an empty record), but each element is
// handed on as it is read.
class ListReader {
 public:
  // Reads text through once (its syntax, and where the list is); error()
  // tells what is wrong with it. text must outlive the reader.
  ListReader(std::string_view text, std::string_view key, std::string_view what);

  const Error& error() const { return error_; }

  // Hands each element of the list to onElement, in order; the first error
  // that onElement returns ends the reading and is returned as it is.
  // Reading can be repeated: once to check every element, say, then once to
  // use them.
  Error forEach(const std::function<Error(const Value& element)>& onElement) const;

 private:
  std::string scratch_;   // the text with its repairs, when it needed any
  std::string_view text_;
  std::string key_;
  std::string what_;
  std::optional<size_t> member_;  // the list's position among the object's members
  Error error_;
};

}  // namespace mf::json
