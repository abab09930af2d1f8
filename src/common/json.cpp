#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace mf::json {
namespace {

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
      const char c = text[k];
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      v = v << 4 | d;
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

Result<Value> parse(std::string_view text) {
  // A byte-order mark is not JSON; a strict reader refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) return Error::make("json: invalid JSON at byte 0");
  std::string fixed;
  if (!utf8::valid(text)) {
    fixed = utf8::sanitize(text);
    text = fixed;
  }
  std::string unpaired;
  if (hasLoneSurrogateEscape(text)) {
    unpaired = replaceLoneSurrogates(text);
    text = unpaired;
  }
  if (tooDeep(text)) return Error::make("json: nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own message quotes the input, which may hold secrets.
    if (e.byte >= text.size()) return Error::make("json: unexpected end of JSON input");
    return Error::make("json: invalid JSON at byte " + std::to_string(e.byte));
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
  std::string text;
  if (Error e = readValue(*v, text)) {
    fail(wrap("json: field \"" + std::string(key) + "\" of " + what_, e));
    return;
  }
  if (auto bytes = base64::decode(text)) {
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

}  // namespace mf::json
