// Semantic versions: the running version against the one the manifest offers.
// The input is up to three versions, one per line.
//
// Invariants: the comparison is an order: every version equals itself, a<b
// exactly when b>a, and it is transitive, so that no offer is both newer and
// older than what runs; a version with a pre-release is lower than the same
// version without one.
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "update/semver.hpp"

namespace {

int sign(int n) { return (n > 0) - (n < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  std::string_view text = fuzz::text(data, size);

  std::vector<update::SemVer> versions;
  while (versions.size() < 3) {
    const size_t end = text.find('\n');
    if (auto v = update::parseSemVer(text.substr(0, end))) versions.push_back(std::move(*v));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }

  for (const auto& a : versions) {
    FUZZ_CHECK(update::compareSemVer(a, a) == 0);
    if (a.prerelease.empty()) {
      update::SemVer pre = a;
      pre.prerelease = {"rc"};
      FUZZ_CHECK(update::compareSemVer(pre, a) < 0 && update::compareSemVer(a, pre) > 0);
    }
    for (const auto& b : versions) {
      const int ab = sign(update::compareSemVer(a, b));
      FUZZ_CHECK(ab == -sign(update::compareSemVer(b, a)));
      for (const auto& c : versions) {
        const int bc = sign(update::compareSemVer(b, c));
        const int ac = sign(update::compareSemVer(a, c));
        if (ab <= 0 && bc <= 0) FUZZ_CHECK(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)));
      }
    }
  }
  return 0;
}
