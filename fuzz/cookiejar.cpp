// The session's cookie jar in its JSON form, as the store and the cookie file
// keep it (both can be touched by other programs).
//
// Invariants: a jar made from the JSON writes a form that makes the same jar
// (the same text once more); merging the same JSON again, or the jar's own
// form, changes nothing.
#include <sstream>
#include <string>

#include "check.hpp"
#include "cookiejar/jar.hpp"

namespace mf {
namespace {

// The form after merging text into jar.
std::string mergedForm(cookiejar::Jar& jar, std::string_view text) {
  std::istringstream in{std::string(text)};
  FUZZ_CHECK(!jar.MergeFrom(in));
  return *jar.MarshalJSON();
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  const std::string_view text = fuzz::text(data, size);

  cookiejar::Options options;  // no cookie file
  options.Suffixes = cookiejar::builtinPublicSuffixList();
  options.Now = [] { return Instant::fromUnix(1'704'110'400); };
  auto jar = cookiejar::NewCookieJar(text, options);
  if (!jar) return 0;
  const std::string form = *(*jar)->MarshalJSON();

  auto again = cookiejar::NewCookieJar(form, options);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*(*again)->MarshalJSON() == form);

  FUZZ_CHECK(mergedForm(**jar, text) == form);
  FUZZ_CHECK(mergedForm(**jar, form) == form);
  return 0;
}
