// The client side of the Secure Remote Password exchange (SRP-6a) that Apple's
// identity service signs in with: the 2048-bit group of RFC 5054 with SHA-256,
// the password key of the "s2k" and "s2k_fo" protocols, the public value A,
// the client's proof M1 and the proof M2 that a genuine server would compute.
//
// Pure arithmetic: no I/O, no clock, no globals. Every secret (the password
// key, x, the ephemeral secret, S, K and the proofs) lives in a SecretBytes or
// a big number that is wiped when it goes out of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace mf::icloud::srp {

// Bytes that are wiped when they are destroyed or replaced. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& other) noexcept = default;  // leaves other empty
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  // Overwrites the bytes with zeros and empties the buffer.
  void wipe();

 private:
  std::vector<unsigned char> bytes_;
};

// How the password becomes the key that enters x.
enum class Protocol {
  s2k,    // PBKDF2 over the SHA-256 digest of the password
  s2kFo,  // PBKDF2 over the digest written as 64 lower-case hexadecimal digits
};

// "s2k" or "s2k_fo"; nullopt for any other name.
std::optional<Protocol> protocolNamed(std::string_view name);
const char* nameOf(Protocol protocol);

// PBKDF2 work above this is refused: a server cannot hold a sign-in for minutes.
inline constexpr int64_t kMaxIterations = 5'000'000;
// Length of the group's modulus, and of every padded value, in bytes.
inline constexpr size_t kGroupBytes = 256;

// A server answer that SRP forbids answering (B ≡ 0 mod N, B not below N, or
// u = 0): the exchange stops there.
extern const Error ErrUnsafeServerValue;

// The password key P = PBKDF2-HMAC-SHA-256(h, salt, iterations), 32 bytes,
// where h is the SHA-256 digest of the UTF-8 password ("s2k") or that digest
// in lower-case hexadecimal ("s2k_fo"). Fails for iterations outside
// 1..kMaxIterations.
Result<SecretBytes> passwordKey(std::string_view password, std::string_view salt, int64_t iterations,
                                Protocol protocol);

// What the server's first answer gives the client.
struct ServerChallenge {
  std::string salt;
  int64_t iterations = 0;
  Protocol protocol = Protocol::s2k;
  std::string publicB;  // big-endian bytes of B
};

struct Proofs {
  SecretBytes m1;  // the client's proof, sent to the server
  SecretBytes m2;  // the proof a server that knows the verifier computes
};

// One exchange: an ephemeral secret and its public value A = g^a mod N.
class Client {
 public:
  // A fresh secret of 256 bits from the system's generator, drawn again until
  // A needs all 256 bytes, so that its value and its padded form agree.
  static Result<Client> start();
  // A given secret (big-endian bytes); for fixed test values.
  static Result<Client> withSecret(std::string_view secret);

  // The big-endian bytes of A's value.
  const std::string& publicA() const { return publicA_; }

  // The proofs for the server's challenge. Fails with ErrUnsafeServerValue for
  // a B or u that SRP forbids, and for a malformed challenge.
  Result<Proofs> prove(std::string_view accountName, std::string_view password,
                       const ServerChallenge& challenge) const;
  // The same from the password key P (passwordKey) made for the challenge's
  // salt, iteration count and protocol: what a sign-in without the password
  // proves with.
  Result<Proofs> proveWithKey(std::string_view accountName, const SecretBytes& key,
                              const ServerChallenge& challenge) const;

 private:
  Client(SecretBytes secret, std::string publicA) : secret_(std::move(secret)), publicA_(std::move(publicA)) {}
  SecretBytes secret_;
  std::string publicA_;
};

}  // namespace mf::icloud::srp
