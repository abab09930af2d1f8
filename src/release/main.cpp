// markferry-release: the maker's tool for signed releases.
//
//   markferry-release keygen SECRET_KEY_FILE
//       makes an Ed25519 key pair, writes the secret key to a new file that
//       only its owner can read, and prints the public key (base64) for the
//       build setting MARKFERRY_UPDATE_PUBLIC_KEY.
//   markferry-release pubkey SECRET_KEY_FILE
//       prints the public key of a secret key.
//   markferry-release sign --key SECRET_KEY_FILE --version V --platform P FILE
//       prints the signature of FILE as the release V for platform P.
//   markferry-release manifest --key SECRET_KEY_FILE --version V --platform P
//                              --url URL --manifest MANIFEST FILE
//       signs FILE and sets the entry of platform P in the update manifest
//       MANIFEST (created when missing) to version V at URL.
//
//   markferry-release windows --cert CERT --cert-key KEY [--pass-file FILE]
//                             [--timestamp URL] [--version V] [--publisher NAME]
//                             --out DIR EXE
//       signs the Windows program EXE with Authenticode (osslsigncode) as
//       DIR/markferry.exe, makes the installer around it (makensis) and signs
//       that too, DIR/markferry-V-installer.exe; prints the two paths. V is the
//       program's own version (--version, when given, must match it). The
//       certificate and key may also come from MARKFERRY_AUTHENTICODE_CERT,
//       MARKFERRY_AUTHENTICODE_KEY and MARKFERRY_AUTHENTICODE_PASS_FILE. The
//       update manifest's entry is then made from the signed DIR/markferry.exe.
//
// --product NAME signs for another product than "markferry". Platforms are
// "windows", "linux" and "mac". The secret key file holds the base64 of the
// 64-byte libsodium secret key.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "platform/files.hpp"
#include "protocol/version.hpp"
#include "update/manifest.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"
#include "update/update.hpp"
#include "windowsrelease.hpp"

namespace {

namespace fs = std::filesystem;
using mf::Error;
using mf::Result;

constexpr const char* kUsage =
    "usage:\n"
    "  markferry-release keygen SECRET_KEY_FILE\n"
    "  markferry-release pubkey SECRET_KEY_FILE\n"
    "  markferry-release sign --key SECRET_KEY_FILE --version V --platform P [--product NAME] FILE\n"
    "  markferry-release manifest --key SECRET_KEY_FILE --version V --platform P --url URL --manifest MANIFEST\n"
    "                             [--product NAME] FILE\n"
    "  markferry-release windows --cert CERT --cert-key KEY [--pass-file FILE] [--timestamp URL] [--version V]\n"
    "                            [--publisher NAME] --out DIR EXE\n";

struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> files;
};

Result<Args> parseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return Error::make("option " + arg + " needs a value");
      a.options[arg.substr(2)] = argv[++i];
    } else {
      a.files.push_back(arg);
    }
  }
  return a;
}

Result<std::string> option(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  if (it == a.options.end() || it->second.empty()) return Error::make("--" + name + " is required");
  return it->second;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string publicKeyOf(const std::string& secretKey) {
  std::string pk(mf::update::kPublicKeyBytes, '\0');
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(pk.data()),
                               reinterpret_cast<const unsigned char*>(secretKey.data()));
  return pk;
}

Result<std::string> readSecretKey(const std::string& path) {
  auto text = mf::platform::systemFiles().read(path, 4096);
  if (!text) return text.error();
  auto key = mf::base64::decode(trimmed(*text));
  if (!key || key->size() != mf::update::kSecretKeyBytes) {
    return Error::make(path + " does not hold an Ed25519 secret key");
  }
  return *key;
}

Result<std::string> digestOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::make("cannot open " + path);
  mf::update::Sha256 sha;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return Error::make("cannot read " + path);
  return sha.finish();
}

int keygen(const Args& a) {
  if (a.files.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path path = a.files[0];
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    std::fprintf(stderr, "markferry-release: %s exists; a secret key is never overwritten\n", a.files[0].c_str());
    return 1;
  }
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  // Created with the owner's read and write bits only.
  Error e = mf::platform::systemFiles().write(path, mf::base64::encode(sk) + "\n", fs::perms(0600));
  sodium_memzero(sk.data(), sk.size());
  if (e) {
    std::fprintf(stderr, "markferry-release: %s\n", e.message().c_str());
    return 1;
  }
  std::printf("%s\n", mf::base64::encode(pk).c_str());
  return 0;
}

int pubkey(const Args& a) {
  if (a.files.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto sk = readSecretKey(a.files[0]);
  if (!sk) {
    std::fprintf(stderr, "markferry-release: %s\n", sk.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", mf::base64::encode(publicKeyOf(*sk)).c_str());
  return 0;
}

// Signs the file of a release; the signature text on success.
Result<std::string> signRelease(const Args& a) {
  if (a.files.size() != 1) return Error::make("one release file is needed");
  auto keyFile = option(a, "key");
  if (!keyFile) return keyFile.error();
  auto version = option(a, "version");
  if (!version) return version.error();
  auto platformName = option(a, "platform");
  if (!platformName) return platformName.error();
  if (!mf::update::parseSemVer(*version)) return Error::make("--version " + *version + " is not a version");
  if (*platformName != "windows" && *platformName != "linux" && *platformName != "mac") {
    return Error::make("--platform must be windows, linux or mac");
  }
  const auto product = a.options.contains("product") ? a.options.at("product") : std::string(mf::protocol::kAppName);

  auto sk = readSecretKey(*keyFile);
  if (!sk) return sk.error();
  auto digest = digestOf(a.files[0]);
  if (!digest) return digest.error();
  const std::string statement = mf::update::signedStatement(product, *platformName, *version, *digest);
  auto signature = mf::update::sign(*sk, statement);
  const std::string pk = publicKeyOf(*sk);
  sodium_memzero(sk->data(), sk->size());
  if (!signature) return signature.error();
  // A damaged key file would sign nothing that verifies.
  if (Error e = mf::update::verify(pk, statement, *signature)) return e;
  return *signature;
}

int sign(const Args& a) {
  auto signature = signRelease(a);
  if (!signature) {
    std::fprintf(stderr, "markferry-release: %s\n", signature.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", signature->c_str());
  return 0;
}

Error writeManifest(const Args& a) {
  auto signature = signRelease(a);
  if (!signature) return signature.error();
  // The entry's digest is of the file as published: a Windows program is
  // signed with Authenticode first (`windows`), which changes its bytes.
  if (a.options.at("platform") == "windows") {
    auto image = mf::platform::systemFiles().read(a.files[0], 256ull << 20);
    if (image && !mf::release::HasAuthenticodeSignature(*image)) {
      std::fprintf(stderr,
                   "markferry-release: warning: %s carries no Authenticode signature; sign it first "
                   "(markferry-release windows), then make its entry from the signed file\n",
                   a.files[0].c_str());
    }
  }
  auto url = option(a, "url");
  if (!url) return url.error();
  auto manifestFile = option(a, "manifest");
  if (!manifestFile) return manifestFile.error();

  auto& files = mf::platform::systemFiles();
  std::string existing;
  if (auto text = files.read(*manifestFile, mf::update::kMaxManifestBytes); text) {
    existing = std::move(*text);
  } else if (!text.error().is(mf::platform::ErrFileNotFound)) {
    return text.error();
  }
  const auto product = a.options.contains("product") ? a.options.at("product") : std::string(mf::protocol::kAppName);
  auto xml = mf::update::withRelease(existing, product,
                                     {a.options.at("platform"), *url, a.options.at("version"), *signature});
  if (!xml) return xml.error();
  auto pending = files.replacement(*manifestFile, fs::perms(0644));
  if (!pending) return pending.error();
  if (Error e = (*pending)->write(*xml)) return e;
  return (*pending)->commit();
}

int manifest(const Args& a) {
  if (Error e = writeManifest(a)) {
    std::fprintf(stderr, "markferry-release: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

// An option, else the environment variable (when one is named), else empty.
std::string optionOr(const Args& a, const std::string& name, const char* variable = nullptr) {
  if (auto it = a.options.find(name); it != a.options.end()) return it->second;
  const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
  return value != nullptr ? value : "";
}

Error windowsRelease(const Args& a) {
  if (a.files.size() != 1) return Error::make("one program, the markferry.exe to release, is needed");
  mf::release::WindowsOptions o;
  o.signer.cert = optionOr(a, "cert", "MARKFERRY_AUTHENTICODE_CERT");
  o.signer.key = optionOr(a, "cert-key", "MARKFERRY_AUTHENTICODE_KEY");
  o.signer.passFile = optionOr(a, "pass-file", "MARKFERRY_AUTHENTICODE_PASS_FILE");
  if (o.signer.cert.empty() || o.signer.key.empty()) {
    return Error::make("--cert and --cert-key (or MARKFERRY_AUTHENTICODE_CERT and MARKFERRY_AUTHENTICODE_KEY) "
                       "name the Authenticode certificate and its key");
  }
  o.signer.timestampUrl = optionOr(a, "timestamp");
  o.version = optionOr(a, "version");
  o.publisher = a.options.contains("publisher") ? a.options.at("publisher") : MARKFERRY_COMPANY_NAME;
  o.script = MARKFERRY_INSTALLER_SCRIPT;
  auto out = option(a, "out");
  if (!out) return out.error();
  auto made = mf::release::MakeWindowsRelease(o, a.files[0], *out);
  if (!made) return made.error();
  std::printf("%s\n%s\n", made->program.c_str(), made->installer.c_str());
  return {};
}

int windows(const Args& a) {
  if (Error e = windowsRelease(a)) {
    std::fprintf(stderr, "markferry-release: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("markferry-release: cannot initialise libsodium\n", stderr);
    return 1;
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto args = parseArgs(argc, argv, 2);
  if (!args) {
    std::fprintf(stderr, "markferry-release: %s\n%s", args.error().message().c_str(), kUsage);
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "keygen") return keygen(*args);
  if (command == "pubkey") return pubkey(*args);
  if (command == "sign") return sign(*args);
  if (command == "manifest") return manifest(*args);
  if (command == "windows") return windows(*args);
  std::fputs(kUsage, stderr);
  return 2;
}
