// Semantic versions as the update check compares them: numeric segments
// separated by "." (as many as given, a missing one counts as 0), then an
// optional pre-release ("-beta.2") and build metadata ("+abc", ignored). A
// version with a pre-release is lower than the same version without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mf::update {

struct SemVer {
  std::vector<uint64_t> segments;
  std::vector<std::string> prerelease;  // its dot-separated identifiers; empty for a release
};

// nullopt for text that is not a version ("", "1..2", "1.x", a number too large).
std::optional<SemVer> parseSemVer(std::string_view text);

// <0, 0 or >0 as a is lower than, equal to or higher than b.
int compareSemVer(const SemVer& a, const SemVer& b);

}  // namespace mf::update
