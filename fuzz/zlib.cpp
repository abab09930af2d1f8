// zlib streams inside the position field of CloudKit bookmark records.
//
// Invariants: inflated content never passes kMaxInflatedSize, and compressing
// it again inflates back to it; any input compresses to one zlib stream with
// the default header (78 9C) that inflates back to the input, and that stream
// cut short anywhere (the cut taken from the input) is an error, never a
// shorter content.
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

  size_t cut = 0;
  for (size_t i = 0; i < size && i < sizeof(size_t); ++i) cut = cut << 8 | data[i];
  cut %= stream->size();
  FUZZ_CHECK(!bookmarks::DecodeZlib(std::string_view(*stream).substr(0, cut)));
  return 0;
}
