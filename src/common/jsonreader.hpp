// Reading JSON documents into records by the program's conventions
// (json.hpp) and key rules (jsonkeys.hpp): json::Reader over a parsed
// document, the readValue decoders of single values, decode, which parses and
// reads, and json::ListReader, which hands on the elements of one long list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace mf::json {

// Reads the fields of one JSON object into a record.
class Reader {
 public:
  // what names the record in error messages.
  Reader(const Value& v, std::string_view what);

  // The value under key, by the key rules of jsonkeys.hpp, or nullptr when
  // missing.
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
