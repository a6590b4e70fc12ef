// A reader of Python literal syntax, accepting exactly what Python 3.11's ast.literal_eval
// accepts for texts, bytes, numbers, tuples, lists, dicts, sets, True, False and None.
#pragma once

#include <string_view>

#include "value/value.hpp"

namespace value {

// Throws InvalidValue (python name "SyntaxError" or "ValueError" as Python would raise) with the
// position of the fault; DepthError past Python's nesting limit.
Value literal_eval(std::string_view source);

}  // namespace value
