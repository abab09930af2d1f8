// What the fuzz targets share: an invariant check that stays on in optimised
// builds and says which invariant broke, and libFuzzer's input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Aborts with the failed condition, so that libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition) ::mf::fuzz::check((condition), #condition, __FILE__, __LINE__)

namespace mf::fuzz {

inline void check(bool ok, const char* condition, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace mf::fuzz
