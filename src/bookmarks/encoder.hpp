// The codecs of the encoded fields of CloudKit bookmark records.
//
// A title, URL or image URL travels as the base64 of its bytes (EncodeB64,
// DecodeB64). A position travels as the base64 of a zlib stream of the
// HTML-escaped JSON position document (EncodePosition builds one;
// DecodeB64ZlibHtml reads one back to its JSON text).
//
// Everything works on byte strings in memory and keeps no state. Escaping and
// unescaping look only at ASCII characters, so bytes that are not valid UTF-8
// pass through them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/result.hpp"

namespace mf::bookmarks {

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Cannot fail.
std::string EncodeB64(std::string_view bytes);

// Base64 decoding: padding required, "\r" and "\n" skipped, anything else
// outside the alphabet invalid. On invalid text the error comes with the bytes
// of the complete four-character groups before the first invalid one, which
// callers may keep.
base64::Decoded DecodeB64(std::string_view text);

// One complete zlib stream (RFC 1950) of bytes: deflate level 6, no preset
// dictionary, so it starts with 0x78 0x9C.
Result<std::string> EncodeZlib(std::string_view bytes);

// Inflated content larger than this is refused: a position document is a few
// hundred bytes, and the browser takes no message from the host above 1 MB.
inline constexpr size_t kMaxInflatedSize = size_t{1} << 20;

// The content of one zlib stream with its Adler-32 trailer checked; bytes after
// the end of the stream are ignored. A bad header, a stream that asks for a
// preset dictionary, corrupt or truncated data, a checksum mismatch and content
// above kMaxInflatedSize are errors, with no bytes.
Result<std::string> DecodeZlib(std::string_view stream);

// Replaces, in one pass, exactly "&" "'" "<" ">" and the double quote by
// "&amp;" "&#39;" "&lt;" "&gt;" "&#34;".
std::string EscapeHtml(std::string_view text);

// Replaces every character reference by the characters it stands for, as the
// HTML tokenizer does in text content: named references from the standard's
// table (the longest name that matches; only the legacy names may go without
// ";"), decimal "&#65;" and hexadecimal "&#x41;" references (";" optional),
// with 0, surrogates and numbers above U+10FFFF giving U+FFFD and 0x80-0x9F
// read as Windows-1252. Anything that is not a reference is left as written.
// Linear in the length of the text.
std::string UnescapeHtml(std::string_view text);

// EscapeHtml, then EncodeZlib, then EncodeB64.
Result<std::string> EncodeHtmlZlibB64(std::string_view text);

// DecodeB64, then DecodeZlib, then UnescapeHtml. The first step that fails
// gives the error, with no bytes.
Result<std::string> DecodeB64ZlibHtml(std::string_view text);

// The position field value for a record: the compact JSON document
// {"default":{"sortValues":[{"changeID":C,"sortValue":S,"deviceIdentifier":"D"}]}}
// through EncodeHtmlZlibB64. Empty if encoding fails.
std::string EncodePosition(int64_t changeId, int64_t sortValue, std::string_view deviceIdentifier);

}  // namespace mf::bookmarks
