// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mf::base64 {

std::string encode(std::string_view bytes);

// Line breaks ("\r", "\n") are skipped; any other character outside the
// alphabet, or wrong padding, makes the text invalid (nullopt).
std::optional<std::string> decode(std::string_view text);

}  // namespace mf::base64
