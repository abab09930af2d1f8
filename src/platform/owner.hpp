// Who owns a file: the store refuses files that are not the current user's,
// so that a store planted by another user (in a folder others can write to)
// is never adopted, re-sealed and signed in to.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace mf::platform {

struct Owner {
  // The file is the current user's: POSIX, owned by the effective user id;
  // Windows, owned by the process token's user, or by a group of the token
  // that owns what the process makes (Administrators, for an elevated one).
  bool currentUser = false;
  std::string name;  // the owner for messages: "uid 1001", "S-1-5-21-..."
};

// The owner of the file at path; a symbolic link is judged by the link
// itself, not what it points at. An error when the path cannot be looked at.
Result<Owner> ownerOf(const std::filesystem::path& path);

}  // namespace mf::platform
