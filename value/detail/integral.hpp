// bool and int are both Python ints: the operators and the formatting languages take either.
#pragma once

#include "value/value.hpp"

namespace value::detail {

inline bool is_integral(const Value& v) {
  return v.is_int() || v.is_bool();
}

// The int of an integral value (is_integral(v) holds).
inline Int to_int(const Value& v) {
  return v.is_bool() ? Int(v.as_bool() ? 1 : 0) : v.as_int();
}

}  // namespace value::detail
