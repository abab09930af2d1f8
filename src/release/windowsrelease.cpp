/*
 * Reads the version out of a PE image and drives two external tools, osslsigncode and makensis, to
 * turn a program into a signed copy and a signed installer. The PE readers work on the whole image
 * held in memory: the header check yields offsets, the directory lookup uses them, and the version
 * reader walks from there through the resource tree. The release step checks the version before it
 * writes anything, signs the program, builds an unsigned installer around that signed copy, then
 * signs the installer. Failures travel back as Error values, with the step that failed put in
 * front.
 */
#include "windowsrelease.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <system_error>

#include "common/text.hpp"
#include "platform/files.hpp"

// POSIX leaves this declaration to the program; run() passes it on so that the child gets this
// process's environment.
extern char** environ;

namespace mf::release {
namespace {

namespace fs = std::filesystem;

// A program of up to this size is read whole; markferry.exe is a few MiB.
constexpr uint64_t kMaxImageBytes = 256ull << 20;

// The caller must have checked that at + 4 lies within b, as nothing is checked here. Going
// through unsigned char keeps a byte such as 0xF0 from being sign-extended over the higher bytes.
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Runs a program with these arguments, without a shell; what it prints goes
// to standard error (standard output is this tool's answer).
Error run(const std::vector<std::string>& argv) {
  // The pointers borrow from argv, which outlives the spawn; the list must end in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  // The error number is the return value here, not errno, which is why rc goes to strerror.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Error::make("cannot run " + argv[0] + ": " + std::strerror(rc) +
                       (rc == ENOENT ? " (tools/install-deps.sh installs it)" : ""));
  }
  int status = 0;
  // A signal may interrupt the wait while the child still runs, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::make("cannot wait for " + argv[0] + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::make(argv[0] + " failed (" +
                       (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed") + ")");
  }
  return {};
}

// A missing file is no error: remove then returns false and leaves ec clear.
Error removeIfThere(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Error::make("cannot remove " + text::pathUtf8(path) + ": " + ec.message());
  return {};
}

}  // namespace

namespace {

// The headers of a PE image that the readers below use.
struct PeHeaders {
  size_t sections = 0;    // how many
  size_t table = 0;       // where the section table starts
  size_t directories = 0; // where the data directories start
  size_t directoryCount = 0;
};

Result<PeHeaders> peHeaders(std::string_view b) {
  const auto notPe = [] { return Error::make("not a Windows program (no PE image)"); };
  if (b.size() < 0x40 || b.substr(0, 2) != "MZ") return notPe();
  const size_t pe = le32(b, 0x3C);
  // The order matters: once pe is known not to exceed the size, the subtraction cannot wrap. The
  // 24 bytes are the 4-byte signature and the 20-byte file header, which the reads at pe + 6 and
  // pe + 20 rely on.
  if (pe > b.size() || b.size() - pe < 24 || b.substr(pe, 4) != std::string_view("PE\0\0", 4)) return notPe();
  PeHeaders h;
  h.sections = le16(b, pe + 6);
  const size_t optional = pe + 24;
  const size_t optionalSize = le16(b, pe + 20);
  if (b.size() - optional < optionalSize || optionalSize < 2) return notPe();
  const uint16_t magic = le16(b, optional);
  if (magic != 0x20b && magic != 0x10b) return notPe();
  // The fixed fields before the directories take 112 bytes in a 64-bit image (0x20b) and 96 in a
  // 32-bit one (0x10b).
  h.directories = optional + (magic == 0x20b ? 112 : 96);
  // The count comes from the optional header's size, which was checked against the file, so
  // directory() stays within the image. A 64-bit header of 240 bytes gives (240 - 112) / 8 = 16;
  // one too short for any gives 0.
  h.directoryCount = h.directories > optional + optionalSize ? 0 : (optional + optionalSize - h.directories) / 8;
  h.table = optional + optionalSize;
  return h;
}

// The address and size of a data directory; zeros when the image has none.
std::pair<uint32_t, uint32_t> directory(std::string_view b, const PeHeaders& h, size_t index) {
  if (index >= h.directoryCount) return {0, 0};
  return {le32(b, h.directories + index * 8), le32(b, h.directories + index * 8 + 4)};
}

}  // namespace

// Tells presence by the size in the directory entry; the certificates themselves are not read or
// verified.
bool HasAuthenticodeSignature(std::string_view image) {
  auto h = peHeaders(image);
  // The fifth directory, the certificate table, is the Authenticode signature.
  return h && directory(image, *h, 4).second != 0;
}

Result<std::string> ProductVersion(std::string_view b) {
  auto headers = peHeaders(b);
  if (!headers) return headers.error();
  const size_t sections = headers->sections;
  // The third data directory is the resources'.
  const auto [rsrcRva, rsrcSize] = directory(b, *headers, 2);
  if (rsrcRva == 0 || rsrcSize == 0) return Error::make("no resources");

  // Where an address of the image lies in the file.
  const size_t table = headers->table;
  // The whole range must lie in one section's raw data. With va 0x5000, raw 0x800 and rawAt
  // 0x3000, the address 0x5100 is at 0x3000 + 0x100 = 0x3100.
  const auto offsetOf = [&](uint32_t rva, uint32_t size) -> std::optional<size_t> {
    for (size_t i = 0; i < sections; ++i) {
      const size_t s = table + i * 40;
      if (s + 40 > b.size()) return std::nullopt;
      const uint32_t va = le32(b, s + 12);
      const uint32_t raw = le32(b, s + 16);
      const uint32_t rawAt = le32(b, s + 20);
      // Compared by subtraction, because rva + size could wrap in 32 bits.
      if (rva >= va && rva - va < raw && size <= raw - (rva - va)) {
        const size_t at = size_t{rawAt} + (rva - va);
        if (at + size <= b.size()) return at;
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  const auto base = offsetOf(rsrcRva, rsrcSize);
  if (!base) return Error::make("the resources lie outside the file");
  const std::string_view rsrc = b.substr(*base, rsrcSize);

  // The resource tree: type, then name, then language; the version's type is 16.
  const auto entry = [&](size_t dir, std::optional<uint32_t> id) -> std::optional<uint32_t> {
    if (dir + 16 > rsrc.size()) return std::nullopt;
    // Named entries come first and numbered ones after them, so both counts are added.
    const size_t count = size_t{le16(rsrc, dir + 12)} + le16(rsrc, dir + 14);
    for (size_t i = 0; i < count; ++i) {
      const size_t e = dir + 16 + i * 8;
      if (e + 8 > rsrc.size()) return std::nullopt;
      // Without an id the first entry is taken, whatever its name or language.
      if (!id || le32(rsrc, e) == *id) return le32(rsrc, e + 4);
    }
    return std::nullopt;
  };
  constexpr uint32_t kSubdirectory = 0x80000000u;
  auto node = entry(0, 16);
  // Two steps down, name and language, and no more, so a tree that loops back on itself cannot
  // keep this running.
  for (int level = 0; level < 2 && node && (*node & kSubdirectory); ++level) {
    node = entry(*node & ~kSubdirectory, std::nullopt);
  }
  // With the subdirectory bit clear the offset is below 2^31, so adding the 16 bytes of a data
  // entry cannot wrap.
  if (!node || (*node & kSubdirectory) || *node + 16 > rsrc.size()) return Error::make("no version information");
  // A data entry holds an image address, unlike the tree's offsets, which count from the start of
  // the resources.
  const auto data = offsetOf(le32(rsrc, *node), le32(rsrc, *node + 4));
  if (!data) return Error::make("the version information lies outside the file");
  const std::string_view info = b.substr(*data, le32(rsrc, *node + 4));

  // VS_FIXEDFILEINFO follows the key "VS_VERSION_INFO", on a 4-byte boundary.
  const size_t at = info.find(std::string_view("\xBD\x04\xEF\xFE", 4));
  // The structure is 52 bytes long, which covers the reads at 16 and 20 below.
  if (at == std::string_view::npos || info.size() - at < 52) return Error::make("no fixed version information");
  const uint32_t ms = le32(info, at + 16);
  const uint32_t ls = le32(info, at + 20);
  std::string version = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16);
  if ((ls & 0xFFFF) != 0) version += "." + std::to_string(ls & 0xFFFF);
  return version;
}

// The paths in and out must differ, since out is removed before in is read.
Error Authenticode(const Signer& signer, const fs::path& in, const fs::path& out) {
  if (Error e = removeIfThere(out)) return e;
  std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", signer.cert.native(), "-key",
                                   signer.key.native(), "-h", "sha256", "-n", "markferry"};
  // From a file: a password on the command line is seen by every user of the machine.
  if (!signer.passFile.empty()) argv.insert(argv.end(), {"-readpass", signer.passFile.native()});
  if (!signer.timestampUrl.empty()) argv.insert(argv.end(), {"-ts", signer.timestampUrl});
  argv.insert(argv.end(), {"-in", in.native(), "-out", out.native()});
  if (Error e = run(argv)) {
    std::error_code ec;
    // Drops what a failed run may have left; the signing error is reported even if this removal
    // fails.
    fs::remove(out, ec);
    return wrap("sign " + text::pathUtf8(in), e);
  }
  return {};
}

Result<WindowsRelease> MakeWindowsRelease(const WindowsOptions& o, const fs::path& exe, const fs::path& outDir) {
  auto image = platform::systemFiles().read(exe, kMaxImageBytes);
  if (!image) return image.error();
  auto version = ProductVersion(*image);
  if (!version) return wrap(text::pathUtf8(exe), version.error());
  // Checked before the output folder is made, so a mismatch leaves nothing behind.
  if (!o.version.empty() && o.version != *version) {
    return Error::make(text::pathUtf8(exe) + " is version " + *version + ", not " + o.version);
  }
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) return Error::make("cannot make the folder " + text::pathUtf8(outDir) + ": " + ec.message());

  WindowsRelease out{outDir / "markferry.exe", outDir / ("markferry-" + *version + "-installer.exe")};
  if (Error e = Authenticode(o.signer, exe, out.program)) return e;
  // The installer carries the signed program, and is signed itself.
  fs::path unsigned_ = out.installer;
  unsigned_ += ".unsigned";
  // The definitions come before the script because makensis handles its arguments in order.
  Error made = run({"makensis", "-V2", "-INPUTCHARSET", "UTF8", "-DVERSION=" + *version,
                    "-DEXE=" + out.program.native(), "-DOUTFILE=" + unsigned_.native(),
                    "-DPUBLISHER=" + o.publisher, o.script.native()});
  if (made) {
    std::error_code ignored;
    fs::remove(unsigned_, ignored);
    return wrap("make the installer", made);
  }
  // The result is held until the unsigned installer is removed, so that file goes whether signing
  // worked or not. If signing failed, the signed program stays in outDir.
  Error signedInstaller = Authenticode(o.signer, unsigned_, out.installer);
  fs::remove(unsigned_, ec);
  if (signedInstaller) return signedInstaller;
  return out;
}

}  // namespace mf::release
