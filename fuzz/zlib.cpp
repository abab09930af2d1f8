// zlib streams inside the position field of CloudKit bookmark records.
//
// Invariants: inflated content never passes kMaxInflatedSize, and compressing
// it again inflates back to it; any input compresses to one zlib stream with
// the default header (78 9C) that inflates back to the input.
#include <string>

#include "bookmarks/encoder.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view input = fuzz::text(data, size);

  if (auto inflated = bookmarks::DecodeZlib(input)) {
    FUZZ_CHECK(inflated->size() <= bookmarks::kMaxInflatedSize);
    auto stream = bookmarks::EncodeZlib(*inflated);
    FUZZ_CHECK(stream.ok());
    auto back = bookmarks::DecodeZlib(*stream);
    FUZZ_CHECK(back && *back == *inflated);
  }

  auto stream = bookmarks::EncodeZlib(input);
  FUZZ_CHECK(stream && stream->starts_with("\x78\x9c"));
  auto back = bookmarks::DecodeZlib(*stream);
  FUZZ_CHECK(back && *back == input);
  return 0;
}
