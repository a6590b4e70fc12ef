// Text rules. Case mapping works one code point at a time, as Python's str methods do, with
// ICU supplying the Unicode data; the only context rule is Python's final sigma.
#include "value/text.hpp"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <limits>

#include "value/detail/unicode_props.hpp"
#include "value/error.hpp"
#include "value/utf8.hpp"

namespace value::text {

namespace {

// Python 3.11 knows Unicode 14.0; ICU may know a newer version. A code point assigned later
// must behave as unassigned, or results would depend on the ICU installed.
bool known(char32_t cp) {
  return !detail::newer_than_python(cp);
}

bool has(char32_t cp, UProperty p) {
  return known(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), p);
}

// Modifier letters that Unicode 15.0 made lower case (Other_Lowercase); in 14.0, and so in
// Python 3.11, they are neither lower case nor cased.
bool lowercase_since_15(char32_t cp) {
  return cp == 0x10FC || (cp >= 0xA7F2 && cp <= 0xA7F4) || cp == 0xAB69;
}

bool is_cased(char32_t cp) {
  return has(cp, UCHAR_CASED) && !lowercase_since_15(cp);
}
bool is_case_ignorable(char32_t cp) {
  return has(cp, UCHAR_CASE_IGNORABLE);
}

// A full mapping gives at most three code points (Unicode guarantees it for case mappings).
struct Mapped {
  char32_t cp[3];
  int n = 0;
};

enum class Map { Lower, Upper, Title, Fold };

Mapped map_full(char32_t cp, Map how) {
  Mapped m;
  if (cp < 0x80) {
    char32_t c = cp;
    if ((how == Map::Lower || how == Map::Fold) && c >= 'A' && c <= 'Z') c += 32;
    if ((how == Map::Upper || how == Map::Title) && c >= 'a' && c <= 'z') c -= 32;
    m.cp[0] = c;
    m.n = 1;
    return m;
  }
  // Most code points are unassigned or private: no mapping, and no need to ask ICU.
  int8_t category = u_charType(static_cast<UChar32>(cp));
  if (category == U_UNASSIGNED || category == U_PRIVATE_USE_CHAR || !known(cp)) {
    m.cp[0] = cp;
    m.n = 1;
    return m;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // The root locale: no language-specific rules, as in Python. A single code point has no
  // context, so ICU's own final-sigma rule never applies here.
  switch (how) {
    case Map::Lower:
      len = icu::CaseMap::toLower("", 0, src, src_len, dst, 8, nullptr, err);
      break;
    case Map::Upper:
      len = icu::CaseMap::toUpper("", 0, src, src_len, dst, 8, nullptr, err);
      break;
    case Map::Title:
      len = icu::CaseMap::toTitle("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                                  nullptr, src, src_len, dst, 8, nullptr, err);
      break;
    case Map::Fold:
      len = icu::CaseMap::fold(U_FOLD_CASE_DEFAULT, src, src_len, dst, 8, nullptr, err);
      break;
  }
  if (U_FAILURE(err) || len <= 0) {
    m.cp[0] = cp;
    m.n = 1;
    return m;
  }
  for (int32_t i = 0; i < len && m.n < 3;) {
    UChar32 c;
    U16_NEXT_UNSAFE(dst, i, c);
    m.cp[m.n++] = static_cast<char32_t>(c);
  }
  return m;
}

// Python's rule for U+03A3: final form when a cased letter precedes it (skipping
// case-ignorable characters) and none follows it.
char32_t capital_sigma(const std::u32string& s, size_t i) {
  size_t j = i;
  char32_t c = 0;
  bool found = false;
  while (j > 0) {
    c = s[--j];
    if (!is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  bool final_sigma = found && is_cased(c);
  if (final_sigma && i + 1 < s.size()) {
    size_t k = i + 1;
    for (; k < s.size(); ++k) {
      if (!is_case_ignorable(s[k])) break;
    }
    final_sigma = k == s.size() || !is_cased(s[k]);
  }
  return final_sigma ? U'\u03C2' : U'\u03C3';
}

void put(std::string& out, const Mapped& m) {
  for (int k = 0; k < m.n; ++k) utf8::append(out, m.cp[k]);
}

void put_lower(std::string& out, const std::u32string& s, size_t i) {
  if (s[i] == U'\u03A3') {
    utf8::append(out, capital_sigma(s, i));
  } else {
    put(out, map_full(s[i], Map::Lower));
  }
}

bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The code point ending at s[end) (valid UTF-8 assumed), and where it starts.
char32_t prev(std::string_view s, size_t end, size_t& start) {
  start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
    --start;
  }
  size_t i = start;
  return utf8::next(s, i);
}

bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

int general_category(char32_t cp) {
  return known(cp) ? u_charType(static_cast<UChar32>(cp)) : static_cast<int>(U_UNASSIGNED);
}

int numeric_type(char32_t cp) {
  return known(cp) ? u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE)
                   : U_NT_NONE;
}

}  // namespace

bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_printable(char32_t cp) {
  return detail::printable(cp);
}

// ASCII bytes are their own code points: they are looked at without decoding.
std::string_view lstrip(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_space(c)) break;
      ++i;
      continue;
    }
    size_t j = i;
    if (!is_space(utf8::next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_space(c)) break;
      --end;
      continue;
    }
    size_t start;
    if (!is_space(prev(s, end, start))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) {
  return rstrip(lstrip(s));
}

std::vector<std::string_view> cut(std::string_view s, std::string_view sep) {
  if (sep.empty()) throw InvalidValue("empty separator");
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + sep.size()) {
    pieces.push_back(s.substr(from, at - from));
  }
  pieces.push_back(s.substr(from));
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t cp = utf8::next(s, i);
    if (!is_line_break(cp)) continue;
    if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
    lines.push_back(s.substr(start, (keep_ends ? i : at) - start));
    start = i;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

namespace {
// An ASCII text mapped byte for byte by one of the ascii_*_into branches, into out.
template <void (*Ascii)(const char*, size_t, char*)>
void ascii_mapped(std::string_view s, std::string& out) {
  out.resize(s.size());
  Ascii(s.data(), s.size(), out.data());
}
}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    ascii_mapped<ascii_lower_into>(s, out);
    return out;
  }
  out.reserve(s.size());
  std::u32string cps = utf8::decode(s);
  for (size_t i = 0; i < cps.size(); ++i) put_lower(out, cps, i);
  return out;
}

namespace {
// Each code point mapped on its own (no context, unlike lower()), ASCII text in place.
template <void (*Ascii)(const char*, size_t, char*)>
std::string map_each(std::string_view s, Map map) {
  std::string out;
  if (is_ascii(s)) {
    ascii_mapped<Ascii>(s, out);
    return out;
  }
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) put(out, map_full(utf8::next(s, i), map));
  return out;
}
}  // namespace

std::string upper(std::string_view s) {
  return map_each<ascii_upper_into>(s, Map::Upper);
}

std::string casefold(std::string_view s) {
  return map_each<ascii_lower_into>(s, Map::Fold);
}

std::string capitalize(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {  // "" too
    ascii_mapped<ascii_capitalize_into>(s, out);
    return out;
  }
  out.reserve(s.size());
  std::u32string cps = utf8::decode(s);
  put(out, map_full(cps[0], Map::Title));
  for (size_t i = 1; i < cps.size(); ++i) put_lower(out, cps, i);
  return out;
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool previous_cased = false;
  if (is_ascii(s)) {
    for (char c : s) {
      out.push_back(previous_cased ? ascii_lower(c) : ascii_upper(c));
      previous_cased = ascii_alpha(c);
    }
    return out;
  }
  std::u32string cps = utf8::decode(s);
  for (size_t i = 0; i < cps.size(); ++i) {
    if (previous_cased) {
      put_lower(out, cps, i);
    } else {
      put(out, map_full(cps[i], Map::Title));
    }
    previous_cased = is_cased(cps[i]);
  }
  return out;
}

std::string swapcase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out.push_back(c >= 'a' && c <= 'z' ? ascii_upper(c) : ascii_lower(c));
    return out;
  }
  std::u32string cps = utf8::decode(s);
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (is_upper_cased(c)) {
      put_lower(out, cps, i);
    } else if (is_lower_cased(c)) {
      put(out, map_full(c, Map::Upper));
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

size_t length(std::string_view s) {
  return utf8::length(s);
}

std::string slice(std::string_view s, long long start, long long stop, long long step) {
  if (step == 0) throw InvalidValue("slice step cannot be zero");
  // Byte offsets of every code point, plus the end; Python's clamping then works on indices.
  std::vector<size_t> at;
  at.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    at.push_back(i);
    utf8::next(s, i);
  }
  const long long n = static_cast<long long>(at.size());
  at.push_back(s.size());
  auto clamp = [n, step](long long i) {
    if (i < 0) {
      i += n;
      if (i < 0) i = step < 0 ? -1 : 0;
    } else if (i >= n) {
      i = step < 0 ? n - 1 : n;
    }
    return i;
  };
  long long lo = clamp(start);
  long long hi = clamp(stop);
  std::string out;
  auto piece = [&](long long i) { return s.substr(at[i], at[i + 1] - at[i]); };
  if (step == 1) {
    if (lo < hi) out.assign(s.substr(at[lo], at[hi] - at[lo]));
  } else if (step > 0) {
    for (long long i = lo; i < hi; i += step) out.append(piece(i));
  } else {
    for (long long i = lo; i > hi; i += step) out.append(piece(i));
  }
  return out;
}

bool is_alpha(char32_t cp) {
  if (cp < 0x80) return ascii_alpha(static_cast<char>(cp));
  switch (general_category(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_decimal(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return numeric_type(cp) == U_NT_DECIMAL;
}

bool is_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  int t = numeric_type(cp);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return numeric_type(cp) != U_NT_NONE;
}

bool is_alnum(char32_t cp) {
  return is_alpha(cp) || is_numeric(cp);
}

bool is_lower_cased(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return has(cp, UCHAR_LOWERCASE) && !lowercase_since_15(cp);
}

bool is_upper_cased(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return has(cp, UCHAR_UPPERCASE);
}

bool is_identifier_start(char32_t cp) {
  if (cp < 0x80) return ascii_alpha(static_cast<char>(cp)) || cp == '_';
  return has(cp, UCHAR_XID_START);
}

bool is_identifier_continue(char32_t cp) {
  if (cp < 0x80) return ascii_alpha(static_cast<char>(cp)) || cp == '_' || (cp >= '0' && cp <= '9');
  return has(cp, UCHAR_XID_CONTINUE);
}

}  // namespace value::text
