/*
 * Does exact integer arithmetic with Python's rounding and error rules, in two forms: an inline
 * int64 and a shared GMP number. Operations try the int64 path first, with overflow checks, and
 * fall back to GMP when an operand is big or the result may not fit. A GMP result is built in a
 * fresh Big and passed through from_big(), which returns it to int64 form if it fits. So a value
 * has exactly one form, and equality, hashing and the range tests rely on that. A Big is changed
 * only before an Int holds it; afterwards copies share it by reference count.
 */
#include "value/int.hpp"

#include <gmp.h>
#include <gmpxx.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "value/detail/mix64.hpp"
#include "value/error.hpp"
#include "value/utf8.hpp"
#include "value/value.hpp"

namespace value {

using detail::mix64;

// from_big() tests and reads values through GMP's signed long calls, and from_uint64() writes
// through the unsigned long one, so a 32-bit long would cut values short.
static_assert(sizeof(long) == sizeof(int64_t), "GMP's long must hold the int64 fast path");

// The count starts at 1 for the creator, and from_big() hands that reference to the Int it
// returns. It is mutable because Ints hold the Big through a const pointer.
struct Int::Big {
  mutable std::atomic<long> refs{1};
  mpz_class v;
};

namespace {

// Python refuses decimal conversions of integers longer than this (sys.int_max_str_digits).
constexpr size_t kMaxStrDigits = 4300;

// Python's ValueError for a conversion past the limit: reading `digits_read` digits, or (0)
// writing a number out.
[[noreturn]] void digit_limit(size_t digits_read) {
  std::string what = "Exceeds the limit (" + std::to_string(kMaxStrDigits) +
                     " digits) for integer string conversion";
  if (digits_read > 0) what += ": value has " + std::to_string(digits_read) + " digits";
  throw InvalidValue(what + "; use sys.set_int_max_str_digits() to increase the limit");
}
// Results of ** and << past this many bits are refused: GMP aborts the process when it cannot
// allocate, and no value of the system needs numbers of this size.
constexpr uint64_t kMaxResultBits = uint64_t{1} << 28;

// A read-only mpz view of an Int, borrowing the big form or holding the small one.
class Z {
 public:
  // The Int must outlive the view, since the big form is borrowed without taking a reference. tmp_
  // is initialised only for a small value, and owned_ records that it needs clearing.
  explicit Z(const Int& a) {
    if (const Int::Big* b = a.big()) {
      p_ = b->v.get_mpz_t();
    } else {
      mpz_init_set_si(tmp_, *a.as_int64());
      p_ = tmp_;
      owned_ = true;
    }
  }
  // A copy would keep p_ pointing at the other object's tmp_ and clear the same limbs twice.
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
  ~Z() {
    if (owned_) mpz_clear(tmp_);
  }
  mpz_srcptr get() const { return p_; }

 private:
  mpz_t tmp_;
  mpz_srcptr p_;
  bool owned_ = false;
};

// Handles any mix of forms. The result is a new Big, so shared operands are never written to, and
// from_big() may shrink it: 2**63 minus 1 comes back as an int64.
Int big_binary(const Int& a, const Int& b, void (*f)(mpz_ptr, mpz_srcptr, mpz_srcptr)) {
  Z za(a);
  Z zb(b);
  auto* r = new Int::Big;
  f(r->v.get_mpz_t(), za.get(), zb.get());
  return Int::from_big(r);
}

Int big_unary(const Int& a, void (*f)(mpz_ptr, mpz_srcptr)) {
  Z za(a);
  auto* r = new Int::Big;
  f(r->v.get_mpz_t(), za.get());
  return Int::from_big(r);
}

// Expects a base already passed by check_base(). 8 & 7 is 0, while 10 & 9 is 8. Such bases are
// exempt from the digit limit.
bool is_pow2_base(int base) {
  return (base & (base - 1)) == 0;
}

void check_base(int base) {
  if (base < 2 || base > 36) throw InvalidValue("int() base must be >= 2 and <= 36");
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any permitted base, so the caller's single `>= base` test also rejects characters
  // that are no digits.
  return 99;
}

std::string quoted_for_error(std::string_view s) {
  return utf8::valid(s) ? text_repr(s) : bytes_repr(s);
}

}  // namespace

// ---- Int -------------------------------------------------------------------------------------

void Int::retain(const Big* b) noexcept {
  // Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  b->refs.fetch_add(1, std::memory_order_relaxed);
}

void Int::release(const Big* b) noexcept {
  // The release half publishes this thread's use of the Big, and the acquire half makes the last
  // owner see all other uses before it deletes.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

// b must hold the caller's sole reference, as it may be deleted here and must not be used
// afterwards.
Int Int::from_big(Big* b) {
  Int r;
  if (mpz_fits_slong_p(b->v.get_mpz_t())) {
    r.small_ = mpz_get_si(b->v.get_mpz_t());
    delete b;
  } else {
    r.big_ = b;
  }
  return r;
}

// Runs from the constructor, while both fields still have their defaults. Only values above the
// int64 maximum reach the Big, so it needs no normalising.
void Int::from_uint64(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    small_ = static_cast<int64_t>(v);
    return;
  }
  auto* b = new Big;
  mpz_set_ui(b->v.get_mpz_t(), v);
  big_ = b;
}

Int Int::parse(std::string_view digits, int base) {
  check_base(base);
  auto bad = [&]() -> InvalidValue {
    return InvalidValue("invalid literal for int() with base " + std::to_string(base) + ": " +
                        quoted_for_error(digits));
  };
  size_t i = 0;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
    negative = digits[i] == '-';
    ++i;
  }
  // Rejects both an empty text and a sign alone.
  if (i == digits.size()) throw bad();
  for (size_t k = i; k < digits.size(); ++k) {
    if (digit_value(digits[k]) >= base) throw bad();
  }
  const size_t count = digits.size() - i;
  // Leading zeros count towards the limit, the sign does not. The check follows the digit check,
  // so a bad digit is reported first.
  if (count > kMaxStrDigits && !is_pow2_base(base)) digit_limit(count);
  // Fast path: accumulate in 64 bits while it cannot overflow.
  uint64_t acc = 0;
  bool fits = true;
  for (size_t k = i; k < digits.size() && fits; ++k) {
    const auto d = static_cast<uint64_t>(digit_value(digits[k]));
    fits = !__builtin_mul_overflow(acc, static_cast<uint64_t>(base), &acc) &&
           !__builtin_add_overflow(acc, d, &acc);
  }
  if (fits) {
    if (!negative) return Int(acc);
    // A magnitude of exactly 2**63 is accepted here: 0 - acc wraps to the same bits, which as
    // int64 are the minimum. Larger negative magnitudes go to GMP even though they fit in acc.
    if (acc <= uint64_t{1} << 63) return Int(static_cast<int64_t>(0 - acc));
  }
  // mpz_set_str needs a terminated string, which a view does not promise. The sign is left out and
  // applied afterwards.
  std::string body(digits.substr(i));
  auto* b = new Big;
  mpz_set_str(b->v.get_mpz_t(), body.c_str(), base);
  if (negative) mpz_neg(b->v.get_mpz_t(), b->v.get_mpz_t());
  return from_big(b);
}

Int Int::from_double(double d) {
  if (std::isnan(d)) throw InvalidValue("cannot convert float NaN to integer");
  if (std::isinf(d)) throw NumberOverflow("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  // Both bounds are exact doubles. The upper one is exclusive because 2**63 is one past the int64
  // maximum, which itself has no double.
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    return Int(static_cast<int64_t>(t));
  }
  auto* b = new Big;
  mpz_set_d(b->v.get_mpz_t(), t);  // exact for an integral double
  return from_big(b);
}

int64_t Int::to_int64() const {
  if (big_ != nullptr) throw NumberOverflow("Python int too large to convert to C long");
  return small_;
}

double Int::to_double() const {
  if (big_ == nullptr) return static_cast<double>(small_);  // the hardware rounds correctly
  // Keep the top 64 bits with a sticky bit for everything below them; converting those to a
  // double then rounds exactly as converting the whole number would.
  mpz_srcptr v = big_->v.get_mpz_t();
  const size_t bits = mpz_sizeinbase(v, 2);
  mpz_class top;
  mpz_abs(top.get_mpz_t(), v);
  // Cannot wrap: a big value lies outside int64, so its magnitude has at least 64 bits.
  const size_t drop = bits - 64;
  // True when the lowest set bit lies among the bits about to be dropped.
  const bool sticky = mpz_scan1(top.get_mpz_t(), 0) < drop;
  mpz_tdiv_q_2exp(top.get_mpz_t(), top.get_mpz_t(), drop);
  uint64_t hi = 0;
  mpz_export(&hi, nullptr, -1, sizeof hi, 0, 0, top.get_mpz_t());
  // Breaks false ties. For 2**64 + 2**11 + 1, drop is 1 and hi is 2**63 + 2**10, exactly halfway
  // between two doubles; setting the low bit makes it round up, as the full number does.
  if (sticky) hi |= 1;
  // Keeps the cast of drop to int in range. Smaller overflows, including those caused by rounding
  // up, show as an infinity from ldexp.
  if (drop > 2000) throw NumberOverflow("int too large to convert to float");
  const double r = std::ldexp(static_cast<double>(hi), static_cast<int>(drop));
  if (std::isinf(r)) throw NumberOverflow("int too large to convert to float");
  return mpz_sgn(v) < 0 ? -r : r;
}

std::string Int::to_string(int base) const {
  check_base(base);
  std::string out;
  if (big_ == nullptr) {
    // Negating in unsigned arithmetic also works for the int64 minimum, whose magnitude has no
    // int64. Base 2 needs at most 64 digits and a sign, which fits buf.
    uint64_t u = small_ < 0 ? 0 - static_cast<uint64_t>(small_) : static_cast<uint64_t>(small_);
    char buf[72];
    char* p = buf + sizeof buf;
    do {
      const auto d = static_cast<unsigned>(u % static_cast<unsigned>(base));
      *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    if (small_ < 0) *--p = '-';
    return std::string(p, buf + sizeof buf);
  }
  mpz_srcptr v = big_->v.get_mpz_t();
  // The two extra bytes are for the sign and the terminator. mpz_sizeinbase may overestimate by
  // one in bases that are no power of two, so the text is trimmed to its real length before the
  // limit is tested.
  out.resize(mpz_sizeinbase(v, base) + 2);
  mpz_get_str(out.data(), base, v);
  out.resize(std::strlen(out.c_str()));
  if (!is_pow2_base(base) && out.size() - (out[0] == '-') > kMaxStrDigits) digit_limit(0);
  return out;
}

int Int::sign() const {
  if (big_ == nullptr) return (small_ > 0) - (small_ < 0);
  return mpz_sgn(big_->v.get_mpz_t());
}

// Equal Ints hash alike because a value never occurs in both forms.
size_t Int::hash() const {
  if (big_ == nullptr) return mix64(static_cast<uint64_t>(small_));
  mpz_srcptr v = big_->v.get_mpz_t();
  size_t h = mpz_sgn(v) < 0 ? 0x5bd1e995 : 0x27d4eb2f;
  const size_t n = mpz_size(v);
  for (size_t k = 0; k < n; ++k) h = mix64(h ^ mpz_getlimbn(v, static_cast<mp_size_t>(k)));
  return h;
}

std::partial_ordering Int::compare(double d) const {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (std::isinf(d)) return d > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  // Up to 2**53 in magnitude an int64 converts to double exactly. Beyond it, 2**53 + 1 would round
  // to 2**53 and wrongly compare equal to it.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (big_ == nullptr && small_ <= kExact && small_ >= -kExact) {
    return static_cast<double>(small_) <=> d;
  }
  // Comparing with the floor loses nothing: an integer above floor(d) is also above d, and one
  // below it is below d.
  const double f = std::floor(d);
  const auto c = *this <=> from_double(f);
  if (c < 0) return std::partial_ordering::less;
  if (c > 0) return std::partial_ordering::greater;
  return d == f ? std::partial_ordering::equivalent : std::partial_ordering::less;
}

Int operator+(const Int& a, const Int& b) {
  int64_t r;
  if (a.big_ == nullptr && b.big_ == nullptr && !__builtin_add_overflow(a.small_, b.small_, &r)) {
    return Int(r);
  }
  return big_binary(a, b, mpz_add);
}

Int operator-(const Int& a, const Int& b) {
  int64_t r;
  if (a.big_ == nullptr && b.big_ == nullptr && !__builtin_sub_overflow(a.small_, b.small_, &r)) {
    return Int(r);
  }
  return big_binary(a, b, mpz_sub);
}

Int operator*(const Int& a, const Int& b) {
  int64_t r;
  if (a.big_ == nullptr && b.big_ == nullptr && !__builtin_mul_overflow(a.small_, b.small_, &r)) {
    return Int(r);
  }
  return big_binary(a, b, mpz_mul);
}

Int Int::operator-() const {
  // The int64 minimum is excluded because its negation, 2**63, needs the big form.
  if (big_ == nullptr && small_ != std::numeric_limits<int64_t>::min()) return Int(-small_);
  return big_unary(*this, mpz_neg);
}

Int Int::abs() const {
  return sign() < 0 ? -*this : *this;
}

Int Int::floordiv(const Int& a, const Int& b) {
  if (b.sign() == 0) throw DivisionByZero("integer division or modulo by zero");
  if (a.big_ == nullptr && b.big_ == nullptr &&
      !(a.small_ == std::numeric_limits<int64_t>::min() && b.small_ == -1)) {
    int64_t q = a.small_ / b.small_;
    // C++ division truncates, so an inexact quotient of operands with different signs is one too
    // high: -7 / 2 gives -3, corrected to -4.
    if ((a.small_ % b.small_ != 0) && ((a.small_ < 0) != (b.small_ < 0))) --q;
    return Int(q);
  }
  return big_binary(a, b, mpz_fdiv_q);
}

Int Int::mod(const Int& a, const Int& b) {
  if (b.sign() == 0) throw DivisionByZero("integer modulo by zero");
  if (a.big_ == nullptr && b.big_ == nullptr) {
    // Answered without dividing, since the int64 minimum % -1 overflows in C++.
    if (b.small_ == -1) return Int(0);
    int64_t r = a.small_ % b.small_;
    // Moves the remainder to the divisor's sign: -7 % 2 is -1 in C++, and adding 2 gives 1.
    if (r != 0 && ((r < 0) != (b.small_ < 0))) r += b.small_;
    return Int(r);
  }
  return big_binary(a, b, mpz_fdiv_r);
}

Int Int::pow(const Int& a, const Int& e) {
  if (e.sign() < 0) throw InvalidValue("negative exponent");
  // Comes before the tests on the base, so 0 ** 0 is 1.
  if (e.sign() == 0) return Int(1);
  // Bases 0, 1 and -1 never grow, so they are settled here for exponents of any size, ahead of the
  // size limit.
  if (a.big_ == nullptr && (a.small_ == 0 || a.small_ == 1)) return a;
  if (a.big_ == nullptr && a.small_ == -1) {
    const bool odd = e.big_ == nullptr ? (e.small_ & 1) != 0 : mpz_odd_p(e.big_->v.get_mpz_t());
    return Int(odd ? -1 : 1);
  }
  if (a.big_ == nullptr && e.big_ == nullptr && e.small_ < 64) {
    // Square and multiply while the result fits the fast path.
    int64_t result = 1;
    int64_t base = a.small_;
    bool fits = true;
    for (int64_t k = e.small_; k > 0 && fits; k >>= 1) {
      if ((k & 1) != 0) fits = !__builtin_mul_overflow(result, base, &result);
      // The last squaring is skipped because its result would go unused and could overflow: 2 **
      // 62 ends by multiplying in 2**32, and squaring that would needlessly leave the fast path.
      if (fits && k > 1) fits = !__builtin_mul_overflow(base, base, &base);
    }
    if (fits) return Int(result);
  }
  const uint64_t abits = a.bit_length();
  // The magnitude of a is at least 2**(abits - 1), so the product is a lower bound on the result's
  // size. The exponent is bounded first, which also guarantees that small_ is meaningful below.
  if (e.big_ != nullptr || static_cast<uint64_t>(e.small_) > kMaxResultBits ||
      (abits - 1) * static_cast<uint64_t>(e.small_) > kMaxResultBits) {
    throw NumberOverflow("integer too large: the result of ** would exceed 2**" +
                         std::to_string(kMaxResultBits) + " bits");
  }
  Z za(a);
  auto* r = new Big;
  mpz_pow_ui(r->v.get_mpz_t(), za.get(), static_cast<unsigned long>(e.small_));
  return from_big(r);
}

Int operator&(const Int& a, const Int& b) {
  // Cannot overflow. GMP treats negative numbers as endless two's complement, so both paths agree.
  if (a.big_ == nullptr && b.big_ == nullptr) return Int(a.small_ & b.small_);
  return big_binary(a, b, mpz_and);
}

Int operator|(const Int& a, const Int& b) {
  if (a.big_ == nullptr && b.big_ == nullptr) return Int(a.small_ | b.small_);
  return big_binary(a, b, mpz_ior);
}

Int operator^(const Int& a, const Int& b) {
  if (a.big_ == nullptr && b.big_ == nullptr) return Int(a.small_ ^ b.small_);
  return big_binary(a, b, mpz_xor);
}

Int Int::operator~() const {
  if (big_ == nullptr) return Int(~small_);
  return big_unary(*this, mpz_com);
}

Int Int::shift_left(const Int& a, const Int& n) {
  if (n.sign() < 0) throw InvalidValue("negative shift count");
  // Zero stays zero for any count, even one past the limit.
  if (a.sign() == 0) return Int(0);
  if (n.big_ != nullptr || a.bit_length() + static_cast<uint64_t>(n.small_) > kMaxResultBits) {
    throw NumberOverflow("integer too large: the result of << would exceed 2**" +
                         std::to_string(kMaxResultBits) + " bits");
  }
  const auto count = static_cast<uint64_t>(n.small_);
  if (a.big_ == nullptr && count < 63) {
    const int64_t r = static_cast<int64_t>(static_cast<uint64_t>(a.small_) << count);
    // Shifting back detects lost bits: 3 << 62 turns negative and comes back as -1, so it goes to
    // GMP.
    if ((r >> count) == a.small_) return Int(r);
  }
  Z za(a);
  auto* r = new Big;
  mpz_mul_2exp(r->v.get_mpz_t(), za.get(), count);
  return from_big(r);
}

Int Int::shift_right(const Int& a, const Int& n) {
  if (n.sign() < 0) throw InvalidValue("negative shift count");
  // Every magnitude bit is shifted out, leaving the floor: 0, or -1 for a negative number. This
  // also keeps the count below 64 for the native shift that follows.
  if (n.big_ != nullptr || static_cast<uint64_t>(n.small_) >= a.bit_length()) {
    return Int(a.sign() < 0 ? -1 : 0);
  }
  const auto count = static_cast<uint64_t>(n.small_);
  if (a.big_ == nullptr) return Int(a.small_ >> count);  // arithmetic: floor, as Python
  Z za(a);
  auto* r = new Big;
  mpz_fdiv_q_2exp(r->v.get_mpz_t(), za.get(), count);
  return from_big(r);
}

// Counts the bits of the magnitude, as Python does: 0 gives 0 and -8 gives 4.
size_t Int::bit_length() const {
  if (big_ == nullptr) {
    const uint64_t u =
        small_ < 0 ? 0 - static_cast<uint64_t>(small_) : static_cast<uint64_t>(small_);
    return static_cast<size_t>(64 - std::countl_zero(u));
  }
  return mpz_sizeinbase(big_->v.get_mpz_t(), 2);
}

bool operator==(const Int& a, const Int& b) {
  // Mixed forms are unequal without comparing, since a big value never fits int64.
  if (a.big_ == nullptr || b.big_ == nullptr) {
    return a.big_ == nullptr && b.big_ == nullptr && a.small_ == b.small_;
  }
  return mpz_cmp(a.big_->v.get_mpz_t(), b.big_->v.get_mpz_t()) == 0;
}

std::strong_ordering operator<=>(const Int& a, const Int& b) {
  if (a.big_ == nullptr && b.big_ == nullptr) return a.small_ <=> b.small_;
  Z za(a);
  Z zb(b);
  // mpz_cmp promises only the sign of its result, and comparing that with 0 turns it into an
  // ordering.
  return mpz_cmp(za.get(), zb.get()) <=> 0;
}

}  // namespace value
