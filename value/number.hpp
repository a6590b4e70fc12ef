// Numbers read from text. Every reader of the system (JSON, literal syntax, the template
// engine's literals and filters) turns text into a number here, always in the C locale: a host
// that calls setlocale(LC_ALL, "") in a decimal-comma locale reads "1.5" as 1.5 all the same.
#pragma once

#include <cstdint>
#include <string_view>

#include "value/value.hpp"

namespace value {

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
bool fixed_digits(double x, int places, uint64_t& digits);

// Python's repr of x written at out (room for 32 bytes), for the common floats whose shortest
// digits are few: x = m / 10^f with m below 2^50 and the positional layout. The end of what
// was written, or null for the rest (NaN, infinities, long digits, the exponent layout), which
// the caller formats the general way.
char* short_float_repr(double x, char* out);

}  // namespace value
