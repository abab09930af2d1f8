// The maker's update manifest as the self-update reads it: the XML document,
// the offer chosen from it, the offered version and the signature text.
//
// Invariants: the offer is one of the manifest's entries (or empty); an
// offered version that reads as a version holds only the characters of one,
// so it cannot add a line to the signed statement; a signature text from the
// manifest never verifies against a statement it was not made for; and the
// maker's withRelease, given a manifest that reads, sets the entry so that
// the same reader then offers exactly it.
#include <sodium.h>

#include <string>

#include "check.hpp"
#include "update/manifest.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"

namespace mf {
namespace {

struct Keys {
  std::string pk = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk = std::string(crypto_sign_SECRETKEYBYTES, '\0');
  Keys() {
    FUZZ_CHECK(sodium_init() >= 0);
    std::string seed(crypto_sign_SEEDBYTES, 'k');
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()),
                             reinterpret_cast<const unsigned char*>(seed.data()));
  }
};

bool sameUpdate(const update::Update& a, const update::Update& b) {
  return a.Os == b.Os && a.Url == b.Url && a.Version == b.Version && a.Signature == b.Signature;
}

bool isOneOf(const update::Update& u, const update::UpdateCheckResponse& manifest) {
  if (u.Os.empty() && u.Url.empty() && u.Version.empty() && u.Signature.empty()) return true;
  for (const auto& app : manifest.Apps) {
    for (const auto& entry : app.Updates) {
      if (sameUpdate(u, entry)) return true;
    }
  }
  return false;
}

bool versionCharacters(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace
}  // namespace mf

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mf;
  static const Keys keys;
  const std::string_view xml = fuzz::text(data, size);

  auto manifest = update::parseUpdateCheckResponse(xml);
  if (!manifest) return 0;

  for (const char* os : {"linux", "windows"}) {
    const update::Update offer = update::GetUrlAndVersion(*manifest, "markferry", os);
    FUZZ_CHECK(isOneOf(offer, *manifest));
    if (update::parseSemVer(offer.Version)) FUZZ_CHECK(versionCharacters(offer.Version));
    const std::string statement = update::signedStatement("markferry", os, offer.Version, std::string(32, '\0'));
    const Error e = update::verify(keys.pk, statement, offer.Signature);
    FUZZ_CHECK(e.is(update::ErrNotSigned) || e.is(update::ErrBadSignature));
  }

  // The maker's side: replace (or add) the first app's first entry, then read it back.
  if (manifest->Apps.empty()) return 0;
  const update::App& app = manifest->Apps.front();
  update::Update next = app.Updates.empty() ? update::Update{"linux", "", "", ""} : app.Updates.front();
  next.Url += "/next";
  next.Version += ".1";
  auto signature = update::sign(keys.sk, update::signedStatement("markferry", next.Os, next.Version, ""));
  FUZZ_CHECK(signature.ok());
  next.Signature = *signature;
  auto written = update::withRelease(xml, app.AppId, next);
  FUZZ_CHECK(written.ok());
  auto reread = update::parseUpdateCheckResponse(*written);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(sameUpdate(update::GetUrlAndVersion(*reread, app.AppId, next.Os), next));
  return 0;
}
