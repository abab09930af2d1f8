#include <windows.h>
// after windows.h
#include <dpapi.h>

#include <string>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/keeper.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

namespace {

// The protected key, in the store's directory.
constexpr const wchar_t* kKeyFile = L"key.dpapi";
// A protected key is at most a few hundred bytes.
constexpr uint64_t kMaxKeyFileBytes = 64 * 1024;

// The entropy of every protection: this program's, and the store's own, so
// that a key protected for one store does not open another.
std::string entropyFor(const std::string& id) { return "markferry local store key\n" + id; }

DATA_BLOB blobOf(std::string& bytes) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(bytes.data());
  return b;
}

// Copies a blob that Windows allocated, wipes and frees it.
std::string takeBlob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  out = DATA_BLOB{};
  return bytes;
}

class WindowsKeeper final : public KeyKeeper {
 public:
  WindowsKeeper(const KeeperOptions& options, Files& files) : files_(files), file_(options.storeDir / kKeyFile) {}

  // One place only: the file in the store's directory.
  Result<std::string> Fetch(const std::string& id, KeyPlace) override {
    auto sealed = files_.read(file_, kMaxKeyFileBytes);
    if (!sealed) {
      if (sealed.error().is(ErrFileNotFound)) return ErrKeyNotKept;
      return sealed.error();
    }
    std::string entropy = entropyFor(id);
    DATA_BLOB in = blobOf(*sealed);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    // Fails for another user, another machine, another store's key, or a
    // damaged file: all of them mean that this store's key is not here.
    if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return ErrKeyNotKept;
    }
    return takeBlob(out);
  }

  // Fetch writes nothing here: the same, with the file's name.
  Result<FoundKey> Lookup(const std::string& id, KeyPlace place) override {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file_, ec);
    const std::string shown = text::pathUtf8(ec ? file_ : absolute.lexically_normal());
    auto key = Fetch(id, place);
    if (!key) {
      if (key.error().is(ErrKeyNotKept) && std::filesystem::exists(file_, ec)) {
        return wrap("the file " + shown + " does not open for this Windows user", ErrKeyNotKept);
      }
      return key.error();
    }
    return FoundKey{std::move(*key), "the file " + shown + ", protected by DPAPI for this Windows user"};
  }

  Result<KeyPlace> Keep(const std::string& id, std::string_view key) override {
    std::string plain(key);
    std::string entropy = entropyFor(id);
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    const BOOL ok = ::CryptProtectData(&in, L"markferry local store key", &extra, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &out);
    const DWORD err = ::GetLastError();
    ::SecureZeroMemory(plain.data(), plain.size());
    if (!ok) return Error::make("cannot protect the store's key: " + systemErrorText(err));
    const std::string sealed = takeBlob(out);
    auto pending = files_.replacement(file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!pending) return pending.error();
    if (Error e = (*pending)->write(sealed)) return e;
    if (Error e = (*pending)->commit()) return e;
    return KeyPlace::kProtectedFile;
  }

  void Uncache(const std::string&) override {}  // nothing is cached

  Result<std::vector<std::string>> Forget(const std::string&, KeyPlace) override {
    std::vector<std::string> removed;
    if (Error e = files_.remove(file_)) {
      if (e.is(ErrFileNotFound)) return removed;
      return e;
    }
    removed.push_back(text::pathUtf8(file_));
    return removed;
  }

 private:
  Files& files_;
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<KeyKeeper> systemKeeper(const KeeperOptions& options, Files& files) {
  return std::make_unique<WindowsKeeper>(options, files);
}

}  // namespace mf::platform
