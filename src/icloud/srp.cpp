/*
 * Computes the client side of SRP over a fixed 2048-bit group with SHA-256, which proves a
 * password without sending it. Client::start draws the secret a and computes A = g^a mod N; once
 * the server has answered with salt, iteration count and B, prove stretches the password into a
 * key and proveWithKey turns that key into the proofs M1 and M2. A caller that kept the key can go
 * straight to proveWithKey. One Client must serve the whole exchange, since the proofs need the a
 * behind the A that was sent.
 */
#include "icloud/srp.hpp"

#include <array>
#include <initializer_list>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace mf::icloud::srp {
namespace {

// RFC 5054, Appendix A: the 2048-bit group; its generator is 2.
constexpr const char* kModulusHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";
constexpr unsigned long kGenerator = 2;
constexpr size_t kSecretBytes = 32;
constexpr size_t kDigestBytes = 32;  // SHA-256

// BN_clear_free zeroes the number before releasing it, which matters because x, a and the shared
// secret are held in Bn.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

Error opensslFailed(const char* what) { return Error::make(std::string("srp: ") + what + " failed in OpenSSL"); }

Bn fromBytes(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// A number that takes part in secret computations: constant-time where OpenSSL offers it.
Bn secretFromBytes(std::string_view bytes) {
  Bn n = fromBytes(bytes);
  if (n) BN_set_flags(n.get(), BN_FLG_CONSTTIME);
  return n;
}

// The big-endian bytes of a value, without leading zeros.
std::string bytesOf(const BIGNUM* n) {
  // Zero has no significant bytes and gives an empty string; 0x0102 gives two bytes.
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
SecretBytes secretBytesOf(const BIGNUM* n) {
  SecretBytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// PAD: the value left-padded with zeros to the length of N.
std::string padded(const BIGNUM* n) {
  // The value must fit in kGroupBytes. The callers keep to this: they pass g, A, which is reduced
  // mod N, and B only after it was checked to be below N. The generator 2 becomes zeros followed
  // by one byte 02.
  std::string out(kGroupBytes, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(kGroupBytes));
  return out;
}

// H: SHA-256 of the concatenated parts, fed one by one so that no secret is
// copied into a temporary buffer.
Result<SecretBytes> hash(std::initializer_list<std::string_view> parts) {
  // The parts run together with no separator or length between them, so hash({":", key}) is the
  // digest of one string that begins with a colon. Order and exact bytes of the parts therefore
  // decide the result.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return opensslFailed("SHA-256");
  for (std::string_view p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return opensslFailed("SHA-256");
  }
  SecretBytes out(kDigestBytes);
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) != 1) return opensslFailed("SHA-256");
  return out;
}

// The byte forms are kept beside the numbers because k and M1 hash N and the padded g as text.
struct Group {
  Bn modulus, generator;
  std::string modulusBytes, paddedGenerator;
};

Result<Group> group() {
  Group g;
  // BN_hex2bn allocates the number itself when it is given a null pointer; g.modulus then takes
  // ownership.
  BIGNUM* n = nullptr;
  if (BN_hex2bn(&n, kModulusHex) == 0) return opensslFailed("reading the group");
  g.modulus.reset(n);
  g.generator.reset(BN_new());
  if (!g.generator || BN_set_word(g.generator.get(), kGenerator) != 1) return opensslFailed("reading the group");
  g.modulusBytes = bytesOf(g.modulus.get());
  g.paddedGenerator = padded(g.generator.get());
  return g;
}

// g^e mod N, constant time in the exponent.
Result<Bn> powerOfGenerator(const Group& g, const BIGNUM* exponent, BN_CTX* ctx) {
  Bn out(BN_new());
  if (!out || BN_mod_exp_mont_consttime(out.get(), g.generator.get(), exponent, g.modulus.get(), ctx, nullptr) != 1) {
    return opensslFailed("exponentiation");
  }
  return out;
}

}  // namespace

const Error ErrUnsafeServerValue = Error::make("the server's values fail the safety checks of SRP");

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped before they are replaced, and the self-assignment test keeps that
    // wipe from destroying the value being assigned. Clearing the source guarantees that it ends
    // up empty.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // OPENSSL_cleanse is used because a plain memset before the memory is dropped may be optimized
  // away.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// The match is exact and case-sensitive; an unknown name gives nullopt, so the caller has to
// decide what to do with a protocol it cannot run.
std::optional<Protocol> protocolNamed(std::string_view name) {
  if (name == "s2k") return Protocol::s2k;
  if (name == "s2k_fo") return Protocol::s2kFo;
  return std::nullopt;
}

const char* nameOf(Protocol protocol) { return protocol == Protocol::s2kFo ? "s2k_fo" : "s2k"; }

// Hashes the password with SHA-256, then runs PBKDF2-HMAC-SHA256 over that digest. The salt is
// used as the raw bytes given; no base64 is decoded here. The iteration count is checked first,
// since PBKDF2 needs at least one round and the count is narrowed to int below.
Result<SecretBytes> passwordKey(std::string_view password, std::string_view salt, int64_t iterations,
                                Protocol protocol) {
  if (iterations < 1 || iterations > kMaxIterations) {
    return Error::make("srp: iteration count " + std::to_string(iterations) + " is outside 1.." +
                       std::to_string(kMaxIterations));
  }
  auto digest = hash({password});
  if (!digest) return digest.error();
  SecretBytes input;
  if (protocol == Protocol::s2kFo) {
    // s2k_fo feeds PBKDF2 the digest as 64 lowercase hex characters where s2k feeds the 32 raw
    // bytes, so the two protocols give different keys for one password. A digest byte 0xab becomes
    // 'a' then 'b', at positions 2i and 2i+1.
    input = SecretBytes(2 * digest->size());
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < digest->size(); ++i) {
      input.data()[2 * i] = static_cast<unsigned char>(kHex[digest->data()[i] >> 4]);
      input.data()[2 * i + 1] = static_cast<unsigned char>(kHex[digest->data()[i] & 0x0f]);
    }
  } else {
    input = std::move(*digest);
  }
  SecretBytes key(kDigestBytes);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(input.data()), static_cast<int>(input.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    return opensslFailed("PBKDF2");
  }
  return key;
}

// The result depends on the secret alone, so the same secret gives the same A. A zero secret is
// refused because g^0 would make A equal to 1.
Result<Client> Client::withSecret(std::string_view secret) {
  auto g = group();
  if (!g) return g.error();
  BnCtx ctx(BN_CTX_new());
  Bn exponent = secretFromBytes(secret);
  if (!ctx || !exponent) return opensslFailed("reading the secret");
  if (BN_is_zero(exponent.get())) return Error::make("srp: the ephemeral secret is zero");
  auto value = powerOfGenerator(*g, exponent.get(), ctx.get());
  if (!value) return value.error();
  return Client(SecretBytes(secret), bytesOf(value->get()));
}

Result<Client> Client::start() {
  SecretBytes secret(kSecretBytes);
  // A value of fewer than 256 bytes comes once in 256 draws; drawing again
  // keeps "the bytes of A" and "A padded to N" the same text for any reader.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Each attempt overwrites the whole secret. Only a short A leads to another draw; an error
    // from withSecret ends the loop at once.
    randombytes_buf(secret.data(), secret.size());
    auto client = withSecret(secret.view());
    if (!client) return client.error();
    if (client->publicA().size() == kGroupBytes) return client;
  }
  return Error::make("srp: the random generator keeps giving short public values");
}

Result<Proofs> Client::prove(std::string_view accountName, std::string_view password,
                             const ServerChallenge& challenge) const {
  auto key = passwordKey(password, challenge.salt, challenge.iterations, challenge.protocol);
  if (!key) return key.error();
  return proveWithKey(accountName, *key, challenge);
}

// The key must have been derived with this challenge's salt, iteration count and protocol: the
// last two are not looked at here, so a mismatch shows up only as proofs the server rejects.
Result<Proofs> Client::proveWithKey(std::string_view accountName, const SecretBytes& key,
                                    const ServerChallenge& challenge) const {
  auto g = group();
  if (!g) return g.error();
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return opensslFailed("allocation");

  // The server's public value: SRP forbids B ≡ 0 (mod N); a value at or
  // above N has no padded form and comes from no genuine server.
  Bn serverValue = fromBytes(challenge.publicB);
  if (!serverValue) return opensslFailed("reading B");
  if (BN_is_zero(serverValue.get()) || BN_cmp(serverValue.get(), g->modulus.get()) >= 0) {
    return wrap("srp: B is zero modulo N or not below N", ErrUnsafeServerValue);
  }
  // B is encoded again from the number, so leading zeros in the server's bytes do not reach M1: 00
  // 05 is hashed as 05.
  const std::string publicB = bytesOf(serverValue.get());

  Bn clientValue = fromBytes(publicA_);
  if (!clientValue) return opensslFailed("reading A");
  // u = H(PAD(A) | PAD(B)). Both values are public, so u needs no constant-time flag.
  auto scramble = hash({padded(clientValue.get()), padded(serverValue.get())});
  if (!scramble) return scramble.error();
  Bn u = fromBytes(scramble->view());
  if (!u) return opensslFailed("reading u");
  // With u = 0 the exponent a + u·x would shrink to a and no longer involve x.
  if (BN_is_zero(u.get())) return wrap("srp: u is zero", ErrUnsafeServerValue);

  // x = H(s | H(":" | key)). Nothing stands before the colon: the account name is left out of x
  // and enters only M1, through H(I).
  auto inner = hash({":", key.view()});
  if (!inner) return inner.error();
  auto xDigest = hash({challenge.salt, inner->view()});
  if (!xDigest) return xDigest.error();
  Bn x = secretFromBytes(xDigest->view());
  Bn exponent = secretFromBytes(secret_.view());
  // k = H(N | PAD(g)), the multiplier in the formula below.
  auto kDigest = hash({g->modulusBytes, g->paddedGenerator});
  if (!kDigest) return kDigest.error();
  Bn multiplier = fromBytes(kDigest->view());
  if (!x || !exponent || !multiplier) return opensslFailed("reading numbers");

  // S = (B - k·g^x)^(a + u·x) mod N
  auto verifier = powerOfGenerator(*g, x.get(), ctx.get());
  if (!verifier) return verifier.error();
  Bn base(BN_new()), power(BN_new()), shared(BN_new());
  if (!base || !power || !shared) return opensslFailed("allocation");
  BN_set_flags(base.get(), BN_FLG_CONSTTIME);
  BN_set_flags(power.get(), BN_FLG_CONSTTIME);
  // base first holds k·g^x and then B minus that. BN_mod_sub brings a negative difference back
  // into range: with N = 23, B = 3 and a product of 10 the base is 16. The exponent stays a full
  // integer, because exponents do not wrap at N and reducing it there would change S.
  if (BN_mod_mul(base.get(), multiplier.get(), verifier->get(), g->modulus.get(), ctx.get()) != 1 ||
      BN_mod_sub(base.get(), serverValue.get(), base.get(), g->modulus.get(), ctx.get()) != 1 ||
      BN_mul(power.get(), u.get(), x.get(), ctx.get()) != 1 ||
      BN_add(power.get(), power.get(), exponent.get()) != 1 ||
      BN_mod_exp_mont_consttime(shared.get(), base.get(), power.get(), g->modulus.get(), ctx.get(), nullptr) != 1) {
    return opensslFailed("computing the shared secret");
  }
  // K is the hash of S without leading zeros, so an S whose top byte is zero is hashed one byte
  // shorter, not padded.
  const SecretBytes sharedBytes = secretBytesOf(shared.get());
  auto sessionKey = hash({sharedBytes.view()});
  if (!sessionKey) return sessionKey.error();

  // M1 = H((H(N) xor H(PAD(g))) | H(I) | s | A | B | K), M2 = H(A | M1 | K)
  auto hashN = hash({g->modulusBytes});
  auto hashG = hash({g->paddedGenerator});
  auto hashName = hash({accountName});
  if (!hashN || !hashG || !hashName) return opensslFailed("SHA-256");
  std::array<unsigned char, kDigestBytes> mixed{};
  for (size_t i = 0; i < kDigestBytes; ++i) mixed[i] = hashN->data()[i] ^ hashG->data()[i];
  // A and B go in without padding here, unlike in u above, and the salt goes in as received.
  // Changing any of these forms changes M1.
  auto m1 = hash({{reinterpret_cast<const char*>(mixed.data()), mixed.size()}, hashName->view(), challenge.salt,
                  publicA_, publicB, sessionKey->view()});
  if (!m1) return m1.error();
  // M2 covers M1, so it has to be computed second.
  auto m2 = hash({publicA_, m1->view(), sessionKey->view()});
  if (!m2) return m2.error();
  return Proofs{std::move(*m1), std::move(*m2)};
}

}  // namespace mf::icloud::srp
