/*
 * Makes random UUIDs, keeps two of them and a decimal counter as text in the store, and formats a
 * time-zone label. GetItem takes a function for the first value and, where the entry may change, a
 * second that turns the stored text into its replacement. It then gives back the text from before
 * that change, which the counter methods parse to learn the number they took.
 */
#include "identity/identity.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "config/diag.hpp"

namespace mf::identity {
namespace {

constexpr const char* kClientIdKey = "client_id";
constexpr const char* kDeviceIdKey = "device_id";
constexpr const char* kChangeIdKey = "change_id";

void ensureRandomSource() {
  // The static is initialised once, even with several threads; sodium_init returns 1 when the
  // library is already set up, hence the test for a non-negative result.
  static const bool ready = ::sodium_init() >= 0;
  // Without a secure random source no identifier can be made: end at once,
  // without a response and without storing anything.
  if (!ready) std::_Exit(0);
}

std::string uuid4(const char* hex) {
  ensureRandomSource();
  std::array<unsigned char, 16> b{};
  ::randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string newIdentifier() { return uuid4("0123456789ABCDEF"); }

std::string newLowerCaseIdentifier() { return uuid4("0123456789abcdef"); }

int64_t parseCounter(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  // Accumulate toward the negative side, which holds every value.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    // Tested before the multiplication can overflow. Truncation rounds these negative values up,
    // so the limit is exact: with v at -922337203685477580 a digit 8 passes and gives kMin, while
    // 9 is refused.
    if (v < (kMin + digit) / 10) return 0;  // out of range
    v = v * 10 - digit;
  }
  if (negative) return v;
  // kMin has no positive counterpart, so 9223372036854775808 without a minus counts as 0.
  if (v == kMin) return 0;
  return -v;
}

Identity::Identity(store::Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

Result<std::string> Identity::GetClientId() { return store_.GetItem(kClientIdKey, newIdentifier); }

Result<std::string> Identity::TryDeviceId() {
  auto id = store_.GetItem(kDeviceIdKey, newIdentifier);
  if (!id || !id->empty()) return id;
  // Damaged: made anew, unless another process has mended it meanwhile.
  const std::string fresh = newIdentifier();
  // An empty old text means this call stored fresh; otherwise the identifier another process
  // stored is kept and returned.
  auto old = store_.GetItem(
      kDeviceIdKey, [&] { return fresh; }, [&](const std::string& stored) { return stored.empty() ? fresh : stored; });
  if (!old) return old.error();
  diag::log().warn("the stored device identifier was empty: a new one was made");
  return old->empty() ? fresh : std::move(*old);
}

std::string Identity::GetDeviceId() {
  auto id = TryDeviceId();
  if (!id) {
    diag::log().error("cannot read the device identifier: {}", id.error().message());
    return {};
  }
  return std::move(*id);
}

Result<int64_t> Identity::TryNewChangeId() {
  auto text = store_.GetItem(
      kChangeIdKey, [] { return std::string("0"); },
      [](const std::string& old) {
        const int64_t v = parseCounter(old);
        // At the very top the next text no longer parses, and counts as 0.
        if (v == std::numeric_limits<int64_t>::max()) return std::string("9223372036854775808");
        return std::to_string(v + 1);
      });
  if (!text) return text.error();
  return parseCounter(*text);
}

Result<int64_t> Identity::TakeChangeIds(int64_t count) {
  if (count < 1) return Error::make("change counter: no numbers asked for");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  bool created = false;
  bool exhausted = false;
  // A stored 7 with count 3 becomes 10, and the 7 returned stands for 7, 8 and 9. On creation the
  // text given back is count itself, so the created flag is needed to answer 0.
  auto text = store_.GetItem(
      kChangeIdKey,
      [&] {
        created = true;  // the numbers 0 to count - 1
        return std::to_string(count);
      },
      [&](const std::string& old) {
        const int64_t v = parseCounter(old);
        // Subtracting from kMax avoids overflow in v + count; returning old leaves the counter
        // unchanged.
        exhausted = v > kMax - count;
        return exhausted ? old : std::to_string(v + count);
      });
  if (!text) return text.error();
  if (created) return int64_t{0};
  if (exhausted) return Error::make("change counter: no more numbers");
  return parseCounter(*text);
}

int64_t Identity::GetNewChangeId() { return TryNewChangeId().valueOr(0); }

std::string Identity::GetTimeZone() const { return timeZoneLabel(clock_().offset); }

std::string timeZoneLabel(int32_t offsetSeconds) {
  // 19800 seconds (5:30) give GMT+05:00, and -12600 give GMT-03:00.
  const int hours = offsetSeconds / 60 / 60;  // truncates toward zero
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "GMT%+03d:00", hours);
  return buf.data();
}

}  // namespace mf::identity
