/*
 * Answers both questions from libunistring's tables; a code point is graphic when one of five
 * major general categories, tested in turn, contains it.
 */
#include <unicase.h>
#include <unictype.h>

#include "platform/unicode.hpp"

namespace mf::platform {

uint32_t simpleLowercase(uint32_t cp) { return uc_tolower(cp); }

bool isGraphic(uint32_t cp) {
  return uc_is_general_category(cp, UC_CATEGORY_L) || uc_is_general_category(cp, UC_CATEGORY_M) ||
         uc_is_general_category(cp, UC_CATEGORY_N) || uc_is_general_category(cp, UC_CATEGORY_P) ||
         uc_is_general_category(cp, UC_CATEGORY_S);
}

}  // namespace mf::platform
