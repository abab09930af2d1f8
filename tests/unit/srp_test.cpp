/*
 * Checks the client side of an SRP sign-in and the hashcash solver against values computed by
 * separate Python code. A client built from a fixed secret gives a repeatable public value, and
 * from each recorded server challenge it must derive the recorded password key and both proofs.
 * Binary values are kept as hex in the tables and turned into raw bytes before they reach the code
 * under test; results are turned back into hex to compare. Further tests feed server values and
 * work amounts that must be refused, and check that hashcash stamps carry the smallest counter and
 * a UTC date.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icloud/hashcash.hpp"
#include "icloud/srp.hpp"

namespace mf::icloud {
namespace {

// Reads two digits at a time, so an odd last digit is dropped without notice and empty input gives
// an empty string. A pair that does not start like a number makes std::stoi throw, which fails the
// test.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned because a plain char may be signed: 0xac would then be
  // negative and c >> 4 would index before the table. As unsigned it gives digits 10 and 12, "ac".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The values below come from the test suite's own Python SRP server
// (tests/support/srp6a.py, standard library only): B from a fixed server
// secret b and the account's verifier, M1 and M2 as that server expects them.
constexpr const char* kSecretA = "6d412f48d87459cf41c81bc3513d480b532d4ca1c92365db485b62612a40b86c";
constexpr const char* kPublicA =
    "787da6441e5f6fab6097bc10ef677f201e5d16a0b2889ac39776404e1bb35d63f20114a282bd1ae36b83610e773700bb"
    "2ade93ee35b91c99d4851f2c6fdf727022ad2a47d58a8ce31cf4c3641a01c7c6051036e65f417ddf70b8347f86a06fd1"
    "142334f3d89283da4f3be2ed459330e6f4680cbbd2152af1298d2cd2e8ddb64cea8b882f3d2bce0f04554fe6d6f2ab43"
    "1b9a82a8cbcff4be701dbd151262fc5845dffe2c09aef473d9c31e48f492ea5b79c08b83cd513939931f9e55f165f838"
    "d4a8c8d5c4a3a0f9179d39853cd3e5ccaf59572c8865dba589e5364a8adc18c72d88ef233c350606e17868132f557ae5"
    "c6f5618ad576a5ce36c9b0d49159f65e";
// The group's modulus N: 512 hex digits, so 256 bytes, the same width as the public values in
// these tables. It is used to build server values at and just above the limit.
constexpr const char* kModulus =
    "ac6bdb41324a9a9bf166de5e1389582faf72b6651987ee07fc3192943db56050a37329cbb4a099ed8193e0757767a13d"
    "d52312ab4b03310dcd7f48a9da04fd50e8083969edb767b0cf6095179a163ab3661a05fbd5faaae82918a9962f0b93b8"
    "55f97993ec975eeaa80d740adbf4ff747359d041d5c33ea71d281e446b14773bca97b43a23fb801676bd207a436c6481"
    "f1d2b9078717461a5b9d32e688f87748544523b524b0d57d5ea77a2775d2ecfa032cfbdbf52fb3786160279004e57ae6"
    "af874e7303ce53299ccc041c7bc308d82a5698f3a8d0c38271ae35f8e9dbfbb694b5c803d89f7ae435de236d525f5475"
    "9b65e372fcd68ef20fa7111f9e4aff73";

// One recorded exchange. The hex fields must be lowercase, since the results are compared as text
// with what toHex produces.
struct ExchangeCase {
  const char* what;
  const char* accountName;
  const char* password;
  const char* salt;
  int64_t iterations;
  srp::Protocol protocol;
  const char* publicB;  // as the server sends it
  // Depends on the password, salt, iterations and protocol, but not on the account name or B. That
  // is why the three s2k rows, which differ only in B, share one password key while their proofs
  // differ.
  const char* passwordKey;
  const char* m1;
  const char* m2;
};

// The first two rows use the same account, password, salt and iterations under different
// protocols, so their differing password keys show that the protocol takes part in the derivation.
const std::vector<ExchangeCase> kExchanges = {
    {"s2k", "user@example.com", "correct horse battery staple", "8b3d0d4f6a2e4c1d9f7a5b3c2e1d0f9a", 20000,
     srp::Protocol::s2k,
     "0716d8a4e49206ff1d8578d6c8300e9d1c62c110acfa6c72f582ee5de52a192334de971f8d36c61c6ae287c943e59037"
     "fc858b83d021c2ccff30c495ee77b32f4033daa7f8ad03cfa0d70f8c467e68a55d3cdccd19031e04bc16910ac37adebe"
     "1afab269d441ea3e876bdf40241b601cd636f08ea4b34b7d6f846279a861ed8b2fdebb7db9c6261ca0f171e88ced349d"
     "b89e3edcc38ed783184223981e433d468d5f194758f77483cbd5cceefca816d130bc798b8733f6d3843fedf068f2db27"
     "cff65bc762653fa2374e76c97a79db5a68e71e5653c928903272fc6f361435fa2fc72cd2edced5ee5c0fc9c49264ff36"
     "2f236e77cb283b12a81d7610cc75e9f2",
     "3d681d0f1545d142e7f364a7d301b204f78e322a77d3cea315a869cc4ec93df2",
     "ec9f1cebfe591ddad910ecb400d0429bf4662bb9cddeac2a1291dd387044454a",
     "d0b753bf6869eb6553cef7d45c3dfd2644c0cf3039a31634c04b1f54a164ad73"},
    {"s2k_fo", "user@example.com", "correct horse battery staple", "8b3d0d4f6a2e4c1d9f7a5b3c2e1d0f9a", 20000,
     srp::Protocol::s2kFo,
     "1d811b041fd8cb3f512e2f1343c907da73eec028ee08f26ae3218f600dd9f90bfb58e18c43358ece5ec4f24826c0fc11"
     "a06fb208fd08fa229049a9b320749ca4737e35ae2cdea83a0ebcc5f2890bed50a4ef584a969ed9b345934dc5e7b9c4ab"
     "516d22d207742d812a52d7d4b0b8a4fdc3df42a163eea5c0cefde16642bc92da1ff7c193a70691f73715265c31baf32d"
     "4341fb7f5a9266aa7ee6f49f905f32b861d68d4186e52dbb0cfdd8c101e114682989e92f68c64094799c686a1f9d86aa"
     "80c0a150c8e9cee3222a8ef831c71e849fa9165b6cc59c08e2cd145cd6b94636a6e7128ed0b30f6e3caee9722114faf6"
     "125dd9b664870f9c2fa2363ef330a30f",
     "6064fb9bd0f5cce59a49a5ccb94c5b118cfe0f23ec351ea971151d33a7c22dc3",
     "52ee00f136a63c6b07a3404fec2a19393dcbd7a963a95684643ef76bcd4c47db",
     "4884f98a0d57e1006caac5e1af884dfc10ccf78f66997e0f84ae4934a88987c2"},
    {"s2k_fo, UTF-8 name and password", "J\u00f6rg.M\u00fcller@Example.com", "p\u00e4ssw\u00f6rd \u2713",
     "00ff10ee20dd30cc40bb50aa60997088", 1093, srp::Protocol::s2kFo,
     "5e8babcc5364e2404024b37aa769ea5fe0ae13e6df3da96129cf383a5c6e5f1ba7999662d523fe72135b98fb75a6c657"
     "d62de247439c7a114bd00eae791db0119211368f5c1bc094b340f7a2ff8c0ef74af3949a9ea035a6181023ac496e8945"
     "06b9146805437ed9888fa9a3caf855f8fae11cecb9d1b027511a3a78f528bb440422237b97124d5e9dc9789fe1be7b46"
     "9c057ae04e6166905fce2ab671096fc8c7910e826058de0a5068b179ab12ade3d31ce4f419ecbd527e66085bfb4dfe9d"
     "48939280d9d8b4b5677446fbacc5e8776465223e04e9991de8d75687ecedcb402b30e1385cdc8fc367d68e15265a2821"
     "1c27ad8c8c8fe3632cf0e15d373efd93",
     "a95b5e187ef91c109e255d3408dfaf2198687ddb3237fdba0ddcad066ef1b477",
     "490803033f4be668acb7cbfa908e6fba91bf3a0b5857ba318723246da6def1c9",
     "fd63566423c045d4f1fa84aa649ba3f23d7fe3c8804dd9facb5ab807a055a5af"},
    // B below 2^2040, sent padded: padded in u, the bytes of its value in M1.
    {"s2k, B with a leading zero byte", "user@example.com", "correct horse battery staple",
     "8b3d0d4f6a2e4c1d9f7a5b3c2e1d0f9a", 20000, srp::Protocol::s2k,
     "00c5d19590dee4f1e615f765fc9931e1f65861b0ed5869f81ba77a0a5153523236afdf46ac37fd9c6bc8ac5e9a709285"
     "2b4d283896d49e9b0246638b8cc3605d0477a7761a7fcc3f000179c5a6de51837c4e011ef435bfeecaf7d9664d1f6cc5"
     "efc9b2f4234fcce972a572f887a36ca1458394215ff3dfbd924f32c8fea0e936a3144544c4f9b852cdde51d761592339"
     "1403142141a70b909bc1f94193c3cdae6c446ca5a145ca8214bb5e37878febe2eb3a0bbcfc8298299298781fd82b67ff"
     "ade9ff49aa61eb2a6ea0685a01d2abf995f20da2b37484e98477c343d734b8e86e480512f53601760ab69bf8d6620e60"
     "ff263c936e56eb34101931362c591c93",
     "3d681d0f1545d142e7f364a7d301b204f78e322a77d3cea315a869cc4ec93df2",
     "4fe47b6bf0696f31947f8989fef898c9c108fde994f5926aec8b5df6a0e1a2e3",
     "e5f9766630e493466e5c721435c5d50ef8495db281620a14d46e77d93e551c38"},
    // S below 2^2040: K is the digest of its value's bytes.
    {"s2k, S with a leading zero byte", "user@example.com", "correct horse battery staple",
     "8b3d0d4f6a2e4c1d9f7a5b3c2e1d0f9a", 20000, srp::Protocol::s2k,
     "15ae092181b155dee91fc4c3d04137717d85accd174a577651b1dace3dfe79baba675e374645146395260d5aff09769e"
     "1c133964104c1d5e9d947c4962810c3ce8c5a98e612f8a9dfad7b9c0881e66b477d104628d83cc590b1be012395cf8e1"
     "badee5fb7f0f3e664d008911ea42fe25d1cf659781b5927bcbc2cad34780c9d56c68291c98376bd99dccaa2eb02002eb"
     "f5474dcce833e6e8f8541997494281652d3947b2c72d3dac5408dff05189b9cb86378514bee36f29ddf47e35b2c70bdd"
     "786ab6fb3f30646a25000a197267052f7063aafed48bfd67fc326265714c08fd8c60f88aa4d5b87d6129142b27bd8f4d"
     "a58a7dae33d1e6d59d92c4573bb2f74d",
     "3d681d0f1545d142e7f364a7d301b204f78e322a77d3cea315a869cc4ec93df2",
     "6762dac29a19e702c99571ec56fba05a74c7da9d8487226c170572b4817b28a8",
     "344a2be5dc74857cd2bf64d0a5fc7689accf103b3319de8c83ac744142b3f2b0"},
};

srp::ServerChallenge challengeOf(const ExchangeCase& c) {
  return {fromHex(c.salt), c.iterations, c.protocol, fromHex(c.publicB)};
}

TEST(SrpTest, ClientMeetsTheServersExpectations) {
  // The secret is fixed because the recorded proofs hold for this one public A only; a random
  // secret would give other proofs on each run. The same client then serves every row, so prove
  // must leave its secret and public value unchanged.
  auto client = srp::Client::withSecret(fromHex(kSecretA));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(toHex(client->publicA()), kPublicA);
  for (const auto& c : kExchanges) {
    SCOPED_TRACE(c.what);
    // Checked on its own before the proofs, so that a fault in the password derivation shows up
    // here and is not mistaken for one in the SRP arithmetic that follows.
    auto key = srp::passwordKey(c.password, fromHex(c.salt), c.iterations, c.protocol);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(toHex(key->view()), c.passwordKey);
    auto proofs = client->prove(c.accountName, c.password, challengeOf(c));
    ASSERT_TRUE(proofs) << proofs.error().message();
    EXPECT_EQ(toHex(proofs->m1.view()), c.m1);
    EXPECT_EQ(toHex(proofs->m2.view()), c.m2);
  }
}

TEST(SrpTest, RefusesWhatSrpForbidsAndWorkWithoutBound) {
  auto client = srp::Client::withSecret(fromHex(kSecretA));
  ASSERT_TRUE(client);
  const std::string modulus = fromHex(kModulus);
  std::string aboveModulus = modulus;
  // N ends in the byte 0x73, so adding 2 gives 0x75 without a carry: the value is N + 2, still 256
  // bytes wide, and can only be refused by comparing it with N, not by its length.
  aboveModulus.back() = static_cast<char>(aboveModulus.back() + 2);
  struct Case {
    const char* what;
    std::string publicB;
    int64_t iterations;
    bool unsafe;  // ErrUnsafeServerValue, not some other error
  };
  // Zero and N are both 0 modulo N, which would make the shared secret independent of the
  // password. The wide case is 257 bytes and equals 2^2048. The last two cases take a good B from
  // the first exchange, so only the iteration count can be the cause of the refusal; one lies just
  // past each end of the allowed range.
  const Case cases[] = {
      {"B is zero", std::string(256, '\0'), 20000, true},
      {"B is N", modulus, 20000, true},
      {"B is above N", aboveModulus, 20000, true},
      {"B is wider than N", std::string(1, '\x01') + std::string(256, '\0'), 20000, true},
      {"no iterations", fromHex(kExchanges[0].publicB), 0, false},
      {"iterations past the bound", fromHex(kExchanges[0].publicB), srp::kMaxIterations + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto proofs = client->prove("user@example.com", "pw", {fromHex(kExchanges[0].salt), c.iterations,
                                                           srp::Protocol::s2k, c.publicB});
    ASSERT_FALSE(proofs);
    // Compared in both directions: a bad B must give this error, and a bad iteration count must
    // give a different one, so that callers can tell the two apart.
    EXPECT_EQ(proofs.error().is(srp::ErrUnsafeServerValue), c.unsafe) << proofs.error().message();
  }
}

TEST(SrpTest, FreshSecretsGiveFullWidthDistinctPublicValues) {
  auto first = srp::Client::start();
  auto second = srp::Client::start();
  ASSERT_TRUE(first && second);
  // The width must hold even when the number is small enough to have leading zero bytes. A client
  // that dropped them would fail here only now and then, so a rare failure of this line should not
  // be put down to chance.
  EXPECT_EQ(first->publicA().size(), srp::kGroupBytes);
  EXPECT_EQ(second->publicA().size(), srp::kGroupBytes);
  EXPECT_NE(first->publicA(), second->publicA());
}

// Each extra bit doubles the expected search: 11 bits take about 2,048 tries on average and 16
// bits about 65,536, against the 6373 and 58040 found here. With 0 bits any digest will do, so the
// search must stop at its first counter, 0.
TEST(HashcashTest, SmallestCounterWithEnoughZeroBits) {
  struct Case {
    const char* bits;
    const char* challenge;
    const char* date;
    const char* stamp;
  };
  // Stamps found by a plain search in Python (tests/support/srp6a.py).
  const Case cases[] = {
      {"11", "4d74fb15eb23f465f1f6fcbf534e5877", "20230223170600",
       "1:11:20230223170600:4d74fb15eb23f465f1f6fcbf534e5877::6373"},
      {"16", "a3f1c2e4b5d60718293a4b5c6d7e8f90", "20241231235959",
       "1:16:20241231235959:a3f1c2e4b5d60718293a4b5c6d7e8f90::58040"},
      {"0", "4d74fb15eb23f465f1f6fcbf534e5877", "20230223170600",
       "1:0:20230223170600:4d74fb15eb23f465f1f6fcbf534e5877::0"},
  };
  for (const auto& c : cases) {
    auto stamp = solveHashcash(c.bits, c.challenge, c.date);
    ASSERT_TRUE(stamp) << stamp.error().message();
    // An exact match, since a later counter could also have enough zero bits. A search that starts
    // above 0 or skips counters could return a valid stamp and still fail here.
    EXPECT_EQ(*stamp, c.stamp);
  }
}

TEST(HashcashTest, RefusesWorkItCannotOrMustNotDo) {
  struct Case {
    const char* bits;
    const char* challenge;
  };
  // "25" asks for about 33 million tries on average and is refused as too much work, whereas 16 is
  // accepted above. "1x" catches a parser that stops at the first non-digit and would read it as
  // 1. The challenge is copied into the stamp, so a line break in it would carry over and could
  // end a header line early.
  const Case cases[] = {
      {"25", "4d74fb15"}, {"99", "4d74fb15"}, {"-1", "4d74fb15"}, {"", "4d74fb15"}, {"1x", "4d74fb15"},
      {"11", ""},         {"11", "4d74\r\nX-Evil: 1"},             {"11", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(solveHashcash(c.bits, c.challenge, "20230223170600")) << c.bits << " " << c.challenge;
  }
}

// The second instant is the first one at an offset of 19,800 seconds, 5 h 30 min. Its local time
// is 22:36, so formatting in the instant's own zone would give 223600 in place of 170600. The last
// is the final second of a leap day, where an error of one second or one day would change the
// month.
TEST(HashcashTest, DateIsUtcWhateverTheInstantsZone) {
  EXPECT_EQ(hashcashDate(Instant::fromUnix(1677171960)), "20230223170600");
  EXPECT_EQ(hashcashDate(Instant::fromUnix(1677171960, 0, 5 * 3600 + 1800)), "20230223170600");
  EXPECT_EQ(hashcashDate(Instant::fromUnix(1709251199)), "20240229235959");
}

}  // namespace
}  // namespace mf::icloud
