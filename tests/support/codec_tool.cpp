// A test helper that runs one text codec of the bookmark fields over many
// inputs in one process:
//
//   markferry_codec_tool unescape   UnescapeHtml of each input
//   markferry_codec_tool escape     EscapeHtml of each input
//   markferry_codec_tool encode     EncodeHtmlZlibB64 of each input
//
// Standard input holds the inputs, each as a 4-byte little-endian length and
// that many bytes; standard output gets the outputs in the same framing, in
// the same order. Exit status: 0 done, 1 failure (message on standard error),
// 2 usage.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "bookmarks/encoder.hpp"
#include "platform/process.hpp"

namespace {

bool readExactly(std::string& buf, size_t n) {
  buf.resize(n);
  return std::fread(buf.data(), 1, n, stdin) == n;
}

bool writeFramed(std::string_view bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  const unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return std::fwrite(header, 1, 4, stdout) == 4 && std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc == 2 ? argv[1] : "";
  if (command != "unescape" && command != "escape" && command != "encode") {
    std::fputs("usage: markferry_codec_tool unescape|escape|encode < framed inputs\n", stderr);
    return 2;
  }
  // Lengths and inputs are bytes: no line-end translation on Windows.
  mf::platform::prepareStdio();
  std::string input;
  while (true) {
    unsigned char header[4];
    const size_t got = std::fread(header, 1, 4, stdin);
    if (got == 0 && std::feof(stdin)) break;
    if (got != 4) {
      std::fputs("truncated input\n", stderr);
      return 1;
    }
    const uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    if (!readExactly(input, n)) {
      std::fputs("truncated or unreadable input\n", stderr);
      return 1;
    }
    std::string output;
    if (command == "unescape") {
      output = mf::bookmarks::UnescapeHtml(input);
    } else if (command == "escape") {
      output = mf::bookmarks::EscapeHtml(input);
    } else {
      auto encoded = mf::bookmarks::EncodeHtmlZlibB64(input);
      if (!encoded) {
        std::fprintf(stderr, "%s\n", encoded.error().message().c_str());
        return 1;
      }
      output = std::move(*encoded);
    }
    if (!writeFramed(output)) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
