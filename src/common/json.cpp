#include "common/json.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace mf::json {
namespace {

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

// Replaces every \u escape of a lone surrogate (a high one not followed by a
// low one, or a low one on its own) with \ufffd, as invalid UTF-8 reads as
// U+FFFD; the parser would refuse the whole document otherwise. Escapes are
// followed pairwise, so an escaped backslash is never mistaken for one.
std::string replaceLoneSurrogates(std::string_view text) {
  auto hexAt = [&](size_t i, unsigned& v) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const int d = mf::text::hexDigit(text[k]);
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

}  // namespace

Result<std::string_view> prepare(std::string_view text, std::string& scratch) {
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

Error syntaxError(size_t byte, size_t size) {
  if (byte >= size) return Error::make("json: unexpected end of JSON input");
  return Error::make("json: invalid JSON at byte " + std::to_string(byte));
}

Result<Value> parse(std::string_view text) {
  std::string scratch;
  auto ready = prepare(text, scratch);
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

}  // namespace mf::json
