#include "common/fieldreader.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mf::json {

// The bytes of a document: a text in memory, or an Input read in chunks into
// a buffer of fixed size. Looking ahead never reads further than the bytes
// asked for, so reading stops where the value ends.
class FieldReader::Cursor {
 public:
  explicit Cursor(std::string_view text) : window_(text) {}
  explicit Cursor(Input& in) : in_(&in), buffer_(kChunk, '\0') {}

  // The byte k places ahead, or -1 past the end of the input (or after a read error).
  int at(size_t k) {
    while (pos_ + k >= window_.size()) {
      if (!refill()) return -1;
    }
    return static_cast<unsigned char>(window_[pos_ + k]);
  }
  int peek() { return at(0); }
  void advance(size_t n = 1) { pos_ += n; }
  // The bytes at hand from here on: none only at the end of the input.
  std::string_view ahead() {
    if (pos_ >= window_.size()) refill();
    return window_.substr(pos_);
  }
  // Offset in the whole input of the next byte.
  size_t offset() const { return consumed_ + pos_; }
  const Error& readError() const { return readError_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  bool refill() {
    if (in_ == nullptr || ended_) return false;
    // What is still ahead (a few bytes of look-ahead at most) moves to the front.
    const size_t keep = window_.size() - pos_;
    if (keep > 0 && pos_ > 0) std::memmove(buffer_.data(), window_.data() + pos_, keep);
    consumed_ += pos_;
    pos_ = 0;
    window_ = std::string_view(buffer_.data(), keep);
    auto n = in_->read(buffer_.data() + keep, buffer_.size() - keep);
    if (!n) readError_ = n.error();
    if (!n || *n == 0) {
      ended_ = true;
      return false;
    }
    window_ = std::string_view(buffer_.data(), keep + *n);
    return true;
  }

  Input* in_ = nullptr;
  std::string buffer_;
  std::string_view window_;
  size_t pos_ = 0;
  size_t consumed_ = 0;
  bool ended_ = false;
  Error readError_;
};

// Checks one JSON value and keeps the declared fields' values. It reads what
// parse reads: invalid UTF-8 in strings and escapes of lone surrogates become
// U+FFFD, nesting deeper than kMaxDepth is refused, and so is a byte-order
// mark (it starts no value).
class FieldReader::Parser {
 public:
  Parser(Cursor& cursor, std::vector<Field>& fields) : cursor_(cursor), fields_(fields) {
    for (const Field& f : fields_) keyBound_ = std::max(keyBound_, f.key.size());
  }

  // Reads one value; topType is then its JSON type.
  Error value();
  // Only white space may follow; a NUL byte ends the text, as it does for parse.
  Error end() {
    skipSpace();
    const int c = cursor_.peek();
    return (c < 0 || c == 0) && !cursor_.readError() ? Error() : syntaxError();
  }

  std::string topType;

 private:
  // Where the text of a string goes, piece by piece.
  struct Sink {
    std::string* text = nullptr;                // appended to, up to limit bytes
    base64::StreamDecoder* decoder = nullptr;   // or decoded
    size_t limit = std::numeric_limits<size_t>::max();
    bool cut = false;  // the text went past limit

    void put(std::string_view piece) {
      if (decoder != nullptr) {
        decoder->feed(piece);
      } else if (text != nullptr) {
        if (piece.size() > limit - text->size()) {
          piece = piece.substr(0, limit - text->size());
          cut = true;
        }
        text->append(piece);
      }
    }
  };

  Error syntaxError() {
    if (cursor_.readError()) return cursor_.readError();
    if (cursor_.peek() < 0) return Error::make("json: unexpected end of JSON input");
    return Error::make("json: invalid JSON at byte " + std::to_string(cursor_.offset() + 1));
  }
  void skipSpace() {
    for (int c = cursor_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = cursor_.peek()) {
      cursor_.advance();
    }
  }
  Error literal(std::string_view word) {
    for (char c : word) {
      if (cursor_.peek() != static_cast<unsigned char>(c)) return syntaxError();
      cursor_.advance();
    }
    return {};
  }
  Error number();
  Error parseString(Sink& sink);
  Error escape(Sink& sink);
  bool hex4(size_t from, unsigned& v);
  Error member(size_t depth, Field*& field);
  Field* select(std::string_view name);
  Error stringValue(Field* field);

  Cursor& cursor_;
  std::vector<Field>& fields_;
  size_t keyBound_ = 0;
};

Error FieldReader::Parser::number() {
  // The longest run of characters that can occur in a number, then checked
  // against the grammar: a number is only ever followed by one of ",]}" or
  // white space, so nothing valid is lost.
  enum State { kStart, kMinus, kZero, kInt, kPoint, kFraction, kE, kESign, kExponent, kBad };
  State state = kStart;
  for (int c = cursor_.peek();; c = cursor_.peek()) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    const bool e = c == 'e' || c == 'E';
    switch (state) {
      case kStart: state = c == '-' ? kMinus : c == '0' ? kZero : digit ? kInt : kBad; break;
      case kMinus: state = c == '0' ? kZero : digit ? kInt : kBad; break;
      case kZero: state = c == '.' ? kPoint : e ? kE : kBad; break;
      case kInt: state = digit ? kInt : c == '.' ? kPoint : e ? kE : kBad; break;
      case kPoint: state = digit ? kFraction : kBad; break;
      case kFraction: state = digit ? kFraction : e ? kE : kBad; break;
      case kE: state = c == '+' || c == '-' ? kESign : digit ? kExponent : kBad; break;
      case kESign:
      case kExponent: state = digit ? kExponent : kBad; break;
      case kBad: break;
    }
    if (state == kBad) return syntaxError();
    cursor_.advance();
  }
  if (state == kZero || state == kInt || state == kFraction || state == kExponent) return {};
  return syntaxError();
}

bool FieldReader::Parser::hex4(size_t from, unsigned& v) {
  v = 0;
  for (size_t k = from; k < from + 4; ++k) {
    const int d = text::hexDigit(cursor_.at(k));
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return true;
}

Error FieldReader::Parser::escape(Sink& sink) {
  // At the backslash.
  const int c = cursor_.at(1);
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default:
      cursor_.advance();
      return syntaxError();
  }
  if (plain != 0) {
    sink.put(std::string_view(&plain, 1));
    cursor_.advance(2);
    return {};
  }
  unsigned cp = 0;
  if (!hex4(2, cp)) {
    cursor_.advance(2);
    return syntaxError();
  }
  cursor_.advance(6);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A pair when a low surrogate's escape follows; else U+FFFD.
    unsigned low = 0;
    if (cursor_.at(0) == '\\' && cursor_.at(1) == 'u' && hex4(2, low) && low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      cursor_.advance(6);
    } else {
      cp = utf8::kReplacement;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = utf8::kReplacement;
  }
  std::string bytes;
  utf8::append(bytes, cp);
  sink.put(bytes);
  return {};
}

Error FieldReader::Parser::parseString(Sink& sink) {
  cursor_.advance();  // the opening quote
  for (;;) {
    const std::string_view ahead = cursor_.ahead();
    if (ahead.empty()) return syntaxError();
    // A run that needs no decoding goes on whole.
    size_t n = 0;
    while (n < ahead.size()) {
      const auto b = static_cast<unsigned char>(ahead[n]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++n;
    }
    if (n > 0) {
      sink.put(ahead.substr(0, n));
      cursor_.advance(n);
      continue;
    }
    const auto c = static_cast<unsigned char>(ahead[0]);
    if (c == '"') {
      cursor_.advance();
      return {};
    }
    if (c == '\\') {
      if (Error e = escape(sink)) return e;
      continue;
    }
    if (c < 0x20) return syntaxError();  // a control character must be escaped
    // UTF-8: the lead byte and the continuation bytes that follow it, as many
    // as it calls for; an invalid byte reads as U+FFFD.
    const size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    char sequence[4] = {static_cast<char>(c)};
    size_t got = 1;
    for (int d; got < want && (d = cursor_.at(got)) >= 0 && (d & 0xC0) == 0x80; ++got) {
      sequence[got] = static_cast<char>(d);
    }
    uint32_t cp = 0;
    const size_t length = utf8::sequenceAt(std::string_view(sequence, got), 0, cp);
    if (length == 0) {
      sink.put("\xEF\xBF\xBD");
      cursor_.advance();
    } else {
      sink.put(std::string_view(sequence, length));
      cursor_.advance(length);
    }
  }
}

FieldReader::Field* FieldReader::Parser::select(std::string_view name) {
  for (Field& f : fields_) {
    if (!f.pick.offer(f.key, name)) continue;
    f.type.clear();
    std::string().swap(f.value);  // the value it replaces is not needed any more
    f.valid = true;
    return &f;
  }
  return nullptr;
}

Error FieldReader::Parser::member(size_t depth, Field*& field) {
  // A member's name and the colon; at the top level, the field it stands for.
  skipSpace();
  field = nullptr;
  if (cursor_.peek() != '"') return syntaxError();
  std::string name;
  Sink sink;
  if (depth == 1) {
    sink.text = &name;
    sink.limit = keyBound_;
  }
  if (Error e = parseString(sink)) return e;
  skipSpace();
  if (cursor_.peek() != ':') return syntaxError();
  cursor_.advance();
  if (depth == 1 && !sink.cut) field = select(name);
  return {};
}

Error FieldReader::Parser::stringValue(Field* field) {
  Sink sink;
  if (field == nullptr) return parseString(sink);
  if (!field->bytes) {
    sink.text = &field->value;
    return parseString(sink);
  }
  base64::StreamDecoder decoder(field->value);
  sink.decoder = &decoder;
  if (Error e = parseString(sink)) return e;
  field->valid = decoder.valid();
  if (!field->valid) std::string().swap(field->value);
  return {};
}

Error FieldReader::Parser::value() {
  std::string open;     // the brackets of the containers around the next value
  Field* field = nullptr;  // the field the next value stands for
  for (;;) {
    skipSpace();
    const int c = cursor_.peek();
    const char* type = nullptr;
    bool closed = true;  // a whole value has been read
    if (c == '{' || c == '[') {
      type = c == '{' ? "object" : "array";
    } else if (c == '"') {
      type = "string";
    } else if (c == 't' || c == 'f') {
      type = "boolean";
    } else if (c == 'n') {
      type = "null";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      type = "number";
    } else {
      return syntaxError();
    }
    if (open.empty()) topType = type;
    if (field != nullptr) field->type = type;

    if (c == '{' || c == '[') {
      if (open.size() == static_cast<size_t>(kMaxDepth)) {
        return Error::make("json: nesting exceeds " + std::to_string(kMaxDepth) + " levels");
      }
      cursor_.advance();
      open += static_cast<char>(c);
      field = nullptr;
      skipSpace();
      if (cursor_.peek() == (c == '{' ? '}' : ']')) {
        cursor_.advance();
        open.pop_back();
      } else if (c == '{') {
        if (Error e = member(open.size(), field)) return e;
        closed = false;
      } else {
        closed = false;
      }
    } else if (c == '"') {
      if (Error e = stringValue(field)) return e;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (Error e = literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return e;
    } else {
      if (Error e = number()) return e;
    }
    if (!closed) continue;

    // After a value: a comma and the next one, or the end of containers.
    field = nullptr;
    for (;;) {
      if (open.empty()) return {};
      skipSpace();
      const int d = cursor_.peek();
      if (d == ',') {
        cursor_.advance();
        if (open.back() == '{') {
          if (Error e = member(open.size(), field)) return e;
        }
        break;
      }
      if (d != (open.back() == '{' ? '}' : ']')) return syntaxError();
      cursor_.advance();
      open.pop_back();
    }
  }
}

Error FieldReader::run(Cursor& cursor, bool whole) {
  for (Field& f : fields_) f = Field(std::string(f.key), f.out, f.bytes);
  Parser parser(cursor, fields_);
  Error e = parser.value();
  if (!e && whole) e = parser.end();
  if (e) return e;

  if (parser.topType == "null") return {};
  if (parser.topType != "object") return Error::make("json: cannot read " + parser.topType + " as " + what_);
  Error first;
  for (Field& f : fields_) {
    if (!f.pick.found() || f.type == "null") continue;
    const std::string context = "json: field \"" + f.key + "\" of " + what_;
    if (f.type != "string") {
      if (!first) first = wrap(context, Error::make("json: cannot read " + f.type + " as string"));
    } else if (!f.bytes || f.valid) {
      *f.out = std::move(f.value);
    } else {
      f.out->clear();
      if (!first) first = Error::make(context + ": illegal base64 data");
    }
  }
  return first;
}

Error FieldReader::readFirst(Input& in) {
  Cursor cursor(in);
  return run(cursor, false);
}

Error FieldReader::read(std::string_view text) {
  Cursor cursor(text);
  return run(cursor, true);
}

}  // namespace mf::json
