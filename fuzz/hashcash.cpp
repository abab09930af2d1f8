// The proof of work that the sign-in page may ask for: its "X-Apple-HC-Bits"
// and "X-Apple-HC-Challenge" header values come from outside.
//
// Invariants: a stamp is made exactly when bits is one or two digits naming at
// most kMaxHashcashBits and the challenge is visible ASCII, not empty; the
// stamp is "1:<bits>:<date>:<challenge>::<counter>" and its SHA-1 digest
// starts with that many zero bits.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>

#include <string>

#include "check.hpp"
#include "icloud/hashcash.hpp"

namespace mf {
namespace {

constexpr const char* kDate = "20240101123000";

bool zeroBits(const unsigned char* digest, int bits) {
  for (int i = 0; i < bits; ++i) {
    if (digest[i / 8] & (0x80 >> (i % 8))) return false;
  }
  return true;
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  FuzzedDataProvider in(data, size);
  const std::string bits = in.ConsumeRandomLengthString(4);
  const std::string challenge = in.ConsumeRemainingBytesAsString();

  bool number = !bits.empty() && bits.size() <= 2;
  int wanted = 0;
  for (char c : bits) {
    number = number && c >= '0' && c <= '9';
    wanted = wanted * 10 + (c - '0');
  }
  // Each bit doubles the search: past 12 bits the runs would be spent hashing.
  if (number && wanted > 12 && wanted <= icloud::kMaxHashcashBits) return -1;
  bool visible = !challenge.empty();
  for (char c : challenge) visible = visible && c > ' ' && c <= '~';

  auto stamp = icloud::solveHashcash(bits, challenge, kDate);
  FUZZ_CHECK(stamp.ok() == (number && wanted <= icloud::kMaxHashcashBits && visible));
  if (!stamp) return 0;
  const std::string prefix = "1:" + std::to_string(wanted) + ":" + kDate + ":" + challenge + "::";
  FUZZ_CHECK(stamp->starts_with(prefix) && stamp->size() > prefix.size());
  FUZZ_CHECK(stamp->find_first_not_of("0123456789", prefix.size()) == std::string::npos);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(stamp->data()), stamp->size(), digest);
  FUZZ_CHECK(zeroBits(digest, wanted));
  return 0;
}
