// The bookmark field codecs: base64 of titles and URLs, and the
// base64-zlib-HTML chain of positions, on field-sized values and on 1 MiB
// inputs; HTML unescaping on plain text and on text dense with references.
// Throughput is counted in input bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bookmarks/encoder.hpp"

namespace {

using namespace mf::bookmarks;

constexpr size_t kMiB = size_t{1} << 20;

// Text that looks like titles and URLs: mostly ASCII, some UTF-8.
std::string sampleText(size_t size) {
  static const char* const kWords[] = {"https://", "www.", "example", ".com/", "path", "?q=", "Bookmarks", " ",
                                       "Ünïcødé", "-", "2024", "&", "\"quoted\"", "<b>", "l'été"};
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < size) s += kWords[rng() % std::size(kWords)];
  s.resize(size);
  return s;
}

void DecodeB64Of(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto d = DecodeB64(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeB64_Field(benchmark::State& state) { DecodeB64Of(state, EncodeB64(sampleText(60))); }
BENCHMARK(BM_DecodeB64_Field);

void BM_DecodeB64_1MiB(benchmark::State& state) { DecodeB64Of(state, EncodeB64(sampleText(kMiB))); }
BENCHMARK(BM_DecodeB64_1MiB);

// Base64 as another encoder might wrap it: a line break every 76 characters.
void BM_DecodeB64_1MiBWrapped(benchmark::State& state) {
  const std::string flat = EncodeB64(sampleText(kMiB));
  std::string wrapped;
  for (size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
  DecodeB64Of(state, wrapped);
}
BENCHMARK(BM_DecodeB64_1MiBWrapped);

void DecodeChainOf(benchmark::State& state, const std::string& value) {
  for (auto _ : state) {
    auto d = DecodeB64ZlibHtml(value);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

void BM_DecodeB64ZlibHtml_Position(benchmark::State& state) {
  DecodeChainOf(state, EncodePosition(1234, 567890, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
}
BENCHMARK(BM_DecodeB64ZlibHtml_Position);

// Compressible text, so the inflated size (about 1 MiB) is what counts here.
void BM_DecodeB64ZlibHtml_1MiBText(benchmark::State& state) {
  const std::string text = sampleText(kMiB - 100'000);
  const std::string value = EncodeHtmlZlibB64(text).value();
  DecodeChainOf(state, value);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeB64ZlibHtml_1MiBText);

void UnescapeOf(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto s = UnescapeHtml(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_UnescapeHtml_Plain(benchmark::State& state) { UnescapeOf(state, std::string(kMiB, 'a')); }
BENCHMARK(BM_UnescapeHtml_Plain);

void BM_UnescapeHtml_EscapedText(benchmark::State& state) { UnescapeOf(state, EscapeHtml(sampleText(kMiB))); }
BENCHMARK(BM_UnescapeHtml_EscapedText);

// The costliest inputs for the name lookup: long names, matched or almost.
void BM_UnescapeHtml_LongNames(benchmark::State& state) {
  std::string text;
  while (text.size() < kMiB) text += "&CounterClockwiseContourIntegral;&CounterClockwiseContourIntegrax;&notinva";
  UnescapeOf(state, text);
}
BENCHMARK(BM_UnescapeHtml_LongNames);

void BM_UnescapeHtml_Ampersands(benchmark::State& state) { UnescapeOf(state, std::string(kMiB, '&')); }
BENCHMARK(BM_UnescapeHtml_Ampersands);

void BM_EncodePosition(benchmark::State& state) {
  int64_t change = 0;
  for (auto _ : state) {
    auto value = EncodePosition(++change, 4096, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_EncodePosition);

}  // namespace
