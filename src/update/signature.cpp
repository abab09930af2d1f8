/*
 * Builds the statement that describes a release file, and signs and verifies it with libsodium's
 * Ed25519. Sha256 digests the file in pieces, signedStatement puts the raw digest into the text,
 * and sign or verify works on that text, so both sides must build it byte for byte alike. Keys and
 * digests travel as raw bytes; base64 appears only in the key's text form and in the signature
 * text.
 */
#include "update/signature.hpp"

#include "common/base64.hpp"

namespace mf::update {
namespace {

bool sodiumReady() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The static keeps the first outcome, a failure included, for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xa3 would be negative and give a negative index; as
    // unsigned it yields "a" and "3".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

const Error ErrNotSigned = Error::make("the update is not signed");
const Error ErrBadSignature = Error::make("the update's signature does not verify");

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

// The split into pieces does not affect the digest, only the order of the bytes does.
void Sha256::update(std::string_view bytes) { crypto_hash_sha256_update(&state_, bytesOf(bytes), bytes.size()); }

std::string Sha256::finish() {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(&state_, reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string signedStatement(std::string_view product, std::string_view platform, std::string_view version,
                            std::string_view digest) {
  // Labels, spacing, line order and the final newline are all part of what is signed. Changing any
  // of them makes signatures issued earlier fail.
  std::string s = "markferry signed release\n";
  s.append("product: ").append(product).append("\n");
  s.append("platform: ").append(platform).append("\n");
  s.append("version: ").append(version).append("\n");
  s.append("sha256: ").append(hex(digest)).append("\n");
  return s;
}

Result<std::string> decodePublicKey(std::string_view base64Text) {
  auto key = base64::decode(base64Text);
  if (!key || key->size() != kPublicKeyBytes) {
    return Error::make("an Ed25519 public key is the base64 of " + std::to_string(kPublicKeyBytes) + " bytes");
  }
  return *key;
}

Result<std::string> sign(std::string_view secretKey, std::string_view statement) {
  if (!sodiumReady()) return Error::make("cannot initialise libsodium");
  if (secretKey.size() != kSecretKeyBytes) return Error::make("the secret key is not an Ed25519 secret key");
  std::string sig(crypto_sign_BYTES, '\0');
  // The length output is not asked for: sig already has the fixed size of a detached signature.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytesOf(statement), statement.size(),
                       bytesOf(secretKey));
  return std::string(kSignaturePrefix) + base64::encode(sig);
}

Error verify(std::string_view publicKey, std::string_view statement, std::string_view signatureText) {
  if (!sodiumReady()) return Error::make("cannot initialise libsodium");
  if (!signatureText.starts_with(kSignaturePrefix)) return ErrNotSigned;
  auto sig = base64::decode(signatureText.substr(kSignaturePrefix.size()));
  // Together with the key check below, this must come before the libsodium call, which takes bare
  // pointers and reads fixed lengths from them.
  if (!sig || sig->size() != crypto_sign_BYTES) return wrap("malformed signature", ErrNotSigned);
  if (publicKey.size() != kPublicKeyBytes) return Error::make("the update key is not an Ed25519 public key");
  if (crypto_sign_verify_detached(bytesOf(*sig), bytesOf(statement), statement.size(), bytesOf(publicKey)) != 0) {
    return ErrBadSignature;
  }
  return {};
}

}  // namespace mf::update
