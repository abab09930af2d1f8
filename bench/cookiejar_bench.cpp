// The jar's hot paths: selecting the cookies of one request, and writing the
// JSON form, on a jar of a few hundred cookies.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "cookiejar/jar.hpp"

namespace {

using mf::Instant;
using mf::cookiejar::Jar;

const Instant kNow{1'709'290'800, 0, 3600};

// count cookies: a quarter on the request's own registrable domain (spread over
// hosts and paths), the rest on other domains.
std::unique_ptr<Jar> makeJar(int count) {
  mf::cookiejar::Options o;
  o.Suffixes = mf::cookiejar::builtinPublicSuffixList();
  o.Now = [] { return kNow; };
  auto jar = mf::cookiejar::New(o).value();
  for (int i = 0; i < count; ++i) {
    mf::http::Cookie c;
    c.Name = "cookie" + std::to_string(i);
    c.Value = std::string(40, static_cast<char>('a' + i % 26));
    if (i % 3 == 0) c.MaxAge = 3600;
    if (i % 5 == 0) c.Secure = true;
    std::string url;
    if (i % 4 == 0) {
      const char* hosts[] = {"www.icloud.com", "setup.icloud.com", "p42-ckdatabasews.icloud.com"};
      url = std::string("https://") + hosts[i % 3] + (i % 8 == 0 ? "/a/b/c" : "/");
      if (i % 12 == 0) c.Domain = ".icloud.com";
    } else {
      url = "https://host" + std::to_string(i % 17) + ".example" + std::to_string(i % 29) + ".com/x/y";
    }
    jar->setCookiesAt(url, {c}, kNow.addSeconds(i));
  }
  return jar;
}

void BM_Cookies(benchmark::State& state) {
  auto jar = makeJar(static_cast<int>(state.range(0)));
  size_t sent = 0;
  for (auto _ : state) {
    auto cookies = jar->Cookies("https://www.icloud.com/a/b/c/d");
    sent = cookies.size();
    benchmark::DoNotOptimize(cookies);
  }
  state.counters["sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_Cookies)->Arg(100)->Arg(300)->Arg(1000);

void BM_MarshalJSON(benchmark::State& state) {
  auto jar = makeJar(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = jar->MarshalJSON();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalJSON)->Arg(100)->Arg(300)->Arg(1000);

void BM_MergeFrom(benchmark::State& state) {
  // Reading back the JSON form: parse, decode every entry, merge.
  auto jar = makeJar(static_cast<int>(state.range(0)));
  const std::string text = *jar->MarshalJSON();
  for (auto _ : state) {
    mf::cookiejar::Options o;
    o.Suffixes = mf::cookiejar::builtinPublicSuffixList();
    o.Now = [] { return kNow; };
    auto back = mf::cookiejar::New(o).value();
    std::istringstream in(text);
    benchmark::DoNotOptimize(back->MergeFrom(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MergeFrom)->Arg(300);

}  // namespace
