/*
 * Turns field values of bookmark records into their transported text and back by chaining HTML
 * escaping, a zlib stream and base64. Both zlib loops share two helpers, one handing over the next
 * slice of input and one pointing zlib at free output, and count the bytes written themselves,
 * because the output string is resized ahead of its contents. The first step that fails ends a
 * chain with its error; building a position document turns such an error into an empty string.
 */
#include "bookmarks/encoder.hpp"

#include <algorithm>
#include <climits>

#define ZLIB_CONST
#include <zlib.h>

#include "common/jsonwriter.hpp"
#include "config/diag.hpp"

namespace mf::bookmarks {
namespace {

constexpr int kCompressionLevel = 6;
// zlib counts in uInt; longer inputs and outputs are handed over in slices.
constexpr size_t kMaxSlice = UINT_MAX;
constexpr size_t kMinGrowth = 16 * 1024;

Error zlibError(std::string_view what, const z_stream& z, int rc) {
  std::string message = "zlib: " + std::string(what);
  if (z.msg != nullptr) {
    message += ": ";
    message += z.msg;
  } else {
    message += " (" + std::to_string(rc) + ")";
  }
  return Error::make(std::move(message));
}

// Hands zlib the next slice of input once it has taken the previous one.
void feed(z_stream& z, std::string_view& rest) {
  if (z.avail_in != 0 || rest.empty()) return;
  const size_t n = std::min(rest.size(), kMaxSlice);
  z.next_in = reinterpret_cast<const Bytef*>(rest.data());
  z.avail_in = static_cast<uInt>(n);
  rest.remove_prefix(n);
}

// Points zlib at free space at the end of out, growing it when full; used
// counts the bytes of out written so far.
void makeRoom(z_stream& z, std::string& out, size_t used) {
  // From 16 KiB on the buffer doubles, so a long output costs few copies: an empty string grows to
  // 16384 bytes, then 32768, then 65536. A resize can move the bytes, which is why next_out is set
  // again on each call.
  if (used == out.size()) out.resize(used + std::max(kMinGrowth, used));
  z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
  z.avail_out = static_cast<uInt>(std::min(out.size() - used, kMaxSlice));
}

}  // namespace

std::string EncodeB64(std::string_view bytes) { return base64::encode(bytes); }

base64::Decoded DecodeB64(std::string_view text) { return base64::decodePrefix(text); }

Result<std::string> EncodeZlib(std::string_view bytes) {
  z_stream z{};
  if (int rc = deflateInit(&z, kCompressionLevel); rc != Z_OK) return zlibError("cannot start compressing", z, rc);

  std::string out;
  // A first guess that often spares a resize: 1000 bytes of input get 1000 + 1 + 64 = 1065. Larger
  // guesses stop at 16 KiB and makeRoom does the rest.
  out.resize(std::min<size_t>(bytes.size() + bytes.size() / 1000 + 64, kMinGrowth));
  std::string_view rest = bytes;
  size_t used = 0;
  size_t fed = 0;
  Error err;
  while (true) {
    const uInt before = z.avail_in;
    feed(z, rest);
    fed += z.avail_in - before;
    makeRoom(z, out, used);
    const uInt room = z.avail_out;
    // Z_FINISH goes out together with the last slice and is repeated until zlib reports
    // Z_STREAM_END. Empty input finishes at once and still gives a complete stream.
    const int rc = deflate(&z, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    used += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that this call could make no progress; the next round brings fresh
    // room.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = zlibError("cannot compress", z, rc);
      break;
    }
  }
  const size_t accepted = fed - z.avail_in;
  deflateEnd(&z);
  diag::log().info("zlib: the compressor accepted {} input bytes", accepted);
  if (err) return err;
  out.resize(used);
  return out;
}

Result<std::string> DecodeZlib(std::string_view stream) {
  z_stream z{};
  if (int rc = inflateInit(&z); rc != Z_OK) return zlibError("cannot start inflating", z, rc);

  std::string out;
  std::string_view rest = stream;
  size_t used = 0;
  Error err;
  while (true) {
    feed(z, rest);
    makeRoom(z, out, used);
    const uInt room = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    used += room - z.avail_out;
    // Tested before the end of the stream, so a stream that finishes just above the limit is
    // refused too. Exactly 1048576 bytes pass, one more does not.
    if (used > kMaxInflatedSize) {
      err = Error::make("zlib: inflated data larger than " + std::to_string(kMaxInflatedSize) + " bytes");
      break;
    }
    if (rc == Z_STREAM_END) break;  // whatever follows the trailer is not read
    if (rc == Z_OK) continue;
    if (rc == Z_NEED_DICT) {
      err = Error::make("zlib: the stream asks for a preset dictionary");
    } else if (rc == Z_BUF_ERROR) {
      // Room to write and nothing left to read: the stream stops short.
      err = Error::make("zlib: unexpected end of stream");
    } else {
      err = zlibError("corrupt stream", z, rc);
    }
    break;
  }
  inflateEnd(&z);
  if (err) return err;
  out.resize(used);
  return out;
}

Result<std::string> EncodeHtmlZlibB64(std::string_view text) {
  auto stream = EncodeZlib(EscapeHtml(text));
  if (!stream) return stream.error();
  return EncodeB64(*stream);
}

Result<std::string> DecodeB64ZlibHtml(std::string_view text) {
  base64::Decoded decoded = DecodeB64(text);
  if (decoded.error) return decoded.error;
  auto inflated = DecodeZlib(decoded.bytes);
  if (!inflated) return inflated.error();
  return UnescapeHtml(*inflated);
}

std::string EncodePosition(int64_t changeId, int64_t sortValue, std::string_view deviceIdentifier) {
  std::string document = R"({"default":{"sortValues":[{"changeID":)";
  document += std::to_string(changeId);
  document += R"(,"sortValue":)";
  document += std::to_string(sortValue);
  document += R"(,"deviceIdentifier":)";
  json::appendString(document, deviceIdentifier);
  document += "}]}}";
  // The caller sees a failed encoding as an empty value, not as an error.
  return EncodeHtmlZlibB64(document).valueOr(std::string());
}

}  // namespace mf::bookmarks
