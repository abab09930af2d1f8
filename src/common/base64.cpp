#include "common/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mf::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet of each alphabet character; -1 for every other byte.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

int32_t sextet(char c) { return kTable[static_cast<unsigned char>(c)]; }

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

Error illegalAt(size_t offset) {
  return Error::make("base64: illegal data at input byte " + std::to_string(offset));
}

// Writes the first count bytes of the 24-bit group n at out[at...]; returns
// the offset after them.
size_t putGroup(std::string& out, size_t at, uint32_t n, size_t count) {
  out[at++] = static_cast<char>(n >> 16 & 0xff);
  if (count > 1) out[at++] = static_cast<char>(n >> 8 & 0xff);
  if (count > 2) out[at++] = static_cast<char>(n & 0xff);
  return at;
}

}  // namespace

namespace {

// The two characters of every 12-bit value: a group of three bytes is two
// look-ups (pages near a megabyte are encoded on every answer).
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}
constexpr auto kPairs = makePairs();

}  // namespace

namespace {

// Encodes the size bytes at in into out, a group of three bytes after the
// other, each read whole before its four characters are written: in and out
// may lie in one buffer, out before in (see encodeInPlace).
void encodeGroups(const char* in, char* out, size_t size) {
  const size_t groups = size / 3;
  size_t g = 0;
  // Four bytes read at once while a fourth is there to read (it belongs to
  // the next group, read again there).
  for (; g + 1 < groups; ++g, in += 3, out += 4) {
    uint32_t word;
    std::memcpy(&word, in, 4);
    const uint32_t n = (std::endian::native == std::endian::little ? __builtin_bswap32(word) : word) >> 8;
    std::memcpy(out, kPairs[n >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[n & 0xfff].data(), 2);
  }
  for (; g < groups; ++g, in += 3, out += 4) {
    const uint32_t n = uint32_t{static_cast<unsigned char>(in[0])} << 16 |
                       uint32_t{static_cast<unsigned char>(in[1])} << 8 | static_cast<unsigned char>(in[2]);
    std::memcpy(out, kPairs[n >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[n & 0xfff].data(), 2);
  }
  const size_t rest = size % 3;
  if (rest == 0) return;
  const uint32_t n = uint32_t{static_cast<unsigned char>(in[0])} << 16 |
                     (rest == 2 ? uint32_t{static_cast<unsigned char>(in[1])} << 8 : 0);
  out[0] = kAlphabet[n >> 18 & 63];
  out[1] = kAlphabet[n >> 12 & 63];
  out[2] = rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
  out[3] = '=';
}

}  // namespace

void appendEncoded(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + encodedSize(bytes.size()));
  encodeGroups(bytes.data(), out.data() + start, bytes.size());
}

void encodeInPlace(std::string& buffer, size_t to, size_t from, size_t size) {
  encodeGroups(buffer.data() + from, buffer.data() + to, size);
}

std::string encode(std::string_view bytes) {
  std::string out;
  appendEncoded(out, bytes);
  return out;
}

Decoded decodePrefix(std::string_view text) {
  Decoded d;
  // Room for every group; trimmed to what was written on the way out.
  d.bytes.resize(text.size() / 4 * 3);
  size_t written = 0;
  auto finish = [&](Error error) {
    d.bytes.resize(written);
    d.error = std::move(error);
    return std::move(d);
  };

  const size_t size = text.size();
  size_t i = 0;
  while (true) {
    // Fast path: four alphabet characters in a row.
    while (i + 4 <= size) {
      const int32_t a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), e = sextet(text[i + 3]);
      if ((a | b | c | e) < 0) break;
      written = putGroup(d.bytes, written, static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | e), 3);
      i += 4;
    }

    // One group gathered across line breaks, with its characters' offsets.
    char group[4];
    size_t offsets[4];
    size_t count = 0;
    for (; count < 4 && i < size; ++i) {
      if (isLineBreak(text[i])) continue;
      group[count] = text[i];
      offsets[count++] = i;
    }
    if (count == 0) return finish({});  // the end, after complete groups
    if (count < 4) return finish(illegalAt(size));  // missing padding: the last group is short

    size_t pad = 0;
    if (group[3] == '=') pad = group[2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t k = 0; k < 4 - pad; ++k) {
      const int32_t v = sextet(group[k]);
      if (v < 0) return finish(illegalAt(offsets[k]));
      n = n << 6 | static_cast<uint32_t>(v);
    }
    written = putGroup(d.bytes, written, n << 6 * pad, 3 - pad);
    if (pad == 0) continue;

    // A padded group ends the text; only line breaks may follow.
    for (; i < size; ++i) {
      if (!isLineBreak(text[i])) return finish(illegalAt(i));
    }
    return finish({});
  }
}

std::optional<std::string> decode(std::string_view text) {
  Decoded d = decodePrefix(text);
  if (d.error) return std::nullopt;
  return std::move(d.bytes);
}

void StreamDecoder::group() {
  size_t pad = 0;
  if (group_[3] == '=') pad = group_[2] == '=' ? 2 : 1;
  uint32_t n = 0;
  for (size_t k = 0; k < 4 - pad; ++k) {
    const int32_t v = sextet(group_[k]);
    if (v < 0) {
      failed_ = true;
      return;
    }
    n = n << 6 | static_cast<uint32_t>(v);
  }
  n <<= 6 * pad;
  out_ += static_cast<char>(n >> 16 & 0xff);
  if (pad < 2) out_ += static_cast<char>(n >> 8 & 0xff);
  if (pad < 1) out_ += static_cast<char>(n & 0xff);
  count_ = 0;
  padded_ = pad > 0;
}

void StreamDecoder::feed(std::string_view piece) {
  if (failed_) return;
  // At most this many bytes come of the piece: one reservation per piece.
  out_.reserve(out_.size() + (count_ + piece.size()) / 4 * 3);
  const size_t size = piece.size();
  size_t i = 0;
  while (i < size) {
    // Fast path: whole groups of four alphabet characters.
    while (count_ == 0 && !padded_ && i + 4 <= size) {
      const int32_t a = sextet(piece[i]), b = sextet(piece[i + 1]), c = sextet(piece[i + 2]),
                    e = sextet(piece[i + 3]);
      if ((a | b | c | e) < 0) break;
      const auto n = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | e);
      const char bytes[3] = {static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 8 & 0xff),
                             static_cast<char>(n & 0xff)};
      out_.append(bytes, 3);
      i += 4;
    }
    if (i == size) break;
    const char c = piece[i++];
    if (isLineBreak(c)) continue;
    if (padded_) {
      failed_ = true;
      return;
    }
    group_[count_++] = c;
    if (count_ == 4) {
      group();
      if (failed_) return;
    }
  }
}

}  // namespace mf::base64
