#include "value/value.hpp"

#include <gmp.h>
#include <gmpxx.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "value/detail/unicode_props.hpp"
#include "value/utf8.hpp"

namespace value {

static_assert(sizeof(long) == sizeof(int64_t), "GMP's long must hold the int64 fast path");

struct Int::Big {
  mutable std::atomic<long> refs{1};
  mpz_class v;
};

namespace {

// Python refuses decimal conversions of integers longer than this (sys.int_max_str_digits).
constexpr size_t kMaxStrDigits = 4300;
// Results of ** and << past this many bits are refused: GMP aborts the process when it cannot
// allocate, and no value of the system needs numbers of this size.
constexpr uint64_t kMaxResultBits = uint64_t{1} << 28;

[[noreturn]] void overflow(const std::string& m) {
  throw ArithmeticError("OverflowError", m);
}

// A read-only mpz view of an Int, borrowing the big form or holding the small one.
class Z {
 public:
  explicit Z(const Int& a) {
    if (const Int::Big* b = a.big()) {
      p_ = b->v.get_mpz_t();
    } else {
      mpz_init_set_si(tmp_, *a.as_int64());
      p_ = tmp_;
      owned_ = true;
    }
  }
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

size_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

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
  return 99;
}

std::string quoted_for_error(std::string_view s) {
  return utf8::valid(s) ? text_repr(s) : bytes_repr(s);
}

}  // namespace

// ---- Int -------------------------------------------------------------------------------------

void Int::retain(const Big* b) noexcept {
  b->refs.fetch_add(1, std::memory_order_relaxed);
}

void Int::release(const Big* b) noexcept {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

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
  if (i == digits.size()) throw bad();
  for (size_t k = i; k < digits.size(); ++k) {
    if (digit_value(digits[k]) >= base) throw bad();
  }
  const size_t count = digits.size() - i;
  if (count > kMaxStrDigits && !is_pow2_base(base)) {
    throw InvalidValue("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(count) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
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
    if (acc <= uint64_t{1} << 63) return Int(static_cast<int64_t>(0 - acc));
  }
  std::string body(digits.substr(i));
  auto* b = new Big;
  mpz_set_str(b->v.get_mpz_t(), body.c_str(), base);
  if (negative) mpz_neg(b->v.get_mpz_t(), b->v.get_mpz_t());
  return from_big(b);
}

Int Int::from_double(double d) {
  if (std::isnan(d)) throw InvalidValue("cannot convert float NaN to integer");
  if (std::isinf(d)) overflow("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    return Int(static_cast<int64_t>(t));
  }
  auto* b = new Big;
  mpz_set_d(b->v.get_mpz_t(), t);  // exact for an integral double
  return from_big(b);
}

int64_t Int::to_int64() const {
  if (big_ != nullptr) overflow("Python int too large to convert to C long");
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
  const size_t drop = bits - 64;
  const bool sticky = mpz_scan1(top.get_mpz_t(), 0) < drop;
  mpz_tdiv_q_2exp(top.get_mpz_t(), top.get_mpz_t(), drop);
  uint64_t hi = 0;
  mpz_export(&hi, nullptr, -1, sizeof hi, 0, 0, top.get_mpz_t());
  if (sticky) hi |= 1;
  if (drop > 2000) overflow("int too large to convert to float");
  const double r = std::ldexp(static_cast<double>(hi), static_cast<int>(drop));
  if (std::isinf(r)) overflow("int too large to convert to float");
  return mpz_sgn(v) < 0 ? -r : r;
}

std::string Int::to_string(int base) const {
  check_base(base);
  std::string out;
  if (big_ == nullptr) {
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
  out.resize(mpz_sizeinbase(v, base) + 2);
  mpz_get_str(out.data(), base, v);
  out.resize(std::strlen(out.c_str()));
  if (!is_pow2_base(base) && out.size() - (out[0] == '-') > kMaxStrDigits) {
    throw InvalidValue(
        "Exceeds the limit (4300 digits) for integer string conversion; use "
        "sys.set_int_max_str_digits() to increase the limit");
  }
  return out;
}

int Int::sign() const {
  if (big_ == nullptr) return (small_ > 0) - (small_ < 0);
  return mpz_sgn(big_->v.get_mpz_t());
}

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
  constexpr int64_t kExact = int64_t{1} << 53;
  if (big_ == nullptr && small_ <= kExact && small_ >= -kExact) {
    return static_cast<double>(small_) <=> d;
  }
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
  if (big_ == nullptr && small_ != std::numeric_limits<int64_t>::min()) return Int(-small_);
  return big_unary(*this, mpz_neg);
}

Int Int::abs() const {
  return sign() < 0 ? -*this : *this;
}

Int Int::floordiv(const Int& a, const Int& b) {
  if (b.sign() == 0)
    throw ArithmeticError("ZeroDivisionError", "integer division or modulo by zero");
  if (a.big_ == nullptr && b.big_ == nullptr &&
      !(a.small_ == std::numeric_limits<int64_t>::min() && b.small_ == -1)) {
    int64_t q = a.small_ / b.small_;
    if ((a.small_ % b.small_ != 0) && ((a.small_ < 0) != (b.small_ < 0))) --q;
    return Int(q);
  }
  return big_binary(a, b, mpz_fdiv_q);
}

Int Int::mod(const Int& a, const Int& b) {
  if (b.sign() == 0) throw ArithmeticError("ZeroDivisionError", "integer modulo by zero");
  if (a.big_ == nullptr && b.big_ == nullptr) {
    if (b.small_ == -1) return Int(0);
    int64_t r = a.small_ % b.small_;
    if (r != 0 && ((r < 0) != (b.small_ < 0))) r += b.small_;
    return Int(r);
  }
  return big_binary(a, b, mpz_fdiv_r);
}

Int Int::pow(const Int& a, const Int& e) {
  if (e.sign() < 0) throw InvalidValue("negative exponent");
  if (e.sign() == 0) return Int(1);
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
      if (fits && k > 1) fits = !__builtin_mul_overflow(base, base, &base);
    }
    if (fits) return Int(result);
  }
  const uint64_t abits = a.bit_length();
  if (e.big_ != nullptr || static_cast<uint64_t>(e.small_) > kMaxResultBits ||
      (abits - 1) * static_cast<uint64_t>(e.small_) > kMaxResultBits) {
    overflow("integer too large: the result of ** would exceed 2**" +
             std::to_string(kMaxResultBits) + " bits");
  }
  Z za(a);
  auto* r = new Big;
  mpz_pow_ui(r->v.get_mpz_t(), za.get(), static_cast<unsigned long>(e.small_));
  return from_big(r);
}

Int operator&(const Int& a, const Int& b) {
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
  if (a.sign() == 0) return Int(0);
  if (n.big_ != nullptr || a.bit_length() + static_cast<uint64_t>(n.small_) > kMaxResultBits) {
    overflow("integer too large: the result of << would exceed 2**" +
             std::to_string(kMaxResultBits) + " bits");
  }
  const auto count = static_cast<uint64_t>(n.small_);
  if (a.big_ == nullptr && count < 63) {
    const int64_t r = static_cast<int64_t>(static_cast<uint64_t>(a.small_) << count);
    if ((r >> count) == a.small_) return Int(r);
  }
  Z za(a);
  auto* r = new Big;
  mpz_mul_2exp(r->v.get_mpz_t(), za.get(), count);
  return from_big(r);
}

Int Int::shift_right(const Int& a, const Int& n) {
  if (n.sign() < 0) throw InvalidValue("negative shift count");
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

size_t Int::bit_length() const {
  if (big_ == nullptr) {
    const uint64_t u =
        small_ < 0 ? 0 - static_cast<uint64_t>(small_) : static_cast<uint64_t>(small_);
    return static_cast<size_t>(64 - std::countl_zero(u));
  }
  return mpz_sizeinbase(big_->v.get_mpz_t(), 2);
}

bool operator==(const Int& a, const Int& b) {
  if (a.big_ == nullptr || b.big_ == nullptr) {
    return a.big_ == nullptr && b.big_ == nullptr && a.small_ == b.small_;
  }
  return mpz_cmp(a.big_->v.get_mpz_t(), b.big_->v.get_mpz_t()) == 0;
}

std::strong_ordering operator<=>(const Int& a, const Int& b) {
  if (a.big_ == nullptr && b.big_ == nullptr) return a.small_ <=> b.small_;
  Z za(a);
  Z zb(b);
  return mpz_cmp(za.get(), zb.get()) <=> 0;
}

// ---- Object ----------------------------------------------------------------------------------

std::string Object::repr() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  std::string r = "<";  // built by appending: GCC 12 misreads "<" + std::string (-Wrestrict)
  r += type_name();
  r += " object at ";
  r += buf;
  r += '>';
  return r;
}

size_t Object::hash() const {
  return std::hash<const void*>{}(this);
}

// ---- hashing and equality --------------------------------------------------------------------

namespace {

constexpr size_t kNoEntry = detail::kNoEntry;
// Below this size a linear scan beats hashing.
constexpr size_t kLinearLimit = 8;

[[noreturn]] void too_deep(const char* what) {
  throw DepthError(std::string("maximum recursion depth exceeded while ") + what);
}

using detail::load32;
using detail::load64;

// A word at a time: texts here are mostly short keys, where std::hash's setup dominates. The
// last partial word is read with at most three loads, never past the text. Never 0, which marks
// a box whose hash is not known yet.
uint32_t hash_bytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  const bool long_text = n >= 8;
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load64(p)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  // The n < 8 bytes left as a little-endian word, zero-extended.
  uint64_t tail = 0;
  if (n != 0) {
    if (long_text) {
      tail = load64(p + n - 8) >> (8 * (8 - n));
    } else if (n >= 4) {
      tail = load32(p) | load32(p + n - 4) << (8 * (n - 4));
    } else {
      auto byte = [&](size_t k) { return uint64_t{static_cast<unsigned char>(p[k])} << (8 * k); };
      tail = byte(0) | byte(n / 2) | byte(n - 1);
    }
  }
  h = mix64(h ^ tail);
  const auto r = static_cast<uint32_t>(h ^ (h >> 32));
  return r != 0 ? r : 1;
}

static_assert(std::endian::native == std::endian::little, "a short text's words are laid out so");

using detail::short_words;
using detail::Words;

using detail::same_words;
using detail::short_text_hash;
using detail::words_of;

size_t float_hash(double d) {
  // Integral floats hash as the equal integer, so that 1.0 and 1 are one key.
  if (std::isfinite(d) && d == std::trunc(d)) {
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return mix64(static_cast<uint64_t>(static_cast<int64_t>(d)));
    }
    return Int::from_double(d).hash();
  }
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return mix64(bits ^ 0x9e3779b97f4a7c15ULL);
}

// The value whose type makes v unhashable (v itself or a tuple member), or null.
const Value* unhashable_part(const Value& v, int depth) {
  if (depth > kMaxDepth) too_deep("hashing a value");
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Set:
    case Value::Kind::Dict:
      return &v;
    case Value::Kind::Tuple:
      for (const Value& item : v.as_list()) {
        if (const Value* bad = unhashable_part(item, depth + 1)) return bad;
      }
      return nullptr;
    case Value::Kind::Object:
      return v.as_object()->hashable() ? nullptr : &v;
    default:
      return nullptr;
  }
}

[[noreturn]] void unhashable(const Value& part) {
  throw TypeError("unhashable type: '" + part.type_name() + "'");
}

void require_hashable(const Value& v) {
  if (v.kind() < Value::Kind::List) return;
  if (const Value* bad = unhashable_part(v, 0)) unhashable(*bad);
}

size_t hash_of(const Value& v, int depth) {
  if (depth > kMaxDepth) too_deep("hashing a value");
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0x6e6f6e65;
    case Value::Kind::Bool:
      return mix64(v.as_bool() ? 1 : 0);
    case Value::Kind::Int:
      return v.as_int().hash();
    case Value::Kind::Float:
      return float_hash(v.as_float());
    case Value::Kind::Text:
      return detail::cached_text_hash(v);
    case Value::Kind::Bytes:
      return detail::cached_text_hash(v) ^ 0x62797465;
    case Value::Kind::Tuple: {
      size_t h = 0x345678 + v.as_list().size();
      for (const Value& item : v.as_list()) h = mix64(h ^ hash_of(item, depth + 1));
      return h;
    }
    case Value::Kind::Object:
      if (!v.as_object()->hashable()) unhashable(v);
      return v.as_object()->hash();
    default:
      unhashable(v);
  }
}

bool equal(const Value& a, const Value& b, int depth);

}  // namespace

detail::HashIndex* detail::HashIndex::make(size_t room) {
  size_t cap = 16;
  while (!holds(cap, room)) cap *= 2;
  auto* ix = static_cast<HashIndex*>(::operator new(sizeof(HashIndex) + cap * sizeof(uint64_t)));
  ix->mask = cap - 1;
  std::memset(ix->slots(), 0, cap * sizeof(uint64_t));
  return ix;
}

void detail::HashIndex::drop(HashIndex* ix) noexcept {
  if (ix != nullptr) ::operator delete(ix);
}

template <class Items>
void detail::HashIndex::take_table(Items& items, HashIndex*& index, Items& from,
                                   HashIndex*& from_index) {
  items = std::move(from);
  from.clear();
  drop(index);
  index = std::exchange(from_index, nullptr);
}

detail::HashIndex* detail::HashIndex::clone(const HashIndex* ix) {
  if (ix == nullptr) return nullptr;
  const size_t bytes = sizeof(HashIndex) + ix->capacity() * sizeof(uint64_t);
  auto* copy = static_cast<HashIndex*>(::operator new(bytes));
  std::memcpy(static_cast<void*>(copy), ix, bytes);
  return copy;
}

template <class KeyAt>
detail::HashIndex* detail::HashIndex::build(size_t n, size_t room, KeyAt key_at) {
  HashIndex* ix = make(std::max(n, room));
  for (size_t i = 0; i < n; ++i) ix->place(static_cast<uint32_t>(hash_of(key_at(i), 0)), i);
  return ix;
}

detail::HashIndex* detail::HashIndex::rebuilt(HashIndex* old, size_t room, size_t erased) {
  HashIndex* ix = make(room);
  const uint64_t* s = old->slots();
  for (size_t k = 0; k < old->capacity(); ++k) {
    if (s[k] == 0) continue;
    size_t i = static_cast<uint32_t>(s[k]) - 1;
    if (i == erased) continue;
    if (erased != kNoEntry && i > erased) --i;
    ix->place(static_cast<uint32_t>(s[k] >> 32), i);
  }
  drop(old);
  return ix;
}

void detail::HashIndex::place(uint32_t h, size_t i) {
  uint64_t* s = slots();
  size_t k = h & mask;
  while (s[k] != 0) k = (k + 1) & mask;
  s[k] = uint64_t{h} << 32 | (i + 1);
}

namespace {

// Where a key that was not found goes: its hash and free slot, when there is an index.
struct Spot {
  uint32_t hash = 0;
  size_t slot = kNoEntry;
};

}  // namespace

// ---- boxes -----------------------------------------------------------------------------------

namespace {

// Every box fits this size; bigger requests (none today) go to the global allocator.
constexpr size_t kBoxBlock = 40;
static_assert(sizeof(detail::Boxed<std::string>) <= kBoxBlock &&
              sizeof(detail::Boxed<List>) <= kBoxBlock &&
              sizeof(detail::Boxed<Dict>) <= kBoxBlock && sizeof(detail::Boxed<Set>) <= kBoxBlock);
// The free blocks a thread keeps at most (a few hundred KiB).
constexpr uint32_t kPoolKeep = 8192;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // the sanitizer must see every box freed
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// The entry arrays of dicts of up to this many entries are pooled too, one list per size: a
// document's small dicts are built and dropped by the thousand, more than the allocator's own
// per-thread cache holds.
constexpr size_t kPooledEntries = 8;
// The bytes of entry arrays a thread keeps at most, per size.
constexpr size_t kEntryPoolBytes = 64 * 1024;

constexpr uint32_t entries_keep(size_t n) {
  return static_cast<uint32_t>(kEntryPoolBytes / (n * sizeof(Dict::Entry)));
}

struct FreeBlock {
  FreeBlock* next;
};
struct FreeList {
  FreeBlock* head;
  uint32_t count;
};
struct Pool {
  FreeList boxes;
  FreeList entries[kPooledEntries];  // arrays of 1 to kPooledEntries entries
  bool cleanup_registered;
};
// Plain data, so that reaching it costs no guard; the lists are given back at thread exit.
[[gnu::tls_model("initial-exec")]] thread_local Pool pool{};

struct PoolCleanup {
  static void drain(FreeList& l, uint32_t keep) {
    while (l.head != nullptr) {
      FreeBlock* b = l.head;
      l.head = b->next;
      ::operator delete(b);
    }
    // Blocks freed later in this thread's exit (by thread-local objects destroyed after this
    // one) go straight back to the allocator instead of into a list nobody drains.
    l.count = keep;
  }
  ~PoolCleanup() {
    drain(pool.boxes, kPoolKeep);
    for (size_t n = 1; n <= kPooledEntries; ++n) drain(pool.entries[n - 1], entries_keep(n));
  }
};

void* take_block(FreeList& l, size_t bytes) {
  if (FreeBlock* b = l.head) {
    l.head = b->next;
    --l.count;
    return b;
  }
  return ::operator new(bytes);
}

void keep_block(FreeList& l, void* p, uint32_t keep) noexcept {
  if (l.count >= keep) {
    ::operator delete(p);
    return;
  }
  if (!pool.cleanup_registered) {
    pool.cleanup_registered = true;
    static thread_local PoolCleanup cleanup;
    (void)cleanup;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head;
  l.head = b;
  ++l.count;
}

}  // namespace

void* detail::Box::operator new(size_t n) {
  if (!kPooled || n > kBoxBlock) return ::operator new(n);
  return take_block(pool.boxes, kBoxBlock);
}

void detail::Box::operator delete(void* p, size_t n) noexcept {
  if (!kPooled || n > kBoxBlock) {
    ::operator delete(p);
    return;
  }
  keep_block(pool.boxes, p, kPoolKeep);
}

void* detail::new_entries(size_t n) {
  if (!kPooled || n > kPooledEntries) return ::operator new(n * sizeof(Dict::Entry));
  return take_block(pool.entries[n - 1], n * sizeof(Dict::Entry));
}

void detail::delete_entries(void* p, size_t n) noexcept {
  if (!kPooled || n > kPooledEntries) {
    ::operator delete(p);
    return;
  }
  keep_block(pool.entries[n - 1], p, entries_keep(n));
}

// The layout of a Value, for the hashing and comparing here.
struct detail::Rep {
  static bool is_short(const Value& v) { return v.owner() == Value::kOwnsNothing; }

  static uint32_t text_hash(const Value& v) {
    if (is_short(v)) return short_text_hash(words_of(&v));
    const Box* box = v.u_.box;
    uint32_t h = box->hash.load(std::memory_order_relaxed);
    if (h == 0) {
      h = hash_bytes(static_cast<const Boxed<std::string>*>(box)->v);
      box->hash.store(h, std::memory_order_relaxed);  // racing threads store the same number
    }
    return h;
  }

  // Of two texts, or two bytes values. Short ones are never boxed, so a short one and a boxed
  // one differ, and two short ones are equal exactly when their words are (the bytes after a
  // short text are zeros).
  static bool same_chars(const Value& a, const Value& b) {
    if (is_short(a) && is_short(b)) return same_words(words_of(&a), words_of(&b));
    if (a.owner() != b.owner()) return false;
    return a.u_.box == b.u_.box || a.chars() == b.chars();
  }

  static Value with_hash(std::string s, uint32_t h) {
    Value v(std::move(s));
    if (!is_short(v)) v.u_.box->hash.store(h, std::memory_order_relaxed);
    return v;
  }
};

uint32_t detail::text_hash(std::string_view s) {
  if (s.size() <= Value::kInlineText) return Rep::text_hash(Value(s));
  return hash_bytes(s);
}

Value detail::text_with_hash(std::string s, uint32_t h) {
  return Rep::with_hash(std::move(s), h);
}

uint32_t detail::cached_text_hash(const Value& v) {
  return Rep::text_hash(v);
}

bool detail::same_long_chars(const Value& a, const Value& b) {
  return Rep::same_chars(a, b);
}

// ---- Dict ------------------------------------------------------------------------------------

Dict::Dict() = default;
Dict::Dict(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) set(e.first, e.second);
}
Dict::Dict(const Dict& o) : entries_(o.entries_), index_(detail::HashIndex::clone(o.index_)) {}
Dict::Dict(Dict&& o) noexcept : entries_(std::move(o.entries_)), index_(o.index_) {
  o.entries_.clear();
  o.index_ = nullptr;
}
Dict& Dict::operator=(const Dict& o) {
  if (this != &o) {
    Dict tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Dict& Dict::operator=(Dict&& o) noexcept {
  if (this != &o) detail::HashIndex::take_table(entries_, index_, o.entries_, o.index_);
  return *this;
}
Dict::~Dict() {
  detail::HashIndex::drop(index_);
}

namespace {

// Function objects, not function pointers, so that the searches inline them.
constexpr auto entry_key = [](const Dict::Entry& e) -> const Value& { return e.first; };
constexpr auto member_key = [](const Value& v) -> const Value& { return v; };

// Room for n items in all: the items' array, and the index once past the linear limit.
template <class Items, class KeyOf>
void reserve_items(Items& items, detail::HashIndex*& index, size_t n, KeyOf key_of) {
  items.reserve(n);
  if (n <= kLinearLimit) return;
  if (index == nullptr) {
    index = detail::HashIndex::build(items.size(), n,
                                     [&](size_t i) -> const Value& { return key_of(items[i]); });
  } else if (!detail::HashIndex::holds(index->capacity(), n)) {
    index = detail::HashIndex::rebuilt(index, n);
  }
}

// The position of a short text key, given as the words of its value, or kNoEntry; *spot (when
// given) as for detail::locate_short.
template <class Items, class KeyOf>
[[gnu::always_inline]] inline size_t locate_short(const Items& items,
                                                  const detail::HashIndex* index, const Words& key,
                                                  KeyOf key_of, Spot* spot) {
  if (spot == nullptr) return detail::locate_short(items, index, key, key_of);
  return detail::locate_short(items, index, key, key_of, &spot->hash, &spot->slot);
}

// The same for a text longer than a short one, whose hash is h.
template <class Items, class KeyOf>
[[gnu::always_inline]] inline size_t locate_long(const Items& items, const detail::HashIndex* index,
                                                 std::string_view key, uint32_t h, KeyOf key_of,
                                                 Spot* spot) {
  auto match = [&](size_t i) {
    const Value& k = key_of(items[i]);
    return k.is_text() && !detail::Rep::is_short(k) && k.as_text() == key;
  };
  if (index == nullptr) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (match(i)) return i;
    }
    return kNoEntry;
  }
  if (spot != nullptr) spot->hash = h;
  return index->find(h, match, spot != nullptr ? &spot->slot : nullptr);
}

// The position of key, or kNoEntry; *spot as for locate_short.
template <class Items, class KeyOf>
[[gnu::always_inline]] inline size_t locate(const Items& items, const detail::HashIndex* index,
                                            const Value& key, KeyOf key_of, Spot* spot = nullptr) {
  if (key.is_text()) {
    if (detail::Rep::is_short(key)) {
      return locate_short(items, index, words_of(&key), key_of, spot);
    }
    const uint32_t h = index != nullptr ? detail::Rep::text_hash(key) : 0;
    return locate_long(items, index, key.as_text(), h, key_of, spot);
  }
  size_t* empty_slot = spot != nullptr ? &spot->slot : nullptr;
  if (index == nullptr) {
    require_hashable(key);
    for (size_t i = 0; i < items.size(); ++i) {
      if (key_of(items[i]) == key) return i;
    }
    return kNoEntry;
  }
  const auto h = static_cast<uint32_t>(hash_of(key, 0));  // TypeError for an unhashable key
  if (spot != nullptr) spot->hash = h;
  return index->find(
      h, [&](size_t i) { return key_of(items[i]) == key; }, empty_slot);
}

// Appends an item whose key is new, found missing at spot, keeping the index in step (built
// once past the linear limit).
template <class Items, class KeyOf, class... Args>
void append_new(Items& items, detail::HashIndex*& index, KeyOf key_of, const Spot& spot,
                Args&&... args) {
  if (items.capacity() == 0) items.reserve(4);  // small dicts are the common ones
  items.emplace_back(std::forward<Args>(args)...);
  const size_t i = items.size() - 1;
  if (index != nullptr) {
    if (detail::HashIndex::holds(index->capacity(), items.size())) {
      index->slots()[spot.slot] = uint64_t{spot.hash} << 32 | (i + 1);
    } else {
      index = detail::HashIndex::rebuilt(index, items.size() * 2);
      index->place(spot.hash, i);
    }
  } else if (items.size() > kLinearLimit) {
    index = detail::HashIndex::build(items.size(), items.size() * 2,
                                     [&](size_t j) -> const Value& { return key_of(items[j]); });
  }
}

template <class Items>
void erase_at(Items& items, detail::HashIndex*& index, size_t i) {
  items.erase(items.begin() + static_cast<ptrdiff_t>(i));
  if (index == nullptr) return;
  if (items.size() <= kLinearLimit) {
    detail::HashIndex::drop(index);
    index = nullptr;
  } else {
    index = detail::HashIndex::rebuilt(index, items.size(), i);
  }
}

}  // namespace

void Dict::reserve(size_t n) {
  reserve_items(entries_, index_, n, entry_key);
}

Value& Dict::value_at(size_t i) {
  if (i >= entries_.size()) throw IndexError("dict entry index out of range");
  return entries_[i].second;
}

const Value* Dict::find(const Value& key) const {
  const size_t i = locate(entries_, index_, key, entry_key);
  return i == kNoEntry ? nullptr : &entries_[i].second;
}

Value* Dict::find(const Value& key) {
  const size_t i = locate(entries_, index_, key, entry_key);
  return i == kNoEntry ? nullptr : &entries_[i].second;
}

const Value* Dict::find_long_text(std::string_view text_key) const {
  const uint32_t h = index_ != nullptr ? hash_bytes(text_key) : 0;
  const size_t i = locate_long(entries_, index_, text_key, h, entry_key, nullptr);
  return i == kNoEntry ? nullptr : &entries_[i].second;
}

Value Dict::get(const Value& key, const Value& fallback) const {
  const Value* v = find(key);
  return v != nullptr ? *v : fallback;
}

void Dict::set(Value key, Value v) {
  put(std::move(key), std::move(v));
}

void Dict::put(Value&& key, Value&& v) {
  Spot spot;
  const size_t i = locate(entries_, index_, key, entry_key, &spot);
  if (i != kNoEntry) {
    entries_[i].second = std::move(v);
    return;
  }
  append_new(entries_, index_, entry_key, spot, std::move(key), std::move(v));
}

Dict Dict::from_entries(Entry* first, Entry* last) {
  const size_t n = static_cast<size_t>(last - first);
  Dict d;
  if (n <= kLinearLimit) {
    // Distinct short text keys, the common small dict: told apart by their words, then moved
    // in at once.
    constexpr uint64_t kShortText = static_cast<uint64_t>(Value::Kind::Text);  // owns nothing
    bool plain = true;
    for (size_t i = 0; i < n; ++i) {
      const Words w = words_of(&first[i].first);
      plain &= (w.w0 & 0xffff) == kShortText;
      for (size_t j = 0; j < i; ++j) plain &= !same_words(words_of(&first[j].first), w);
    }
    if (plain) {
      d.entries_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      return d;
    }
  }
  d.entries_.reserve(n);
  if (n > kLinearLimit) d.index_ = detail::HashIndex::make(n);
  for (; first != last; ++first) {
    Spot spot;
    if (locate(d.entries_, d.index_, first->first, entry_key, &spot) != kNoEntry) [[unlikely]] {
      // A repeated key: it and the rest go through put(), which keeps the first place.
      for (; first != last; ++first) d.put(std::move(first->first), std::move(first->second));
      return d;
    }
    d.entries_.emplace_back(std::move(first->first), std::move(first->second));
    if (d.index_ != nullptr) {
      d.index_->slots()[spot.slot] = uint64_t{spot.hash} << 32 | d.entries_.size();
    }
  }
  return d;
}

Value& Dict::operator[](const Value& key) {
  Spot spot;
  const size_t i = locate(entries_, index_, key, entry_key, &spot);
  if (i != kNoEntry) return entries_[i].second;
  append_new(entries_, index_, entry_key, spot, key, Value());
  return entries_.back().second;
}

bool Dict::erase(const Value& key) {
  const size_t i = locate(entries_, index_, key, entry_key);
  if (i == kNoEntry) return false;
  erase_at(entries_, index_, i);
  return true;
}

void Dict::clear() {
  entries_.clear();
  detail::HashIndex::drop(index_);
  index_ = nullptr;
}

namespace {
bool dicts_equal(const Dict& a, const Dict& b, int depth) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* other = b.find(k);
    if (other == nullptr || !equal(v, *other, depth + 1)) return false;
  }
  return true;
}

bool sets_equal(const Set& a, const Set& b) {
  if (a.size() != b.size()) return false;
  for (const Value& v : a) {
    if (!b.contains(v)) return false;
  }
  return true;
}
}  // namespace

bool operator==(const Dict& a, const Dict& b) {
  return dicts_equal(a, b, 0);
}

// ---- Set -------------------------------------------------------------------------------------

Set::Set() = default;
Set::Set(std::initializer_list<Value> items) {
  for (const Value& v : items) insert(v);
}
Set::Set(const Set& o) : items_(o.items_), index_(detail::HashIndex::clone(o.index_)) {}
Set::Set(Set&& o) noexcept : items_(std::move(o.items_)), index_(o.index_) {
  o.items_.clear();
  o.index_ = nullptr;
}
Set& Set::operator=(const Set& o) {
  if (this != &o) {
    Set tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Set& Set::operator=(Set&& o) noexcept {
  if (this != &o) detail::HashIndex::take_table(items_, index_, o.items_, o.index_);
  return *this;
}
Set::~Set() {
  detail::HashIndex::drop(index_);
}

bool Set::contains(const Value& v) const {
  return locate(items_, index_, v, member_key) != kNoEntry;
}

bool Set::insert(Value v) {
  Spot spot;
  if (locate(items_, index_, v, member_key, &spot) != kNoEntry) return false;
  append_new(items_, index_, member_key, spot, std::move(v));
  return true;
}

bool Set::erase(const Value& v) {
  const size_t i = locate(items_, index_, v, member_key);
  if (i == kNoEntry) return false;
  erase_at(items_, index_, i);
  return true;
}

void Set::clear() {
  items_.clear();
  detail::HashIndex::drop(index_);
  index_ = nullptr;
}

bool operator==(const Set& a, const Set& b) {
  return sets_equal(a, b);
}

// ---- Value -----------------------------------------------------------------------------------

Value::Value(std::string&& s) : u_(Payload::Unset{}) {
  if (s.size() <= kInlineText) {
    set_short(s, Kind::Text);
  } else {
    box_text(std::move(s));
  }
}
void Value::box_text(std::string s) {
  head_ = head(Kind::Text, kOwnsBox);
  u_.box = new detail::Boxed<std::string>(std::move(s));
  u_.raw[1] = 0;
}
Value::Value(List items) : Value() {
  head_ = head(Kind::List, kOwnsBox);
  u_.box = new detail::Boxed<List>(std::move(items));
}
Value::Value(Dict d) : Value() {
  head_ = head(Kind::Dict, kOwnsBox);
  u_.box = new detail::Boxed<Dict>(std::move(d));
}
Value::Value(Set s) : Value() {
  head_ = head(Kind::Set, kOwnsBox);
  u_.box = new detail::Boxed<Set>(std::move(s));
}
Value::Value(std::shared_ptr<Object> o) : Value() {
  if (o) {
    head_ = head(Kind::Object, kOwnsObject);
    new (&u_.obj) std::shared_ptr<Object>(std::move(o));
  }
}

Value Value::bytes(std::string raw) {
  Value v(std::move(raw));
  v.head_ = (v.head_ & ~uint64_t{0xff}) | static_cast<uint64_t>(Kind::Bytes);
  return v;
}

Value Value::tuple(List items) {
  Value v(std::move(items));
  v.head_ = (v.head_ & ~uint64_t{0xff}) | static_cast<uint64_t>(Kind::Tuple);
  return v;
}

void Value::wrong_kind(const char* wanted) const {
  throw TypeError(std::string("expected ") + wanted + ", got " + type_name());
}

void Value::share_rest(const Value& o) noexcept {
  if (owner() == kOwnsBig) {
    new (&u_.i) Int(o.u_.i);
  } else {
    new (&u_.obj) std::shared_ptr<Object>(o.u_.obj);
  }
}

void Value::release() noexcept {
  switch (owner()) {
    case kOwnsBox:
      // The sole owner frees without the atomic decrement: nobody else can be copying it.
      if (u_.box->refs.load(std::memory_order_acquire) == 1 ||
          u_.box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free_box(kind(), u_.box);
      }
      return;
    case kOwnsBig:
      u_.i.~Int();
      return;
    default:
      u_.obj.~shared_ptr();
      return;
  }
}

void Value::free_box(Kind kind, detail::Box* box) noexcept {
  switch (kind) {
    case Kind::Text:
    case Kind::Bytes:
      delete static_cast<detail::Boxed<std::string>*>(box);
      return;
    case Kind::List:
    case Kind::Tuple:
      delete static_cast<detail::Boxed<List>*>(box);
      return;
    case Kind::Set:
      delete static_cast<detail::Boxed<Set>*>(box);
      return;
    case Kind::Dict:
      delete static_cast<detail::Boxed<Dict>*>(box);
      return;
    default:
      return;
  }
}

template <class T>
T& Value::unshare() {
  auto* cur = static_cast<detail::Boxed<T>*>(u_.box);
  if (cur->refs.load(std::memory_order_acquire) != 1) {
    auto* fresh = new detail::Boxed<T>(cur->v);
    u_.box = fresh;
    if (cur->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_box(kind(), cur);
    return fresh->v;
  }
  return cur->v;
}

List& Value::mut_list() {
  if (kind() != Kind::List && kind() != Kind::Tuple) wrong_kind("list or tuple");
  return unshare<List>();
}
Dict& Value::mut_dict() {
  if (kind() != Kind::Dict) wrong_kind("dict");
  return unshare<Dict>();
}
Set& Value::mut_set() {
  if (kind() != Kind::Set) wrong_kind("set");
  return unshare<Set>();
}

double Value::to_double() const {
  switch (kind()) {
    case Kind::Bool:
      return u_.b ? 1.0 : 0.0;
    case Kind::Int:
      return u_.i.to_double();
    case Kind::Float:
      return u_.f;
    default:
      throw TypeError("must be real number, not " + type_name());
  }
}

bool Value::is_empty() const {
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !u_.b;
    case Kind::Int:
      return u_.i.sign() == 0;
    case Kind::Float:
      return u_.f == 0.0;
    case Kind::Text:
    case Kind::Bytes:
      return chars().empty();
    case Kind::List:
    case Kind::Tuple:
      return as_list().empty();
    case Kind::Set:
      return as_set().empty();
    case Kind::Dict:
      return as_dict().empty();
    case Kind::Object:
      return !u_.obj->truthy();
  }
  return false;
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::Null:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Text:
      return "str";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "list";
    case Kind::Tuple:
      return "tuple";
    case Kind::Set:
      return "set";
    case Kind::Dict:
      return "dict";
    case Kind::Object:
      return u_.obj->type_name();
  }
  return "object";
}

bool Value::hashable() const {
  return unhashable_part(*this, 0) == nullptr;
}

size_t Value::hash() const {
  return hash_of(*this, 0);
}

namespace {

// Numbers compare by value across bool, int and float.
bool numbers_equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() == K::Float) {
    if (b.kind() == K::Float) return a.as_float() == b.as_float();
    if (b.kind() == K::Bool) return a.as_float() == (b.as_bool() ? 1.0 : 0.0);
    return b.as_int().compare(a.as_float()) == 0;
  }
  if (b.kind() == K::Float) return numbers_equal(b, a);
  if (a.kind() == K::Bool) {
    if (b.kind() == K::Bool) return a.as_bool() == b.as_bool();
    return b.as_int() == Int(a.as_bool() ? 1 : 0);
  }
  if (b.kind() == K::Bool) return numbers_equal(b, a);
  return a.as_int() == b.as_int();
}

bool equal(const Value& a, const Value& b, int depth) {
  if (depth > kMaxDepth) too_deep("comparing values");
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null:
      return true;
    case K::Text:
    case K::Bytes:
      return detail::Rep::same_chars(a, b);
    case K::List:
    case K::Tuple: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!equal(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case K::Set:
      return &a.as_set() == &b.as_set() || sets_equal(a.as_set(), b.as_set());
    case K::Dict:
      return &a.as_dict() == &b.as_dict() || dicts_equal(a.as_dict(), b.as_dict(), depth);
    case K::Object:
      return a.as_object()->equals(*b.as_object());
    default:
      return false;
  }
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  return equal(a, b, 0);
}

// ---- printing --------------------------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t cp, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(cp >> shift) & 0xF]);
}

void append_escaped_byte(std::string& out, unsigned char c) {
  out += "\\x";
  append_hex(out, c, 2);
}

// The escapes texts and bytes share; false when c needs no escape.
bool append_ascii_escape(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    default:
      if (c == static_cast<unsigned char>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
        return true;
      }
      if (c < 0x20 || c == 0x7f) {
        append_escaped_byte(out, c);
        return true;
      }
      return false;
  }
}

char choose_quote(std::string_view s) {
  return s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"'
                                                                                         : '\'';
}

void text_repr_into(std::string& out, std::string_view s) {
  const char quote = choose_quote(s);
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!append_ascii_escape(out, c, quote)) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t cp = utf8::next(s, i);
    if (detail::printable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xff) {
      append_escaped_byte(out, static_cast<unsigned char>(cp));
    } else if (cp <= 0xffff) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out.push_back(quote);
}

void bytes_repr_into(std::string& out, std::string_view s) {
  const char quote = choose_quote(s);
  out.push_back('b');
  out.push_back(quote);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      append_escaped_byte(out, c);
    } else if (!append_ascii_escape(out, c, quote)) {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
}

void float_repr_into(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  // The shortest digits that read back as d, then Python's layout: positional when the decimal
  // exponent is in [-4, 16), exponent form otherwise.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  // buf holds "D[.DDD]e[+-]XX[X]".
  char digits[24];  // at most 17 significant digits
  int n = 0;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  const bool negative_exp = p[1] == '-';
  int exp10 = 0;
  for (p += 2; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (negative_exp) exp10 = -exp10;
  const int decpt = exp10 + 1;  // digits[0] sits just before this position
  char text[48];
  char* t = text;
  auto put = [&](const char* from, int count) {
    std::memcpy(t, from, static_cast<size_t>(count));
    t += count;
  };
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      put("0.000", 2 - decpt);
      put(digits, n);
    } else if (decpt >= n) {
      put(digits, n);
      for (int k = n; k < decpt; ++k) *t++ = '0';
      put(".0", 2);
    } else {
      put(digits, decpt);
      *t++ = '.';
      put(digits + decpt, n - decpt);
    }
  } else {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      put(digits + 1, n - 1);
    }
    // Python writes at least two exponent digits, with a sign.
    *t++ = 'e';
    *t++ = exp10 < 0 ? '-' : '+';
    const int mag = exp10 < 0 ? -exp10 : exp10;
    if (mag >= 100) *t++ = static_cast<char>('0' + mag / 100);
    *t++ = static_cast<char>('0' + mag / 10 % 10);
    *t++ = static_cast<char>('0' + mag % 10);
  }
  out.append(text, static_cast<size_t>(t - text));
}

void repr_into(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) too_deep("getting the repr of an object");
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null:
      out += "None";
      return;
    case K::Bool:
      out += v.as_bool() ? "True" : "False";
      return;
    case K::Int:
      out += v.as_int().to_string();
      return;
    case K::Float:
      float_repr_into(out, v.as_float());
      return;
    case K::Text:
      text_repr_into(out, v.as_text());
      return;
    case K::Bytes:
      bytes_repr_into(out, v.as_bytes());
      return;
    case K::List:
    case K::Tuple: {
      const List& items = v.as_list();
      const bool tuple = v.is_tuple();
      out.push_back(tuple ? '(' : '[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        repr_into(out, items[i], depth + 1);
      }
      if (tuple && items.size() == 1) out.push_back(',');
      out.push_back(tuple ? ')' : ']');
      return;
    }
    case K::Set: {
      const Set& s = v.as_set();
      if (s.empty()) {
        out += "set()";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Value& item : s) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, item, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case K::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, k, depth + 1);
        out += ": ";
        repr_into(out, val, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case K::Object:
      out += v.as_object()->repr();
      return;
  }
}

}  // namespace

std::string Value::repr() const {
  std::string out;
  repr_into(out, *this, 0);
  return out;
}

std::string Value::str() const {
  switch (kind()) {
    case Kind::Text:
      return std::string(chars());
    case Kind::Object:
      return u_.obj->str();
    default:
      return repr();
  }
}

std::string float_repr(double d) {
  std::string out;
  float_repr_into(out, d);
  return out;
}

std::string text_repr(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  text_repr_into(out, utf8);
  return out;
}

std::string bytes_repr(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 3);
  bytes_repr_into(out, raw);
  return out;
}

}  // namespace value
