// Result codes of the responses and the error value that carries one.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace mf::protocol {

using ErrorCode = int32_t;

inline constexpr ErrorCode Success = 0;
inline constexpr ErrorCode UnsupportedCommand = 1;
inline constexpr ErrorCode WrongPayload = 2;
inline constexpr ErrorCode UnsupportedClientVersion = 3;  // for the extension; never produced
inline constexpr ErrorCode GeneralError = 50;
inline constexpr ErrorCode Unauthorized = 51;
inline constexpr ErrorCode LoginResultWrongLoginPassword = 100;
inline constexpr ErrorCode LoginResultCantTrustThisDevice = 101;  // for the extension; never produced
inline constexpr ErrorCode LoginResultForbidden = 102;
inline constexpr ErrorCode LoginResultNeed2Fa = 103;
inline constexpr ErrorCode LoginResultWrong2FaCode = 104;

// The payload of an error that tells the extension a result code.
class HostError final : public ErrorInfo {
 public:
  explicit HostError(ErrorCode code);
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// A new error carrying code; its message is "status code <code>".
Error NewHostError(ErrorCode code);

// True when err is, or wraps, a HostError.
bool IsHostError(const Error& err);

// The code of the HostError that err is or wraps.
std::optional<ErrorCode> hostErrorCode(const Error& err);

// Shared values, compared by identity.
extern const Error HostErrorUnauthorized;   // code 51
extern const Error HostErrorGeneralError;  // code 50

}  // namespace mf::protocol
