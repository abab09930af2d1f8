#include "icloud/hashcash.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

namespace mf::icloud {
namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool leadingZeroBits(const unsigned char* digest, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (digest[i] != 0) return false;
  }
  return bits == 0 || (digest[i] >> (8 - bits)) == 0;
}

}  // namespace

std::string hashcashDate(const Instant& t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t.seconds)};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

Result<std::string> solveHashcash(std::string_view bits, std::string_view challenge, std::string_view date) {
  int wanted = 0;
  for (char c : bits) {
    if (c < '0' || c > '9' || bits.size() > 2) {
      return Error::make("hashcash: bits \"" + std::string(bits) + "\" is not a number of 0.." +
                         std::to_string(kMaxHashcashBits));
    }
    wanted = wanted * 10 + (c - '0');
  }
  if (bits.empty()) return Error::make("hashcash: no bits given");
  if (wanted > kMaxHashcashBits) {
    return Error::make("hashcash: " + std::to_string(wanted) + " bits of work asked; at most " +
                       std::to_string(kMaxHashcashBits) + " are done");
  }
  if (challenge.empty()) return Error::make("hashcash: empty challenge");
  for (char c : challenge) {
    if (c <= ' ' || c > '~') return Error::make("hashcash: the challenge holds a character that is not visible ASCII");
  }

  const std::string prefix =
      "1:" + std::to_string(wanted) + ":" + std::string(date) + ":" + std::string(challenge) + "::";
  DigestCtx base(EVP_MD_CTX_new(), EVP_MD_CTX_free), work(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!base || !work || EVP_DigestInit_ex(base.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(base.get(), prefix.data(), prefix.size()) != 1) {
    return Error::make("hashcash: SHA-1 failed in OpenSSL");
  }
  // The chance of no answer below 2^(bits + 8) is about e^-256: the bound only
  // rules out an endless search.
  const uint64_t limit = uint64_t{1} << (wanted + 8);
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (uint64_t counter = 0; counter < limit; ++counter) {
    const std::string text = std::to_string(counter);
    if (EVP_MD_CTX_copy_ex(work.get(), base.get()) != 1 ||
        EVP_DigestUpdate(work.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(work.get(), digest, nullptr) != 1) {
      return Error::make("hashcash: SHA-1 failed in OpenSSL");
    }
    if (leadingZeroBits(digest, wanted)) return prefix + text;
  }
  return Error::make("hashcash: no counter found within the search bound");
}

}  // namespace mf::icloud
