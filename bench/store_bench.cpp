// One store access, open to close: a read, a write (with its sync), and a
// counter step (read and write in one transaction), on a store that already
// holds a handful of entries of realistic sizes; and the read of a cached
// bookmark page of 470 kB beside 0, 30 and 300 other cached pages, which
// should cost the same whatever the number of others.
//
// The store's key is kept in a key file of the run's folder (no Secret
// Service, no kernel keyring): what is measured is the store itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keeper.hpp"
#include "store/store.hpp"

namespace {

constexpr size_t kPageBytes = 470'000;

class StoreDir {
 public:
  explicit StoreDir(int otherPages = 0) {
    // Entries like the host's: identifiers, a cookie jar, an account.
    bool ok = !store_.SetItem("client_id", std::string(36, 'A')) &&
              !store_.SetItem("auth_cookie", std::string(6000, 'c')) &&
              !store_.SetItem("account", std::string(3000, 'a'));
    for (int i = 0; ok && i < otherPages; ++i) {
      ok = !store_.SetCached("dsid", "other page " + std::to_string(i), std::string(kPageBytes / 4, 'o'));
    }
    ok = ok && !store_.SetCached("dsid", "bookmarks_initial_sync_token", std::string(kPageBytes, 'b'));
    if (!ok) std::abort();
  }
  ~StoreDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  mf::store::Store& store() { return store_; }

 private:
  static std::filesystem::path makeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mf-store-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }

  static mf::store::OpenOptions options(const std::filesystem::path& dir) {
    mf::platform::KeeperOptions keeper;
    keeper.keyFileDir = dir / "keys";
    keeper.storeDir = dir / mf::store::kStoreDirName;
    keeper.cacheLifetime = std::chrono::seconds(0);
    keeper.secretService = false;
    mf::store::OpenOptions o;
    o.dir = dir / mf::store::kStoreDirName;
    o.keeper = mf::platform::systemKeeper(keeper, mf::platform::systemFiles());
    o.cache.maxPages = 1000;
    o.cache.maxBytes = int64_t{1} << 30;
    return o;
  }

  std::filesystem::path dir_ = makeDir();
  mf::store::Store store_{options(dir_)};
};

void BM_ReadAccess(benchmark::State& state) {
  StoreDir dir;
  for (auto _ : state) {
    auto v = dir.store().ReadItem("auth_cookie");
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadAccess)->Unit(benchmark::kMicrosecond);

void BM_WriteAccess(benchmark::State& state) {
  StoreDir dir;
  const std::string cookies(6000, 'd');
  for (auto _ : state) {
    if (mf::Error e = dir.store().SetItem("auth_cookie", cookies)) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_WriteAccess)->Unit(benchmark::kMicrosecond);

void BM_CounterAccess(benchmark::State& state) {
  StoreDir dir;
  for (auto _ : state) {
    auto v = dir.store().GetItem(
        "change_id", [] { return std::string("0"); },
        [](const std::string& old) { return std::to_string(std::stoll(old) + 1); });
    if (!v) state.SkipWithError(v.error().message().c_str());
  }
}
BENCHMARK(BM_CounterAccess)->Unit(benchmark::kMicrosecond);

// The argument: other pages in the cache.
void BM_CachedPageRead(benchmark::State& state) {
  StoreDir dir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = dir.store().ReadCached("bookmarks_initial_sync_token");
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPageBytes));
}
BENCHMARK(BM_CachedPageRead)->Arg(0)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);

// The account read beside many cached pages: no page is read to find it.
void BM_ReadAccessBesidePages(benchmark::State& state) {
  StoreDir dir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = dir.store().ReadItems({"account", "auth_cookie"});
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadAccessBesidePages)->Arg(0)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
