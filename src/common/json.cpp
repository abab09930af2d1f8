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
  // Plain decimal notation, switching to exponent form for very large and
  // very small magnitudes; the shortest digits that read back the same value.
  char buf[64];
  const double a = std::fabs(f);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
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
  std::string fixed;
  if (!utf8::valid(text)) {
    fixed = utf8::sanitize(text);
    text = fixed;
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
      } else if (c == '}' || c == ']' || c == ',' || c == ':') {
        state_ = State::kInvalid;
      } else {
        scalar_ = true;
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
    if (scalar_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == ':' ||
          c == '"' || c == '[' || c == '{') {
        finish(at);
      }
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
