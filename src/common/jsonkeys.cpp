#include "common/jsonkeys.hpp"

#include "common/text.hpp"

namespace mf::json {

bool takesPlace(std::string_view key, std::string_view name, bool found, bool exact, std::string_view folded) {
  if (name == key) return true;  // of repeated names the last stands
  if (exact || !text::equalFoldAscii(name, key)) return false;
  return !found || name <= folded;
}

}  // namespace mf::json
