// RFC 3339 date-times, as the cookie jar's JSON form stores them.
//
// Invariants: a text that reads writes a text that reads as the same instant
// with the same offset, and that text is a fixed point. An instant between
// the years 0 and 9999 with an offset of whole minutes (up to ±23:59), made
// from the input's first bytes, writes a text that reads back as itself.
#include <cstring>
#include <string>

#include "check.hpp"
#include "common/instant.hpp"

namespace mf {
namespace {

constexpr int64_t kYear0 = -62'167'219'200;      // 0000-01-01T00:00:00Z
constexpr int64_t kEndOf9999 = 253'402'300'799;  // 9999-12-31T23:59:59Z

template <class T>
T take(const uint8_t* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

void checkReadsBack(const Instant& t) {
  const std::string text = t.rfc3339();
  auto back = Instant::parseRfc3339(text);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == t && back->offset == t.offset);
  FUZZ_CHECK(back->rfc3339() == text);
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  if (auto t = Instant::parseRfc3339(fuzz::text(data, size))) {
    FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1'000'000'000);
    FUZZ_CHECK(t->offset % 60 == 0 && t->offset > -86400 && t->offset < 86400);
    checkReadsBack(*t);
  }

  if (size >= 16) {
    const uint64_t span = static_cast<uint64_t>(kEndOf9999 - kYear0) + 1;
    Instant t;
    t.seconds = kYear0 + static_cast<int64_t>(take<uint64_t>(data) % span);
    t.nanos = static_cast<int32_t>(take<uint32_t>(data + 8) % 1'000'000'000);
    t.offset = (static_cast<int32_t>(take<uint32_t>(data + 12) % (2 * 1439 + 1)) - 1439) * 60;
    // Near the ends of the range the local date may leave years 0-9999; such
    // an instant is written in UTC.
    const int64_t local = t.seconds + t.offset;
    if (local < kYear0 || local > kEndOf9999) t.offset = 0;
    checkReadsBack(t);
  }
  return 0;
}
