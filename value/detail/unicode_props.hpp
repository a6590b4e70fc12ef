// Character properties as Python 3.11 sees them (Unicode 14.0), for code inside the library.
#pragma once

namespace value::detail {

// str.isprintable() of one code point: false for the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs (except U+0020), and for code points assigned after Unicode 14.0.
bool printable(char32_t cp);

// True when the code point was assigned after Unicode 14.0: Python 3.11 treats it as
// unassigned (category Cn) even where ICU knows it.
bool newer_than_python(char32_t cp);

}  // namespace value::detail
