/*
 * Reads CloudKit's zone-changes JSON into page structures and writes them back as compact JSON
 * with a fixed order of members. In between it decodes encoded fields into their enriched twins,
 * measures how many records fit a size and empties large texts of a lone record. Reading has one
 * readValue overload for each type, with the objects going through readMembers, and the write
 * overloads mirror them. forEachEntry lists the entries of a record's fields once for reading,
 * writing and emptying. readWrittenHead recognises the writer's output without parsing it, so the
 * two must change together.
 */
#include "bookmarks/page.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "bookmarks/encoder.hpp"
#include "common/json.hpp"
#include "common/jsonkeys.hpp"
#include "common/jsonwriter.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace mf::bookmarks {
namespace {

namespace dom = simdjson::dom;

// -- reading ------------------------------------------------------------------

const char* typeName(const dom::element& v) {
  switch (v.type()) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "number";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

Error typeError(const dom::element& v, std::string_view into) {
  return Error::make(std::string("json: cannot read ") + typeName(v) + " as " + std::string(into));
}

// Added at each level on the way out, so an error deep in a page names the fields that lead to it.
Error fieldError(std::string_view key, std::string_view of, Error cause) {
  return wrap("json: field \"" + std::string(key) + "\" of " + std::string(of), std::move(cause));
}

// Null keeps the present value, the default in a fresh structure. The text is copied, because the
// view points into memory of the parser, which ends with readBookmarks.
Error readValue(const dom::element& v, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return typeError(v, "string");
  out.assign(s);
  return {};
}

// Only integers are taken: 5 is read, while 5.0 is a double to simdjson and gives an error.
Error readValue(const dom::element& v, int64_t& out) {
  switch (v.type()) {
    case dom::element_type::NULL_VALUE: return {};
    case dom::element_type::INT64: out = v.get_int64().value_unsafe(); return {};
    default: return typeError(v, "int64");  // fractions and numbers past int64 included
  }
}

Error readValue(const dom::element& v, bool& out) {
  if (v.is_null()) return {};
  if (v.get_bool().get(out) != simdjson::SUCCESS) return typeError(v, "bool");
  return {};
}

// The members of one JSON object that a record knows by name, chosen by the
// key rules of json::KeyPick; read(i, value) reads the member standing for
// names[i], in the order of names. Null members leave their field as it is.
template <size_t N, class Read>
Error readMembers(const dom::element& v, const std::array<std::string_view, N>& names, std::string_view what,
                  Read&& read) {
  // A null object reads like an empty one: its fields keep their defaults and no error arises.
  if (v.is_null()) return {};
  dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return typeError(v, what);
  std::array<json::KeyPick<std::string_view>, N> picks;  // the names stay in the parsed document
  std::array<dom::element, N> chosen;
  // Two passes: this one settles which member stands for each name, the next converts the winners.
  // A repeated key that loses is thus never converted, and a wrong type in it raises no error.
  for (dom::key_value_pair member : object) {
    // The name itself first: a page's keys are nearly always named exactly.
    size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), member.key) - names.begin());
    if (i == N) {
      // Second try, ignoring ASCII case, so that "recordname" finds "recordName". Keys that match
      // no name are skipped, which lets CloudKit add members without breaking the reading.
      i = 0;
      while (i < N && !text::equalFoldAscii(member.key, names[i])) ++i;
      if (i == N) continue;
    }
    if (picks[i].offer(names[i], member.key)) chosen[i] = member.value;
  }
  for (size_t i = 0; i < N; ++i) {
    // Nulls stop here and never reach read. readList and readSeconds depend on that, since both
    // would report a null as a wrong type.
    if (!picks[i].found() || chosen[i].is_null()) continue;
    if (Error e = read(i, chosen[i])) return fieldError(names[i], what, std::move(e));
  }
  return {};
}

// A list of records: null leaves it as it is (none).
template <class T, class ReadOne>
Error readList(const dom::element& v, std::optional<std::vector<T>>& out, ReadOne&& readOne) {
  dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return typeError(v, "a list");
  // Created even for an empty list, so [] and null stay different and are written back as they
  // came.
  out.emplace();
  out->reserve(array.size());
  for (dom::element item : array) {
    // The element is added first and filled in place. After an error the list keeps a half-read
    // element, which does no harm as readBookmarks then gives up the whole page.
    if (Error e = readOne(item, out->emplace_back())) return e;
  }
  return {};
}

// Shared by the text, integer and reference entries, whose readers take position 0 for the value
// and the other for the type.
constexpr std::array<std::string_view, 2> kValueType = {"value", "type"};

Error readValue(const dom::element& v, TextEntry& out) {
  return readMembers(v, kValueType, "TextEntry", [&](size_t i, const dom::element& m) {
    return readValue(m, i == 0 ? out.Value : out.Type);
  });
}

Error readValue(const dom::element& v, IntEntry& out) {
  return readMembers(v, kValueType, "IntEntry", [&](size_t i, const dom::element& m) {
    // Two separate calls, because the members differ in type and each needs its own overload; the
    // text entry can choose between two strings instead.
    return i == 0 ? readValue(m, out.Value) : readValue(m, out.Type);
  });
}

Error readValue(const dom::element& v, NumberEntry& out) {
  constexpr std::array<std::string_view, 1> kNames = {"value"};
  return readMembers(v, kNames, "NumberEntry", [&](size_t, const dom::element& m) { return readValue(m, out.Value); });
}

Error readValue(const dom::element& v, ReferenceZone& out) {
  constexpr std::array<std::string_view, 3> kNames = {"zoneName", "ownerRecordName", "zoneType"};
  return readMembers(v, kNames, "zoneID", [&](size_t i, const dom::element& m) {
    return readValue(m, i == 0 ? out.ZoneName : i == 1 ? out.OwnerRecordName : out.ZoneType);
  });
}

Error readValue(const dom::element& v, Reference& out) {
  constexpr std::array<std::string_view, 3> kNames = {"recordName", "action", "zoneID"};
  return readMembers(v, kNames, "Reference", [&](size_t i, const dom::element& m) {
    if (i == 2) return readValue(m, out.ZoneID);
    return readValue(m, i == 0 ? out.RecordName : out.Action);
  });
}

Error readValue(const dom::element& v, ReferenceEntry& out) {
  return readMembers(v, kValueType, "ReferenceEntry", [&](size_t i, const dom::element& m) {
    return i == 0 ? readValue(m, out.Value) : readValue(m, out.Type);
  });
}

// Calls fn(key, entry) for the entries of "fields" in their written order.
template <class F, class Fn>
void forEachEntry(F& f, Fn&& fn) {
  // This order is the order of the written members and also fixes the index of each name in
  // entryNames, so a moved line changes the output.
  fn("Deleted", f.Deleted);
  fn("ParentAndPosition_deviceIdentifier", f.ParentAndPosition_deviceIdentifier);
  fn("Position", f.Position);
  fn("PositionEnriched", f.PositionEnriched);
  fn("Title", f.Title);
  fn("TitleEnriched", f.TitleEnriched);
  fn("TitleURLAndIdentityHash_deviceIdentifier", f.TitleURLAndIdentityHash_deviceIdentifier);
  fn("ParentAndPosition_generation", f.ParentAndPosition_generation);
  fn("TitleURLAndIdentityHash_generation", f.TitleURLAndIdentityHash_generation);
  fn("ParentFolder", f.ParentFolder);
  fn("URL", f.URL);
  fn("URLEnriched", f.URLEnriched);
  fn("IdentityHash", f.IdentityHash);
  fn("TitleAndIdentityHash_deviceIdentifier", f.TitleAndIdentityHash_deviceIdentifier);
  fn("TitleAndIdentityHash_generation", f.TitleAndIdentityHash_generation);
  fn("ImageURL", f.ImageURL);
  fn("ImageURLEnriched", f.ImageURLEnriched);
  fn("ImageURL_generation", f.ImageURL_generation);
  fn("PreviewTextAndHasUserDefinedPreviewText_deviceIdentifier",
     f.PreviewTextAndHasUserDefinedPreviewText_deviceIdentifier);
  fn("PreviewTextAndHasUserDefinedPreviewText_generation", f.PreviewTextAndHasUserDefinedPreviewText_generation);
  fn("HasUserDefinedPreviewText", f.HasUserDefinedPreviewText);
  fn("ImageURL_deviceIdentifier", f.ImageURL_deviceIdentifier);
  fn("IsTabGroup", f.IsTabGroup);
  fn("IsTabGroup_deviceIdentifier", f.IsTabGroup_deviceIdentifier);
  fn("IsTabGroup_generation", f.IsTabGroup_generation);
}

// Must equal the number of calls in forEachEntry. With a smaller number entryNames would write
// past its array; with a larger one the spare names would stay empty.
constexpr size_t kEntryCount = 25;

// Collected by walking a default record, once, on the first call. Taking the names from
// forEachEntry keeps the reader's keys the same as the writer's.
const std::array<std::string_view, kEntryCount>& entryNames() {
  static const auto names = [] {
    std::array<std::string_view, kEntryCount> out{};
    RecordFields f;
    size_t i = 0;
    forEachEntry(f, [&](std::string_view key, auto&) { out[i++] = key; });
    return out;
  }();
  return names;
}

Error readValue(const dom::element& v, RecordFields& out) {
  return readMembers(v, entryNames(), "fields", [&](size_t wanted, const dom::element& m) {
    Error e;
    size_t i = 0;
    // Turns the position of a name back into its entry by walking in the same order: position 2 is
    // Position, the third call. The walk cannot stop early, but a single entry is read.
    forEachEntry(out, [&](std::string_view, auto& entry) {
      if (i++ == wanted) e = readValue(m, entry);
    });
    return e;
  });
}

Error readValue(const dom::element& v, Stamp& out) {
  constexpr std::array<std::string_view, 3> kNames = {"timestamp", "userRecordName", "deviceID"};
  return readMembers(v, kNames, "Stamp", [&](size_t i, const dom::element& m) {
    if (i == 0) return readValue(m, out.Timestamp);
    return readValue(m, i == 1 ? out.UserRecordName : out.DeviceID);
  });
}

// "retryAfter": seconds, a whole number or not (rounded up), clamped to int64.
Error readSeconds(const dom::element& v, std::optional<int64_t>& out) {
  // Just below the largest int64, about 9.22e18. Converting a double outside the range of int64 is
  // undefined, so both ends are cut off before the cast: 2.1 gives 3, 1e30 gives the maximum and
  // -1e30 gives -1.
  constexpr double kMax = 9.2e18;
  switch (v.type()) {
    case dom::element_type::INT64: out = v.get_int64().value_unsafe(); return {};
    // simdjson uses this type only for integers above the int64 range, so the maximum is the
    // nearest value.
    case dom::element_type::UINT64: out = std::numeric_limits<int64_t>::max(); return {};
    case dom::element_type::DOUBLE: {
      const double d = std::ceil(v.get_double().value_unsafe());
      out = d >= kMax ? std::numeric_limits<int64_t>::max() : d <= -kMax ? -1 : static_cast<int64_t>(d);
      return {};
    }
    default: return typeError(v, "seconds");
  }
}

// The members of an error dictionary ("serverErrorCode", "reason",
// "retryAfter"), which zones and records name after their own.
constexpr size_t kFailureNames = 3;
// Here i counts from the first of the three names. Callers subtract the number of their own names,
// 8 for a record and 4 for a zone, so these three must stand last in their lists and in this
// order.
Error readFailure(size_t i, const dom::element& m, ItemError& out) {
  switch (i) {
    case 0: return readValue(m, out.ServerErrorCode);
    case 1: return readValue(m, out.Reason);
    default: return readSeconds(m, out.RetryAfter);
  }
}

Error readValue(const dom::element& v, BookmarkRecord& out) {
  // The position of a name is the case number below, so names and cases must be moved together.
  constexpr std::array<std::string_view, 8 + kFailureNames> kNames = {
      "recordName", "recordType", "fields",          "pluginFields", "recordChangeTag",
      "created",    "modified",   "deleted",         "serverErrorCode", "reason", "retryAfter"};
  return readMembers(v, kNames, "BookmarkRecord", [&](size_t i, const dom::element& m) -> Error {
    switch (i) {
      case 0: return readValue(m, out.RecordName);
      case 1: return readValue(m, out.RecordType);
      case 2: return readValue(m, out.Fields);
      case 3: return {};  // dropped
      // Accepted with any content and type; the writer puts an empty object in its place.
      case 4: return readValue(m, out.RecordChangeTag);
      case 5: return readValue(m, out.Created);
      case 6: return readValue(m, out.Modified);
      case 7: return readValue(m, out.Deleted);
      default: return readFailure(i - 8, m, out.Failure);
    }
  });
}

Error readValue(const dom::element& v, ZoneIdentifier& out) {
  constexpr std::array<std::string_view, 2> kNames = {"zoneName", "zoneType"};
  return readMembers(v, kNames, "zoneID", [&](size_t i, const dom::element& m) {
    return readValue(m, i == 0 ? out.ZoneName : out.ZoneType);
  });
}

Error readValue(const dom::element& v, Zone& out) {
  constexpr std::array<std::string_view, 4 + kFailureNames> kNames = {
      "zoneID", "moreComing", "syncToken", "records", "serverErrorCode", "reason", "retryAfter"};
  return readMembers(v, kNames, "Zone", [&](size_t i, const dom::element& m) -> Error {
    switch (i) {
      case 0: return readValue(m, out.ZoneID);
      case 1: return readValue(m, out.MoreComing);
      case 2: return readValue(m, out.SyncToken);
      case 3:
        // The lambda picks the overload for records, as an overloaded name cannot be passed on by
        // itself.
        return readList(m, out.Records, [](const dom::element& r, BookmarkRecord& rec) { return readValue(r, rec); });
      default: return readFailure(i - 4, m, out.Failure);
    }
  });
}

Error readValue(const dom::element& v, Bookmarks& out) {
  constexpr std::array<std::string_view, 1> kNames = {"zones"};
  return readMembers(v, kNames, "Bookmarks", [&](size_t, const dom::element& m) {
    return readList(m, out.Zones, [](const dom::element& z, Zone& zone) { return readValue(z, zone); });
  });
}

// -- writing ------------------------------------------------------------------

void put(std::string& out, std::string_view literal) { out.append(literal); }
void putText(std::string& out, std::string_view s) { json::appendString(out, s); }
void putInt(std::string& out, int64_t n) {
  // Enough for any int64: the longest, -9223372036854775808, has 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Both members are written even when they were absent in the input, so an empty entry becomes
// {"value":"","type":""}. The other entry types do the same with their defaults.
void write(std::string& out, const TextEntry& e) {
  put(out, "{\"value\":");
  putText(out, e.Value);
  put(out, ",\"type\":");
  putText(out, e.Type);
  out += '}';
}

void write(std::string& out, const IntEntry& e) {
  put(out, "{\"value\":");
  putInt(out, e.Value);
  put(out, ",\"type\":");
  putText(out, e.Type);
  out += '}';
}

void write(std::string& out, const NumberEntry& e) {
  put(out, "{\"value\":");
  putInt(out, e.Value);
  out += '}';
}

void write(std::string& out, const ReferenceEntry& e) {
  put(out, "{\"value\":{\"recordName\":");
  putText(out, e.Value.RecordName);
  put(out, ",\"action\":");
  putText(out, e.Value.Action);
  put(out, ",\"zoneID\":{\"zoneName\":");
  putText(out, e.Value.ZoneID.ZoneName);
  put(out, ",\"ownerRecordName\":");
  putText(out, e.Value.ZoneID.OwnerRecordName);
  put(out, ",\"zoneType\":");
  putText(out, e.Value.ZoneID.ZoneType);
  put(out, "}},\"type\":");
  putText(out, e.Type);
  out += '}';
}

void write(std::string& out, const Stamp& s) {
  put(out, "{\"timestamp\":");
  putInt(out, s.Timestamp);
  put(out, ",\"userRecordName\":");
  putText(out, s.UserRecordName);
  put(out, ",\"deviceID\":");
  putText(out, s.DeviceID);
  out += '}';
}

// Writes a record without its Failure. Fetched pages with a failed record do not get this far,
// because pageFailure turns them into an error first.
void write(std::string& out, const BookmarkRecord& r) {
  put(out, "{\"recordName\":");
  putText(out, r.RecordName);
  put(out, ",\"recordType\":");
  putText(out, r.RecordType);
  put(out, ",\"fields\":{");
  bool first = true;
  forEachEntry(r.Fields, [&](std::string_view key, const auto& entry) {
    if (!first) out += ',';
    first = false;
    out += '"';
    // Copied without escaping: the keys are the plain literals of forEachEntry and hold neither
    // quotes nor backslashes.
    out.append(key);
    put(out, "\":");
    write(out, entry);
  });
  put(out, "},\"pluginFields\":{},\"recordChangeTag\":");
  putText(out, r.RecordChangeTag);
  put(out, ",\"created\":");
  write(out, r.Created);
  put(out, ",\"modified\":");
  write(out, r.Modified);
  put(out, ",\"deleted\":");
  put(out, r.Deleted ? "true" : "false");
  out += '}';
}

// moreComing comes before the records so that readWrittenHead finds it near the start, without
// passing over them. Like a record's, the zone's Failure is not written.
void write(std::string& out, const Zone& z) {
  put(out, "{\"zoneID\":{\"zoneName\":");
  putText(out, z.ZoneID.ZoneName);
  put(out, ",\"zoneType\":");
  putText(out, z.ZoneID.ZoneType);
  put(out, "},\"moreComing\":");
  put(out, z.MoreComing ? "true" : "false");
  put(out, ",\"syncToken\":");
  putText(out, z.SyncToken);
  put(out, ",\"records\":");
  // Keeps a missing list apart from an empty one, as readList does.
  if (!z.Records) {
    put(out, "null");
  } else {
    out += '[';
    for (size_t i = 0; i < z.Records->size(); ++i) {
      if (i > 0) out += ',';
      write(out, (*z.Records)[i]);
    }
    out += ']';
  }
  out += '}';
}

// -- the written form's head ---------------------------------------------------

// Takes literal off the front of text; false when text does not begin with it.
bool take(std::string_view& text, std::string_view literal) {
  // On a mismatch text is left untouched, so a caller may try another literal at the same place.
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Takes one JSON string (quotes, escapes) off the front of text.
bool takeString(std::string_view& text) {
  if (!text.starts_with('"')) return false;
  for (size_t at = 1; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;  // the escaped character, or the first of \uXXXX
    } else if (text[at] == '"') {
      text.remove_prefix(at + 1);
      return true;
    }
  }
  return false;
}

// -- enrichment ---------------------------------------------------------------

void enrichFrom(const TextEntry& source, TextEntry& enriched) {
  // With nothing to decode, the enriched value keeps whatever was read from the input.
  if (source.Value.empty()) return;
  // What decoded before a bad group, if any, is kept.
  enriched.Value = DecodeB64(source.Value).bytes;
}

}  // namespace

// Counts over all zones, while fitting and enriching look at the first alone. writeBookmarks uses
// the sum for its size estimate.
size_t Bookmarks::recordCount() const {
  size_t n = 0;
  if (Zones) {
    for (const auto& z : *Zones) n += z.Records ? z.Records->size() : 0;
  }
  return n;
}

Result<Bookmarks> readBookmarks(std::string text) {
  // simdjson reads only valid UTF-8, and reads past the end of its input by
  // up to SIMDJSON_PADDING bytes.
  if (!simdjson::validate_utf8(text.data(), text.size())) text = utf8::sanitize(text);
  // Must come after the sanitizing, which replaces the string. With the padding reserved here
  // simdjson can parse the text in place; it copies a string whose capacity is too small.
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  const std::string& padded = text;

  // Owns the parsed document. The elements and string views used by the readers are valid only
  // while it lives, so whatever goes into the page is copied.
  dom::parser parser;
  // Sets the nesting limit as well as the memory; deeper input ends in the DEPTH_ERROR handled
  // below.
  if (parser.allocate(padded.size(), json::kMaxDepth) != simdjson::SUCCESS) {
    return Error::make("json: out of memory for a document of " + std::to_string(padded.size()) + " bytes");
  }
  dom::element root;
  if (auto code = parser.parse(padded).get(root); code != simdjson::SUCCESS) {
    switch (code) {
      case simdjson::DEPTH_ERROR:
        return Error::make("json: nesting exceeds " + std::to_string(json::kMaxDepth) + " levels");
      case simdjson::EMPTY:
        return Error::make("json: unexpected end of JSON input");
      default:
        // simdjson's messages name the fault, never the input.
        return Error::make(std::string("json: invalid JSON (") + simdjson::error_message(code) + ")");
    }
  }
  Bookmarks page;
  // A document that is just null gives a page without zones and no error. The first field that
  // cannot be read fails the whole page.
  if (Error e = readValue(root, page)) return e;
  return page;
}

std::string writeBookmarks(const Bookmarks& page, size_t sizeHint) {
  std::string out;
  // Without a hint 2048 bytes are set aside for each record: 100 records reserve 64 + 204800 =
  // 204864. A wrong estimate costs memory or a reallocation, not correctness.
  out.reserve(sizeHint > 0 ? sizeHint : 64 + page.recordCount() * 2048);
  put(out, "{\"zones\":");
  if (!page.Zones) {
    put(out, "null");
  } else {
    out += '[';
    for (size_t i = 0; i < page.Zones->size(); ++i) {
      if (i > 0) out += ',';
      write(out, (*page.Zones)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Counts how many leading records of the first zone can stay within limit bytes. With 200 bytes
// around the list, records of 300 bytes and a limit of 1000, the sizes run 500, 801 and 1102, so
// the answer is 2. A page without such records gives 0.
size_t recordsThatFit(const Bookmarks& page, size_t limit) {
  if (!page.Zones || page.Zones->empty() || !page.Zones->front().Records) return 0;
  const auto& records = *page.Zones->front().Records;
  // The page without the first zone's records, then each record with its comma.
  Bookmarks envelope;
  envelope.Zones.emplace();
  for (size_t z = 0; z < page.Zones->size(); ++z) {
    if (z == 0) {
      const Zone& first = page.Zones->front();
      // An empty list, not a missing one: the brackets then count as they will in the real page,
      // where null would take two bytes more.
      envelope.Zones->push_back(Zone{first.ZoneID, first.MoreComing, first.SyncToken, std::vector<BookmarkRecord>{}, {}});
    } else {
      envelope.Zones->push_back((*page.Zones)[z]);
    }
  }
  size_t size = writeBookmarks(envelope).size();
  std::string one;
  for (size_t i = 0; i < records.size(); ++i) {
    one.clear();
    write(one, records[i]);
    // Records after the first bring a comma with them.
    size += one.size() + (i > 0 ? 1 : 0);
    // i records were within the limit before this one. That is 0 when the first alone is too
    // large, or when the rest of the page is.
    if (size > limit) return i;
  }
  return records.size();
}

// Shortens a page in place by emptying text values of its one record and returns the keys of those
// emptied. A page whose first zone holds any other number of records is left alone.
std::vector<std::string> emptyLargeFields(Bookmarks& page, size_t limit) {
  std::vector<std::string> emptied;
  if (!page.Zones || page.Zones->empty() || !page.Zones->front().Records ||
      page.Zones->front().Records->size() != 1) {
    return emptied;
  }
  RecordFields& fields = page.Zones->front().Records->front().Fields;
  // The text values, in field order, with their keys.
  std::vector<std::pair<std::string_view, std::string*>> texts;
  forEachEntry(fields, [&](std::string_view key, auto& entry) {
    // Numbers and references are passed over. The pointers lead into the page itself, so clearing
    // through them changes what is written next.
    if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, TextEntry>) texts.emplace_back(key, &entry.Value);
  });
  // Marks what this call empties. Values that were empty from the start are not marked and so are
  // not reported.
  std::vector<bool> empty(texts.size(), false);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Encoded and decoded twins are judged separately, so a readable copy can survive its source.
    // With a limit of 1000 the bound is 250: a title of 210 bytes stays, while its base64 of 280
    // is emptied.
    if (texts[i].second->size() > limit / 4) empty[i] = true;
  }
  auto clear = [&] {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (empty[i]) texts[i].second->clear();
    }
  };
  clear();
  // Measures the written page each time, since escaping can make a value longer than its size
  // tells. Each round empties one more value, so there are at most as many rounds as texts.
  while (writeBookmarks(page).size() > limit) {
    size_t longest = texts.size();
    for (size_t i = 0; i < texts.size(); ++i) {
      // The list size stands for none found yet. Among equally long values the first in field
      // order is taken.
      if (!texts[i].second->empty() && (longest == texts.size() || texts[i].second->size() > texts[longest].second->size())) {
        longest = i;
      }
    }
    // The page may still be too large at this point; the caller has to measure it again.
    if (longest == texts.size()) break;  // nothing left to empty
    empty[longest] = true;
    clear();
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    // Reported in field order, not in the order of emptying.
    if (empty[i]) emptied.emplace_back(texts[i].first);
  }
  return emptied;
}

// Tells whether text has the form that writeBookmarks gives and, if so, whether there is a zone
// and whether more is coming. No result means another form, such as other spacing or member order,
// and the caller then parses the text.
std::optional<WrittenPageHead> readWrittenHead(std::string_view text) {
  // As writeBookmarks and write(Zone) begin: {"zones":null}, {"zones":[]},
  // or {"zones":[{"zoneID":{"zoneName":…,"zoneType":…},"moreComing":…
  // through to the closing "}]}".
  if (!take(text, "{\"zones\":")) return std::nullopt;
  // Compared with the whole remainder, so nothing may follow. Both spellings mean a page without a
  // zone.
  if (text == "null}" || text == "[]}") return WrittenPageHead{};
  // Checking the end as well keeps a text that was cut short from passing for a whole page.
  if (!text.ends_with("}]}")) return std::nullopt;
  if (!take(text, "[{\"zoneID\":{\"zoneName\":") || !takeString(text) || !take(text, ",\"zoneType\":") ||
      !takeString(text) || !take(text, "},\"moreComing\":")) {
    return std::nullopt;
  }
  // The comma belongs to the literal, because the writer puts further members after moreComing.
  if (take(text, "true,")) return WrittenPageHead{true, true};
  if (take(text, "false,")) return WrittenPageHead{true, false};
  return std::nullopt;
}

// Fills the enriched fields of the first zone's records from their encoded sources, which stay as
// they are. Errors in decoding are not reported: one bad value does not cost the page.
void EnrichRecords(Bookmarks& page) {
  if (!page.Zones || page.Zones->empty() || !page.Zones->front().Records) return;
  for (auto& record : *page.Zones->front().Records) {
    auto& f = record.Fields;
    if (!f.Position.Value.empty()) {
      auto position = DecodeB64ZlibHtml(f.Position.Value);
      // A position is decoded whole or not at all, leaving an empty text on failure, whereas the
      // three fields below keep the part before the bad group. An empty position leaves the
      // enriched one as read.
      f.PositionEnriched.Value = position ? std::move(*position) : std::string();
    }
    enrichFrom(f.Title, f.TitleEnriched);
    enrichFrom(f.URL, f.URLEnriched);
    enrichFrom(f.ImageURL, f.ImageURLEnriched);
  }
}

}  // namespace mf::bookmarks
