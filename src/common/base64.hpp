// Standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four).
//
// Encoding writes no line breaks. Decoding skips line breaks ("\r", "\n") and
// requires the padding; any other character outside the alphabet, padding
// anywhere but at the end of the last group, or a last group with fewer than
// four characters makes the text invalid. Padding bits that are not zero are
// accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mf::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of bytes to out.
void appendEncoded(std::string& out, std::string_view bytes);

// The length of the encoding of size bytes.
constexpr size_t encodedSize(size_t size) { return (size + 2) / 3 * 4; }

// Encodes the size bytes at buffer[from] into buffer[to], within the one
// buffer, which must hold to + encodedSize(size) bytes: each group of three
// bytes is read before its four characters are written, so the writing never
// overtakes the reading when from >= to + (size + 2) / 3 (bytes at the end of
// a buffer that the encoding is to fill, say).
void encodeInPlace(std::string& buffer, size_t to, size_t from, size_t size);

// What decoding gave: all bytes and no error for valid text; for invalid text,
// the error (naming the offset of the first offending character) and the bytes
// of the complete four-character groups before the first invalid one.
struct Decoded {
  std::string bytes;
  Error error;
};
Decoded decodePrefix(std::string_view text);

// The bytes of valid text, nullopt for invalid text.
std::optional<std::string> decode(std::string_view text);

// Decodes text that arrives in pieces, by the rules of decode: the bytes of
// each complete group are appended to out as soon as its last character
// arrives, so the text itself is never held.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string& out) : out_(out) {}
  // Takes the next piece of the text. Once the text is known to be invalid,
  // further pieces are ignored.
  void feed(std::string_view piece);
  // Whether the text fed so far is invalid whatever follows.
  bool failed() const { return failed_; }
  // Whether the text fed, taken as the whole text, is valid.
  bool valid() const { return !failed_ && count_ == 0; }

 private:
  void group();
  std::string& out_;
  char group_[4] = {};
  size_t count_ = 0;     // characters of the group being gathered
  bool padded_ = false;  // a padded group ended the text: only line breaks may follow
  bool failed_ = false;
};

}  // namespace mf::base64
