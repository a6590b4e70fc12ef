// Int: Python's int, exact at any size. Values of kind int hold one.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace value {

// An exact integer of any size: an int64 fast path, a big-integer form beyond it.
class Int {
 public:
  Int() = default;
  template <std::integral T>
  requires(!std::same_as<T, bool>) Int(T v) {  // NOLINT: implicit, as integers are in Python
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)) {
      small_ = static_cast<int64_t>(v);
    } else {
      from_uint64(static_cast<uint64_t>(v));
    }
  }
  // Reads digits (an optional sign, no prefix, no underscores) in base 2 to 36. InvalidValue
  // with Python's messages for a bad digit and past 4300 digits (sys.int_max_str_digits) in a
  // base that is no power of two.
  static Int parse(std::string_view digits, int base = 10);
  // int(x): truncation toward zero. InvalidValue for nan, NumberOverflow for an infinity.
  static Int from_double(double d);

  bool fits_int64() const { return big_ == nullptr; }
  std::optional<int64_t> as_int64() const {
    if (big_ != nullptr) return std::nullopt;
    return small_;
  }
  int64_t to_int64() const;  // NumberOverflow when it does not fit
  // float(x), correctly rounded. NumberOverflow "int too large to convert to float".
  double to_double() const;
  // Base 2 to 36, lower-case digits, no prefix; InvalidValue past the digit limit of parse().
  std::string to_string(int base = 10) const;
  int sign() const;  // -1, 0, 1
  size_t hash() const;
  // Exact comparison with a float (nan compares unordered).
  std::partial_ordering compare(double d) const;

  friend Int operator+(const Int& a, const Int& b);
  friend Int operator-(const Int& a, const Int& b);
  friend Int operator*(const Int& a, const Int& b);
  Int operator-() const;
  Int abs() const;
  // Python's // and %: the quotient rounds toward minus infinity, the remainder takes the
  // divisor's sign. DivisionByZero for a zero divisor.
  static Int floordiv(const Int& a, const Int& b);
  static Int mod(const Int& a, const Int& b);
  // a ** e for e >= 0 (ValueError for a negative exponent: callers turn that into a float).
  static Int pow(const Int& a, const Int& e);
  friend Int operator&(const Int& a, const Int& b);
  friend Int operator|(const Int& a, const Int& b);
  friend Int operator^(const Int& a, const Int& b);
  Int operator~() const;
  static Int shift_left(const Int& a, const Int& n);   // ValueError for a negative count
  static Int shift_right(const Int& a, const Int& n);  // floor, as Python
  size_t bit_length() const;

  friend bool operator==(const Int& a, const Int& b);
  friend std::strong_ordering operator<=>(const Int& a, const Int& b);

  struct Big;  // the big-integer form; defined in the source

  // The big form is shared between copies and never changed once built (reference counted by
  // hand, so that an Int stays two words).
  Int(const Int& o) noexcept : small_(o.small_), big_(o.big_) {
    if (big_ != nullptr) retain(big_);
  }
  Int(Int&& o) noexcept : small_(o.small_), big_(o.big_) { o.big_ = nullptr; }
  Int& operator=(const Int& o) noexcept {
    Int tmp(o);
    swap(tmp);
    return *this;
  }
  Int& operator=(Int&& o) noexcept {
    Int tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Int() {
    if (big_ != nullptr) release(big_);
  }
  void swap(Int& o) noexcept {
    std::swap(small_, o.small_);
    std::swap(big_, o.big_);
  }
  const Big* big() const { return big_; }  // null on the fast path
  static Int from_big(Big* b);  // takes ownership; normalises back to the fast path when it fits

 private:
  void from_uint64(uint64_t v);
  static void retain(const Big* b) noexcept;
  static void release(const Big* b) noexcept;
  int64_t small_ = 0;
  const Big* big_ = nullptr;
};

}  // namespace value
