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

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// libsecret's functions, in their asynchronous forms (every call is bounded
// by a deadline, which the blocking forms do not allow), and GLib's, looked
// up in the library loaded at run time and the libraries it brought in.
struct Libsecret {
  decltype(&::secret_service_get) serviceGet = nullptr;
  decltype(&::secret_service_get_finish) serviceGetFinish = nullptr;
  decltype(&::secret_service_search) search = nullptr;
  decltype(&::secret_service_search_finish) searchFinish = nullptr;
  decltype(&::secret_service_store) store = nullptr;
  decltype(&::secret_service_store_finish) storeFinish = nullptr;
  decltype(&::secret_service_clear) clear = nullptr;
  decltype(&::secret_service_clear_finish) clearFinish = nullptr;
  decltype(&::secret_collection_for_alias) collectionForAlias = nullptr;
  decltype(&::secret_collection_for_alias_finish) collectionForAliasFinish = nullptr;
  decltype(&::secret_collection_get_locked) collectionLocked = nullptr;
  decltype(&::secret_item_get_secret) itemSecret = nullptr;
  decltype(&::secret_item_get_locked) itemLocked = nullptr;
  decltype(&::secret_value_new) valueNew = nullptr;
  decltype(&::secret_value_get) valueGet = nullptr;
  decltype(&::secret_value_unref) valueUnref = nullptr;
  decltype(&::secret_attributes_build) attributesBuild = nullptr;
  decltype(&::g_hash_table_unref) hashTableUnref = nullptr;
  decltype(&::g_list_free_full) listFreeFull = nullptr;
  decltype(&::g_object_ref) objectRef = nullptr;
  decltype(&::g_object_unref) objectUnref = nullptr;
  decltype(&::g_error_free) errorFree = nullptr;
  decltype(&::g_main_context_new) contextNew = nullptr;
  decltype(&::g_main_context_push_thread_default) contextPush = nullptr;
  decltype(&::g_main_context_pop_thread_default) contextPop = nullptr;
  decltype(&::g_main_context_iteration) contextIteration = nullptr;
  decltype(&::g_cancellable_new) cancellableNew = nullptr;
  decltype(&::g_cancellable_cancel) cancellableCancel = nullptr;
  decltype(&::g_timeout_source_new) timeoutSourceNew = nullptr;
  decltype(&::g_source_set_callback) sourceSetCallback = nullptr;
  decltype(&::g_source_attach) sourceAttach = nullptr;
  decltype(&::g_source_destroy) sourceDestroy = nullptr;
  decltype(&::g_source_unref) sourceUnref = nullptr;
  decltype(&::g_io_error_quark) ioErrorQuark = nullptr;
  decltype(&::g_dbus_error_quark) dbusErrorQuark = nullptr;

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
      get(l.serviceGet, "secret_service_get");
      get(l.serviceGetFinish, "secret_service_get_finish");
      get(l.search, "secret_service_search");
      get(l.searchFinish, "secret_service_search_finish");
      get(l.store, "secret_service_store");
      get(l.storeFinish, "secret_service_store_finish");
      get(l.clear, "secret_service_clear");
      get(l.clearFinish, "secret_service_clear_finish");
      get(l.collectionForAlias, "secret_collection_for_alias");
      get(l.collectionForAliasFinish, "secret_collection_for_alias_finish");
      get(l.collectionLocked, "secret_collection_get_locked");
      get(l.itemSecret, "secret_item_get_secret");
      get(l.itemLocked, "secret_item_get_locked");
      get(l.valueNew, "secret_value_new");
      get(l.valueGet, "secret_value_get");
      get(l.valueUnref, "secret_value_unref");
      get(l.attributesBuild, "secret_attributes_build");
      get(l.hashTableUnref, "g_hash_table_unref");
      get(l.listFreeFull, "g_list_free_full");
      get(l.objectRef, "g_object_ref");
      get(l.objectUnref, "g_object_unref");
      get(l.errorFree, "g_error_free");
      get(l.contextNew, "g_main_context_new");
      get(l.contextPush, "g_main_context_push_thread_default");
      get(l.contextPop, "g_main_context_pop_thread_default");
      get(l.contextIteration, "g_main_context_iteration");
      get(l.cancellableNew, "g_cancellable_new");
      get(l.cancellableCancel, "g_cancellable_cancel");
      get(l.timeoutSourceNew, "g_timeout_source_new");
      get(l.sourceSetCallback, "g_source_set_callback");
      get(l.sourceAttach, "g_source_attach");
      get(l.sourceDestroy, "g_source_destroy");
      get(l.sourceUnref, "g_source_unref");
      get(l.ioErrorQuark, "g_io_error_quark");
      get(l.dbusErrorQuark, "g_dbus_error_quark");
      if (!all) return std::nullopt;  // stays loaded: a library is not unloaded half-used
      return l;
    }();
    return lib ? &*lib : nullptr;
  }
};

using Deadline = std::chrono::steady_clock::time_point;

// After the deadline a cancelled call normally ends at once; one that still
// has not after this much longer (a thread of GLib blocked in a handshake
// with a bus that hangs) is left to itself.
constexpr std::chrono::milliseconds kGrace{500};

// One asynchronous call of libsecret, run to its end on a main context of
// this keeper's own, and cancelled at the deadline.
class BoundedCall {
 public:
  enum class Ending { kDone, kTimedOut, kAbandoned };

  // start(cancellable, callback, data) begins the call.
  template <class Start>
  static std::pair<Ending, GAsyncResult*> run(const Libsecret& lib, GMainContext* context, Deadline deadline,
                                              Start&& start) {
    // Left to the call when it is abandoned: it may still end later.
    auto* pending = new Pending{&lib, nullptr, false};
    GCancellable* cancellable = lib.cancellableNew();
    Timers timers{&lib, cancellable, false, false};
    lib.contextPush(context);
    start(cancellable, &onReady, pending);
    const auto left = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    GSource* cancelAt = lib.timeoutSourceNew(static_cast<guint>(left));
    lib.sourceSetCallback(cancelAt, &onDeadline, &timers, nullptr);
    lib.sourceAttach(cancelAt, context);
    GSource* abandonAt = lib.timeoutSourceNew(static_cast<guint>(left + kGrace.count()));
    lib.sourceSetCallback(abandonAt, &onGiveUp, &timers, nullptr);
    lib.sourceAttach(abandonAt, context);
    while (!pending->done && !timers.givenUp) lib.contextIteration(context, TRUE);
    for (GSource* source : {cancelAt, abandonAt}) {
      lib.sourceDestroy(source);
      lib.sourceUnref(source);
    }
    lib.contextPop(context);
    if (!pending->done) return {Ending::kAbandoned, nullptr};
    lib.objectUnref(cancellable);
    GAsyncResult* result = pending->result;
    delete pending;
    return {timers.cancelled ? Ending::kTimedOut : Ending::kDone, result};
  }

 private:
  struct Pending {
    const Libsecret* lib;
    GAsyncResult* result;
    bool done;
  };
  struct Timers {
    const Libsecret* lib;
    GCancellable* cancellable;
    bool cancelled;
    bool givenUp;
  };

  static void onReady(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->result = static_cast<GAsyncResult*>(pending->lib->objectRef(result));
    pending->done = true;
  }
  static gboolean onDeadline(gpointer data) {
    auto* timers = static_cast<Timers*>(data);
    timers->cancelled = true;
    timers->lib->cancellableCancel(timers->cancellable);
    return FALSE;
  }
  static gboolean onGiveUp(gpointer data) {
    static_cast<Timers*>(data)->givenUp = true;
    return FALSE;
  }
};

// Whether there is a Secret Service to ask.
enum class Reach {
  kAnswers,
  kAbsent,       // none here: no libsecret, no session bus, nothing on the bus provides one
  kUnreachable,  // one may be there but does not answer (in time)
};

// One conversation with the Secret Service, opened at the first need. The
// calls never unlock anything and never prompt: a locked item or collection
// is an error (ErrKeyLocked), not a dialog. Each call ends by its deadline.
class SecretService {
 public:
  struct Connection {
    std::unique_ptr<SecretService> service;
    Reach reach = Reach::kAbsent;
    std::string reason;  // why there is no service to ask
    bool definite = false;  // absent for certain: this program could never have used one
  };

  static Connection connect(Deadline deadline) {
    Connection out;
    const Libsecret* lib = Libsecret::load();
    if (lib == nullptr) {
      out.reason = "libsecret is not installed";
      out.definite = true;
      return out;
    }
    GMainContext* context = lib->contextNew();
    auto [ending, result] = BoundedCall::run(*lib, context, deadline, [&](GCancellable* c, auto callback, auto data) {
      lib->serviceGet(SECRET_SERVICE_OPEN_SESSION, c, callback, data);
    });
    if (ending == BoundedCall::Ending::kAbandoned) {
      // The context stays with the call that was left running.
      out.reach = Reach::kUnreachable;
      out.reason = "the session bus does not answer";
      return out;
    }
    GError* error = nullptr;
    ::SecretService* service = lib->serviceGetFinish(result, &error);
    lib->objectUnref(result);
    if (service != nullptr) {
      out.reach = Reach::kAnswers;
      out.service.reset(new SecretService(*lib, context, service));
      return out;
    }
    if (ending == BoundedCall::Ending::kTimedOut) {
      if (error != nullptr) lib->errorFree(error);
      out.reach = Reach::kUnreachable;
      out.reason = "no answer on the session bus";
      return out;
    }
    out.reach = none(*lib, error) ? Reach::kAbsent : Reach::kUnreachable;
    out.reason = lib->takeMessage(error);
    return out;
  }

  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;
  ~SecretService() {
    if (service_ != nullptr) lib_.objectUnref(service_);
  }

  // The key, nothing when no item holds one, or an error.
  Result<std::optional<std::string>> lookup(const std::string& id, Deadline deadline) {
    GHashTable* attributes = attributesFor(id);
    auto [ending, result] = call(deadline, [&](GCancellable* c, auto callback, auto data) {
      lib_.search(service_, &kSchema, attributes,
                  static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c, callback, data);
    });
    lib_.hashTableUnref(attributes);
    if (ending == BoundedCall::Ending::kAbandoned) return unanswered();
    GError* error = nullptr;
    GList* items = lib_.searchFinish(service_, result, &error);
    lib_.objectUnref(result);
    if (error != nullptr) return failed(ending, error);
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
  Result<bool> store(const std::string& id, std::string_view key, Deadline deadline) {
    auto [ending, result] = call(deadline, [&](GCancellable* c, auto callback, auto data) {
      lib_.collectionForAlias(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, callback, data);
    });
    if (ending == BoundedCall::Ending::kAbandoned) return unanswered();
    GError* error = nullptr;
    SecretCollection* collection = lib_.collectionForAliasFinish(result, &error);
    lib_.objectUnref(result);
    if (error != nullptr) return failed(ending, error);
    if (collection == nullptr) return false;
    const bool locked = lib_.collectionLocked(collection) != FALSE;
    lib_.objectUnref(collection);
    if (locked) return ErrKeyLocked;

    std::string encoded = base64::encode(key);
    SecretValue* value = lib_.valueNew(encoded.data(), static_cast<gssize>(encoded.size()), "text/plain");
    wipe(encoded);
    GHashTable* attributes = attributesFor(id);
    auto [stored, storeResult] = call(deadline, [&](GCancellable* c, auto callback, auto data) {
      lib_.store(service_, &kSchema, attributes, SECRET_COLLECTION_DEFAULT, "markferry: key of the local store", value,
                 c, callback, data);
    });
    lib_.hashTableUnref(attributes);
    lib_.valueUnref(value);
    if (stored == BoundedCall::Ending::kAbandoned) return unanswered();
    const gboolean done = lib_.storeFinish(service_, storeResult, &error);
    lib_.objectUnref(storeResult);
    if (done == FALSE || error != nullptr) return failed(stored, error);
    return true;
  }

  // Whether an item was removed.
  Result<bool> clear(const std::string& id, Deadline deadline) {
    GHashTable* attributes = attributesFor(id);
    auto [ending, result] = call(deadline, [&](GCancellable* c, auto callback, auto data) {
      lib_.clear(service_, &kSchema, attributes, c, callback, data);
    });
    lib_.hashTableUnref(attributes);
    if (ending == BoundedCall::Ending::kAbandoned) return unanswered();
    GError* error = nullptr;
    const gboolean removed = lib_.clearFinish(service_, result, &error);
    lib_.objectUnref(result);
    if (error != nullptr) return failed(ending, error);
    return removed != FALSE;
  }

 private:
  SecretService(const Libsecret& lib, GMainContext* context, ::SecretService* service)
      : lib_(lib), context_(context), service_(service) {}

  // Whether a failure to reach the service means that there is none here:
  // no session bus to connect to (GLib's own I/O errors), or nothing on it
  // that provides a Secret Service. Anything else may be one that is there.
  static bool none(const Libsecret& lib, const GError* error) {
    if (error == nullptr) return false;
    if (error->domain == lib.dbusErrorQuark()) {
      return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
    }
    return error->domain == lib.ioErrorQuark() && error->code != G_IO_ERROR_CANCELLED &&
           error->code != G_IO_ERROR_TIMED_OUT;
  }

  template <class Start>
  std::pair<BoundedCall::Ending, GAsyncResult*> call(Deadline deadline, Start&& start) {
    if (broken_) return {BoundedCall::Ending::kAbandoned, nullptr};
    auto out = BoundedCall::run(lib_, context_, deadline, std::forward<Start>(start));
    // A call left running holds the context: no other call goes on it.
    if (out.first == BoundedCall::Ending::kAbandoned) broken_ = true;
    return out;
  }

  static Error unanswered() { return wrap("the Secret Service does not answer", ErrKeeperUnreachable); }

  Error failed(BoundedCall::Ending ending, GError* error) const {
    if (ending == BoundedCall::Ending::kTimedOut) {
      if (error != nullptr) lib_.errorFree(error);
      return wrap("the Secret Service did not answer in time", ErrKeeperUnreachable);
    }
    if (error != nullptr && error->domain == lib_.dbusErrorQuark()) {
      // A service that went away, or does not answer: the key may still be there.
      return wrap("Secret Service: " + lib_.takeMessage(error), ErrKeeperUnreachable);
    }
    return Error::make("Secret Service: " + lib_.takeMessage(error));
  }

  GHashTable* attributesFor(const std::string& id) {
    return lib_.attributesBuild(&kSchema, "application", "markferry", "store", id.c_str(), nullptr);
  }

  const Libsecret& lib_;
  GMainContext* context_;  // kept for the process: calls left running may still refer to it
  ::SecretService* service_;
  bool broken_ = false;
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

  bool exists(const std::string& id) const {
    struct stat st{};
    return ::lstat(path(id).c_str(), &st) == 0;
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

constexpr const char* kServiceName = "the Secret Service";

class PosixKeeper final : public KeyKeeper {
 public:
  explicit PosixKeeper(const KeeperOptions& options)
      : options_(options), cache_(options.cacheLifetime), files_(options.keyFileDir) {}

  Result<std::string> Fetch(const std::string& id, KeyPlace place) override {
    if (!isStoreId(id)) return ErrKeyNotKept;
    if (auto cached = cache_.get(id)) return std::move(*cached);
    const Deadline deadline = start();
    if (place != KeyPlace::kKeyFile) {
      const Connection& service = secretService(deadline);
      if (service.reach == Reach::kAnswers) {
        auto found = service.service->lookup(id, deadline);
        if (!found) return found.error();
        if (*found) return cached(id, std::move(**found));
      } else if (place == KeyPlace::kSecretService) {
        return unreachable(service);
      }
    }
    auto found = files_.read(id);
    if (!found) return found.error();
    if (*found) {
      note(false, "the store's key is protected by file permissions only (" + text::pathUtf8(files_.path(id)) + ")");
      return cached(id, std::move(**found));
    }
    // No key: a loss only when every place that may hold it answered.
    if (place == KeyPlace::kKeyFile || answered(connection_)) return ErrKeyNotKept;
    return unreachable(connection_);
  }

  // As Fetch, but the places are asked in the order of their authority and
  // the cache (read, never filled) is the last resort: where the key is kept
  // is the Secret Service or the key file, not the copy cached from it.
  Result<FoundKey> Lookup(const std::string& id, KeyPlace place) override {
    if (!isStoreId(id)) return ErrKeyNotKept;
    std::optional<std::string> cached = cache_.get(id);
    auto fromCache = [&](const Error& why) -> Result<FoundKey> {
      if (!cached) return why;
      return FoundKey{std::move(*cached), "the kernel's user keyring, a cached copy (" + why.message() + ")"};
    };
    const Deadline deadline = start();
    if (place != KeyPlace::kKeyFile) {
      const Connection& service = secretService(deadline);
      if (service.reach == Reach::kAnswers) {
        auto found = service.service->lookup(id, deadline);
        if (!found) return fromCache(found.error());
        if (*found) {
          if (cached) wipe(*cached);
          return FoundKey{std::move(**found), kServiceName};
        }
      } else if (place == KeyPlace::kSecretService) {
        return fromCache(unreachable(service));
      }
    }
    auto found = files_.read(id, /*tighten=*/false);
    if (!found) return fromCache(found.error());
    if (!*found) {
      if (place == KeyPlace::kKeyFile || answered(connection_)) return fromCache(ErrKeyNotKept);
      return fromCache(unreachable(connection_));
    }
    if (cached) wipe(*cached);
    return FoundKey{std::move(**found), "the key file " + text::pathUtf8(files_.path(id))};
  }

  Result<KeyPlace> Keep(const std::string& id, std::string_view key) override {
    if (!isStoreId(id)) return Error::make("not a store identifier");
    const Deadline deadline = start();
    const Connection& service = secretService(deadline);
    std::string why = service.reason;
    switch (service.reach) {
      case Reach::kAnswers: {
        auto stored = service.service->store(id, key, deadline);
        if (!stored) return stored.error();
        if (*stored) {
          note(false, "the store's key is kept by the Secret Service");
          cache_.put(id, key);
          return KeyPlace::kSecretService;
        }
        why = "the Secret Service has no default collection";
        break;
      }
      case Reach::kUnreachable:
        // There is one, and it may answer next time: the key is not put
        // elsewhere for good meanwhile.
        return unreachable(service);
      case Reach::kAbsent:
        break;
    }
    if (Error e = files_.write(id, key)) return e;
    note(true, "no Secret Service answers (" + why + "): the store's key is protected by file permissions " +
                   "only, in " + text::pathUtf8(files_.path(id)));
    cache_.put(id, key);
    return KeyPlace::kKeyFile;
  }

  void Uncache(const std::string& id) override {
    if (isStoreId(id)) cache_.remove(id);
  }

  Result<std::vector<std::string>> Forget(const std::string& id, KeyPlace place) override {
    std::vector<std::string> removed;
    if (!isStoreId(id)) return removed;
    const Deadline deadline = start();
    const Connection* service = place == KeyPlace::kKeyFile ? nullptr : &secretService(deadline);
    // Nothing goes while the place that may hold the key cannot be asked:
    // the key would stay there, and the store that names it would be gone.
    if (service != nullptr && service->reach != Reach::kAnswers &&
        (place == KeyPlace::kSecretService || (!files_.exists(id) && !answered(*service)))) {
      return unreachable(*service);
    }
    if (service != nullptr && service->reach == Reach::kAnswers) {
      auto cleared = service->service->clear(id, deadline);
      if (!cleared) return cleared.error();
      if (*cleared) removed.push_back(kServiceName);
    }
    if (cache_.remove(id)) removed.push_back("the kernel's user keyring (cached copy)");
    auto file = files_.remove(id);
    if (!file) return file.error();
    if (*file) removed.push_back(text::pathUtf8(files_.path(id)));
    return removed;
  }

 private:
  using Connection = SecretService::Connection;

  Deadline start() const { return std::chrono::steady_clock::now() + options_.serviceDeadline; }

  // Whether the Secret Service either answered or is absent for certain
  // (never asked, not installed), so that its silence says nothing is kept.
  static bool answered(const Connection& c) { return c.reach == Reach::kAnswers || c.definite; }

  static Error unreachable(const Connection& c) {
    return wrap("cannot ask the Secret Service, which may keep the store's key (" + c.reason + ")",
                ErrKeeperUnreachable);
  }

  std::string cached(const std::string& id, std::string key) {
    cache_.put(id, key);
    return key;
  }

  void note(bool warning, const std::string& line) {
    if (options_.log) options_.log(warning, line);
  }

  // The Secret Service, asked once per process.
  const Connection& secretService(Deadline deadline) {
    if (!asked_) {
      asked_ = true;
      if (options_.secretService) {
        connection_ = SecretService::connect(deadline);
      } else {
        connection_.reason = "not asked";
        connection_.definite = true;
      }
    }
    return connection_;
  }

  KeeperOptions options_;
  KernelCache cache_;
  KeyFiles files_;
  bool asked_ = false;
  Connection connection_;
};

}  // namespace

std::unique_ptr<KeyKeeper> systemKeeper(const KeeperOptions& options, Files&) {
  return std::make_unique<PosixKeeper>(options);
}

}  // namespace mf::platform
