#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/keyctl.h>
#include <sys/syscall.h>
#endif

// libsecret's types and prototypes only: the library itself is loaded with
// dlopen when a key is first needed.
#include <libsecret/secret.h>

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "platform/dirsync.hpp"
#include "platform/keeper.hpp"
#include "platform/syserror.hpp"

namespace mf::platform {

const Error ErrKeyNotKept = Error::make("no key is kept for the store");
const Error ErrKeyLocked = Error::make("the keyring that holds the store's key is locked");

namespace {

namespace fs = std::filesystem;

// Zeroes a string that held a key before it is freed.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

bool isStoreId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// -- the kernel's user keyring --------------------------------------------------

#if defined(__linux__)
// Permissions of a cached key: everything for its possessor; view, read and
// search for processes of the same user, which may not possess the user
// keyring (a login session keyring that is not linked to it).
constexpr uint32_t kPossessorAll = 0x3f000000;
constexpr uint32_t kUserViewReadSearch = 0x00010000 | 0x00020000 | 0x00080000;

long keyctl(int operation, unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0) {
  return ::syscall(SYS_keyctl, operation, a, b, c, d);
}

class KernelCache {
 public:
  explicit KernelCache(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

  bool enabled() const { return lifetime_.count() > 0; }

  std::optional<std::string> get(const std::string& id) const {
    if (!enabled()) return std::nullopt;
    const long key = find(id);
    if (key < 0) return std::nullopt;
    std::string buffer(64, '\0');
    const long n = keyctl(KEYCTL_READ, static_cast<unsigned long>(key), reinterpret_cast<unsigned long>(buffer.data()),
                          buffer.size());
    if (n <= 0 || static_cast<size_t>(n) > buffer.size()) {
      wipe(buffer);
      return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // Best effort: without a keyring (a kernel or container that refuses the
  // calls, a full quota) every process asks the keeper itself.
  void put(const std::string& id, std::string_view value) const {
    if (!enabled()) return;
    const std::string name = description(id);
    // Made in the process keyring, which this process possesses, so that
    // its permissions can be set, then linked into the user keyring (which
    // replaces an older key of the same name there).
    const long key = ::syscall(SYS_add_key, "user", name.c_str(), value.data(), value.size(), KEY_SPEC_PROCESS_KEYRING);
    if (key < 0) return;
    const auto k = static_cast<unsigned long>(key);
    if (keyctl(KEYCTL_SETPERM, k, kPossessorAll | kUserViewReadSearch) != 0 ||
        keyctl(KEYCTL_SET_TIMEOUT, k, static_cast<unsigned long>(lifetime_.count())) != 0 ||
        keyctl(KEYCTL_LINK, k, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING)) != 0) {
      keyctl(KEYCTL_INVALIDATE, k);
      return;
    }
    keyctl(KEYCTL_UNLINK, k, static_cast<unsigned long>(KEY_SPEC_PROCESS_KEYRING));
  }

  // Whether a key was removed. Looked for whatever the lifetime: a key
  // cached by an earlier run goes too.
  bool remove(const std::string& id) const {
    bool removed = false;
    for (long key = find(id); key >= 0; key = find(id)) {
      if (keyctl(KEYCTL_INVALIDATE, static_cast<unsigned long>(key)) != 0 &&
          keyctl(KEYCTL_UNLINK, static_cast<unsigned long>(key), static_cast<unsigned long>(KEY_SPEC_USER_KEYRING)) !=
              0) {
        break;
      }
      removed = true;
    }
    return removed;
  }

 private:
  static std::string description(const std::string& id) { return "markferry:store:" + id; }

  static long find(const std::string& id) {
    const std::string name = description(id);
    return keyctl(KEYCTL_SEARCH, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING),
                  reinterpret_cast<unsigned long>("user"), reinterpret_cast<unsigned long>(name.c_str()), 0);
  }

  std::chrono::seconds lifetime_;
};
#else
// No kernel keyring: every process asks the keeper.
class KernelCache {
 public:
  explicit KernelCache(std::chrono::seconds) {}
  bool enabled() const { return false; }
  std::optional<std::string> get(const std::string&) const { return std::nullopt; }
  void put(const std::string&, std::string_view) const {}
  bool remove(const std::string&) const { return false; }
};
#endif

// -- the Secret Service -----------------------------------------------------------

// The items of this program: application "markferry", store <identifier>.
const SecretSchema kSchema = {
    "org.markferry.StoreKey",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"store", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// libsecret's functions, looked up in the library loaded at run time (and,
// for GLib's, in the libraries it brought in).
struct Libsecret {
  decltype(&::secret_service_get_sync) serviceGet = nullptr;
  decltype(&::secret_service_search_sync) search = nullptr;
  decltype(&::secret_service_store_sync) store = nullptr;
  decltype(&::secret_service_clear_sync) clear = nullptr;
  decltype(&::secret_collection_for_alias_sync) collectionForAlias = nullptr;
  decltype(&::secret_collection_get_locked) collectionLocked = nullptr;
  decltype(&::secret_item_get_secret) itemSecret = nullptr;
  decltype(&::secret_item_get_locked) itemLocked = nullptr;
  decltype(&::secret_value_new) valueNew = nullptr;
  decltype(&::secret_value_get) valueGet = nullptr;
  decltype(&::secret_value_unref) valueUnref = nullptr;
  decltype(&::secret_attributes_build) attributesBuild = nullptr;
  decltype(&::g_hash_table_unref) hashTableUnref = nullptr;
  decltype(&::g_list_free_full) listFreeFull = nullptr;
  decltype(&::g_object_unref) objectUnref = nullptr;
  decltype(&::g_error_free) errorFree = nullptr;

  // The message of error, which is freed.
  std::string takeMessage(GError* error) const {
    if (error == nullptr) return "unknown error";
    std::string message = error->message != nullptr ? error->message : "";
    errorFree(error);
    return message;
  }

  // The library, loaded once; nullptr when it is not installed.
  static const Libsecret* load() {
    static const std::optional<Libsecret> lib = []() -> std::optional<Libsecret> {
      void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return std::nullopt;
      Libsecret l;
      bool all = true;
      auto get = [&](auto& fn, const char* name) {
        void* p = ::dlsym(handle, name);
        if (p == nullptr) all = false;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
      };
      get(l.serviceGet, "secret_service_get_sync");
      get(l.search, "secret_service_search_sync");
      get(l.store, "secret_service_store_sync");
      get(l.clear, "secret_service_clear_sync");
      get(l.collectionForAlias, "secret_collection_for_alias_sync");
      get(l.collectionLocked, "secret_collection_get_locked");
      get(l.itemSecret, "secret_item_get_secret");
      get(l.itemLocked, "secret_item_get_locked");
      get(l.valueNew, "secret_value_new");
      get(l.valueGet, "secret_value_get");
      get(l.valueUnref, "secret_value_unref");
      get(l.attributesBuild, "secret_attributes_build");
      get(l.hashTableUnref, "g_hash_table_unref");
      get(l.listFreeFull, "g_list_free_full");
      get(l.objectUnref, "g_object_unref");
      get(l.errorFree, "g_error_free");
      if (!all) return std::nullopt;  // stays loaded: a library is not unloaded half-used
      return l;
    }();
    return lib ? &*lib : nullptr;
  }
};

// One conversation with the Secret Service, opened at the first need. The
// calls never unlock anything and never prompt: a locked item or collection
// is an error (ErrKeyLocked), not a dialog.
class SecretService {
 public:
  // The service, or nothing when none answers (no library, no session bus,
  // no service on it); why is in *reason.
  static std::unique_ptr<SecretService> connect(std::string* reason) {
    const Libsecret* lib = Libsecret::load();
    if (lib == nullptr) {
      *reason = "libsecret is not installed";
      return nullptr;
    }
    GError* error = nullptr;
    ::SecretService* service = lib->serviceGet(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
      *reason = lib->takeMessage(error);
      return nullptr;
    }
    return std::unique_ptr<SecretService>(new SecretService(*lib, service));
  }

  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;
  ~SecretService() {
    if (service_ != nullptr) lib_.objectUnref(service_);
  }

  // The key, nothing when no item holds one, or an error.
  Result<std::optional<std::string>> lookup(const std::string& id) {
    GHashTable* attributes = attributesFor(id);
    GError* error = nullptr;
    GList* items = lib_.search(service_, &kSchema, attributes,
                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
                               &error);
    lib_.hashTableUnref(attributes);
    if (error != nullptr) return Error::make("Secret Service: " + lib_.takeMessage(error));
    std::optional<std::string> found;
    bool locked = false;
    for (GList* at = items; at != nullptr && !found; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      SecretValue* value = lib_.itemSecret(item);
      if (value == nullptr) {
        locked = locked || lib_.itemLocked(item) != FALSE;
        continue;
      }
      gsize length = 0;
      const gchar* text = lib_.valueGet(value, &length);
      std::string encoded(text, length);
      lib_.valueUnref(value);
      if (auto key = base64::decode(encoded)) found = std::move(*key);
      wipe(encoded);
    }
    lib_.listFreeFull(items, lib_.objectUnref);
    if (!found && locked) return ErrKeyLocked;
    return found;
  }

  // Stores the key in the default collection. Nothing when there is no
  // default collection to keep it in.
  Result<bool> store(const std::string& id, std::string_view key) {
    GError* error = nullptr;
    SecretCollection* collection =
        lib_.collectionForAlias(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) return Error::make("Secret Service: " + lib_.takeMessage(error));
    if (collection == nullptr) return false;
    const bool locked = lib_.collectionLocked(collection) != FALSE;
    lib_.objectUnref(collection);
    if (locked) return ErrKeyLocked;

    std::string encoded = base64::encode(key);
    SecretValue* value = lib_.valueNew(encoded.data(), static_cast<gssize>(encoded.size()), "text/plain");
    wipe(encoded);
    GHashTable* attributes = attributesFor(id);
    const gboolean stored = lib_.store(service_, &kSchema, attributes, SECRET_COLLECTION_DEFAULT,
                                       "markferry: key of the local store", value, nullptr, &error);
    lib_.hashTableUnref(attributes);
    lib_.valueUnref(value);
    if (stored == FALSE) return Error::make("Secret Service: " + lib_.takeMessage(error));
    return true;
  }

  // Whether an item was removed.
  Result<bool> clear(const std::string& id) {
    GHashTable* attributes = attributesFor(id);
    GError* error = nullptr;
    const gboolean removed = lib_.clear(service_, &kSchema, attributes, nullptr, &error);
    lib_.hashTableUnref(attributes);
    if (error != nullptr) return Error::make("Secret Service: " + lib_.takeMessage(error));
    return removed != FALSE;
  }

 private:
  SecretService(const Libsecret& lib, ::SecretService* service) : lib_(lib), service_(service) {}

  GHashTable* attributesFor(const std::string& id) {
    return lib_.attributesBuild(&kSchema, "application", "markferry", "store", id.c_str(), nullptr);
  }

  const Libsecret& lib_;
  ::SecretService* service_;
};

// -- key files ----------------------------------------------------------------------

Error fileError(const std::string& what, const fs::path& path, unsigned long code) {
  return Error::make(what + " " + text::pathUtf8(path) + ": " + systemErrorText(code));
}

// Makes dir (and its parents) when missing; a folder made here is the user's alone.
Error makePrivateDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || dir.parent_path() == dir) return fileError("cannot create", dir, lastSystemError());
  if (Error e = makePrivateDir(dir.parent_path())) return e;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fileError("cannot create", dir, lastSystemError());
}

class KeyFiles {
 public:
  explicit KeyFiles(fs::path dir) : dir_(std::move(dir)) {}

  fs::path path(const std::string& id) const { return dir_ / (id + ".key"); }

  // With tighten, a key file or folder that others may read is made the
  // owner's alone again.
  Result<std::optional<std::string>> read(const std::string& id, bool tighten = true) const {
    const fs::path file = path(id);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return fileError("cannot open the key file", file, lastSystemError());
    }
    struct stat st{};
    if (tighten && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    if (tighten && ::stat(dir_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(dir_.c_str(), 0700);
    std::string text(128, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    const unsigned long err = lastSystemError();
    ::close(fd);
    if (n < 0) {
      wipe(text);
      return fileError("cannot read the key file", file, err);
    }
    text.resize(static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto key = base64::decode(text);
    wipe(text);
    // A key file that holds no key is as good as none: the store it opened is lost.
    if (!key) return wrap("the key file " + text::pathUtf8(file) + " holds no key", ErrKeyNotKept);
    return std::optional<std::string>(std::move(*key));
  }

  // Written whole beside its place and renamed there, so that a key file is
  // never seen half-written.
  Error write(const std::string& id, std::string_view key) const {
    if (Error e = makePrivateDir(dir_)) return e;
    const fs::path file = path(id);
    const fs::path temp = dir_ / (id + ".key.new");
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fileError("cannot create the key file", temp, lastSystemError());
    std::string line = base64::encode(key) + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    wipe(line);
    const unsigned long err = lastSystemError();
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temp.c_str(), file.c_str()) != 0) {
      const unsigned long code = synced ? lastSystemError() : err;
      ::unlink(temp.c_str());
      return fileError("cannot write the key file", file, code);
    }
    syncDirectory(dir_);
    return {};
  }

  Result<bool> remove(const std::string& id) const {
    const fs::path file = path(id);
    if (::unlink(file.c_str()) == 0) {
      syncDirectory(dir_);
      return true;
    }
    if (errno == ENOENT) return false;
    return fileError("cannot remove the key file", file, lastSystemError());
  }

 private:
  fs::path dir_;
};

// -- the keeper -----------------------------------------------------------------------

class PosixKeeper final : public KeyKeeper {
 public:
  explicit PosixKeeper(const KeeperOptions& options)
      : options_(options), cache_(options.cacheLifetime), files_(options.keyFileDir) {}

  Result<std::string> Fetch(const std::string& id) override {
    if (!isStoreId(id)) return ErrKeyNotKept;
    if (auto cached = cache_.get(id)) return std::move(*cached);
    if (SecretService* service = secretService()) {
      auto found = service->lookup(id);
      if (!found) return found.error();
      if (*found) return cached(id, std::move(**found));
    }
    auto found = files_.read(id);
    if (!found) return found.error();
    if (!*found) return ErrKeyNotKept;
    note(false, "the store's key is protected by file permissions only (" + text::pathUtf8(files_.path(id)) + ")");
    return cached(id, std::move(**found));
  }

  // As Fetch, but the places are asked in the order of their authority and
  // the cache (read, never filled) is the last resort: where the key is kept
  // is the Secret Service or the key file, not the copy cached from it.
  Result<FoundKey> Lookup(const std::string& id) override {
    if (!isStoreId(id)) return ErrKeyNotKept;
    std::optional<std::string> cached = cache_.get(id);
    auto fromCache = [&](const Error& why) -> Result<FoundKey> {
      if (!cached) return why;
      return FoundKey{std::move(*cached), "the kernel's user keyring, a cached copy (" + why.message() + ")"};
    };
    if (SecretService* service = secretService()) {
      auto found = service->lookup(id);
      if (!found) return fromCache(found.error());
      if (*found) {
        if (cached) wipe(*cached);
        return FoundKey{std::move(**found), "the Secret Service"};
      }
    }
    auto found = files_.read(id, /*tighten=*/false);
    if (!found) return fromCache(found.error());
    if (!*found) return fromCache(ErrKeyNotKept);
    if (cached) wipe(*cached);
    return FoundKey{std::move(**found), "the key file " + text::pathUtf8(files_.path(id))};
  }

  Error Keep(const std::string& id, std::string_view key) override {
    if (!isStoreId(id)) return Error::make("not a store identifier");
    if (SecretService* service = secretService()) {
      auto stored = service->store(id, key);
      if (!stored) return stored.error();
      if (*stored) {
        note(false, "the store's key is kept by the Secret Service");
        cache_.put(id, key);
        return {};
      }
      serviceMissing_ = "the Secret Service has no default collection";
    }
    if (Error e = files_.write(id, key)) return e;
    note(true, "no Secret Service answers (" + serviceMissing_ + "): the store's key is protected by file permissions " +
                   "only, in " + text::pathUtf8(files_.path(id)));
    cache_.put(id, key);
    return {};
  }

  Result<std::vector<std::string>> Forget(const std::string& id) override {
    std::vector<std::string> removed;
    if (!isStoreId(id)) return removed;
    if (cache_.remove(id)) removed.push_back("the kernel's user keyring (cached copy)");
    if (SecretService* service = secretService()) {
      auto cleared = service->clear(id);
      if (!cleared) return cleared.error();
      if (*cleared) removed.push_back("the Secret Service");
    }
    auto file = files_.remove(id);
    if (!file) return file.error();
    if (*file) removed.push_back(text::pathUtf8(files_.path(id)));
    return removed;
  }

 private:
  std::string cached(const std::string& id, std::string key) {
    cache_.put(id, key);
    return key;
  }

  void note(bool warning, const std::string& line) {
    if (options_.log) options_.log(warning, line);
  }

  // The Secret Service, asked once per process.
  SecretService* secretService() {
    if (!options_.secretService) {
      serviceMissing_ = "not asked";
      return nullptr;
    }
    if (!asked_) {
      asked_ = true;
      service_ = SecretService::connect(&serviceMissing_);
    }
    return service_.get();
  }

  KeeperOptions options_;
  KernelCache cache_;
  KeyFiles files_;
  bool asked_ = false;
  std::unique_ptr<SecretService> service_;
  std::string serviceMissing_;
};

}  // namespace

std::unique_ptr<KeyKeeper> systemKeeper(const KeeperOptions& options, Files&) {
  return std::make_unique<PosixKeeper>(options);
}

}  // namespace mf::platform
