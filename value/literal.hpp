// A reader of Python literal syntax, accepting exactly what Python 3.11's ast.literal_eval
// accepts for texts, bytes, numbers, tuples, lists, dicts, sets, True, False and None.
#pragma once

#include <string_view>

#include "value/value.hpp"

namespace value {

// Throws InvalidValue (python name "SyntaxError" or "ValueError" as Python would raise) with the
// position of the fault: more than 200 nested brackets is Python's SyntaxError "too many nested
// parentheses". DepthError only for nesting that brackets do not bound (a long chain of unary
// operators), which no literal has.
Value literal_eval(std::string_view source);

}  // namespace value
