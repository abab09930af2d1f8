// Reading the text and byte-string fields of one JSON object straight from
// its text, by the program's conventions (json.hpp) and key rules
// (jsonkeys.hpp), without building the document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/jsonkeys.hpp"

namespace mf::json {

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
    KeyPick<> pick;          // which member stands for the field
    std::string type;        // the JSON type of its value
    std::string value;       // a string's text, or a byte string's bytes
    bool valid = true;       // whether a byte string was valid base64
  };

  Error run(Cursor& cursor, bool whole);

  std::string what_;
  std::vector<Field> fields_;
};

}  // namespace mf::json
