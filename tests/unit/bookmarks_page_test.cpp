// The bookmark page record: how CloudKit's answer is read, how the page is
// written for the extension, and the decoded fields the host adds.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bookmarks/encoder.hpp"
#include "bookmarks/page.hpp"
#include "common/json.hpp"

namespace mf::bookmarks {
namespace {

// The 25 entries of "fields", in written order, each with its empty value.
const char* const kEmptyFields =
    R"("Deleted":{"value":0},)"
    R"("ParentAndPosition_deviceIdentifier":{"value":"","type":""},)"
    R"("Position":{"value":"","type":""},)"
    R"("PositionEnriched":{"value":"","type":""},)"
    R"("Title":{"value":"","type":""},)"
    R"("TitleEnriched":{"value":"","type":""},)"
    R"("TitleURLAndIdentityHash_deviceIdentifier":{"value":"","type":""},)"
    R"("ParentAndPosition_generation":{"value":0,"type":""},)"
    R"("TitleURLAndIdentityHash_generation":{"value":0,"type":""},)"
    R"("ParentFolder":{"value":{"recordName":"","action":"","zoneID":{"zoneName":"","ownerRecordName":"","zoneType":""}},"type":""},)"
    R"("URL":{"value":"","type":""},)"
    R"("URLEnriched":{"value":"","type":""},)"
    R"("IdentityHash":{"value":"","type":""},)"
    R"("TitleAndIdentityHash_deviceIdentifier":{"value":"","type":""},)"
    R"("TitleAndIdentityHash_generation":{"value":0,"type":""},)"
    R"("ImageURL":{"value":"","type":""},)"
    R"("ImageURLEnriched":{"value":"","type":""},)"
    R"("ImageURL_generation":{"value":0,"type":""},)"
    R"("PreviewTextAndHasUserDefinedPreviewText_deviceIdentifier":{"value":"","type":""},)"
    R"("PreviewTextAndHasUserDefinedPreviewText_generation":{"value":0,"type":""},)"
    R"("HasUserDefinedPreviewText":{"value":0,"type":""},)"
    R"("ImageURL_deviceIdentifier":{"value":"","type":""},)"
    R"("IsTabGroup":{"value":0,"type":""},)"
    R"("IsTabGroup_deviceIdentifier":{"value":"","type":""},)"
    R"("IsTabGroup_generation":{"value":0,"type":""})";

// A record that names neither `created` nor `modified` is still written with both, each as this
// whole object and not as null.
const std::string kEmptyStamp = R"({"timestamp":0,"userRecordName":"","deviceID":""})";

// A record with nothing but its name, as written.
std::string emptyRecord(const std::string& name) {
  // Builds the text by hand instead of calling the writer, so that the comparison does not depend
  // on the code under test.
  return R"({"recordName":")" + name + R"(","recordType":"","fields":{)" + kEmptyFields +
         R"(},"pluginFields":{},"recordChangeTag":"","created":)" + kEmptyStamp + R"(,"modified":)" + kEmptyStamp +
         R"(,"deleted":false})";
}

// For text that must be readable. A failure is recorded with the reader's message and an empty
// page is returned; since this is an `EXPECT`, the calling test carries on. Texts that should be
// refused go to `readBookmarks` directly.
Bookmarks read(const std::string& text) {
  auto page = readBookmarks(text);
  EXPECT_TRUE(page) << page.error().message();
  return page ? std::move(*page) : Bookmarks{};
}

// Passes the text through the record and back. Text that `writeBookmarks` produced must come out
// unchanged, which several tests below rely on.
std::string rewritten(const std::string& text) { return writeBookmarks(read(text)); }

TEST(BookmarksPage, WritesEveryKeyOfTheRecordWhateverItHolds) {
  EXPECT_EQ(rewritten(R"({"zones":[{"records":[{"recordName":"A"}]}]})"),
            R"({"zones":[{"zoneID":{"zoneName":"","zoneType":""},"moreComing":false,"syncToken":"","records":[)" +
                emptyRecord("A") + "]}]}");
}

TEST(BookmarksPage, WritesMissingAndNullListsAsNullAndEmptyOnesAsEmpty) {
  const std::string emptyZone = R"({"zoneID":{"zoneName":"","zoneType":""},"moreComing":false,"syncToken":"",)";
  // Each pair is an input and its written form. The record has to tell a list that is absent from
  // one that is empty: absent and null both become `null`, while `[]` stays `[]`. A bare `null` as
  // the whole text reads like `{}`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", R"({"zones":null})"},
      {R"({"zones":null})", R"({"zones":null})"},
      {R"({"zones":[]})", R"({"zones":[]})"},
      {"null", R"({"zones":null})"},
      {R"({"zones":[{}]})", R"({"zones":[)" + emptyZone + R"("records":null}]})"},
      {R"({"zones":[{"records":null}]})", R"({"zones":[)" + emptyZone + R"("records":null}]})"},
      {R"({"zones":[{"records":[]}]})", R"({"zones":[)" + emptyZone + R"("records":[]}]})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewritten(in), out) << in;
}

TEST(BookmarksPage, ReadsWhatCloudKitSendsAndDropsWhatTheRecordDoesNotName) {
  const auto page = read(R"({"zones":[{
    "zoneID":{"zoneName":"Bookmarks","ownerRecordName":"_owner","zoneType":"REGULAR_CUSTOM_ZONE"},
    "moreComing":true,"syncToken":"HwoAAA==","extra":[1,{"deep":[2]}],
    "records":[{"recordName":"R1","recordType":"BookmarkLeaf",
      "fields":{"Title":{"value":"YWJj","type":"ENCRYPTED_BYTES"},
                "ParentAndPosition_generation":{"value":3,"type":"INT64"},
                "Deleted":{"value":1,"type":"INT64"},
                "ParentFolder":{"value":{"recordName":"Bar","action":"NONE",
                                         "zoneID":{"zoneName":"Bookmarks","ownerRecordName":"_o","zoneType":"Z"}},
                                "type":"REFERENCE"},
                "PreviewText":{"value":"","type":"ENCRYPTED_BYTES"}},
      "pluginFields":{"SyncVersion":{"value":3,"type":"INT64"}},
      "recordChangeTag":"k1","created":{"timestamp":1700000000000,"userRecordName":"_u","deviceID":"D1"},
      "deleted":false}]}]})");
  // The lists may be unset, so they are tested before use; `ASSERT` ends the test here instead of
  // letting the next line dereference nothing.
  ASSERT_TRUE(page.Zones && page.Zones->size() == 1);
  const Zone& zone = page.Zones->front();
  EXPECT_EQ(zone.ZoneID.ZoneName, "Bookmarks");
  EXPECT_EQ(zone.ZoneID.ZoneType, "REGULAR_CUSTOM_ZONE");
  EXPECT_TRUE(zone.MoreComing);
  EXPECT_EQ(zone.SyncToken, "HwoAAA==");
  ASSERT_TRUE(zone.Records && zone.Records->size() == 1);
  const BookmarkRecord& r = zone.Records->front();
  EXPECT_EQ(r.Fields.Title.Value, "YWJj");
  EXPECT_EQ(r.Fields.Title.Type, "ENCRYPTED_BYTES");
  EXPECT_EQ(r.Fields.ParentAndPosition_generation.Value, 3);
  EXPECT_EQ(r.Fields.Deleted.Value, 1);
  EXPECT_EQ(r.Fields.ParentFolder.Value.ZoneID.OwnerRecordName, "_o");
  // This timestamp needs more than 32 bits, so the field must be read as a 64-bit integer.
  EXPECT_EQ(r.Created.Timestamp, 1700000000000);
  // The input has no `modified`, so its stamp keeps the zero value.
  EXPECT_EQ(r.Modified.Timestamp, 0);

  const std::string written = writeBookmarks(page);
  EXPECT_NE(written.find(R"("pluginFields":{},)"), std::string::npos);
  EXPECT_NE(written.find(R"("Deleted":{"value":1},)"), std::string::npos);  // no "type" in this shape
  // "PreviewText" is searched for with its quotes, because longer keys that begin with the same
  // word are written. "_owner" is the owner of the zone itself, which is dropped; the owner "_o"
  // in the parent folder's zone is kept and does not match.
  for (const char* dropped : {"\"PreviewText\"", "SyncVersion", "extra", "_owner"}) {
    EXPECT_EQ(written.find(dropped), std::string::npos) << dropped;
  }
  // Writing has to be stable: reading the written page and writing it again gives the same bytes.
  EXPECT_EQ(rewritten(written), written);
}

// The key rules themselves are checked on every reader by jsonkeys_test.cpp.
TEST(BookmarksPage, MatchesKeysIgnoringCaseAtEveryLevel) {
  // The lower-case `title` and `url` must reach the entries `Title` and `URL`, and the upper-case
  // `ZONES`, `FIELDS` and `VALUE` their own keys.
  const auto page = read(R"({"ZONES":[{"records":[{"FIELDS":{"title":{"VALUE":"x"},"url":{"Value":"y"}}}]}]})");
  EXPECT_EQ(page.Zones->front().Records->front().Fields.Title.Value, "x");
  EXPECT_EQ(page.Zones->front().Records->front().Fields.URL.Value, "y");
}

TEST(BookmarksPage, ReadsARepeatedObjectFromItsLastValueAlone) {
  const auto page =
      read(R"({"zones":[{"zoneID":{"zoneName":"first"},"ZoneID":{"zoneType":"folded"},"zoneID":{"zoneType":"last"}}]})");
  // The three objects are not merged: neither "first" nor "folded" survives. The last one has no
  // `zoneName`, so the name is empty although an earlier object gave one.
  EXPECT_EQ(page.Zones->front().ZoneID.ZoneName, "");
  EXPECT_EQ(page.Zones->front().ZoneID.ZoneType, "last");
}

TEST(BookmarksPage, RefusesValuesOfAnotherType) {
  // There is no conversion between types: 0 is no boolean, "1" no integer and 1.5 no timestamp.
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and is refused rather than
  // wrapped to -1. The last three texts are broken as JSON: cut short, followed by more text, and
  // empty.
  const char* const cases[] = {
      R"({"zones":{}})",
      R"({"zones":[{"moreComing":"yes"}]})",
      R"({"zones":[{"syncToken":5}]})",
      R"({"zones":[{"records":[{"deleted":0}]}]})",
      R"({"zones":[{"records":[{"created":{"timestamp":1.5}}]}]})",
      R"({"zones":[{"records":[{"created":{"timestamp":18446744073709551615}}]}]})",
      R"({"zones":[{"records":[{"fields":{"IsTabGroup":{"value":"1"}}}]}]})",
      R"({"zones":[{"records":[{"fields":{"Title":{"value":["x"]}}}]}]})",
      R"({"zones":[{"records":[{"fields":[]}]}]})",
      R"({"zones":[{"records":[1]}]})",
      R"({"zones":[)",
      R"({"zones":[]} trailing)",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(readBookmarks(text)) << text;

  auto e = readBookmarks(R"({"zones":[{"records":[{"created":{"timestamp":"now"}}]}]})");
  ASSERT_FALSE(e);
  // Each level puts its own field and record name in front of the inner error, so the message
  // leads from the page down to the value that failed.
  EXPECT_EQ(e.error().message(),
            "json: field \"zones\" of Bookmarks: json: field \"records\" of Zone: json: field \"created\" of "
            "BookmarkRecord: json: field \"timestamp\" of Stamp: json: cannot read string as int64");
}

TEST(BookmarksPage, ReadsErrorDictionariesInPlaceOfZonesAndRecordsAndNeverWritesThem) {
  const Bookmarks page = read(
      R"({"zones":[{"zoneID":{"zoneName":"Bookmarks"},"serverErrorCode":"RETRY_LATER","reason":"busy",)"
      R"("retryAfter":2.5,"records":[{"recordName":"a","SERVERERRORCODE":"NOT_FOUND","retryAfter":-3},)"
      R"({"recordName":"b","retryAfter":1e300}]}]})");
  const Zone& zone = page.Zones->front();
  EXPECT_EQ(zone.Failure.ServerErrorCode, "RETRY_LATER");
  EXPECT_EQ(zone.Failure.Reason, "busy");
  EXPECT_EQ(zone.Failure.RetryAfter, 3);  // whole seconds, rounded up
  // The key came in capitals, so error keys too are matched without regard to letter case.
  EXPECT_EQ((*zone.Records)[0].Failure.ServerErrorCode, "NOT_FOUND");
  // Rounding up turns 2.5 into 3 above but leaves the whole number -3 as it is; a negative delay
  // is kept, not raised to zero.
  EXPECT_EQ((*zone.Records)[0].Failure.RetryAfter, -3);
  // This record has a delay but no error code, and a delay alone does not make it a failure.
  EXPECT_FALSE((*zone.Records)[1].Failure.failed());
  // 1e300 lies far outside the integer range and is held at the largest value.
  EXPECT_EQ((*zone.Records)[1].Failure.RetryAfter, std::numeric_limits<int64_t>::max());
  const std::string written = writeBookmarks(page);
  for (const char* key : {"serverErrorCode", "reason", "retryAfter", "SERVERERRORCODE"}) {
    EXPECT_EQ(written.find(key), std::string::npos) << key;
  }
  // An error key with a value of the wrong type refuses the whole page, just like an ordinary
  // field.
  EXPECT_FALSE(readBookmarks(R"({"zones":[{"serverErrorCode":1}]})"));
  EXPECT_FALSE(readBookmarks(R"({"zones":[{"retryAfter":"soon"}]})"));
}

TEST(BookmarksPage, BoundsNesting) {
  // The brackets are balanced and sit under a key the record does not name, so depth alone is at
  // fault: the limit also holds for values that are skipped.
  std::string deep = R"({"zones":[{"extra":)" + std::string(300, '[') + std::string(300, ']') + "}]}";
  auto e = readBookmarks(deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "json: nesting exceeds 256 levels");
}

TEST(BookmarksPage, WritesInvalidUtf8AsReplacementCharacters) {
  // In the answer itself...
  EXPECT_EQ(read("{\"zones\":[{\"syncToken\":\"a\xff" "b\"}]}").Zones->front().SyncToken, "a\xef\xbf\xbd" "b");
  // ...and in a decoded title: written with U+FFFD, escaped as the program's JSON is.
  Bookmarks page = read(R"({"zones":[{"records":[{"fields":{"Title":{"value":")" + EncodeB64("<\xc3(>") +
                        R"("}}}]}]})");
  EnrichRecords(page);
  // 0xC3 opens a two-byte character, but "(" cannot continue it. Only that one byte becomes
  // U+FFFD, and "(" is kept as a character of its own.
  EXPECT_NE(writeBookmarks(page).find(R"("TitleEnriched":{"value":"\u003c\ufffd(\u003e","type":""})"),
            std::string::npos);
}

TEST(WrittenPageHead, ReadsTheHeadOfWrittenPagesAndNothingElse) {
  // Pages as writeBookmarks writes them, with zone names that need escapes.
  const std::string first = R"({"zones":[{"zoneID":{"zoneName":"Book\"marks\\","zoneType":"Z"},)";
  // This page has a second zone, yet the head describes the first: the expected `moreComing` of
  // true comes from there, while the empty second zone has false.
  const std::string more = rewritten(first + R"("moreComing":true,"records":[{"recordName":"A"}]},{}]})");
  const std::string last = rewritten(first + R"("moreComing":false,"syncToken":"T"}]})");
  // The cases below cut `more` at positions counted from `first`, so the written page must really
  // begin with that text, escapes included.
  ASSERT_TRUE(more.starts_with(first + R"("moreComing":true,)")) << more;
  // The expected pair is `hasZone` and `moreComing`; `nullopt` means the text is not recognized as
  // a written page. A page that lacks only its last character is refused, so the end is checked as
  // well as the start. `first.size() + 5` cuts inside the key `moreComing`, and 35 characters of
  // `first` end after "Bo" in the zone name, leaving its string open.
  const std::vector<std::pair<std::string, std::optional<std::pair<bool, bool>>>> cases = {
      {more, std::pair{true, true}},
      {last, std::pair{true, false}},
      {rewritten(R"({"zones":[]})"), std::pair{false, false}},
      {rewritten("{}"), std::pair{false, false}},
      // Anything else is read whole: CloudKit's own order and spacing, other
      // JSON, text cut short.
      {R"({"zones":[{"moreComing":true,"zoneID":{"zoneName":"B","zoneType":"Z"}}]})", std::nullopt},
      {R"({ "zones":[]})", std::nullopt},
      {R"({"zones":[{"zoneID":{"zoneName":"B","zoneType":"Z"},"moreComing":1,"records":[]}]})", std::nullopt},
      {more.substr(0, more.size() - 1), std::nullopt},
      {more.substr(0, first.size() + 5), std::nullopt},
      {first.substr(0, 35) + "}]}", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto head = readWrittenHead(text);
    // Once this holds, `want` has a value whenever `head` has one, so dereferencing both below is
    // valid.
    ASSERT_EQ(head.has_value(), want.has_value()) << text;
    if (head) {
      EXPECT_EQ(std::pair(head->hasZone, head->moreComing), *want) << text;
    }
  }
  // What the head says is what a whole read says.
  for (const std::string& text : {more, last}) {
    // A shortcut that disagreed with the full reader would make a page look finished when more is
    // coming, or the other way round.
    EXPECT_EQ(read(text).firstZone()->MoreComing, readWrittenHead(text)->moreComing);
    EXPECT_EQ(rewritten(text), text);
  }
}

TEST(EnrichRecords, DecodesTheFieldsOfTheFirstZoneOnly) {
  const std::string position = R"({"default":{"sortValues":[{"changeID":3,"sortValue":1,"deviceIdentifier":"D"}]}})";
  // Builds one record whose title is given and whose other sources are fixed. `TitleEnriched`
  // starts with a stale value and a type, which shows whether it was overwritten or left alone.
  auto fields = [&](const std::string& title) {
    return R"({"fields":{"Title":{"value":")" + title + R"(","type":"ENCRYPTED_BYTES"},"Position":{"value":")" +
           EncodePosition(3, 1, "D") + R"("},"URL":{"value":")" + EncodeB64("https://a.example/?q=1&r=2") +
           R"("},"ImageURL":{"value":")" + EncodeB64("https://a.example/i.png") +
           R"("},"TitleEnriched":{"value":"stale","type":"KEPT"}}})";
  };
  // The first zone gets one record with a title and one with an empty title; the second zone gets
  // a record that could be decoded just as well as the first.
  Bookmarks page = read(R"({"zones":[{"records":[)" + fields("YWJj") + "," + fields("") + R"(]},{"records":[)" +
                        fields("YWJj") + "]}]}");
  EnrichRecords(page);
  const auto& first = page.Zones->at(0).Records->at(0).Fields;
  EXPECT_EQ(first.TitleEnriched.Value, "abc");
  EXPECT_EQ(first.TitleEnriched.Type, "KEPT");  // the type is never set
  EXPECT_EQ(first.URLEnriched.Value, "https://a.example/?q=1&r=2");
  EXPECT_EQ(first.ImageURLEnriched.Value, "https://a.example/i.png");
  EXPECT_EQ(first.PositionEnriched.Value, position);
  EXPECT_EQ(first.PositionEnriched.Type, "");
  // An empty source leaves its entry as it came.
  EXPECT_EQ(page.Zones->at(0).Records->at(1).Fields.TitleEnriched.Value, "stale");
  // An empty title skips only its own entry; the other fields of the same record are still
  // decoded.
  EXPECT_EQ(page.Zones->at(0).Records->at(1).Fields.URLEnriched.Value, "https://a.example/?q=1&r=2");
  // Later zones are left alone.
  EXPECT_EQ(page.Zones->at(1).Records->at(0).Fields.TitleEnriched.Value, "stale");
  // The record does have a `URL`, so the empty result shows that this zone was not visited.
  EXPECT_EQ(page.Zones->at(1).Records->at(0).Fields.URLEnriched.Value, "");
}

TEST(EnrichRecords, KeepsWhatDecodedOfBadTitlesAndNothingOfBadPositions) {
  // "YWJj!!!!" holds one good group, which decodes to "abc", and then a bad one. In the raw
  // string, `\r\n` is a JSON escape: the page reader turns it into real line breaks before base64
  // sees them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // (Title value, TitleEnriched)
      {"YWJj!!!!", "abc"},  // the groups before the bad one
      {"YWJ", ""},          // padding missing: nothing complete
      {R"(YW\r\nJj)", "abc"},  // line breaks skipped
  };
  for (const auto& [title, decoded] : cases) {
    Bookmarks page = read(R"({"zones":[{"records":[{"fields":{"Title":{"value":")" + title + R"("}}}]}]})");
    EnrichRecords(page);
    EXPECT_EQ(page.Zones->front().Records->front().Fields.TitleEnriched.Value, decoded) << title;
  }
  // Base64 of "abc" is no zlib stream; a stream cut short is none either.
  const std::string cut = EncodeB64(DecodeB64(EncodePosition(1, 2, "D")).bytes.substr(0, 20));
  // The positions fail at different steps: "@@@@" is refused by base64 already, while the other
  // two decode and then fail to inflate.
  for (const std::string& position : {std::string("YWJj"), cut, std::string("@@@@")}) {
    Bookmarks page = read(R"({"zones":[{"records":[{"fields":{"Position":{"value":")" + position +
                          R"("},"PositionEnriched":{"value":"stale"}}}]}]})");
    EnrichRecords(page);
    // Unlike an empty source, which leaves its entry as it came, a position that fails to decode
    // clears the stale value, so an outdated position is not taken for the current one.
    EXPECT_EQ(page.Zones->front().Records->front().Fields.PositionEnriched.Value, "") << position;
  }
}

}  // namespace
}  // namespace mf::bookmarks
