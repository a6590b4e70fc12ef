// Python 3.11's operators on Values. Each rule and each error message follows CPython's
// implementation (Objects/longobject.c, floatobject.c, abstract.c, unicodeobject.c), since
// templates print both results and messages.
#include "value/ops.hpp"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

#include "value/detail/integral.hpp"
#include "value/utf8.hpp"

namespace value::ops {
namespace {

// Results beyond this many bytes (or integer bits) are refused (ResultTooLarge): a template must
// not be able to exhaust the host with one expression such as 'x' * 10**12 or 2 ** 10**12.
constexpr size_t kMaxResultBytes = size_t{1} << 28;
// That is 67,108,864 bits, or 8 MiB of magnitude. A value exactly at the limit is still allowed.
constexpr size_t kMaxIntBits = size_t{1} << 26;

// [[noreturn]] tells the compiler that a branch calling this ends there, so callers need no return
// after it.
[[noreturn]] void memory_error() {
  throw ResultTooLarge("result too large");
}

// The binary operators end on this call when no pair of kinds matched, which is why a
// Value-returning function may finish without a return. op is pasted in as given, so pow can pass
// its longer "** or pow()".
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  throw TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() +
                  "' and '" + b.type_name() + "'");
}

using detail::is_integral;
using detail::to_int;

// Callers check is_number first. An int too large for a double makes to_double throw
// NumberOverflow, so 10**400 + 1.5 is an error and not infinity.
double to_float(const Value& v) {
  if (v.is_float()) return v.as_float();
  return to_int(v).to_double();
}

// Called with an upper bound on the result's bits before the work is done, so an oversized integer
// is refused without being built.
void check_int_bits(size_t bits) {
  if (bits > kMaxIntBits) memory_error();
}

// --- floats, as floatobject.c -------------------------------------------------------------

double float_mod(double vx, double wx) {
  // fmod would return NaN for a zero divisor, where Python raises.
  if (wx == 0.0) throw DivisionByZero("float modulo");
  double mod = std::fmod(vx, wx);
  if (mod != 0.0) {
    // fmod gives the remainder the sign of vx, but Python wants the sign of the divisor. For -7.0
    // % 3.0, fmod gives -1.0, the signs differ, and adding 3.0 gives 2.0.
    if ((wx < 0) != (mod < 0)) mod += wx;
  } else {
    // A zero remainder takes the divisor's sign too: 6.0 % -3.0 is -0.0, which prints differently
    // from 0.0.
    mod = std::copysign(0.0, wx);
  }
  return mod;
}

double float_floordiv(double vx, double wx) {
  if (wx == 0.0) throw DivisionByZero("float floor division by zero");
  double mod = std::fmod(vx, wx);
  // Taking the remainder off first leaves a near multiple of wx, so the quotient is whole apart
  // from rounding error. Flooring vx / wx directly could land one off when that division rounds up
  // to an integer.
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    // The quotient so far is truncated toward zero; differing signs mean the floor is one lower.
    // For -7.0 // 3.0, mod is -1.0, div is -2.0, and the result is -3.0.
    if ((wx < 0) != (mod < 0)) div -= 1.0;
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // If rounding left div just under a whole number, floor drops a full unit too far; a gap above
    // one half shows this and the unit is put back.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient keeps the sign of the real one, so -0.0 // 3.0 gives -0.0.
    floordiv = std::copysign(0.0, vx / wx);
  }
  return floordiv;
}

// Fractions and infinities give false: 2.5 leaves 0.5, and fmod of infinity is NaN. The sign is
// dropped first, so -3.0 counts as odd.
bool is_odd_integer(double d) {
  return std::fmod(std::fabs(d), 2.0) == 1.0;
}

// The special cases run in a fixed order, and later ones rely on earlier ones having returned. The
// zero exponent comes before the NaN tests because nan ** 0 is 1.0, and by the time std::pow is
// called both arguments are finite and the base is positive.
double float_pow(double iv, double iw) {
  if (iw == 0) return 1.0;
  if (std::isnan(iv)) return iv;
  if (std::isnan(iw)) return iv == 1.0 ? 1.0 : iw;
  if (std::isinf(iw)) {
    iv = std::fabs(iv);
    if (iv == 1.0) return 1.0;
    // Only the size of the base matters for an infinite exponent. The result is infinite when the
    // base is above 1 with +inf or below 1 with -inf, so 0.5 ** -inf is inf and 2.0 ** -inf is
    // 0.0.
    if ((iw > 0.0) == (iv > 1.0)) return std::fabs(iw);
    return 0.0;
  }
  if (std::isinf(iv)) {
    // An odd exponent keeps the sign of an infinite base: (-inf) ** 3 is -inf, (-inf) ** 2 is inf
    // and (-inf) ** -3 is -0.0.
    bool odd = is_odd_integer(iw);
    if (iw > 0.0) return odd ? iv : std::fabs(iv);
    return odd ? std::copysign(0.0, iv) : 0.0;
  }
  if (iv == 0.0) {
    bool odd = is_odd_integer(iw);
    if (iw < 0.0) throw DivisionByZero("0.0 cannot be raised to a negative power");
    // Only an odd exponent keeps the sign of a negative zero: (-0.0) ** 3 is -0.0, (-0.0) ** 2 is
    // 0.0.
    return odd ? iv : 0.0;
  }
  bool negate = false;
  if (iv < 0.0) {
    // Python answers with a complex number, which no Value can hold.
    if (iw != std::floor(iw)) {
      throw InvalidValue("negative number cannot be raised to a fractional power");
    }
    // The power is taken of the positive base and the sign restored at the end: (-2.0) ** 3
    // becomes 2.0 ** 3 = 8.0, then -8.0.
    iv = -iv;
    negate = is_odd_integer(iw);
  }
  if (iv == 1.0) return negate ? -1.0 : 1.0;
  errno = 0;
  double ix = std::pow(iv, iw);
  // Both inputs are finite here, so an infinite result can only mean overflow. A result too small
  // for a double passes through as zero or a subnormal.
  if (std::isinf(ix)) throw NumberOverflow("(34, 'Numerical result out of range')");
  return negate ? -ix : ix;
}

// --- exact integers -------------------------------------------------------------------------

// int / int correctly rounded, as long_true_divide does it.
double int_truediv(const Int& a, const Int& b) {
  if (b.sign() == 0) throw DivisionByZero("division by zero");
  // Integers up to 2**53 in magnitude are exact as doubles, so one hardware division already
  // rounds correctly. Larger ones would be rounded once on conversion and again on division, hence
  // the long path below.
  constexpr int64_t kExact = int64_t{1} << DBL_MANT_DIG;
  auto sa = a.as_int64(), sb = b.as_int64();
  if (sa && sb && *sa >= -kExact && *sa <= kExact && *sb >= -kExact && *sb <= kExact) {
    return static_cast<double>(*sa) / static_cast<double>(*sb);
  }
  bool negate = (a.sign() < 0) != (b.sign() < 0);
  if (a.sign() == 0) return negate ? -0.0 : 0.0;
  Int x = a.abs(), y = b.abs();
  long long a_bits = static_cast<long long>(x.bit_length());
  long long b_bits = static_cast<long long>(y.bit_length());
  // The quotient lies between 2**(diff-1) and 2**(diff+1). That is enough to reject certain
  // overflow, and to return zero for anything below half the smallest subnormal, before any big
  // shift is made.
  long long diff = a_bits - b_bits;
  if (diff > DBL_MAX_EXP) throw NumberOverflow("integer division result too large for a float");
  if (diff < DBL_MIN_EXP - DBL_MANT_DIG - 1) return negate ? -0.0 : 0.0;
  // Scaling x by 2**-shift gives a normal quotient 55 or 56 bits, two or three more than a double
  // keeps, for rounding. For 2**60 / 3, diff is 61 - 2 = 59 and shift is 4. The floor at
  // DBL_MIN_EXP leaves subnormal results fewer kept bits, so they are rounded once, here, and not
  // again in ldexp.
  long long shift = std::max<long long>(diff, DBL_MIN_EXP) - DBL_MANT_DIG - 2;
  bool inexact = false;
  if (shift <= 0) {
    x = Int::shift_left(x, Int(-shift));
  } else {
    Int shifted = Int::shift_right(x, Int(shift));
    // Shifting back and comparing shows whether nonzero bits fell off. They must be remembered, or
    // a value just above a tie would be rounded as an exact tie.
    if (Int::shift_left(shifted, Int(shift)) != x) inexact = true;
    x = shifted;
  }
  Int q = Int::floordiv(x, y);
  if (Int::mod(x, y).sign() != 0) inexact = true;
  long long x_bits = static_cast<long long>(q.bit_length());
  // The number of low bits to round away. It is at least 2, so bit 0 lies below the half bit and
  // is free to record inexactness.
  long long extra_bits = std::max<long long>(x_bits, DBL_MIN_EXP - shift) - DBL_MANT_DIG;
  uint64_t low = static_cast<uint64_t>(q.to_int64()) | (inexact ? 1u : 0u);
  uint64_t mask = uint64_t{1} << (extra_bits - 1);
  // Rounds half to even. mask is the half bit, and 3 * mask - 1 covers the bits below it plus the
  // lowest kept bit. With mask 2, low bits 110 are a tie with an odd kept bit and go up to 1000,
  // 010 goes down to 000, and 011 goes up to 100.
  if ((low & mask) && (low & (3u * mask - 1u))) low += mask;
  low &= ~(2u * mask - 1u);
  double dx = static_cast<double>(low);
  // Rounding may carry up to the next power of two, so a quotient whose top bit still fits can
  // overflow after rounding; dx equal to 2**x_bits detects that.
  if (shift + x_bits >= DBL_MAX_EXP &&
      (shift + x_bits > DBL_MAX_EXP || dx == std::ldexp(1.0, static_cast<int>(x_bits)))) {
    throw NumberOverflow("integer division result too large for a float");
  }
  double result = std::ldexp(dx, static_cast<int>(shift));
  return negate ? -result : result;
}

Int int_mul(const Int& a, const Int& b) {
  // A product has at most as many bits as both factors together. Two int64 factors give at most
  // 128 bits, so they skip the check.
  if (!a.fits_int64() || !b.fits_int64()) check_int_bits(a.bit_length() + b.bit_length());
  return a * b;
}

Value int_pow(const Int& a, const Int& e) {
  // A negative exponent leaves exact integers: 2 ** -1 is the float 0.5. A base too large for a
  // double raises NumberOverflow in to_double.
  if (e.sign() < 0) {
    if (a.sign() == 0) throw DivisionByZero("0.0 cannot be raised to a negative power");
    return Value(float_pow(a.to_double(), e.to_double()));
  }
  // 0, 1 and -1 stay small whatever the exponent.
  if (a.sign() == 0 || a == Int(1)) return Value(Int::pow(a, e.fits_int64() ? e : Int(1)));
  // Only the parity of the exponent counts, so an exponent of any size is answered without a power
  // being computed.
  if (a == Int(-1)) {
    return Value(Int::mod(e, Int(2)).sign() == 0 ? Int(1) : Int(-1));
  }
  auto small_e = e.as_int64();
  // The base has magnitude 2 or more here, so an exponent past int64 is certain to exceed the
  // limit.
  if (!small_e) memory_error();
  // The result has about bits * e bits.
  double bits = static_cast<double>(a.bit_length());
  // The product is taken in doubles because it could overflow int64. It is an upper bound on the
  // result's bits: 7 ** 100000000 counts as 3 * 100,000,000 bits and is refused.
  if (bits * static_cast<double>(*small_e) > static_cast<double>(kMaxIntBits)) memory_error();
  return Value(Int::pow(a, e));
}

// --- sequences ------------------------------------------------------------------------------

// A repetition count for seq * n, as Python reads it (bool counts, floats do not).
long long repeat_count(const Value& seq, const Value& n) {
  if (!is_integral(n)) {
    throw TypeError("can't multiply sequence by non-int of type '" + n.type_name() + "'");
  }
  (void)seq;
  Int count = to_int(n);
  auto c = count.as_int64();
  // This applies to both directions: a hugely negative count is an error too, while one that fits
  // int64 counts as zero and gives an empty sequence.
  if (!c) throw NumberOverflow("cannot fit 'int' into an index-sized integer");
  return *c < 0 ? 0 : *c;
}

void check_size(size_t unit, long long count) {
  // Dividing the limit avoids overflow in unit * count. For 'abc' * 10**9, 268,435,456 / 10**9 is
  // 0, and 3 > 0 refuses it.
  if (count > 0 && unit > 0 && unit > kMaxResultBytes / static_cast<size_t>(count)) memory_error();
}

// count must not be negative, as repeat_count ensures, since it is cast to size_t. check_size has
// to run before reserve, which would otherwise ask for the full memory.
Value repeat(const Value& seq, long long count) {
  if (seq.is_text() || seq.is_bytes()) {
    const std::string_view s = seq.is_text() ? seq.as_text() : seq.as_bytes();
    check_size(s.size(), count);
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(count));
    for (long long i = 0; i < count; ++i) out += s;
    return seq.is_text() ? Value(std::move(out)) : Value::bytes(std::move(out));
  }
  const List& items = seq.as_list();
  // Counts the Value slots only, not what the items themselves hold.
  check_size(items.size() * sizeof(Value), count);
  List out;
  out.reserve(items.size() * static_cast<size_t>(count));
  for (long long i = 0; i < count; ++i) out.insert(out.end(), items.begin(), items.end());
  return seq.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

// Sets and dicts are left out, so multiplying them ends in the "unsupported operand" error.
bool is_repeatable(const Value& v) {
  return v.is_text() || v.is_bytes() || v.is_list() || v.is_tuple();
}

// An index-sized integer from an int or bool value, clamped (for slices) or refused.
std::optional<long long> index_value(const Value& v) {
  // An empty result means either a wrong kind or an int past int64. getitem tests the kind first,
  // so there it can only mean the second.
  if (!is_integral(v)) return std::nullopt;
  return to_int(v).as_int64();
}

// Needs an integral value. Slices saturate where indexing fails, so items[:10**30] just runs to
// the end.
long long clamp_index(const Value& v) {
  Int i = to_int(v);
  if (auto s = i.as_int64()) return *s;
  return i.sign() > 0 ? LLONG_MAX : LLONG_MIN;
}

// PySlice_Unpack + PySlice_AdjustIndices: the normalised start, step and item count.
struct SliceRange {
  // Item k sits at start + k * step for k from 0 to count - 1. When count is 0, start may lie
  // outside the sequence and must not be used as an index.
  long long start, step, count;
};

SliceRange adjust_slice(long long length, const Value& vstart, const Value& vstop,
                        const Value& vstep) {
  auto check = [](const Value& v) {
    if (!v.is_null() && !is_integral(v)) {
      throw TypeError("slice indices must be integers or None or have an __index__ method");
    }
  };
  // All three bounds are type-checked before any is used, so a bad start is reported ahead of a
  // zero step.
  check(vstart);
  check(vstop);
  check(vstep);
  long long step = 1;
  if (!vstep.is_null()) {
    step = clamp_index(vstep);
    if (step == 0) throw InvalidValue("slice step cannot be zero");
    // LLONG_MIN has no positive counterpart, and the count below negates step.
    if (step < -LLONG_MAX) step = -LLONG_MAX;
  }
  // Absent bounds become extremes that adjust pulls into range. An absent stop cannot be written
  // as -1 for a negative step, since -1 means the last item. For 'abc'[::-1], start becomes 2,
  // stop becomes -1 and count is 3.
  long long start = vstart.is_null() ? (step < 0 ? LLONG_MAX : 0) : clamp_index(vstart);
  long long stop = vstop.is_null() ? (step < 0 ? LLONG_MIN : LLONG_MAX) : clamp_index(vstop);
  auto adjust = [&](long long& i) {
    if (i < 0) {
      i = i < LLONG_MIN + length ? -1 : i + length;  // avoids overflow below LLONG_MIN
      // A bound still before the start is clamped, not refused: -10 on three items becomes 0, or
      // -1 when walking backward so that the walk can include item 0.
      if (i < 0) i = step < 0 ? -1 : 0;
    } else if (i >= length) {
      i = step < 0 ? length - 1 : length;
    }
  };
  adjust(start);
  adjust(stop);
  long long count = 0;
  if (step < 0) {
    if (stop < start) count = (start - stop - 1) / (-step) + 1;
  } else if (start < stop) {
    // Rounds the division up, since a partial last step still yields an item: 0 to 10 by 3 is (10
    // - 0 - 1) / 3 + 1 = 4 items, at 0, 3, 6 and 9.
    count = (stop - start - 1) / step + 1;
  }
  return {start, step, count};
}

// --- comparison -----------------------------------------------------------------------------

enum class Cmp { Lt, Le, Gt, Ge };

const char* cmp_symbol(Cmp op) {
  switch (op) {
    case Cmp::Lt:
      return "<";
    case Cmp::Le:
      return "<=";
    case Cmp::Gt:
      return ">";
    case Cmp::Ge:
      return ">=";
  }
  return "?";
}

// Templated because callers pass different results: an int from string_view::compare, or an
// ordering from <=>. Both compare with 0 in the same way.
template <class T>
bool apply_order(const T& ord, Cmp op) {
  switch (op) {
    case Cmp::Lt:
      return ord < 0;
    case Cmp::Le:
      return ord <= 0;
    case Cmp::Gt:
      return ord > 0;
    case Cmp::Ge:
      return ord >= 0;
  }
  return false;
}

bool is_subset(const Set& a, const Set& b) {
  // A set holds no duplicates, so a larger one cannot be a subset of a smaller one.
  if (a.size() > b.size()) return false;
  for (const Value& v : a) {
    if (!b.contains(v)) return false;
  }
  return true;
}

// One function serves all four operators, since NaN and sets rule out deriving one from another:
// both a < b and a >= b can be false. depth grows by one per nested sequence, turning runaway
// nesting into a DepthError before the stack runs out.
bool compare(const Value& a, const Value& b, Cmp op, int depth) {
  if (depth > kMaxDepth) throw DepthError("maximum recursion depth exceeded in comparison");
  if (a.is_number() && b.is_number()) {
    if (a.is_float() && b.is_float()) {
      double x = a.as_float(), y = b.as_float();
      switch (op) {
        case Cmp::Lt:
          return x < y;
        case Cmp::Le:
          return x <= y;
        case Cmp::Gt:
          return x > y;
        case Cmp::Ge:
          return x >= y;
      }
    }
    if (a.is_float()) {
      // The int is compared with the double directly, not through to_double, which would throw for
      // one such as 10**400. NaN is unordered and makes each operator false.
      std::partial_ordering o = to_int(b).compare(a.as_float());
      if (o == std::partial_ordering::unordered) return false;
      // compare answered for b against a, so 0 <=> o turns the ordering round.
      return apply_order(0 <=> o, op);
    }
    if (b.is_float()) {
      std::partial_ordering o = to_int(a).compare(b.as_float());
      if (o == std::partial_ordering::unordered) return false;
      return apply_order(o, op);
    }
    return apply_order(to_int(a) <=> to_int(b), op);
  }
  if ((a.is_text() && b.is_text()) || (a.is_bytes() && b.is_bytes())) {
    const std::string_view x = a.is_text() ? a.as_text() : a.as_bytes();
    const std::string_view y = b.is_text() ? b.as_text() : b.as_bytes();
    // UTF-8 byte order is code point order.
    return apply_order(x.compare(y), op);
  }
  if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
    const List& x = a.as_list();
    const List& y = b.as_list();
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      // The first unequal pair decides, and later items are not looked at: [1, 'a'] < [2, 3] is
      // true without ordering 'a' against 3. Equality is tested first, so equal items need no
      // order of their own.
      if (!(x[i] == y[i])) return compare(x[i], y[i], op, depth + 1);
    }
    // With an equal common prefix the shorter sequence is the smaller: [1, 2] < [1, 2, 0].
    return apply_order(x.size() <=> y.size(), op);
  }
  if (a.is_set() && b.is_set()) {
    const Set& x = a.as_set();
    const Set& y = b.as_set();
    switch (op) {
      case Cmp::Lt:
        // Set order means inclusion, so {1} and {2} are false under all four operators. A strict
        // subset is one that is also smaller.
        return x.size() < y.size() && is_subset(x, y);
      case Cmp::Le:
        return is_subset(x, y);
      case Cmp::Gt:
        return x.size() > y.size() && is_subset(y, x);
      case Cmp::Ge:
        return is_subset(y, x);
    }
  }
  throw TypeError(std::string("'") + cmp_symbol(op) + "' not supported between instances of '" +
                  a.type_name() + "' and '" + b.type_name() + "'");
}

}  // namespace

// --- arithmetic -----------------------------------------------------------------------------

Value add(const Value& a, const Value& b) {
  if (is_integral(a) && is_integral(b)) {
    // A sum needs at most one bit more than its wider operand. Two int64 values cannot come near
    // the limit and skip the count.
    if (a.is_int() && b.is_int() && (!a.as_int().fits_int64() || !b.as_int().fits_int64())) {
      check_int_bits(std::max(a.as_int().bit_length(), b.as_int().bit_length()) + 1);
    }
    return Value(to_int(a) + to_int(b));
  }
  // Reached when at least one operand is a float; the other is converted.
  if (a.is_number() && b.is_number()) return Value(to_float(a) + to_float(b));
  if (a.is_text()) {
    if (!b.is_text()) {
      throw TypeError("can only concatenate str (not \"" + b.type_name() + "\") to str");
    }
    if (a.as_text().size() + b.as_text().size() > kMaxResultBytes) memory_error();
    return Value(a.as_text() + b.as_text());
  }
  if (a.is_bytes()) {
    if (!b.is_bytes()) throw TypeError("can't concat " + b.type_name() + " to bytes");
    if (a.as_bytes().size() + b.as_bytes().size() > kMaxResultBytes) memory_error();
    return Value::bytes(a.as_bytes() + b.as_bytes());
  }
  if (a.is_list() || a.is_tuple()) {
    // Lists and tuples share as_list, so the kinds must be compared here to keep a list and a
    // tuple from joining.
    if (a.kind() != b.kind()) {
      throw TypeError("can only concatenate " + a.type_name() + " (not \"" + b.type_name() +
                      "\") to " + a.type_name());
    }
    // A copy, so neither operand changes.
    List out = a.as_list();
    const List& more = b.as_list();
    if ((out.size() + more.size()) * sizeof(Value) > kMaxResultBytes) memory_error();
    out.insert(out.end(), more.begin(), more.end());
    return a.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
  }
  unsupported("+", a, b);
}

Value sub(const Value& a, const Value& b) {
  if (is_integral(a) && is_integral(b)) {
    if (a.is_int() && b.is_int() && (!a.as_int().fits_int64() || !b.as_int().fits_int64())) {
      check_int_bits(std::max(a.as_int().bit_length(), b.as_int().bit_length()) + 1);
    }
    return Value(to_int(a) - to_int(b));
  }
  if (a.is_number() && b.is_number()) return Value(to_float(a) - to_float(b));
  if (a.is_set() && b.is_set()) {
    Set out;
    for (const Value& v : a.as_set()) {
      // Items found only in b have no effect on the difference.
      if (!b.as_set().contains(v)) out.insert(v);
    }
    return Value(std::move(out));
  }
  unsupported("-", a, b);
}

Value mul(const Value& a, const Value& b) {
  if (is_integral(a) && is_integral(b)) return Value(int_mul(to_int(a), to_int(b)));
  if (a.is_number() && b.is_number()) return Value(to_float(a) * to_float(b));
  // The left operand is tried as the sequence first, so 'ab' * [1] complains about the list.
  if (is_repeatable(a)) return repeat(a, repeat_count(a, b));
  if (is_repeatable(b)) {
    if (!is_integral(a)) {
      throw TypeError("can't multiply sequence by non-int of type '" + a.type_name() + "'");
    }
    return repeat(b, repeat_count(b, a));
  }
  unsupported("*", a, b);
}

Value truediv(const Value& a, const Value& b) {
  // Integers stay exact until the final rounding: 10**400 / 10**399 is 10.0, though neither
  // operand fits a double.
  if (is_integral(a) && is_integral(b)) return Value(int_truediv(to_int(a), to_int(b)));
  if (a.is_number() && b.is_number()) {
    double y = to_float(b);
    // This also catches -0.0, which equals 0.0.
    if (y == 0.0) throw DivisionByZero("float division by zero");
    return Value(to_float(a) / y);
  }
  unsupported("/", a, b);
}

Value floordiv(const Value& a, const Value& b) {
  if (is_integral(a) && is_integral(b)) {
    Int y = to_int(b);
    // false counts as 0 here, so 1 // False raises as well.
    if (y.sign() == 0) throw DivisionByZero("integer division or modulo by zero");
    return Value(Int::floordiv(to_int(a), y));
  }
  if (a.is_number() && b.is_number()) return Value(float_floordiv(to_float(a), to_float(b)));
  unsupported("//", a, b);
}

Value mod(const Value& a, const Value& b) {
  if (is_integral(a) && is_integral(b)) {
    Int y = to_int(b);
    if (y.sign() == 0) throw DivisionByZero("integer modulo by zero");
    return Value(Int::mod(to_int(a), y));
  }
  if (a.is_number() && b.is_number()) return Value(float_mod(to_float(a), to_float(b)));
  // A text on the left makes % a format operation, with b handed over whole as its arguments.
  if (a.is_text()) return Value(percent_format(a.as_text(), b));
  unsupported("%", a, b);
}

Value pow(const Value& a, const Value& b) {
  if (is_integral(a) && is_integral(b)) return int_pow(to_int(a), to_int(b));
  if (a.is_number() && b.is_number()) return Value(float_pow(to_float(a), to_float(b)));
  unsupported("** or pow()", a, b);
}

Value neg(const Value& a) {
  // Going through Int turns a bool into a number: -True is -1.
  if (is_integral(a)) return Value(-to_int(a));
  if (a.is_float()) return Value(-a.as_float());
  throw TypeError("bad operand type for unary -: '" + a.type_name() + "'");
}

Value pos(const Value& a) {
  // Returning a itself would leave True a bool, where Python's +True is 1.
  if (is_integral(a)) return Value(to_int(a));
  if (a.is_float()) return a;
  throw TypeError("bad operand type for unary +: '" + a.type_name() + "'");
}

// --- comparison and membership ---------------------------------------------------------------

bool lt(const Value& a, const Value& b) {
  return compare(a, b, Cmp::Lt, 0);
}
bool le(const Value& a, const Value& b) {
  return compare(a, b, Cmp::Le, 0);
}
bool gt(const Value& a, const Value& b) {
  return compare(a, b, Cmp::Gt, 0);
}
bool ge(const Value& a, const Value& b) {
  return compare(a, b, Cmp::Ge, 0);
}

bool contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::Text:
      if (!item.is_text()) {
        throw TypeError("'in <string>' requires string as left operand, not " + item.type_name());
      }
      // A byte search is enough because valid UTF-8 never matches in the middle of a character. An
      // empty text is found in any text.
      return container.as_text().find(item.as_text()) != std::string::npos;
    case Value::Kind::Bytes: {
      const std::string_view raw = container.as_bytes();
      if (item.is_bytes()) return raw.find(item.as_bytes()) != std::string::npos;
      if (is_integral(item)) {
        auto b = to_int(item).as_int64();
        if (!b || *b < 0 || *b > 255) throw InvalidValue("byte must be in range(0, 256)");
        // The cast through unsigned char maps 128 to 255 onto the stored byte even where char is
        // signed.
        return raw.find(static_cast<char>(static_cast<unsigned char>(*b))) != std::string::npos;
      }
      throw TypeError("a bytes-like object is required, not '" + item.type_name() + "'");
    }
    case Value::Kind::List:
    case Value::Kind::Tuple:
      for (const Value& v : container.as_list()) {
        if (v == item) return true;
      }
      return false;
    case Value::Kind::Set:
      // Python looks a set up as a frozenset, which no Set here holds.
      if (item.is_set()) return false;
      return container.as_set().contains(item);
    case Value::Kind::Dict:
      return container.as_dict().contains(item);
    default:
      throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
  }
}

// --- containers -----------------------------------------------------------------------------

size_t len(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      // Counts by utf8::length, not bytes, to agree with getitem and slice, which index decoded
      // text.
      return utf8::length(v.as_text());
    case Value::Kind::Bytes:
      return v.as_bytes().size();
    case Value::Kind::List:
    case Value::Kind::Tuple:
      return v.as_list().size();
    case Value::Kind::Set:
      return v.as_set().size();
    case Value::Kind::Dict:
      return v.as_dict().size();
    default:
      throw TypeError("object of type '" + v.type_name() + "' has no len()");
  }
}

Value getitem(const Value& v, const Value& key) {
  auto sequence_index = [&](long long length, const char* what) -> long long {
    if (!is_integral(key)) {
      if (v.is_text()) {
        throw TypeError("string indices must be integers, not '" + key.type_name() + "'");
      }
      throw TypeError((v.is_bytes() ? std::string("byte") : v.type_name()) +
                      " indices must be integers or slices, not " + key.type_name());
    }
    auto i = index_value(key);
    if (!i) throw IndexError("cannot fit 'int' into an index-sized integer");
    // Length is added once only: with three items -1 becomes 2, while -4 becomes -1 and is out of
    // range.
    long long idx = *i < 0 ? *i + length : *i;
    if (idx < 0 || idx >= length) {
      throw IndexError(*what ? std::string(what) + " index out of range" : "index out of range");
    }
    return idx;
  };
  switch (v.kind()) {
    case Value::Kind::Text: {
      const std::string_view s = v.as_text();
      // Reports a wrong key type before the text is scanned. The call throws at its type check, so
      // the length of 0 is not used.
      if (!is_integral(key)) sequence_index(0, "string");
      // ASCII texts index by byte; others are decoded once.
      bool ascii = true;
      for (unsigned char c : s) {
        if (c >= 0x80) {
          ascii = false;
          break;
        }
      }
      if (ascii) {
        long long i = sequence_index(static_cast<long long>(s.size()), "string");
        return Value(s.substr(static_cast<size_t>(i), 1));
      }
      std::u32string cps = utf8::decode(s);
      long long i = sequence_index(static_cast<long long>(cps.size()), "string");
      std::string out;
      utf8::append(out, cps[static_cast<size_t>(i)]);
      return Value(std::move(out));
    }
    case Value::Kind::Bytes: {
      const std::string_view s = v.as_bytes();
      long long i = sequence_index(static_cast<long long>(s.size()), "");
      // Indexing bytes gives an int from 0 to 255, so the char goes through unsigned char to keep
      // high bytes from turning negative.
      return Value(static_cast<int>(static_cast<unsigned char>(s[static_cast<size_t>(i)])));
    }
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      const List& items = v.as_list();
      long long i =
          sequence_index(static_cast<long long>(items.size()), v.is_list() ? "list" : "tuple");
      return items[static_cast<size_t>(i)];
    }
    case Value::Kind::Dict: {
      // The key is looked up as it is, with no integer check or counting from the end: -1 is an
      // ordinary key.
      if (const Value* found = v.as_dict().find(key)) return *found;
      throw MissingKey(key.repr());
    }
    default:
      throw TypeError("'" + v.type_name() + "' object is not subscriptable");
  }
}

Value slice(const Value& v, const Value& start, const Value& stop, const Value& step) {
  switch (v.kind()) {
    case Value::Kind::Text: {
      // Decoded first so that bounds and steps count code points and cannot cut a character in
      // half.
      std::u32string cps = utf8::decode(v.as_text());
      SliceRange r = adjust_slice(static_cast<long long>(cps.size()), start, stop, step);
      std::string out;
      for (long long k = 0; k < r.count; ++k) {
        // The position is computed from k, not by repeated adding, which with a huge step could
        // overflow after the last item.
        const long long i = r.start + k * r.step;
        utf8::append(out, cps[static_cast<size_t>(i)]);
      }
      return Value(std::move(out));
    }
    case Value::Kind::Bytes: {
      const std::string_view s = v.as_bytes();
      SliceRange r = adjust_slice(static_cast<long long>(s.size()), start, stop, step);
      std::string out;
      for (long long k = 0; k < r.count; ++k) {
        const long long i = r.start + k * r.step;
        out += s[static_cast<size_t>(i)];
      }
      return Value::bytes(std::move(out));
    }
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      const List& items = v.as_list();
      SliceRange r = adjust_slice(static_cast<long long>(items.size()), start, stop, step);
      List out;
      // count cannot exceed the number of items, so this reserve stays within the source's size.
      out.reserve(static_cast<size_t>(r.count));
      for (long long k = 0; k < r.count; ++k) {
        const long long i = r.start + k * r.step;
        out.push_back(items[static_cast<size_t>(i)]);
      }
      return v.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
    }
    case Value::Kind::Dict:
      throw TypeError("unhashable type: 'slice'");
    default:
      throw TypeError("'" + v.type_name() + "' object is not subscriptable");
  }
}

List iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text: {
      List out;
      const std::string_view s = v.as_text();
      size_t i = 0;
      while (i < s.size()) {
        size_t begin = i;
        // next moves i past one code point, and the bytes between begin and i become one item.
        utf8::next(s, i);
        out.emplace_back(s.substr(begin, i - begin));
      }
      return out;
    }
    case Value::Kind::Bytes: {
      List out;
      for (unsigned char c : v.as_bytes()) out.emplace_back(static_cast<int>(c));
      return out;
    }
    case Value::Kind::List:
    case Value::Kind::Tuple:
      // Returns a copy, so a loop over it is unaffected by later changes to the container.
      return v.as_list();
    case Value::Kind::Set:
      return v.as_set().items();
    case Value::Kind::Dict: {
      List out;
      out.reserve(v.as_dict().size());
      for (const auto& [k, val] : v.as_dict()) out.push_back(k);
      return out;
    }
    default:
      throw TypeError("'" + v.type_name() + "' object is not iterable");
  }
}

}  // namespace value::ops
