/*
 * Decides which code points a repr can show unescaped, using ICU's character categories and ages.
 */
#include "value/detail/unicode_props.hpp"

#include <unicode/uchar.h>

namespace value::detail {

bool newer_than_python(char32_t cp) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  // age[0] is the major Unicode version that introduced cp: 14.0 passes, 15.0 is newer.
  return age[0] > 14;
}

bool printable(char32_t cp) {
  // ASCII is settled first, so the plain space is printable although its category is refused
  // below.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  if (cp > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return !newer_than_python(cp);
  }
}

}  // namespace value::detail
