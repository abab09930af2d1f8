// A test helper that works on the store "data.db" of the working directory as
// the host opens it (the same settings, the same keeper of its key):
//
//   markferry_store_tool get KEY        writes the value's bytes exactly, no newline
//   markferry_store_tool set KEY VALUE
//   markferry_store_tool change-id      writes the next change number and a newline
//   markferry_store_tool dump KEY...    writes {"KEY": value or null, ...} as JSON and a newline; a key
//                                       that holds no value is null, any other error fails
//   markferry_store_tool page-get KEY   writes the cached page's bytes exactly (and makes it the most
//                                       recently read)
//   markferry_store_tool page-set OWNER KEY VALUE
//   (dump takes page:KEY for the cached page under KEY)
//   markferry_store_tool lock FILE      takes the lock of FILE as the cookie jar takes its lock file
//                                       (removed on release), writes "locked" and a newline, and holds
//                                       it until standard input ends
//
// Exit status: 0 done, 1 other failure (message on standard error), 2 usage,
// 3 key not found, 4 store in use by another process, 5 the store's key was
// lost (the store was moved aside).
#include <cstdio>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "common/instant.hpp"
#include "common/jsonwriter.hpp"
#include "config/settings.hpp"
#include "identity/identity.hpp"
#include "platform/filelock.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

namespace {

int fail(const mf::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  if (err.is(mf::store::ErrNotFound)) return 3;
  if (err.is(mf::store::ErrInUse)) return 4;
  if (err.is(mf::store::ErrKeyLost)) return 5;
  return 1;
}

int usage() {
  std::fputs(
      "usage: markferry_store_tool get KEY | set KEY VALUE | change-id | dump KEY... | page-get KEY | "
      "page-set OWNER KEY VALUE | lock FILE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Values are bytes: no line-end translation on Windows.
  mf::platform::prepareStdio();
  const std::string_view command = argv[1];
  if (command == "lock" && argc == 3) {
    // Another process of this platform holding the lock: under Wine, a lock
    // taken by a Linux process is not one that Windows' rules apply to.
    auto lock = mf::platform::FileLock::tryLock(argv[2], mf::platform::FileLock::Lifetime::kRemovedOnRelease);
    if (!lock) return fail(lock.error());
    std::fputs("locked\n", stdout);
    if (std::fflush(stdout) != 0) return 1;
    char buffer[256];
    while (mf::platform::readStdin(buffer, sizeof buffer).valueOr(0) > 0) {
    }
    return 0;
  }
  const auto settings = mf::config::load(mf::config::processEnvironment);
  mf::store::Store store = mf::app::localStore(settings, mf::platform::systemFiles());
  if (command == "get" && argc == 3) {
    auto value = store.ReadItem(argv[2]);
    if (!value) return fail(value.error());
    std::fwrite(value->data(), 1, value->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "set" && argc == 4) {
    if (mf::Error err = store.SetItem(argv[2], argv[3])) return fail(err);
    return 0;
  }
  if (command == "page-get" && argc == 3) {
    auto value = store.ReadCached(argv[2]);
    if (!value) return fail(value.error());
    std::fwrite(value->data(), 1, value->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "page-set" && argc == 5) {
    if (mf::Error err = store.SetCached(argv[2], argv[3], argv[4])) return fail(err);
    return 0;
  }
  if (command == "change-id" && argc == 2) {
    auto id = mf::identity::Identity(store, mf::Clock()).TryNewChangeId();
    if (!id) return fail(id.error());
    std::printf("%lld\n", static_cast<long long>(*id));
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "dump" && argc >= 3) {
    mf::json::Ordered out = mf::json::Ordered::object();
    for (int i = 2; i < argc; ++i) {
      // "page:KEY" names the cached page under KEY.
      const std::string_view key = argv[i];
      auto value = key.starts_with("page:") ? store.ReadCached(key.substr(5)) : store.ReadItem(key);
      if (value) {
        out[argv[i]] = *value;
      } else if (value.error().is(mf::store::ErrNotFound)) {
        out[argv[i]] = nullptr;
      } else {
        return fail(value.error());
      }
    }
    std::printf("%s\n", mf::json::write(out).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return usage();
}
