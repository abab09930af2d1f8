/*
 * Carries a response code inside the general Error value: HostError holds it, and hostErrorCode
 * finds it again.
 */
#include "protocol/errors.hpp"

#include <memory>
#include <string>

namespace mf::protocol {

HostError::HostError(ErrorCode code) : ErrorInfo("status code " + std::to_string(code)), code_(code) {}

Error NewHostError(ErrorCode code) { return Error::fromInfo(std::make_shared<const HostError>(code)); }

bool IsHostError(const Error& err) { return err.find<HostError>() != nullptr; }

std::optional<ErrorCode> hostErrorCode(const Error& err) {
  if (auto* h = err.find<HostError>()) return h->code();
  return std::nullopt;
}

// Each NewHostError call makes a separate HostError, so identity comparisons need these shared
// objects.
const Error HostErrorUnauthorized = NewHostError(Unauthorized);
const Error HostErrorGeneralError = NewHostError(GeneralError);

}  // namespace mf::protocol
