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
    std::string tmpl = (std::filesystem::temp_directory_path() / "mf-store-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    mf::store::setBaseDirectory(dir_);
    // Entries like the host's: identifiers, a cookie jar, a bookmark page.
    const bool ok = !mf::store::SetItem("client_id", std::string(36, 'A')) &&
                    !mf::store::SetItem("auth_cookie", std::string(6000, 'c')) &&
                    !mf::store::SetItem("account", std::string(3000, 'a')) &&
                    !mf::store::SetItem("bookmarks_initial_sync_token", std::string(60000, 'b'));
    if (!ok) std::abort();
  }
  ~StoreDir() {
    mf::store::setBaseDirectory({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;

 private:
  std::filesystem::path dir_;
};

void BM_ReadAccess(benchmark::State& state) {
  StoreDir dir;
  for (auto _ : state) {
    auto v = mf::store::getItem("auth_cookie");
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadAccess)->Unit(benchmark::kMicrosecond);

void BM_WriteAccess(benchmark::State& state) {
  StoreDir dir;
  const std::string cookies(6000, 'd');
  for (auto _ : state) {
    if (mf::Error e = mf::store::SetItem("auth_cookie", cookies)) state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_WriteAccess)->Unit(benchmark::kMicrosecond);

void BM_CounterAccess(benchmark::State& state) {
  StoreDir dir;
  for (auto _ : state) {
    auto v = mf::store::GetItem(
        "change_id", [] { return std::string("0"); },
        [](const std::string& old) { return std::to_string(std::stoll(old) + 1); });
    if (!v) state.SkipWithError(v.error().message().c_str());
  }
}
BENCHMARK(BM_CounterAccess)->Unit(benchmark::kMicrosecond);

}  // namespace
