// Test helper: sameness stricter than Python's ==, for comparing what a reader gave with what it
// should give: kinds must match (1, 1.0 and True differ), -0.0 differs from 0.0, NaN matches
// NaN, and dictionaries must hold their entries in the same order.
#pragma once

#include <cmath>

#include "value/value.hpp"

namespace value::testing {

inline bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::Dict: {
      const auto& x = a.as_dict().entries();
      const auto& y = b.as_dict().entries();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i].first, y[i].first) || !identical(x[i].second, y[i].second)) {
          return false;
        }
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace value::testing
