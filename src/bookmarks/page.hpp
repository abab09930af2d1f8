// One page of changes of the iCloud bookmark zone (`Bookmarks`), as CloudKit's
// "changes/zone" call answers it and as the extension receives it once the
// host has added the decoded titles, URLs and positions.
//
// Reading (readBookmarks) follows the program's JSON conventions and key rules
// (common/jsonkeys.hpp): keys match exactly, else ignoring letter case; keys
// the record does not name are dropped with their values; null leaves a field
// empty; a value of another JSON type than the field's fails the read;
// invalid UTF-8 is read as U+FFFD; nesting is bounded.
//
// Writing (writeBookmarks) gives every key of the record, in record order,
// whatever it holds: empty text as "", missing numbers as 0, a missing or null
// list as null and an empty one as [], "pluginFields" always as {}, and all
// 25 entries of "fields" on every record. Text that is not valid UTF-8 is
// written with U+FFFD in place of each invalid byte.
//
// CloudKit puts an error dictionary ("serverErrorCode", "reason",
// "retryAfter") in place of a zone or a record it could not give. Those keys
// are read into the zone or record but never written: a page that carries one
// is not a page, and is neither answered nor cached.
//
// Pages can be near a megabyte: reading goes through simdjson, and writing
// appends straight to one string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace mf::bookmarks {

// {"value": text, "type": text}
struct TextEntry {
  std::string Value;
  std::string Type;
};

// {"value": integer, "type": text}
struct IntEntry {
  int64_t Value = 0;
  std::string Type;
};

// {"value": integer}
struct NumberEntry {
  int64_t Value = 0;
};

// The zone of a parent reference.
struct ReferenceZone {
  std::string ZoneName;         // "zoneName"
  std::string OwnerRecordName;  // "ownerRecordName"
  std::string ZoneType;         // "zoneType"
};

struct Reference {
  std::string RecordName;  // "recordName"
  std::string Action;      // "action"
  ReferenceZone ZoneID;    // "zoneID"
};

// {"value": reference, "type": text}
struct ReferenceEntry {
  Reference Value;
  std::string Type;
};

// The entries of "fields", in the order they are written. The four *Enriched
// entries are the host's own: the decoded values of Position, Title, URL and
// ImageURL.
struct RecordFields {
  NumberEntry Deleted;
  TextEntry ParentAndPosition_deviceIdentifier;
  TextEntry Position;
  TextEntry PositionEnriched;
  TextEntry Title;
  TextEntry TitleEnriched;
  TextEntry TitleURLAndIdentityHash_deviceIdentifier;
  IntEntry ParentAndPosition_generation;
  IntEntry TitleURLAndIdentityHash_generation;
  ReferenceEntry ParentFolder;
  TextEntry URL;
  TextEntry URLEnriched;
  TextEntry IdentityHash;
  TextEntry TitleAndIdentityHash_deviceIdentifier;
  IntEntry TitleAndIdentityHash_generation;
  TextEntry ImageURL;
  TextEntry ImageURLEnriched;
  IntEntry ImageURL_generation;
  TextEntry PreviewTextAndHasUserDefinedPreviewText_deviceIdentifier;
  IntEntry PreviewTextAndHasUserDefinedPreviewText_generation;
  IntEntry HasUserDefinedPreviewText;
  TextEntry ImageURL_deviceIdentifier;
  IntEntry IsTabGroup;
  TextEntry IsTabGroup_deviceIdentifier;
  IntEntry IsTabGroup_generation;
};

// "created" and "modified".
struct Stamp {
  int64_t Timestamp = 0;       // "timestamp"
  std::string UserRecordName;  // "userRecordName"
  std::string DeviceID;        // "deviceID"
};

// The error dictionary that stands in place of a zone or record: read, never
// written. An empty ServerErrorCode means the item is no error.
struct ItemError {
  std::string ServerErrorCode;        // "serverErrorCode"
  std::string Reason;                 // "reason"
  std::optional<int64_t> RetryAfter;  // "retryAfter": seconds to wait, when CloudKit names them

  bool failed() const { return !ServerErrorCode.empty(); }
};

struct BookmarkRecord {
  std::string RecordName;       // "recordName"
  std::string RecordType;       // "recordType"
  RecordFields Fields;          // "fields"
  std::string RecordChangeTag;  // "recordChangeTag"
  Stamp Created;                // "created"
  Stamp Modified;               // "modified"
  bool Deleted = false;         // "deleted"
  // "pluginFields" is dropped on reading and written as {}.
  ItemError Failure;            // "serverErrorCode", "reason", "retryAfter": never written
};

struct ZoneIdentifier {
  std::string ZoneName;  // "zoneName"
  std::string ZoneType;  // "zoneType"
};

struct Zone {
  ZoneIdentifier ZoneID;                               // "zoneID"
  bool MoreComing = false;                            // "moreComing"
  std::string SyncToken;                              // "syncToken"
  std::optional<std::vector<BookmarkRecord>> Records;  // "records": none is written as null
  ItemError Failure;  // "serverErrorCode", "reason", "retryAfter": never written
};

struct Bookmarks {
  std::optional<std::vector<Zone>> Zones;  // "zones": none is written as null

  // The first zone, or nullptr when there is none.
  const Zone* firstZone() const { return Zones && !Zones->empty() ? &Zones->front() : nullptr; }
  // The records of all zones.
  size_t recordCount() const;
};

// Reads a page from JSON text (taken over: it is padded in place for the
// parser rather than copied).
Result<Bookmarks> readBookmarks(std::string text);

// Writes a page as compact JSON. sizeHint, when known, is the expected size
// of the text (it saves regrowing the output).
std::string writeBookmarks(const Bookmarks& page, size_t sizeHint = 0);

// How many of the first zone's records, from its first, fit in a page of at
// most limit bytes as written, the rest of the page as it is.
size_t recordsThatFit(const Bookmarks& page, size_t limit);

// Makes a page of one record fit in limit bytes as written: every text value
// of the record's fields longer than a quarter of limit is left empty, then,
// while the page is still too large, the longest one left. Returns the keys
// of the entries emptied, in field order.
std::vector<std::string> emptyLargeFields(Bookmarks& page, size_t limit);

// What the page cache needs of a page it wrote: whether the page has a zone,
// and whether more pages follow its first zone.
struct WrittenPageHead {
  bool hasZone = false;
  bool moreComing = false;
};

// The head of a page in the written form, read from its first bytes and
// without parsing the rest: a page that writeBookmarks wrote reads back
// and writes again to the same text, so such text can be answered as it is.
// Nothing when the text does not begin and end as writeBookmarks writes a
// page; such text must be read whole (readBookmarks).
std::optional<WrittenPageHead> readWrittenHead(std::string_view text);

// Fills the *Enriched entries of the first zone's records from the encoded
// ones: the position's JSON text (empty when it does not decode), and the
// title, URL and image URL bytes (what decoded before the first bad base64
// group, if any). An entry whose source is empty, and its "type", are left as
// they are; later zones are left as they came.
void EnrichRecords(Bookmarks& page);

}  // namespace mf::bookmarks
