// The authenticity of a release: the maker signs, with Ed25519, a statement
// that binds the product, the platform, the version and the SHA-256 of the
// whole file:
//
//   markferry signed release\n
//   product: markferry\n
//   platform: linux\n
//   version: 1.0.2\n
//   sha256: <64 lower-case hex digits>\n
//
// The manifest carries the signature as "ed25519:" followed by the standard
// base64 of its 64 bytes. The host builds the statement from its own name,
// its own platform, the version it is offered and the digest of what it
// downloaded, so a file signed for another product, platform or version (an
// older release offered as a newer one, say) does not verify.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mf::update {

inline constexpr size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;  // 32
inline constexpr size_t kSecretKeyBytes = crypto_sign_SECRETKEYBYTES;  // 64: seed and public key
inline constexpr std::string_view kSignaturePrefix = "ed25519:";

// The update has no signature, or one in a form this program does not know.
extern const Error ErrNotSigned;
// The signature does not verify against the maker's key and the statement.
extern const Error ErrBadSignature;

// SHA-256, fed piece by piece.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The 32-byte digest; the object is spent afterwards.
  std::string finish();

 private:
  crypto_hash_sha256_state state_;
};

// The statement signed for one release file (digest: the 32-byte SHA-256).
std::string signedStatement(std::string_view product, std::string_view platform, std::string_view version,
                            std::string_view digest);

// A public key from its base64 text: exactly 32 bytes.
Result<std::string> decodePublicKey(std::string_view base64Text);

// The manifest's signature text ("ed25519:..."), for the secret key of 64 bytes.
Result<std::string> sign(std::string_view secretKey, std::string_view statement);

// Checks the manifest's signature text against the statement and the public key of 32 bytes.
Error verify(std::string_view publicKey, std::string_view statement, std::string_view signatureText);

}  // namespace mf::update
