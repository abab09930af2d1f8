#include "common/jsonkeys.hpp"

#include "common/text.hpp"

namespace mf::json {

bool KeyPick::offer(std::string_view key, std::string_view name) {
  if (name == key) {
    found_ = exact_ = true;
    folded_.clear();
    return true;
  }
  // Of equal folded names the later stands.
  if (exact_ || !text::equalFoldAscii(name, key) || (found_ && name > folded_)) return false;
  found_ = true;
  folded_.assign(name);
  return true;
}

}  // namespace mf::json
