#include "icloud/secondfactor.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/diag.hpp"
#include "icloud/auth.hpp"

namespace mf::icloud {

const Error ErrNoStateInPage = Error::make("the page holds no boot_args script with the second factor's state");

namespace {

constexpr bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where the ASCII-case-insensitive needle first stands in haystack at or after from, or npos.
size_t findFold(std::string_view haystack, std::string_view needle, size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t at = from; at + needle.size() <= haystack.size(); ++at) {
    if (text::equalFoldAscii(haystack.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

// Whether a class attribute's value lists the class name among its
// white-space separated names.
bool hasClass(std::string_view classes, std::string_view name) {
  size_t at = 0;
  while (at < classes.size()) {
    while (at < classes.size() && isHtmlSpace(classes[at])) ++at;
    size_t end = at;
    while (end < classes.size() && !isHtmlSpace(classes[end])) ++end;
    if (classes.substr(at, end - at) == name) return true;
    at = end;
  }
  return false;
}

// The attributes of a start tag from just after its name; calls onAttribute
// with each name and value, and returns where the tag ends (just after ">"),
// or npos when it never does.
template <class OnAttribute>
size_t readAttributes(std::string_view page, size_t at, OnAttribute onAttribute) {
  while (at < page.size()) {
    while (at < page.size() && (isHtmlSpace(page[at]) || page[at] == '/')) ++at;
    if (at >= page.size()) break;
    if (page[at] == '>') return at + 1;
    const size_t nameStart = at;
    while (at < page.size() && !isHtmlSpace(page[at]) && page[at] != '=' && page[at] != '>' && page[at] != '/') ++at;
    const std::string_view name = page.substr(nameStart, at - nameStart);
    while (at < page.size() && isHtmlSpace(page[at])) ++at;
    std::string_view value;
    if (at < page.size() && page[at] == '=') {
      ++at;
      while (at < page.size() && isHtmlSpace(page[at])) ++at;
      if (at < page.size() && (page[at] == '"' || page[at] == '\'')) {
        const char quote = page[at++];
        const size_t end = page.find(quote, at);
        if (end == std::string_view::npos) return std::string_view::npos;
        value = page.substr(at, end - at);
        at = end + 1;
      } else {
        const size_t valueStart = at;
        while (at < page.size() && !isHtmlSpace(page[at]) && page[at] != '>') ++at;
        value = page.substr(valueStart, at - valueStart);
      }
    }
    if (!name.empty()) onAttribute(name, value);
  }
  return std::string_view::npos;
}

// The object at a dotted path below the document ("" is the document
// itself), or nullptr when a step is missing or not an object.
const json::Value* objectAt(const json::Value& document, std::string_view path) {
  const json::Value* at = &document;
  while (at != nullptr && at->is_object() && !path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    at = json::Reader(*at, "second factor state").find(step);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return at != nullptr && at->is_object() ? at : nullptr;
}

std::string placeName(std::string_view place) { return place.empty() ? "the top level" : std::string(place); }

// One phone number entry; nullopt (and a log line) when it has no usable id.
std::optional<TrustedPhoneNumber> phoneFrom(const json::Value& v, const std::string& where) {
  if (!v.is_object()) {
    diag::log().warn("second factor state: a phone number in {} is a JSON {}, not an object: ignored", where,
                     v.type_name());
    return std::nullopt;
  }
  json::Reader r(v, "trusted phone number");
  TrustedPhoneNumber phone;
  const json::Value* id = r.find("id");
  if (id == nullptr || !id->is_number_integer() || id->get<int64_t>() <= 0) {
    diag::log().warn("second factor state: a phone number in {} has no numeric \"id\": ignored", where);
    return std::nullopt;
  }
  phone.Id = id->get<int64_t>();
  if (const json::Value* number = r.find("numberWithDialCode"); number != nullptr && number->is_string()) {
    phone.NumberWithDialCode = number->get<std::string>();
  }
  if (const json::Value* nonFteu = r.find("nonFTEU"); nonFteu != nullptr && !nonFteu->is_null()) {
    if (nonFteu->is_boolean()) {
      phone.NonFTEU = nonFteu->get<bool>();
    } else {
      diag::log().warn("second factor state: \"nonFTEU\" of a phone number in {} is a JSON {}: ignored", where,
                       nonFteu->type_name());
    }
  }
  return phone;
}

// The phone numbers of one place: its list, then its single number when the
// list lacks it.
std::vector<TrustedPhoneNumber> phonesAt(const json::Value& place, const std::string& where) {
  std::vector<TrustedPhoneNumber> phones;
  json::Reader r(place, "second factor state");
  if (const json::Value* list = r.find("trustedPhoneNumbers"); list != nullptr && !list->is_null()) {
    if (list->is_array()) {
      for (const auto& entry : *list) {
        if (auto phone = phoneFrom(entry, where)) phones.push_back(std::move(*phone));
      }
    } else {
      diag::log().warn("second factor state: \"trustedPhoneNumbers\" in {} is a JSON {}, not a list: ignored", where,
                       list->type_name());
    }
  }
  if (const json::Value* one = r.find("trustedPhoneNumber"); one != nullptr && !one->is_null()) {
    if (auto phone = phoneFrom(*one, where)) {
      bool listed = false;
      for (const auto& p : phones) listed = listed || p.Id == phone->Id;
      if (!listed) phones.push_back(std::move(*phone));
    }
  }
  return phones;
}

// The devices signal of one place: true for "no trusted devices", false for
// some, nullopt when the place says nothing readable.
std::optional<bool> noDevicesAt(const json::Value& place, const std::string& where) {
  json::Reader r(place, "second factor state");
  for (const auto& [key, none] : {std::pair{"noTrustedDevices", true}, std::pair{"hasTrustedDevices", false}}) {
    const json::Value* v = r.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_boolean()) return v->get<bool>() == none;
    diag::log().warn("second factor state: \"{}\" in {} is a JSON {}: ignored", key, where, v->type_name());
  }
  return std::nullopt;
}

}  // namespace

Result<std::string_view> bootArgsScript(std::string_view page) {
  for (size_t at = findFold(page, "<script", 0); at != std::string_view::npos;
       at = findFold(page, "<script", at + 1)) {
    const size_t afterName = at + 7;
    if (afterName < page.size() && !isHtmlSpace(page[afterName]) && page[afterName] != '>' &&
        page[afterName] != '/') {
      continue;  // <scripts>, <script-x>: another element
    }
    bool bootArgs = false;
    const size_t contentStart = readAttributes(page, afterName, [&](std::string_view name, std::string_view value) {
      if (text::equalFoldAscii(name, "class") && hasClass(value, "boot_args")) bootArgs = true;
    });
    if (contentStart == std::string_view::npos) break;
    if (!bootArgs) continue;
    const size_t end = findFold(page, "</script", contentStart);
    if (end == std::string_view::npos) break;
    return page.substr(contentStart, end - contentStart);
  }
  return ErrNoStateInPage;
}

SecondFactorState stateFrom(const json::Value& document) {
  SecondFactorState state;
  bool phonesFound = false, devicesFound = false;
  for (std::string_view path : kStatePlaces) {
    const json::Value* place = objectAt(document, path);
    if (place == nullptr) continue;
    const std::string where = placeName(path);
    if (!phonesFound) {
      auto phones = phonesAt(*place, where);
      if (!phones.empty()) {
        state.TrustedPhoneNumbers = std::move(phones);
        state.PhonesFoundAt = where;
        phonesFound = true;
      }
    }
    if (!devicesFound) {
      if (auto none = noDevicesAt(*place, where)) {
        state.NoTrustedDevices = *none;
        state.DevicesFoundAt = where;
        devicesFound = true;
      }
    }
    if (phonesFound && devicesFound) break;
  }
  return state;
}

Result<SecondFactorState> readSecondFactorState(const http::Response& answer) {
  std::string_view body = answer.body;
  while (!body.empty() && isHtmlSpace(body.front())) body.remove_prefix(1);
  if (body.empty()) return Error::make("second factor state: the answer is empty");
  // JSON first when it looks like JSON; a page (or what is neither) is
  // searched for the script that holds it.
  const bool looksLikeJson = body.front() == '{';
  Result<json::Value> document = looksLikeJson ? json::parse(body) : Result<json::Value>(ErrNoStateInPage);
  if (!document) {
    auto script = bootArgsScript(body);
    if (!script) return looksLikeJson ? wrap("second factor state", document.error()) : script.error();
    document = json::parse(*script);
    if (!document) return wrap("second factor state: the boot_args script", document.error());
  }
  if (!document->is_object()) return Error::make("second factor state: not a JSON object");
  SecondFactorState state = stateFrom(*document);
  state.StatusCode = identityStatus(answer);
  return state;
}

}  // namespace mf::icloud
