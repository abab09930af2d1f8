// The operating system's keeper of the store's data key: the key that seals
// every value of the local store is never written beside the data in the
// clear, but handed to a keeper that only the current user's login opens.
//
//  - Windows: the key protected with CryptProtectData for the current user
//    (no UI, an entropy of this program and the store's identifier), in a
//    file of the store's directory; CryptUnprotectData at open.
//  - Linux: an item of the Secret Service (libsecret, loaded with dlopen at
//    the first need, so that a machine without it still runs) with the
//    attributes application "markferry" and store <identifier>. The unwrapped
//    key is cached in the kernel's user keyring for a while (a day by
//    default), so that the host started for each message does not pay a D-Bus
//    round trip each time. Where no Secret Service answers (a server, no
//    desktop session), a key file of mode 0600 in the user's configuration
//    folder; the diagnostic log then says that the key is protected by file
//    permissions only.
//
// A key is named by the store's identifier (letters and digits, never
// secret). The key itself never reaches a log line or an error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace mf::platform {

// Fetch found no key for the store, or one that cannot be unwrapped here
// (another user, another machine, a keyring that was reset). Compared by
// identity.
extern const Error ErrKeyNotKept;
// The keeper holds a key that it will not give out now: the keyring that
// holds it is locked. Nothing here unlocks it or asks the user to.
extern const Error ErrKeyLocked;

// A key that Lookup found, and where it is kept, for people ("the Secret
// Service", "the key file /home/j/.config/markferry/keys/<id>.key").
struct FoundKey {
  std::string key;
  std::string place;
};

class KeyKeeper {
 public:
  virtual ~KeyKeeper() = default;

  // The key kept for the store id; ErrKeyNotKept when there is none (other
  // failures, a keeper that cannot be asked at all, are errors of their own).
  virtual Result<std::string> Fetch(const std::string& id) = 0;

  // The key Fetch would give and where it is kept, found without writing
  // anything anywhere (no cache filled, no permissions narrowed): for a look
  // at the store that changes nothing. The errors are Fetch's.
  virtual Result<FoundKey> Lookup(const std::string& id) = 0;

  // Keeps key for the store id, replacing a key kept for it before.
  virtual Error Keep(const std::string& id, std::string_view key) = 0;

  // Removes every copy of the key of the store id that this keeper holds
  // (its cache included). The result names, for the person who asked, each
  // place a key was removed from; a failure to remove one is an error.
  virtual Result<std::vector<std::string>> Forget(const std::string& id) = 0;
};

struct KeeperOptions {
  // Windows: the store's directory, where the protected key is written.
  std::filesystem::path storeDir;
  // POSIX: the folder of the key files used where no Secret Service answers
  // (a folder of the user's configuration folder).
  std::filesystem::path keyFileDir;
  // POSIX: how long the kernel's user keyring keeps an unwrapped key; zero
  // keeps none there.
  std::chrono::seconds cacheLifetime{std::chrono::hours(24)};
  // POSIX: whether to ask the Secret Service at all (off: key files only).
  bool secretService = true;
  // Lines for the diagnostic log (where the key is kept, why a key file is
  // used); warning marks the ones worth a warning. None: not logged.
  std::function<void(bool warning, const std::string& line)> log;
};

// The keeper of this operating system. On Windows the protected key is a
// file of the store's directory, read and written through files; the POSIX
// keeper's key files are its own (owner-only, never through a link), which
// the Files interface does not express, and it leaves files unused.
std::unique_ptr<KeyKeeper> systemKeeper(const KeeperOptions& options, Files& files);

}  // namespace mf::platform
