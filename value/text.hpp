// The text rules of the system, one implementation each. Case mapping and character properties
// follow Python 3.11 (Unicode 14.0): characters assigned later are treated as unassigned.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace value::text {

// The 29 white-space code points, used for strip and for every "\s".
bool is_space(char32_t cp);
// Python's str.isprintable() for one code point (the table repr uses).
bool is_printable(char32_t cp);

std::string_view strip(std::string_view s);  // white space at both ends
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// Cut at a separator: non-overlapping, left to right; n occurrences give n + 1 pieces.
std::vector<std::string_view> cut(std::string_view s, std::string_view sep);
// Python's str.splitlines(): the listed breaks, "\r\n" as one, no empty last line.
std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends = false);
// Python's str.lower(), str.upper(), str.capitalize(), str.title(), str.swapcase(),
// str.casefold(): the full Unicode mappings (U+0130 lowers to two code points, final sigma).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string capitalize(std::string_view s);
std::string title(std::string_view s);
std::string swapcase(std::string_view s);
std::string casefold(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);  // true for ""
bool starts_with(std::string_view s, std::string_view prefix);
size_t length(std::string_view s);  // code points
// Python's s[start:stop:step] on code points, with Python's index clamping. step != 0.
std::string slice(std::string_view s, long long start, long long stop, long long step = 1);
// Character classes as Python's str methods define them, per code point.
bool is_alpha(char32_t cp);
bool is_digit(char32_t cp);
bool is_decimal(char32_t cp);
bool is_numeric(char32_t cp);
bool is_alnum(char32_t cp);
bool is_lower_cased(char32_t cp);  // has a lower-case property (for str.islower)
bool is_upper_cased(char32_t cp);
bool is_identifier_start(char32_t cp);
bool is_identifier_continue(char32_t cp);

// ASCII alone, for the fast paths: not <cctype>, which follows the host's locale (a Turkish one
// lowers 'I' to a dotless i).
// Read eight bytes at a time (overlapping at the end).
inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t any = 0;
  if (n >= 8) {
    uint64_t w;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      any |= w;
    }
    std::memcpy(&w, p + n - 8, 8);
    any |= w;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    any = a | b;
  } else {
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  }
  return (any & 0x8080808080808080u) == 0;
}
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The ASCII branches of lower (and casefold), upper and capitalize, for callers that build the
// result in room of their own: the n ASCII bytes at s mapped into out (which may be s). Plain
// loops, which the compiler turns into vector code.
inline void ascii_lower_into(const char* s, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) out[i] = ascii_lower(s[i]);
}
inline void ascii_upper_into(const char* s, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) out[i] = ascii_upper(s[i]);
}
inline void ascii_capitalize_into(const char* s, size_t n, char* out) {
  if (n == 0) return;
  out[0] = ascii_upper(s[0]);
  ascii_lower_into(s + 1, n - 1, out + 1);
}

}  // namespace value::text
