/*
 * Turns one backslash escape of a string, bytes or unicode-escape text into characters appended to
 * the caller's output. The character after the backslash picks the case; numeric escapes and names
 * become a code point, which is then written according to the mode. A named escape is first cut
 * out at its closing brace, then looked up among the aliases and after that in ICU. The returned
 * record says where reading goes on and carries any fault or lone surrogate, so nothing is thrown
 * here for a bad escape.
 */
#include "value/escape.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "value/detail/unicode_props.hpp"
#include "value/utf8.hpp"

namespace value::escape {
namespace {

// The table of these must be sorted by name in byte order, in upper case, because it is binary
// searched with an upper-cased key.
struct NameAlias {
  const char* name;
  char32_t cp;
};
#include "value/detail/name_aliases.inc"

bool is_hex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid only after is_hex. Setting bit 0x20 folds case: 'F' (0x46) becomes 'f' (0x66), giving 15.
int hex_value(int c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Only s is folded, so the prefix must already be upper case.
bool starts_with_nocase(std::string_view s, std::string_view upper_prefix) {
  if (s.size() < upper_prefix.size()) return false;
  for (size_t i = 0; i < upper_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper_prefix[i]) return false;
  }
  return true;
}

// The end of the name of a \N{ whose name starts at s[b]: the index of its '}', or of the
// character that stops the search (s.size() when none).
size_t name_end(std::string_view s, size_t b, Mode mode) {
  if (mode == Mode::UnicodeEscape) return std::min(s.find('}', b), s.size());
  // Stops at most 129 characters in, so an unclosed brace does not scan the whole text. A
  // 129-character name still reaches its '}' and is then refused as unknown; a longer one counts
  // as malformed.
  size_t e = b;
  while (e < s.size() && e - b <= 128 && s[e] != '}' && s[e] != '\n') ++e;
  return e;
}

}  // namespace

// Case is folded for aliases and ordinary names. Empty, overlong and non-ASCII names give nullopt
// before any lookup.
std::optional<char32_t> code_point_named(std::string_view name) {
  if (name.empty() || name.size() > 128) return std::nullopt;
  std::string up;
  up.reserve(name.size());
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  auto alias =
      std::lower_bound(std::begin(kNameAliases), std::end(kNameAliases), up,
                       [](const NameAlias& a, const std::string& k) { return a.name < k; });
  if (alias != std::end(kNameAliases) && up == alias->name) return alias->cp;
  // Python matches these algorithmic names exactly, in upper case only.
  if (starts_with_nocase(name, "HANGUL SYLLABLE ")) {
    if (name != up) return std::nullopt;
  } else if (starts_with_nocase(name, "CJK UNIFIED IDEOGRAPH-")) {
    if (name.substr(0, 22) != "CJK UNIFIED IDEOGRAPH-") return std::nullopt;
    std::string_view hex = name.substr(22);
    if (hex.size() != 4 && hex.size() != 5) return std::nullopt;
    UChar32 v = 0;
    for (char c : hex) {
      if (!(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'F')) return std::nullopt;
      v = v * 16 + hex_value(c);
    }
    char buf[64];
    UErrorCode err = U_ZERO_ERROR;
    // Asks ICU for the name of the code point to confirm the digits: 4E00 is an ideograph, while
    // 0041 comes back as a Latin letter and is refused.
    int32_t len = u_charName(v, U_UNICODE_CHAR_NAME, buf, sizeof buf, &err);
    if (U_FAILURE(err) || len < 22 || std::strncmp(buf, "CJK UNIFIED IDEOGRAPH-", 22) != 0 ||
        detail::newer_than_python(static_cast<char32_t>(v))) {
      return std::nullopt;
    }
    return static_cast<char32_t>(v);
  } else if (starts_with_nocase(name, "TANGUT IDEOGRAPH-")) {
    return std::nullopt;  // Python has no algorithmic names for these
  }
  UErrorCode err = U_ZERO_ERROR;
  UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, up.c_str(), &err);
  if (U_FAILURE(err) || c < 0 || detail::newer_than_python(static_cast<char32_t>(c))) {
    return std::nullopt;
  }
  return static_cast<char32_t>(c);
}

Decoded decode_other(std::string_view s, size_t i, std::string& out, Mode mode) {
  const size_t n = s.size();
  // Past the end this gives -1, which fails every digit test, so truncated escapes need no
  // separate bounds checks.
  auto at = [&](size_t k) { return k < n ? static_cast<unsigned char>(s[k]) : -1; };
  const bool bytes = mode == Mode::Bytes;
  const int d = at(i + 1);
  Decoded r;
  r.end = i + 2;
  // Bytes keep the low eight bits: \777 is 511 and becomes 0xFF, while in text it is U+01FF. A
  // surrogate is only flagged, with nothing appended.
  auto put = [&](char32_t cp) {
    if (bytes) {
      out += static_cast<char>(cp & 0xFF);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      r.surrogate = true;
    } else {
      utf8::append(out, cp);
    }
  };
  auto fault = [&](const char* what) {
    r.fault = what;
    return r;
  };
  switch (d) {
    // A backslash before a line feed joins the lines: both are consumed and nothing is appended.
    case '\n':
      return r;
    case '\\':
    case '\'':
    case '"':
      out += static_cast<char>(d);
      return r;
    case 'a':
      out += '\a';
      return r;
    case 'b':
      out += '\b';
      return r;
    case 'f':
      out += '\f';
      return r;
    case 'n':
      out += '\n';
      return r;
    case 'r':
      out += '\r';
      return r;
    case 't':
      out += '\t';
      return r;
    case 'v':
      out += '\v';
      return r;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      char32_t v = 0;
      size_t k = i + 1;
      // Takes one to three octal digits: \1018 gives 'A' (65) and leaves the 8 as plain text.
      for (int m = 0; m < 3 && at(k) >= '0' && at(k) <= '7'; ++m, ++k) v = v * 8 + (at(k) - '0');
      put(v);
      r.end = k;
      return r;
    }
    case 'x':
      if (!is_hex(at(i + 2)) || !is_hex(at(i + 3))) {
        return fault(bytes ? "invalid \\x escape" : "truncated \\xXX escape");
      }
      put(static_cast<char32_t>(hex_value(at(i + 2)) * 16 + hex_value(at(i + 3))));
      r.end = i + 4;
      return r;
    case 'u':
    case 'U': {
      // Bytes have no such escape, so the backslash is kept as it stands.
      if (bytes) break;
      const int len = d == 'u' ? 4 : 8;
      char32_t v = 0;
      for (int k = 0; k < len; ++k) {
        const int h = at(i + 2 + static_cast<size_t>(k));
        if (!is_hex(h)) {
          return fault(d == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
        }
        v = v * 16 + static_cast<char32_t>(hex_value(h));
      }
      if (v > 0x10FFFF) return fault("illegal Unicode character");
      put(v);
      r.end = i + 2 + static_cast<size_t>(len);
      return r;
    }
    case 'N': {
      if (bytes) break;
      if (at(i + 2) != '{') return fault("malformed \\N character escape");
      const size_t b = i + 3, e = name_end(s, b, mode);
      if (e >= n || s[e] != '}' || e == b) return fault("malformed \\N character escape");
      std::optional<char32_t> cp = code_point_named(s.substr(b, e - b));
      if (!cp) return fault("unknown Unicode character name");
      put(*cp);
      r.end = e + 1;
      return r;
    }
    default:
      break;
  }
  // No escape: the backslash stays.
  out += '\\';
  // Only the backslash is consumed; the caller reads the next character as ordinary text.
  r.end = i + 1;
  if (mode == Mode::UnicodeEscape && d >= 0x80) {
    // backslashreplace spelled the character out, and the backslash escaped its backslash.
    static constexpr char kDigits[] = "0123456789abcdef";
    const char32_t cp = utf8::next_lenient(s, r.end);
    const int width = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
    out += width == 2 ? 'x' : width == 4 ? 'u' : 'U';
    for (int k = width - 1; k >= 0; --k) out += kDigits[(cp >> (4 * k)) & 0xF];
  }
  return r;
}

}  // namespace value::escape
