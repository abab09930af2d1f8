// The key rules of common/jsonkeys.hpp, one table of cases run against every
// reader that takes a record's fields from an object: json::Reader over a
// parsed document, json::FieldReader, json::ListReader and the bookmark page
// reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bookmarks/page.hpp"
#include "common/fieldreader.hpp"
#include "common/jsonreader.hpp"

namespace mf::json {
namespace {

// A member's value is a one-letter text, or kNull.
constexpr const char* kNull = "null";
// No member stands for the key.
constexpr const char* kNone = nullptr;

struct Member {
  const char* name;
  const char* value;
};

struct Case {
  std::vector<Member> members;
  const char* stands;  // the value of the member that stands for "syncToken", or kNone
};

const Case kCases[] = {
    {{{"syncToken", "a"}}, "a"},
    {{{"SYNCTOKEN", "a"}}, "a"},
    // A member named exactly wins, before or after the others.
    {{{"syncToken", "a"}, {"synctoken", "b"}}, "a"},
    {{{"synctoken", "b"}, {"syncToken", "a"}}, "a"},
    {{{"syncToken", kNull}, {"SYNCTOKEN", "a"}}, kNull},
    // A repeated name keeps its last value, null included.
    {{{"syncToken", "a"}, {"syncToken", "b"}}, "b"},
    {{{"syncToken", "a"}, {"syncToken", kNull}}, kNull},
    // Among names equal ignoring case, the lowest in byte order, wherever it stands.
    {{{"SyncToken", "a"}, {"syncTOKEN", "b"}}, "a"},
    {{{"syncTOKEN", "b"}, {"SyncToken", "a"}}, "a"},
    {{{"SyncToken", "a"}, {"SYNCTOKEN", "b"}, {"SyncToken", "c"}}, "b"},
    {{{"SyncToken", "a"}, {"SYNCTOKEN", kNull}}, kNull},
    {{{"SYNCTOKEN", "a"}, {"SyncToken", kNull}}, "a"},
    // Names that only look alike, and none at all.
    {{{"syncToken2", "a"}, {"syncToke", "b"}, {"sync_token", "c"}}, kNone},
    {{}, kNone},
};

// The members as one JSON object, each value a text or, with list, a list of
// that one text.
std::string object(const Case& c, bool list) {
  std::string out = "{";
  for (const Member& m : c.members) {
    if (out.size() > 1) out += ',';
    const std::string text = std::string("\"") + m.value + "\"";
    out += std::string("\"") + m.name + "\":" + (m.value == kNull ? "null" : list ? "[" + text + "]" : text);
  }
  return out + "}";
}

struct TextRecord {
  std::string token = "preset";
};
Error readValue(const Value& v, TextRecord& out) {
  Reader r(v, "TextRecord");
  r.get("syncToken", out.token);
  return r.error();
}

struct ListRecord {
  std::vector<std::string> tokens = {"preset"};
};
Error readValue(const Value& v, ListRecord& out) {
  Reader r(v, "ListRecord");
  r.get("syncToken", out.tokens);
  return r.error();
}

TEST(JsonKeys, EveryReaderTakesTheSameMember) {
  using Texts = std::vector<std::string>;
  for (const Case& c : kCases) {
    const std::string text = object(c, false);
    const std::string lists = object(c, true);
    SCOPED_TRACE(text);
    const bool set = c.stands != kNone && c.stands != kNull;
    // A field is left as it is unless a value stands for it; null empties a list.
    const std::string wantText = set ? c.stands : "preset";
    const Texts wantList = set ? Texts{c.stands} : c.stands == kNull ? Texts{} : Texts{"preset"};

    TextRecord document;
    ASSERT_FALSE(decode(text, document));
    EXPECT_EQ(document.token, wantText) << "json::Reader";
    ListRecord documentList;
    ASSERT_FALSE(decode(lists, documentList));
    EXPECT_EQ(documentList.tokens, wantList) << "json::Reader, a list";

    std::string streamed = "preset";
    FieldReader fields("TextRecord");
    fields.get("syncToken", streamed);
    ASSERT_FALSE(fields.read(text));
    EXPECT_EQ(streamed, wantText) << "json::FieldReader";

    // ListReader reads into an empty list.
    Texts elements;
    const ListReader list(lists, "syncToken", "ListRecord");
    ASSERT_FALSE(list.forEach([&](const Value& v) {
      elements.push_back(v.get<std::string>());
      return Error();
    }));
    EXPECT_EQ(elements, set ? Texts{c.stands} : Texts{}) << "json::ListReader";

    // The page reader reads into a new zone.
    auto page = bookmarks::readBookmarks(R"({"zones":[)" + text + "]}");
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_TRUE(page->Zones && page->Zones->size() == 1);
    EXPECT_EQ(page->Zones->front().SyncToken, set ? c.stands : "") << "the page reader";
  }
}

}  // namespace
}  // namespace mf::json
