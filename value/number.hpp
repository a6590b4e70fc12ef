// Numbers read from text. Every reader of the system (JSON, literal syntax, the template
// engine's literals and filters) turns text into a number here, always in the C locale: a host
// that calls setlocale(LC_ALL, "") in a decimal-comma locale reads "1.5" as 1.5 all the same.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "value/value.hpp"

namespace value {

namespace detail {
// 10^0 .. 10^19, every power of ten a 64-bit integer holds
inline constexpr uint64_t kPow10[20] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000,
                                        10000000000000000,
                                        100000000000000000,
                                        1000000000000000000,
                                        10000000000000000000u};
// 10^0 .. 10^22 as doubles, every power of ten a double holds exactly
inline constexpr double kPow10Double[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace detail

// The double nearest to a decimal numeral its reader has checked: an optional sign, digits
// with at most one point, an optional exponent (no underscores, no spaces). Out of range gives
// the infinity or the signed zero, as Python's readers do.
double decimal_to_double(std::string_view numeral);

// Python's float(text): white space around, Unicode decimal digits, single underscores
// between digits, "inf", "infinity" and "nan" in any case with an optional sign.
// InvalidValue "could not convert string to float: '1,5'" for anything else.
double float_from_text(std::string_view text);

// Python's int(text, base), base 0 or 2 to 36: white space around, a sign, the prefix of the
// base (0x, 0o, 0b; base 0 takes the base from it and refuses leading zeros), single
// underscores between digits, Unicode decimal digits. InvalidValue with Python's messages:
// "invalid literal for int() with base 10: 'x'", the base range and the 4300-digit limit.
Int int_from_text(std::string_view text, int64_t base = 10);

// |x| rounded half to even at `places` decimal places, as the integer |x| * 10^places: the
// digits "%.*f" prints, without the point and the sign. It works on the exact binary value,
// as printf and Python's round() do. False, with nothing set, for a NaN or infinity, for
// places outside 0..19, or when the integer would not fit in 64 bits: the caller then takes
// its general way.
// Inline: the fixed-notation fast paths of % and round call it once a number.
inline bool fixed_digits(double x, int places, uint64_t& digits) {
  if (places < 0 || places > 19 || !std::isfinite(x)) return false;
  __extension__ typedef unsigned __int128 U128;
  // |x| = m * 2^e with m below 2^53.
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e = -1074;
  if (biased != 0) {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  const U128 scaled = static_cast<U128>(m) * detail::kPow10[places];  // below 2^117
  if (e < 0 && (scaled >> 64) == 0) {
    // The common case, a product within 64 bits: the same rounding in single words.
    const auto s = static_cast<uint64_t>(scaled);
    const int k = -e;
    if (k > 64) {
      digits = 0;  // below half a unit
    } else if (k == 64) {
      digits = s > uint64_t{1} << 63;  // a tie rounds to the even 0
    } else {
      const uint64_t q = s >> k, rest = s & ((uint64_t{1} << k) - 1);
      const uint64_t half = uint64_t{1} << (k - 1);
      digits = q + (rest > half || (rest == half && (q & 1) != 0));
    }
    return true;
  }
  U128 q = 0;
  if (e >= 0) {
    if (e > 10) return false;  // |x| of 2^63 or more
    q = scaled << e;
  } else if (-e < 128) {
    const int k = -e;
    q = scaled >> k;
    const U128 rest = scaled - (q << k);
    const U128 half = static_cast<U128>(1) << (k - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }  // else below half a unit: 0
  if (q > UINT64_MAX) return false;
  digits = static_cast<uint64_t>(q);
  return true;
}

namespace detail {
// "00" .. "99", two digits a lookup.
inline constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// The last `count` decimal digits of v (zeros in front as needed) written to end from the
// right, two at a time; returns end.
inline char* write_digits(char* end, uint64_t v, size_t count) {
  char* t = end;
  for (; count >= 2; count -= 2) {
    t -= 2;
    std::memcpy(t, kDigitPairs.data() + 2 * (v % 100), 2);
    v /= 100;
  }
  if (count > 0) *--t = static_cast<char>('0' + v % 10);
  return end;
}

// digits / 10^places (places 0..19) in fixed notation, without a sign: the whole digits ("0"
// when there are none), then a point and `places` digits when places > 0. The writer of
// "%.*f", of '{:.Nf}' and of repr's positional floats.
struct FixedText {
  FixedText(uint64_t digits, size_t places)
      : whole(digits / kPow10[places]), frac(digits % kPow10[places]), places(places) {}
  size_t size() const {
    size_t whole_digits = 1;
    while (whole_digits < 20 && whole >= kPow10[whole_digits]) ++whole_digits;
    return whole_digits + (places > 0 ? places + 1 : 0);
  }
  // Writes at out (room for size() bytes); returns the end.
  char* write(char* out) const {
    out = std::to_chars(out, out + 20, whole).ptr;
    if (places == 0) return out;
    *out++ = '.';
    return write_digits(out + places, frac, places);
  }

  uint64_t whole, frac;
  size_t places;
};
}  // namespace detail

// Python's repr of x written at out (room for 32 bytes), for the common floats whose shortest
// digits are few: x = m / 10^f with m below 2^50 and the positional layout. The end of what
// was written, or null for the rest (NaN, infinities, long digits, the exponent layout), which
// the caller formats the general way.
char* short_float_repr(double x, char* out);

}  // namespace value
