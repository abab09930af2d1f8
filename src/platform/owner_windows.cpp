#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "common/text.hpp"
#include "platform/owner.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {
namespace {

std::string sidText(PSID sid) {
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "an unknown owner";
  std::string out(text);
  ::LocalFree(text);
  return out;
}

// Whether the owner is the token's user, or a group of the token that the
// process may make owner of its files (SE_GROUP_OWNER, enabled).
bool isCurrentUser(PSID owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool mine = false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    mine = ::EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, owner) != FALSE;
  }
  if (!mine) {
    size = 0;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<unsigned char> groups(size);
    if (size > 0 && ::GetTokenInformation(token, TokenGroups, groups.data(), size, &size)) {
      const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
      for (DWORD i = 0; i < list->GroupCount && !mine; ++i) {
        const SID_AND_ATTRIBUTES& g = list->Groups[i];
        mine = (g.Attributes & SE_GROUP_OWNER) != 0 && (g.Attributes & SE_GROUP_ENABLED) != 0 &&
               ::EqualSid(g.Sid, owner) != FALSE;
      }
    }
  }
  ::CloseHandle(token);
  return mine;
}

}  // namespace

Result<Owner> ownerOf(const std::filesystem::path& path) {
  // The handle of the path itself: a reparse point (a link) is not followed.
  HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Error::make("cannot look at " + text::pathUtf8(path) + ": " + systemErrorText(::GetLastError()));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  ::CloseHandle(h);
  if (rc != ERROR_SUCCESS || owner == nullptr) {
    if (sd != nullptr) ::LocalFree(sd);
    return Error::make("cannot tell who owns " + text::pathUtf8(path) + ": " + systemErrorText(rc));
  }
  Owner out{isCurrentUser(owner), sidText(owner)};
  ::LocalFree(sd);
  return out;
}

}  // namespace mf::platform
