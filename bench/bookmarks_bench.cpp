// Bookmark pages: reading CloudKit's zone-changes answer, adding the decoded
// fields and writing the page for the extension, on a 1 MiB answer (the goal:
// at least 100 MB/s of answer); the cached page read back and written again;
// and, for the choice of JSON reader, parsing alone with nlohmann-json and
// with simdjson on the same answer. Throughput is counted in answer bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bookmarks/encoder.hpp"
#include "bookmarks/page.hpp"

namespace {

using namespace mf::bookmarks;

constexpr size_t kMiB = size_t{1} << 20;

std::string typed(const std::string& value, const char* type) {
  return R"({"value":")" + value + R"(","type":")" + type + R"("})";
}

// One bookmark as CloudKit sends it: encoded title, URL and position, the
// bookkeeping entries, plug-in fields and stamps.
std::string record(size_t i, size_t urlLength) {
  const std::string device = "7C1E4F2A-93B5-4D68-A0E1-5B2C8D9F3A76";
  std::string url = "https://www.example.com/articles/" + std::to_string(i) + "/?q=";
  url.resize(std::max(url.size(), urlLength), 'x');
  const std::string stamp =
      R"({"timestamp":1700000000000,"userRecordName":"_5f0e2d6b9a8c4e1f3b7d2a9c6e0f8b41","deviceID":"3F2A9C0B1D4E5F60718293A4B5C6D7E8F9012345"})";
  std::string fields;
  fields += R"("Title":)" + typed(EncodeB64("Article number " + std::to_string(i) + " — café"), "ENCRYPTED_BYTES");
  fields += R"(,"URL":)" + typed(EncodeB64(url), "ENCRYPTED_BYTES");
  fields += R"(,"Position":)" + typed(EncodePosition(static_cast<int64_t>(i) + 1, static_cast<int64_t>(i), device), "BYTES");
  fields += R"(,"ParentAndPosition_deviceIdentifier":)" + typed(device, "STRING");
  fields += R"(,"ParentAndPosition_generation":{"value":1,"type":"INT64"})";
  fields += R"(,"TitleURLAndIdentityHash_deviceIdentifier":)" + typed(device, "STRING");
  fields += R"(,"TitleURLAndIdentityHash_generation":{"value":1,"type":"INT64"})";
  fields += R"(,"IdentityHash":)" + typed("q83vEjRWeJCrze8SNFZ4kA==", "BYTES");
  fields += R"(,"ParentFolder":{"value":{"recordName":"BookmarksBar","action":"NONE","zoneID":{"zoneName":"Bookmarks","ownerRecordName":"_5f0e2d6b9a8c4e1f3b7d2a9c6e0f8b41","zoneType":"REGULAR_CUSTOM_ZONE"}},"type":"REFERENCE"})";
  if (i % 3 == 0) {
    fields += R"(,"ImageURL":)" + typed(EncodeB64("https://www.example.com/favicon.ico"), "ENCRYPTED_BYTES");
    fields += R"(,"ImageURL_deviceIdentifier":)" + typed(device, "STRING");
    fields += R"(,"ImageURL_generation":{"value":1,"type":"INT64"})";
  }
  fields += R"(,"HasUserDefinedPreviewText":{"value":0,"type":"INT64"})";
  return R"({"recordName":"6B1C7A3E-0D2F-4A58-9E61-)" + std::to_string(100000000000 + i) +
         R"(","recordType":"BookmarkLeaf","fields":{)" + fields +
         R"(},"pluginFields":{"SyncVersion":{"value":3,"type":"INT64"}},"recordChangeTag":"k)" + std::to_string(i) +
         R"(","created":)" + stamp + R"(,"modified":)" + stamp + R"(,"deleted":false})";
}

// A zone-changes answer of about `size` bytes.
std::string answerOfSize(size_t size, size_t urlLength = 120) {
  std::string out =
      R"({"zones":[{"zoneID":{"zoneName":"Bookmarks","ownerRecordName":"_5f0e2d6b9a8c4e1f3b7d2a9c6e0f8b41","zoneType":"REGULAR_CUSTOM_ZONE"},"moreComing":true,"syncToken":"HwoAAAAEjq6uWJ0tKb2wR3c1dGhpcyBpcyBhIHRva2Vu","records":[)";
  for (size_t i = 0; out.size() < size; ++i) {
    if (i > 0) out += ',';
    out += record(i, urlLength);
  }
  return out + "]}]}";
}

const std::string& answer1MiB() {
  static const std::string body = answerOfSize(kMiB);
  return body;
}

void BM_DecodeEnrichWrite_1MiB(benchmark::State& state) {
  const std::string& body = answer1MiB();
  for (auto _ : state) {
    auto page = readBookmarks(body);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    EnrichRecords(*page);
    std::string text = writeBookmarks(*page);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["answer_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeEnrichWrite_1MiB)->Unit(benchmark::kMillisecond);

// A cached page, already enriched, read back and written again: the work of a
// "getBookmarks" answered from the store. 200 records near the 1 MiB limit.
void BM_CachedPageReadWrite_200Records(benchmark::State& state) {
  std::string body = R"({"zones":[{"moreComing":true,"records":[)";
  for (size_t i = 0; i < 200; ++i) body += (i > 0 ? "," : "") + record(i, 900);
  body += "]}]}";
  auto page = readBookmarks(body);
  EnrichRecords(*page);
  const std::string cached = writeBookmarks(*page);
  for (auto _ : state) {
    auto again = readBookmarks(cached);
    std::string text = writeBookmarks(*again, cached.size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cached.size()));
  state.counters["page_bytes"] = static_cast<double>(cached.size());
}
BENCHMARK(BM_CachedPageReadWrite_200Records)->Unit(benchmark::kMillisecond);

// Parsing alone, the JSON readers side by side.
void BM_ParseOnly_NlohmannDom_1MiB(benchmark::State& state) {
  const std::string& body = answer1MiB();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseOnly_NlohmannDom_1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseOnly_SimdjsonDom_1MiB(benchmark::State& state) {
  const simdjson::padded_string body(answer1MiB());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(body).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseOnly_SimdjsonDom_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
