#include <windows.h>

#include "platform/unicode.hpp"

namespace mf::platform {
namespace {

bool isScalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// The UTF-16 form of a scalar value; returns the number of code units.
int toUtf16(uint32_t cp, wchar_t (&out)[2]) {
  if (cp < 0x10000) {
    out[0] = static_cast<wchar_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

}  // namespace

uint32_t simpleLowercase(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
  if (!isScalar(cp)) return cp;
  wchar_t in[2];
  const int n = toUtf16(cp, in);
  wchar_t out[4];
  // The invariant locale with linguistic casing: Unicode's default mapping,
  // free of the user's language (no Turkish dotless i).
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, in, n, out, 4,
                                  nullptr, nullptr, 0);
  // A mapping that changes the number of code units is no simple one.
  if (got != n) return cp;
  uint32_t lower = 0;
  if (got == 1) {
    lower = out[0];
  } else {
    if (out[0] < 0xD800 || out[0] > 0xDBFF || out[1] < 0xDC00 || out[1] > 0xDFFF) return cp;
    lower = 0x10000 + ((static_cast<uint32_t>(out[0]) - 0xD800) << 10) + (static_cast<uint32_t>(out[1]) - 0xDC00);
  }
  return isScalar(lower) ? lower : cp;
}

bool isGraphic(uint32_t cp) {
  if (!isScalar(cp)) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;  // noncharacters
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;            // private use
  if (cp > 0xFFFF) {
    // Windows classifies UTF-16 code units, which says nothing about a code
    // point past U+FFFF. Graphic characters are assigned in planes 1 to 3
    // and, in plane 14, as the variation selectors; the rest of plane 14 are
    // format characters (tags), and the planes between are unassigned.
    return cp < 0x40000 || (cp >= 0xE0100 && cp <= 0xE01EF);
  }
  const wchar_t unit = static_cast<wchar_t>(cp);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return false;
  return (type & C1_DEFINED) != 0 && (type & (C1_CNTRL | C1_SPACE)) == 0;
}

}  // namespace mf::platform
