// The proof of work that Apple's identity service may ask for before a
// sign-in: a hashcash stamp "1:<bits>:<date>:<challenge>::<counter>" whose
// SHA-1 digest begins with <bits> zero bits, for the smallest such counter.
// Pure: the caller supplies the date.
#pragma once

#include <string>
#include <string_view>

#include "common/instant.hpp"
#include "common/result.hpp"

namespace mf::icloud {

// More work than this is refused rather than searched for: 2^24 digests take
// seconds; each further bit doubles that.
inline constexpr int kMaxHashcashBits = 24;

// The stamp's date: the instant in UTC as YYYYMMDDhhmmss.
std::string hashcashDate(const Instant& t);

// The stamp for the service's "X-Apple-HC-Bits" and "X-Apple-HC-Challenge"
// values. Fails when bits is not a whole number in 0..kMaxHashcashBits, or the
// challenge is empty or holds anything but visible ASCII (it goes back in a header).
Result<std::string> solveHashcash(std::string_view bits, std::string_view challenge, std::string_view date);

}  // namespace mf::icloud
