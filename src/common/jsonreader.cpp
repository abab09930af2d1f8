/*
 * Turns parsed JSON into C++ values and walks one long list without building the document around
 * it. Reader looks up a field, hands its value to a readValue overload and keeps the first
 * failure. ListReader parses the same text in two kinds of pass: its constructor runs Locate,
 * which checks the syntax and notes the list's position among the top-level members, and forEach
 * runs Elements, which builds one element at a time at that position. Both passes must see the
 * same text, since that position is all they share.
 */
#include "common/jsonreader.hpp"

#include "common/base64.hpp"
#include "common/jsonkeys.hpp"

#include <limits>
#include <optional>

namespace mf::json {
namespace {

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

// Null leaves object_ unset without an error, so each lookup finds nothing and the record keeps
// its values. Other non-objects behave alike but set error_.
Reader::Reader(const Value& v, std::string_view what) : what_(what) {
  if (v.is_object()) {
    object_ = &v;
  } else if (!v.is_null()) {
    error_ = Error::make("json: cannot read " + typeName(v) + " as " + what_);
  }
}

const Value* Reader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  if (auto it = object_->find(key); it != object_->end()) return &*it;
  // The keys are unique and in ascending order: offered in turn, the lowest
  // that matches ignoring case stays.
  KeyPick<> pick;
  const Value* found = nullptr;
  for (auto i = object_->begin(); i != object_->end(); ++i) {
    // A later accepted offer replaces an earlier one. Locate::key follows the same scheme, so a
    // change here must be made there too.
    if (pick.offer(key, i.key())) found = &i.value();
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
    // Bad base64 must not leave an earlier value behind, whereas a missing or null field does
    // leave out as it was.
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
  // The library counts unsigned numbers as integers too, so the second test is needed to single
  // out signed storage.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 falls through to the type error, as does
    // a float such as 1.0.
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

// Null is copied like any other value, so out becomes null instead of keeping its content.
Error readValue(const Value& v, Value& out) {
  out = v;
  return {};
}


namespace {

// The parser's events, each value made a document of its own.
struct Events {
  // Scalars all arrive in value, containers in start and end. A handler that returns false stops
  // the parser.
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
  // Set by parse_error alone; when it is empty after a failed parse, the handler itself asked to
  // stop.
  std::optional<size_t> syntaxByte;
};

// Runs the parser over text; the syntax error, if any.
template <class H>
Error run(std::string_view text, H& handler) {
  // The handler runs inside this block, so a JSON library exception thrown by an element callback
  // also becomes this error. Other exceptions pass through.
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

// Finds the member whose value Reader::find would give for the key.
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
    // Just the top-level object's own keys count. In {"a":{"b":1},"c":[]} the key b comes at depth
    // 2 and is skipped, so c gets index 1.
    if (depth != 1) return true;
    const size_t index = members++;
    if (pick.offer(wanted, name)) member = index;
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
  KeyPick<> pick;
  std::optional<size_t> member;
};

// Builds each element of the list at member `member` of the top-level object
// alone, and hands it on.
struct Elements final : Events {
  Elements(size_t listMember, const std::function<Error(const Value&)>& handOn)
      : member(listMember), onElement(handOn) {}

  // The depth counts open containers: at 1 the value belongs to the top-level object, at 2 it is
  // an element of the list, and beyond that it lies within an element under construction.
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
      // The element is the root of a new stack. Adding to an array may move its earlier children,
      // but those are already closed, so the pointers in open stay valid.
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
      // Kept until the value arrives. A nested container is placed under it at once, before inner
      // keys overwrite it.
      pendingKey = std::move(name);
    }
    return true;
  }
  bool end() override {
    const size_t was = depth--;
    // Closing the list or the top-level object completes no element; closing depth 3 does.
    if (was < 3 || !inList()) return true;
    open.pop_back();
    if (was == 3) return hand(element);
    return true;
  }

  // The current member changes at the next top-level key, so this holds throughout the member's
  // value, however deeply nested.
  bool inList() const { return depth >= 1 && current == member; }
  Value& place(Value&& v) {
    Value& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    // A repeated key overwrites the earlier value: {"a":1,"a":2} ends with 2.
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
  auto ready = prepare(text, scratch_);
  if (!ready) {
    error_ = ready.error();
    return;
  }
  text_ = *ready;
  Locate locate(key);
  // The whole text is parsed before any element is handed on, so a syntax error near its end
  // surfaces here and forEach never starts.
  if ((error_ = run(text_, locate))) return;
  if (!locate.topIsObject && locate.topType != "null") {
    error_ = Error::make("json: cannot read " + locate.topType + " as " + what_);
    return;
  }
  member_ = locate.member;
}

Error ListReader::forEach(const std::function<Error(const Value&)>& onElement) const {
  if (error_) return error_;
  if (!member_) return {};
  Elements elements(*member_, onElement);
  Error e = run(text_, elements);
  // When the handler stops the parser, run returns an empty error, so the handler's own errors
  // must be looked at before e.
  if (elements.handed) return elements.handed;
  if (elements.listError) {
    return wrap("json: field \"" + key_ + "\" of " + what_, elements.listError);
  }
  return e;
}
}  // namespace mf::json
