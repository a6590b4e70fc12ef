/*
 * Converts between UTF-8 and code points, with one decoder, decode_one, behind both strict and
 * lenient reading. It reports a fault through its results instead of throwing, so next() and
 * check() can raise an error, valid() can return false and next_lenient() can fall back to a
 * single byte. length() does not decode, so its count matches decode() only for valid text.
 * append() refuses surrogates and values past U+10FFFF, so encode() writes only what the decoder
 * accepts.
 */
#include "value/utf8.hpp"

#include <cstdio>

#include "value/error.hpp"

namespace value::utf8 {
namespace {

// Python's wording: the bad range covers the lead byte and the continuation bytes accepted
// before the fault.
[[noreturn]] void fail(std::string_view s, size_t pos, size_t count, const char* why) {
  char buf[128];
  if (count <= 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(s[pos]), pos, why);
  } else {
    // The end of the range is inclusive: pos 3 with count 2 prints 3-4.
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", pos,
                  pos + count - 1, why);
  }
  throw UnicodeError(buf);
}

// Decodes one code point starting at s[i]; returns the number of bytes, or 0 for malformed
// input (setting why and the count of bytes accepted before the fault). Overlong forms,
// surrogates and code points past U+10FFFF are malformed.
size_t decode_one(std::string_view s, size_t i, char32_t& cp, const char*& why, size_t& count) {
  // Needs i < s.size(), since only the continuation bytes are checked against the end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  char32_t lo = 0x80;  // smallest allowed second byte
  char32_t hi = 0xBF;  // largest allowed second byte
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the invalid start
  // bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    // After E0, a second byte below A0 would be overlong (under U+0800); after ED, one above 9F
    // would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    // Likewise F0 needs 90 or more to reach U+10000, and F4 8F is the last pair within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    why = "invalid start byte";
    count = 1;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      why = "unexpected end of data";
      count = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      why = "invalid continuation byte";
      count = k;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

}  // namespace

char32_t next(std::string_view s, size_t& i) {
  char32_t cp;
  const char* why = nullptr;
  size_t count = 0;
  const size_t n = decode_one(s, i, cp, why, count);
  // i still marks the lead byte here, and the caller's index stays unmoved when this throws.
  if (n == 0) fail(s, i, count, why);
  i += n;
  return cp;
}

char32_t next_lenient(std::string_view s, size_t& i) {
  char32_t cp;
  const char* why = nullptr;
  size_t count = 0;
  const size_t n = decode_one(s, i, cp, why, count);
  // Steps one byte, not count, so bytes after a cut sequence are read again on their own.
  if (n == 0) return static_cast<unsigned char>(s[i++]);
  i += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Tested before the first push_back, so a refused code point leaves out unchanged.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "a text cannot hold the lone surrogate U+%04X",
                    static_cast<unsigned>(cp));
      throw UnicodeError(buf);
    }
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "code point 0x%X is beyond U+10FFFF", static_cast<unsigned>(cp));
    throw UnicodeError(buf);
  }
}

namespace {
// Offset of the first malformed sequence, or s.size().
size_t first_invalid(std::string_view s, const char*& why, size_t& count) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = decode_one(s, i, cp, why, count);
    if (n == 0) return i;
    i += n;
  }
  return i;
}
}  // namespace

bool valid(std::string_view s) {
  const char* why = nullptr;
  size_t count = 0;
  return first_invalid(s, why, count) == s.size();
}

void check(std::string_view s) {
  const char* why = nullptr;
  size_t count = 0;
  const size_t at = first_invalid(s, why, count);
  if (at != s.size()) fail(s, at, count, why);
}

size_t length(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), one per code point.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Enough for any input, as a code point takes at least one byte.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(next(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t cp : s) append(out, cp);
  return out;
}

}  // namespace value::utf8
