// One store access, open to close: a read, a write (with its sync), and a
// counter step (read and write in one transaction), on a store that already
// holds a handful of entries of realistic sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/localstorage.hpp"

namespace {

class StoreDir {
 public:
  StoreDir() {
    // Entries like the host's: identifiers, a cookie jar, a bookmark page.
    const bool ok = !store_.SetItem("client_id", std::string(36, 'A')) &&
                    !store_.SetItem("auth_cookie", std::string(6000, 'c')) &&
                    !store_.SetItem("account", std::string(3000, 'a')) &&
                    !store_.SetItem("bookmarks_initial_sync_token", std::string(60000, 'b'));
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

  std::filesystem::path dir_ = makeDir();
  mf::store::Store store_{mf::store::OpenOptions{dir_ / mf::store::kStoreDirName, "Kx7!pQ2#vB9@mZ4$"}};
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

}  // namespace
