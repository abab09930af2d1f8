#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace mf::json {
namespace {

// The value of a hexadecimal digit, or -1 for any other character (or for an
// end of input given as a negative value).
int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t utf8Length(std::string_view s, size_t i) {
  uint32_t cp = 0;
  return utf8::sequenceAt(s, i, cp);
}

// Deepest nesting of arrays and objects in text, counted outside strings.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escape = false;
  for (char c : text) {
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

void appendFloat(std::string& out, double f) {
  // The shortest digits that read back the same value, in plain decimal
  // notation, switching to exponent form for very large and very small
  // magnitudes. (Fixed notation of its own would print every binary digit of
  // a large integer, 12345678901234567168 where 12345678901234567000 reads
  // back the same.)
  char buf[64];
  const double a = std::fabs(f);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  if (exp) {
    // 1.5e-07 -> 1.5e-7, 1e+21 stays.
    out.append(s, 0, e);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  // Digits without the point, then placed by the exponent.
  std::string digits;
  const bool negative = s[0] == '-';
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (s[i] != '.') digits += s[i];
  }
  if (negative) out += '-';
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// Replaces every \u escape of a lone surrogate (a high one not followed by a
// low one, or a low one on its own) with \ufffd, as invalid UTF-8 reads as
// U+FFFD; the parser would refuse the whole document otherwise. Escapes are
// followed pairwise, so an escaped backslash is never mistaken for one.
std::string replaceLoneSurrogates(std::string_view text) {
  auto hexAt = [&](size_t i, unsigned& v) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const int d = hexDigit(text[k]);
      if (d < 0) return false;
      v = v << 4 | static_cast<unsigned>(d);
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    unsigned v = 0, low = 0;
    if (!hexAt(i, v)) {
      out.append(text.substr(i, 2));  // another escape, kept as it is
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF && hexAt(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text.substr(i, 12));  // a proper pair
      i += 12;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

bool hasLoneSurrogateEscape(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    const char c = i + 2 < text.size() ? text[i + 2] : '0';
    if (c == 'd' || c == 'D') return true;
  }
  return false;
}

template <class J>
void writeImpl(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      const double f = v.template get<double>();
      if (std::isfinite(f)) {
        appendFloat(out, f);
      } else {
        out += "null";
      }
      break;
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeImpl(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        writeImpl(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return v.type_name();
  }
}

Error typeError(const Value& v, const char* into) {
  return Error::make("json: cannot read " + typeName(v) + " as " + into);
}

}  // namespace

namespace {

// The text as the parser takes it: invalid UTF-8 and escapes of lone
// surrogates read as U+FFFD. scratch holds the repaired text when it needed
// a repair.
Result<std::string_view> prepared(std::string_view text, std::string& scratch) {
  // A byte-order mark is not JSON; a strict reader refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) return Error::make("json: invalid JSON at byte 0");
  if (!utf8::valid(text)) {
    scratch = utf8::sanitize(text);
    text = scratch;
  }
  if (hasLoneSurrogateEscape(text)) {
    scratch = replaceLoneSurrogates(text);
    text = scratch;
  }
  if (tooDeep(text)) return Error::make("json: nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  return text;
}

// The library's own message quotes the input, which may hold secrets.
Error syntaxError(size_t byte, size_t size) {
  if (byte >= size) return Error::make("json: unexpected end of JSON input");
  return Error::make("json: invalid JSON at byte " + std::to_string(byte));
}

}  // namespace

Result<Value> parse(std::string_view text) {
  std::string scratch;
  auto ready = prepared(text, scratch);
  if (!ready) return ready.error();
  text = *ready;
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return syntaxError(e.byte, text.size());
  } catch (const nlohmann::json::exception&) {
    return Error::make("json: invalid JSON");
  }
}

Result<Value> parseFirst(std::string_view text) {
  ValueScanner scanner;
  if (scanner.feed(text) == ValueScanner::State::kComplete) return parse(text.substr(0, scanner.end()));
  // Incomplete or invalid: the parser tells what is wrong (a bare number that
  // ends with the input is complete, and parses).
  return parse(text);
}

void ValueScanner::finish(size_t at) {
  state_ = State::kComplete;
  end_ = at;
}

ValueScanner::State ValueScanner::feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size() && state_ == State::kNeedMore; ++i) {
    const char c = chunk[i];
    const size_t at = offset_ + i;
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        inString_ = true;
      } else if (c == 't' || c == 'f' || c == 'n') {
        literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        literalSeen_ = 1;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        number_ = true;
      } else {
        state_ = State::kInvalid;
      }
      continue;
    }
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (depth_ == 0) finish(at + 1);
      }
      continue;
    }
    if (!literal_.empty()) {
      // The value ends with the literal's last letter; what follows is not read.
      if (c != literal_[literalSeen_]) {
        state_ = State::kInvalid;
      } else if (++literalSeen_ == literal_.size()) {
        finish(at + 1);
      }
      continue;
    }
    if (number_) {
      const bool numberChar = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
      if (!numberChar) finish(at);
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      if (++depth_ > kMaxDepth) state_ = State::kInvalid;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) finish(at + 1);
    }
  }
  offset_ += chunk.size();
  return state_;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII that need no escape go in whole.
    size_t plain = i;
    while (plain < s.size()) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' || p == '<' || p == '>' || p == '&') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string write(const Value& v) {
  std::string out;
  writeImpl(out, v);
  return out;
}

std::string write(const Ordered& v) {
  std::string out;
  writeImpl(out, v);
  return out;
}

Reader::Reader(const Value& v, std::string_view what) : what_(what) {
  if (v.is_object()) {
    object_ = &v;
  } else if (!v.is_null()) {
    error_ = Error::make("json: cannot read " + typeName(v) + " as " + what_);
  }
}

const Value* Reader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Value* found = nullptr;
  if (auto it = object_->find(key); it != object_->end()) {
    found = &*it;
  } else {
    for (auto i = object_->begin(); i != object_->end(); ++i) {
      if (text::equalFoldAscii(i.key(), key)) {
        found = &i.value();
        break;
      }
    }
  }
  return found;
}

void Reader::getBytes(std::string_view key, std::string& out) {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    fail(wrap("json: field \"" + std::string(key) + "\" of " + what_, typeError(*v, "string")));
    return;
  }
  // Decoded in place: a payload near the frame's size is not copied first.
  if (auto bytes = base64::decode(v->get_ref<const std::string&>())) {
    out = std::move(*bytes);
  } else {
    out.clear();
    fail(Error::make("json: field \"" + std::string(key) + "\" of " + what_ + ": illegal base64 data"));
  }
}

Error readValue(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "string");
  out = v.get<std::string>();
  return {};
}

Error readValue(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, "bool");
  out = v.get<bool>();
  return {};
}

Error readValue(const Value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return typeError(v, "int64");
}

Error readValue(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, "float64");
  out = v.get<double>();
  return {};
}

Error readValue(const Value& v, Value& out) {
  out = v;
  return {};
}


namespace {

// The parser's events, each value made a document of its own.
struct Events {
  virtual ~Events() = default;
  virtual bool value(Value&& v) = 0;
  virtual bool start(Value::value_t type) = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool end() = 0;

  bool null() { return value(Value()); }
  bool boolean(bool v) { return value(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return value(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return value(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return value(Value(v)); }
  bool string(std::string& v) { return value(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return false; }  // never in JSON text
  bool start_object(size_t) { return start(Value::value_t::object); }
  bool start_array(size_t) { return start(Value::value_t::array); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(size_t byte, const std::string&, const nlohmann::json::exception&) {
    syntaxByte = byte;
    return false;
  }
  std::optional<size_t> syntaxByte;
};

// Runs the parser over text; the syntax error, if any.
template <class H>
Error run(std::string_view text, H& handler) {
  try {
    if (Value::sax_parse(text.begin(), text.end(), &handler)) return {};
  } catch (const nlohmann::json::exception&) {
    return Error::make("json: invalid JSON");
  }
  if (handler.syntaxByte) return syntaxError(*handler.syntaxByte, text.size());
  return {};  // stopped by the handler, which knows why
}

// The name of a container type.
std::string typeName(Value::value_t type) { return type == Value::value_t::object ? "object" : "array"; }

// Finds the member whose value Reader::find would give for the key: the
// last member named exactly so; else, of the members named so ignoring
// letter case, the last of those with the lowest name (objects keep their
// keys in ascending order, and a repeated key keeps its last value).
struct Locate final : Events {
  explicit Locate(std::string_view key) : wanted(key) {}
  bool value(Value&& v) override {
    if (depth == 0) topType = typeName(v);
    return true;
  }
  bool start(Value::value_t type) override {
    if (depth++ == 0) {
      topType = typeName(type);
      topIsObject = type == Value::value_t::object;
    }
    return true;
  }
  bool key(std::string& name) override {
    if (depth != 1) return true;
    const size_t index = members++;
    if (name == wanted) {
      exact = index;
    } else if (text::equalFoldAscii(name, wanted) && (!folded || name <= foldedName)) {
      folded = index;
      foldedName = name;
    }
    return true;
  }
  bool end() override {
    --depth;
    return true;
  }

  std::string_view wanted;
  size_t depth = 0;
  size_t members = 0;
  std::string topType;
  bool topIsObject = false;
  std::optional<size_t> exact, folded;
  std::string foldedName;
};

// Builds each element of the list at member `member` of the top-level object
// alone, and hands it on.
struct Elements final : Events {
  Elements(size_t listMember, const std::function<Error(const Value&)>& handOn)
      : member(listMember), onElement(handOn) {}

  bool value(Value&& v) override {
    if (depth == 1) {
      // The member's value is a scalar: null is an empty list.
      if (inList() && !v.is_null()) listError = typeError(v, "a list");
      return !listError;
    }
    if (depth == 2 && inList()) return hand(v);
    if (depth > 2 && inList()) place(std::move(v));
    return true;
  }
  bool start(Value::value_t type) override {
    ++depth;
    if (!inList()) return true;
    if (depth == 2) {
      if (type != Value::value_t::array) {
        listError = Error::make("json: cannot read object as a list");
        return false;
      }
      return true;
    }
    Value container = type == Value::value_t::object ? Value::object() : Value::array();
    if (depth == 3) {
      element = std::move(container);
      open.assign(1, &element);
    } else {
      open.push_back(&place(std::move(container)));
    }
    return true;
  }
  bool key(std::string& name) override {
    if (depth == 1) {
      current = members++;
    } else if (depth > 2 && inList()) {
      pendingKey = std::move(name);
    }
    return true;
  }
  bool end() override {
    const size_t was = depth--;
    if (was < 3 || !inList()) return true;
    open.pop_back();
    if (was == 3) return hand(element);
    return true;
  }

  bool inList() const { return depth >= 1 && current == member; }
  Value& place(Value&& v) {
    Value& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    Value& slot = top[pendingKey];
    slot = std::move(v);
    return slot;
  }
  bool hand(const Value& v) {
    handed = onElement(v);
    return !handed;
  }

  size_t member;
  const std::function<Error(const Value&)>& onElement;
  size_t depth = 0;
  size_t members = 0;
  std::optional<size_t> current;
  Value element;
  std::vector<Value*> open;  // the containers of the element being built
  std::string pendingKey;
  Error listError;  // the list is not a list
  Error handed;     // what onElement returned
};

}  // namespace

ListReader::ListReader(std::string_view text, std::string_view key, std::string_view what)
    : key_(key), what_(what) {
  auto ready = prepared(text, scratch_);
  if (!ready) {
    error_ = ready.error();
    return;
  }
  text_ = *ready;
  Locate locate(key);
  if ((error_ = run(text_, locate))) return;
  if (!locate.topIsObject && locate.topType != "null") {
    error_ = Error::make("json: cannot read " + locate.topType + " as " + what_);
    return;
  }
  member_ = locate.exact ? locate.exact : locate.folded;
}

Error ListReader::forEach(const std::function<Error(const Value&)>& onElement) const {
  if (error_) return error_;
  if (!member_) return {};
  Elements elements(*member_, onElement);
  Error e = run(text_, elements);
  if (elements.handed) return elements.handed;
  if (elements.listError) {
    return wrap("json: field \"" + key_ + "\" of " + what_, elements.listError);
  }
  return e;
}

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
  Error string(Sink& sink);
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
    const int d = hexDigit(cursor_.at(k));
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

Error FieldReader::Parser::string(Sink& sink) {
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
  // As Reader::find on the document: the last member named exactly so; else,
  // of those named so ignoring letter case, the last with the lowest name.
  for (Field& f : fields_) {
    if (name.size() != f.key.size()) continue;
    const bool exact = name == f.key;
    if (!exact && (f.exact || !text::equalFoldAscii(name, f.key) || (f.found && name > f.foldedName))) continue;
    f.found = true;
    f.exact = exact;
    f.foldedName = exact ? std::string() : std::string(name);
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
  if (Error e = string(sink)) return e;
  skipSpace();
  if (cursor_.peek() != ':') return syntaxError();
  cursor_.advance();
  if (depth == 1 && !sink.cut) field = select(name);
  return {};
}

Error FieldReader::Parser::stringValue(Field* field) {
  Sink sink;
  if (field == nullptr) return string(sink);
  if (!field->bytes) {
    sink.text = &field->value;
    return string(sink);
  }
  base64::StreamDecoder decoder(field->value);
  sink.decoder = &decoder;
  if (Error e = string(sink)) return e;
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
    if (!f.found || f.type == "null") continue;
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
