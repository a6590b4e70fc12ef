// Algebraic laws of Int over arbitrary operands, across the fast path and the big form: any
// disagreement between the two forms, or undefined behaviour at their border, aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "value/value.hpp"

namespace {

using value::Int;

void require(bool ok) {
  if (!ok) std::abort();
}

// An integer from up to 24 bytes: the first byte gives the sign, the rest the magnitude.
Int take(const uint8_t*& p, const uint8_t* end) {
  if (p == end) return Int(0);
  const bool negative = (*p & 1) != 0;
  const size_t n = std::min<size_t>(static_cast<size_t>(*p >> 3), static_cast<size_t>(end - p - 1));
  ++p;
  static const char hex[] = "0123456789abcdef";
  std::string digits = negative ? "-0" : "0";
  for (size_t k = 0; k < n; ++k, ++p) {
    digits.push_back(hex[*p >> 4]);
    digits.push_back(hex[*p & 15]);
  }
  return Int::parse(digits, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const Int a = take(p, end);
  const Int b = take(p, end);
  const unsigned shift = p != end ? *p % 130 : 0;

  require(a + b - b == a);
  require(a * b == b * a);
  require(-(-a) == a && (a.sign() < 0 ? -a : a) == a.abs());
  require(((a ^ b) ^ b) == a);
  require(((a & b) | (a ^ b)) == (a | b));
  require(~~a == a && ~a == -a - Int(1));
  require(Int::shift_right(Int::shift_left(a, Int(shift)), Int(shift)) == a);
  require(Int::shift_left(a, Int(shift)) == a * Int::pow(Int(2), Int(shift)));
  require(Int::shift_right(a, Int(shift)) == Int::floordiv(a, Int::pow(Int(2), Int(shift))));
  require(a.fits_int64() == (a <= Int(INT64_MAX) && a >= Int(INT64_MIN)));
  if (b.sign() != 0) {
    const Int q = Int::floordiv(a, b);
    const Int r = Int::mod(a, b);
    require(q * b + r == a);
    require(r.sign() == 0 || r.sign() == b.sign());
    require(r.abs() < b.abs());
  }
  for (const int base : {2, 10, 16, 36}) require(Int::parse(a.to_string(base), base) == a);

  // float conversion: correctly rounded, so the nearest double compares as the exact value
  const double d = a.to_double();
  const auto c = a.compare(d);
  require(std::isfinite(d));
  require((c == 0) == (Int::from_double(d) == a));
  const Int back = Int::from_double(d);
  require(back.compare(d) == 0);
  require((a - back).abs() <=
          Int::shift_left(Int(1), Int(a.bit_length() > 53 ? a.bit_length() - 53 : 0)));
  if (c == 0) require(value::Value(a).hash() == value::Value(d).hash());
  return 0;
}
