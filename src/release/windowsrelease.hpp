// The Windows half of markferry-release: reads a markferry.exe's version
// information, signs Windows programs with Authenticode (osslsigncode) and
// makes the installer (makensis, windows/installer.nsi) around a signed
// program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace mf::release {

// The product version of a Windows program's version information
// (VS_FIXEDFILEINFO), "1.0.1" (a fourth part only when it is not 0). An error
// when the file is no PE program or has no version information.
Result<std::string> ProductVersion(std::string_view image);

// Whether a Windows program carries an Authenticode signature (a certificate
// table); false for anything that is no PE program.
bool HasAuthenticodeSignature(std::string_view image);

// The maker's Authenticode certificate and key: PEM or DER files, the key
// optionally protected by the password in passFile.
struct Signer {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path passFile;  // empty: the key has no password
  std::string timestampUrl;        // empty: no RFC 3161 time stamp
};

// Signs the program in, writing the signed copy to out (replaced when there).
Error Authenticode(const Signer& signer, const std::filesystem::path& in, const std::filesystem::path& out);

// What `markferry-release windows` makes, in outDir: markferry.exe, signed,
// and markferry-<version>-installer.exe around it, signed.
struct WindowsRelease {
  std::filesystem::path program;
  std::filesystem::path installer;
};

struct WindowsOptions {
  Signer signer;
  std::string version;    // empty: the program's own; otherwise it must be that
  std::string publisher;  // the Apps & features entry's publisher
  std::filesystem::path script;  // installer.nsi
};

Result<WindowsRelease> MakeWindowsRelease(const WindowsOptions& options, const std::filesystem::path& exe,
                                          const std::filesystem::path& outDir);

}  // namespace mf::release
