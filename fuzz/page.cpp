// A page of the iCloud bookmark zone as CloudKit answers it: read, enriched
// with the decoded titles, URLs and positions, and written for the extension.
//
// Invariants: what is written is one well-formed JSON document whose records
// each carry all 25 entries of "fields"; it reads back, and writing what it
// reads back gives the same document (the same text from the second round on:
// a byte that is not UTF-8 is first written as the escape \ufffd, and the
// character it reads back as is then written as itself).
#include <string>

#include "bookmarks/page.hpp"
#include "check.hpp"
#include "common/json.hpp"

namespace {

constexpr size_t kFieldCount = 25;

// Every record of every zone has a "fields" object of kFieldCount entries.
void checkRecords(const mf::json::Value& page, size_t wantRecords) {
  FUZZ_CHECK(page.is_object() && page.contains("zones"));
  const auto& zones = page["zones"];
  size_t records = 0;
  if (zones.is_null()) {
    FUZZ_CHECK(wantRecords == 0);
    return;
  }
  FUZZ_CHECK(zones.is_array());
  for (const auto& zone : zones) {
    FUZZ_CHECK(zone.is_object() && zone.contains("records"));
    if (zone["records"].is_null()) continue;
    for (const auto& record : zone["records"]) {
      FUZZ_CHECK(record.is_object() && record.contains("fields") && record["fields"].is_object());
      FUZZ_CHECK(record["fields"].size() == kFieldCount);
      ++records;
    }
  }
  FUZZ_CHECK(records == wantRecords);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  auto page = bookmarks::readBookmarks(std::string(fuzz::text(data, size)));
  if (!page) return 0;
  bookmarks::EnrichRecords(*page);
  const std::string written = bookmarks::writeBookmarks(*page);

  auto parsed = json::parse(written);
  FUZZ_CHECK(parsed.ok());
  checkRecords(*parsed, page->recordCount());

  auto back = bookmarks::readBookmarks(written);
  FUZZ_CHECK(back.ok());
  const std::string rewritten = bookmarks::writeBookmarks(*back);
  auto reparsed = json::parse(rewritten);
  FUZZ_CHECK(reparsed && *reparsed == *parsed);
  auto again = bookmarks::readBookmarks(rewritten);
  FUZZ_CHECK(again && bookmarks::writeBookmarks(*again) == rewritten);
  return 0;
}
