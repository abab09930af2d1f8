// Properties of single Unicode code points, from the character tables that the
// platform provides (libunistring on POSIX systems, the national-language
// support of Windows). Code points are scalar values: 0..0x10FFFF without the
// surrogates.
#pragma once

#include <cstdint>

namespace mf::platform {

// The simple (one-to-one, locale-independent) lower-case mapping of a code
// point; the code point itself when it has none.
uint32_t simpleLowercase(uint32_t cp);

// Whether the code point is a graphic character: a letter, mark, number,
// punctuation or symbol (general categories L, M, N, P and S). Spaces,
// controls, format characters, private-use and unassigned code points are not.
bool isGraphic(uint32_t cp);

}  // namespace mf::platform
