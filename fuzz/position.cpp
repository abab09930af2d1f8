// The position field of CloudKit bookmark records: base64 of a zlib stream of
// an HTML-escaped JSON document, read back to the document's text.
//
// Invariants: the three steps give the same answer one by one as together;
// any text encoded by EncodeHtmlZlibB64 decodes back to itself, and its base64
// alone (EncodeB64) too; a position made by EncodePosition (its numbers and
// device identifier taken from the input) decodes to exactly the compact JSON
// document it stands for.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "bookmarks/encoder.hpp"
#include "check.hpp"
#include "common/jsonwriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view text = fuzz::text(data, size);

  auto document = bookmarks::DecodeB64ZlibHtml(text);
  const base64::Decoded decoded = bookmarks::DecodeB64(text);
  if (decoded.error) {
    FUZZ_CHECK(!document);
  } else {
    auto inflated = bookmarks::DecodeZlib(decoded.bytes);
    FUZZ_CHECK(inflated.ok() == document.ok());
    if (inflated) FUZZ_CHECK(*document == bookmarks::UnescapeHtml(*inflated));
  }

  auto encoded = bookmarks::EncodeHtmlZlibB64(text);
  FUZZ_CHECK(encoded.ok());
  auto decodedBack = bookmarks::DecodeB64ZlibHtml(*encoded);
  FUZZ_CHECK(decodedBack && *decodedBack == text);
  const base64::Decoded bytesBack = bookmarks::DecodeB64(bookmarks::EncodeB64(text));
  FUZZ_CHECK(!bytesBack.error && bytesBack.bytes == text);

  FuzzedDataProvider in(data, size);
  const auto changeId = in.ConsumeIntegral<int64_t>();
  const auto sortValue = in.ConsumeIntegral<int64_t>();
  const std::string device = in.ConsumeRemainingBytesAsString();
  const std::string position = bookmarks::EncodePosition(changeId, sortValue, device);
  FUZZ_CHECK(!position.empty());

  json::Ordered expected;
  expected["default"]["sortValues"] = json::Ordered::array(
      {json::Ordered{{"changeID", changeId}, {"sortValue", sortValue}, {"deviceIdentifier", device}}});
  auto back = bookmarks::DecodeB64ZlibHtml(position);
  FUZZ_CHECK(back && *back == json::write(expected));
  return 0;
}
