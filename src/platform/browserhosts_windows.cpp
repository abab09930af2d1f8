#include <windows.h>

#include <string>

#include "platform/browserhosts.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {
namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                         nullptr);
  std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(size > 0 ? static_cast<size_t>(size) : 0, L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), size);
  return out;
}

std::string text(LSTATUS rc) { return systemErrorText(static_cast<unsigned long>(rc)); }

// A key under HKEY_CURRENT_USER whose default value is the manifest's path.
class RegistryEntry final : public HostEntry {
 public:
  explicit RegistryEntry(std::wstring key) : key_(std::move(key)) {}

  std::string where() const override { return "HKCU\\" + utf8(key_); }

  Error add(const std::filesystem::path& manifest) override {
    HKEY created = nullptr;
    // Makes sure the key exists; the outcome shows when it is opened next.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_CREATE_SUB_KEY, nullptr, &created,
                          nullptr) == ERROR_SUCCESS) {
      ::RegCloseKey(created);
    }
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      return Error::make("open " + where() + ": " + text(rc));
    }
    const std::wstring value = manifest.wstring();
    rc = ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      return Error::make("set the default value of " + where() + ": " + text(rc));
    }
    return {};
  }

  std::vector<Error> remove(const std::filesystem::path&) override {
    std::vector<Error> problems;
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      key = nullptr;
      problems.push_back(Error::make("open " + where() + ": " + text(rc)));
    }
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
    if (key != nullptr) {
      rc = ::RegDeleteValueW(key, nullptr);
      if (rc != ERROR_SUCCESS) {
        problems.push_back(Error::make("delete the default value of " + where() + ": " + text(rc)));
      }
      ::RegCloseKey(key);
    }
    return problems;
  }

 private:
  std::wstring key_;
};

}  // namespace

Result<std::filesystem::path> userConfigDir() { return std::filesystem::path(); }

std::vector<std::unique_ptr<HostEntry>> hostEntries(std::string_view name, const std::filesystem::path&) {
  std::vector<std::unique_ptr<HostEntry>> out;
  // Microsoft Edge reads Google Chrome's key.
  for (const wchar_t* browser : {L"Software\\Google\\Chrome", L"Software\\Chromium"}) {
    out.push_back(std::make_unique<RegistryEntry>(std::wstring(browser) + L"\\NativeMessagingHosts\\" + wide(name)));
  }
  return out;
}

}  // namespace mf::platform
