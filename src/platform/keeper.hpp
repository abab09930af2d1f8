// The operating system's keeper of the store's data key: the key that seals
// every value of the local store is never written beside the data in the
// clear, but handed to a keeper that only the current user's login opens.
//
//  - Windows: the key protected with CryptProtectData for the current user
//    (no UI, an entropy of this program and the store's identifier), in a
//    file of the store's directory; CryptUnprotectData at open.
//  - Linux: an item of the Secret Service (libsecret, loaded with dlopen at
//    the first need, so that a machine without it still runs) with the
//    attributes application "markferry" and store <identifier>. Every call
//    of the Secret Service runs under a deadline (a few seconds) and is
//    cancelled when it passes: a keyring daemon that hangs costs a command
//    that long, never more. The unwrapped key may be cached in the kernel's
//    user keyring for a while (KeeperOptions::cacheLifetime), so that the
//    host started for each message of a burst does not ask the Secret
//    Service each time. Where there is no Secret Service (no libsecret, no
//    session bus, nothing on it that provides one: a server), a key file of
//    mode 0600 in the user's configuration folder; the diagnostic log then
//    says that the key is protected by file permissions only.
//
// Only a keeper that answered tells that a key is gone (ErrKeyNotKept): a
// Secret Service that cannot be reached, or does not answer in time, is
// ErrKeeperUnreachable, and nothing is concluded from its silence. Keep says
// where it put a key (KeyPlace); the store records that with its data, and
// hands it back to every later call, so that the keeper asks the one place
// that holds the key.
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
// The place that holds (or may hold) the key cannot be asked now: no session
// bus, a Secret Service that does not answer within the deadline. A
// temporary failure: nothing follows from it about the key.
extern const Error ErrKeeperUnreachable;

// Where Keep put a key. Recorded with the store (it is no secret) and given
// back to Fetch, Lookup and Forget; kUnknown for a store that recorded none
// (one made before the record), for which every place is asked.
enum class KeyPlace {
  kUnknown,
  kSecretService,  // Linux: an item of the Secret Service
  kKeyFile,        // Linux: a key file of mode 0600
  kProtectedFile,  // Windows: the DPAPI-protected file in the store's directory
};
// The record's text of a place ("secret-service", ...; "" for kUnknown), and
// the place a record names (kUnknown for any other text).
std::string_view keyPlaceName(KeyPlace place);
KeyPlace keyPlaceNamed(std::string_view name);

// A key that Lookup found, and where it is kept, for people ("the Secret
// Service", "the key file /home/j/.config/markferry/keys/<id>.key").
struct FoundKey {
  std::string key;
  std::string place;
};

class KeyKeeper {
 public:
  virtual ~KeyKeeper() = default;

  // The key kept for the store id at place (a cached copy first, where the
  // keeper caches); ErrKeyNotKept only when the place that holds it (every
  // place, for kUnknown) answered that it has none. ErrKeyLocked,
  // ErrKeeperUnreachable and other failures are errors of their own.
  virtual Result<std::string> Fetch(const std::string& id, KeyPlace place) = 0;

  // The key Fetch would give and where it is kept, found without writing
  // anything anywhere (no cache filled, no permissions narrowed): for a look
  // at the store that changes nothing. The errors are Fetch's.
  virtual Result<FoundKey> Lookup(const std::string& id, KeyPlace place) = 0;

  // Keeps key for the store id, replacing a key kept for it before, and
  // says where. ErrKeeperUnreachable when the place for it exists but does
  // not answer (nothing is then written anywhere else).
  virtual Result<KeyPlace> Keep(const std::string& id, std::string_view key) = 0;

  // Drops the cached copy of the key of the store id, if any, so that the
  // next Fetch asks the place that holds it (a cached key that no longer
  // opens the store: the item was changed).
  virtual void Uncache(const std::string& id) = 0;

  // Removes every copy of the key of the store id that this keeper holds
  // (its cache included). The result names, for the person who asked, each
  // place a key was removed from; a failure to remove one is an error. When
  // the place that may hold the key cannot be asked, nothing is removed and
  // the error is ErrKeeperUnreachable: the same call, once it can be asked,
  // removes everything.
  virtual Result<std::vector<std::string>> Forget(const std::string& id, KeyPlace place) = 0;
};

// How long the kernel's keyring keeps a key by default: a burst of messages
// (a sign-in, the pages of a sync) asks the Secret Service once, and a
// keyring locked, or an item deleted, is honoured within this time.
inline constexpr std::chrono::seconds kDefaultKeyCacheLifetime{300};
// How long the Secret Service may take to answer one operation.
inline constexpr std::chrono::milliseconds kDefaultServiceDeadline{3'000};

struct KeeperOptions {
  // Windows: the store's directory, where the protected key is written.
  std::filesystem::path storeDir;
  // POSIX: the folder of the key files used where no Secret Service answers
  // (a folder of the user's configuration folder).
  std::filesystem::path keyFileDir;
  // POSIX: how long the kernel's user keyring keeps an unwrapped key; zero
  // keeps none there.
  std::chrono::seconds cacheLifetime{kDefaultKeyCacheLifetime};
  // POSIX: whether to ask the Secret Service at all (off: key files only,
  // as on a machine without one).
  bool secretService = true;
  // POSIX: how long one operation of the keeper (Fetch, Keep, Forget, with
  // the connection to the Secret Service) may wait for it in all.
  std::chrono::milliseconds serviceDeadline{kDefaultServiceDeadline};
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
