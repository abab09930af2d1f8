#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "platform/browserhosts.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {
namespace {

std::string statusText(LSTATUS rc) { return systemErrorText(static_cast<unsigned long>(rc)); }

// Whether two paths name the same file: the same text after normalising,
// letter case aside (as NTFS compares names), or the same existing file.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring x = a.lexically_normal().native();
  const std::wstring y = b.lexically_normal().native();
  if (::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
      CSTR_EQUAL) {
    return true;
  }
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// The default value of an open key as a path; nullopt when it has none (or
// one that is not a string).
std::optional<std::filesystem::path> defaultValue(HKEY key) {
  DWORD bytes = 0;
  if (::RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(::wcsnlen(value.c_str(), value.size()));
  return std::filesystem::path(std::move(value));
}

// A key under HKEY_CURRENT_USER whose default value is the manifest's path.
class RegistryEntry final : public HostEntry {
 public:
  RegistryEntry(std::string browser, std::wstring key) : browser_(std::move(browser)), key_(std::move(key)) {}

  std::string browser() const override { return browser_; }
  std::string where() const override { return "HKCU\\" + text::pathUtf8(std::filesystem::path(key_)); }

  Result<EntryLook> look(const std::filesystem::path& manifest) const override {
    EntryLook out;
    HKEY key = nullptr;
    const LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return out;
    if (rc != ERROR_SUCCESS) return Error::make("open " + where() + ": " + statusText(rc));
    const auto value = defaultValue(key);
    ::RegCloseKey(key);
    if (!value || value->empty()) return out;
    out.found = true;
    out.manifest = *value;
    out.ours = samePath(*value, manifest);
    return out;
  }

  Result<std::string> add(const std::filesystem::path& manifest) override {
    HKEY created = nullptr;
    // Makes sure the key exists; the outcome shows when it is opened next.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_CREATE_SUB_KEY, nullptr, &created,
                          nullptr) == ERROR_SUCCESS) {
      ::RegCloseKey(created);
    }
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      return Error::make("open " + where() + ": " + statusText(rc));
    }
    std::string replaced;
    if (auto old = defaultValue(key); old && !old->empty() && !samePath(*old, manifest)) {
      replaced = "a value naming " + text::pathUtf8(*old);
    }
    // Written with the wide API: the path as Windows names it, whatever the code page.
    const std::wstring& value = manifest.native();
    rc = ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      return Error::make("set the default value of " + where() + ": " + statusText(rc));
    }
    return replaced;
  }

  std::vector<Error> remove(const std::filesystem::path& manifest) override {
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return {Error::make("open " + where() + ": " + statusText(rc))};
    // Another installation's key (or another program's) stays, as on Linux.
    const auto value = defaultValue(key);
    if (!value || !samePath(*value, manifest)) {
      ::RegCloseKey(key);
      return {Error::make("left alone: " + where() + " belongs to another program or installation")};
    }
    std::vector<Error> problems;
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
    rc = ::RegDeleteValueW(key, nullptr);
    if (rc != ERROR_SUCCESS) {
      problems.push_back(Error::make("delete the default value of " + where() + ": " + statusText(rc)));
    }
    ::RegCloseKey(key);
    return problems;
  }

 private:
  std::string browser_;
  std::wstring key_;
};

}  // namespace

Result<std::filesystem::path> userConfigDir() { return std::filesystem::path(); }

std::vector<std::unique_ptr<HostEntry>> hostEntries(std::string_view name, const std::filesystem::path&, Files&, Browsers) {
  struct Browser {
    const char* name;
    const wchar_t* key;
  };
  // Each key where its maker documents that the browser reads it. Microsoft
  // Edge reads Google Chrome's key too, but its own comes first.
  constexpr Browser kBrowsers[] = {{"Google Chrome", L"Software\\Google\\Chrome"},
                                   {"Chromium", L"Software\\Chromium"},
                                   {"Microsoft Edge", L"Software\\Microsoft\\Edge"}};
  std::vector<std::unique_ptr<HostEntry>> out;
  for (const Browser& b : kBrowsers) {
    std::wstring key = std::wstring(b.key) + L"\\NativeMessagingHosts\\";
    key += text::pathFromUtf8(name).native();
    out.push_back(std::make_unique<RegistryEntry>(b.name, std::move(key)));
  }
  return out;
}

}  // namespace mf::platform
