/*
 * Defines the shared error for oversized bodies and a header lookup that returns the first match.
 */
#include "http/transport.hpp"

#include "common/text.hpp"

namespace mf::http {

const Error ErrBodyTooLarge = Error::make("response body too large");

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::equalFoldAscii(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace mf::http
