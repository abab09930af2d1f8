// HTML character references, which the position field of CloudKit bookmark
// records is unescaped with.
//
// Invariants: escaping then unescaping gives the text back; text without "&"
// unescapes to itself; unescaping is linear (a quadratic walk would show as a
// slow input at this length).
#include <string>

#include "bookmarks/encoder.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view text = fuzz::text(data, size);

  const std::string unescaped = bookmarks::UnescapeHtml(text);
  if (text.find('&') == std::string_view::npos) FUZZ_CHECK(unescaped == text);

  const std::string escaped = bookmarks::EscapeHtml(text);
  FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
  FUZZ_CHECK(bookmarks::UnescapeHtml(escaped) == text);
  return 0;
}
