// Base64, random identifiers and random integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "value/value.hpp"

namespace value {

std::string base64_encode(std::string_view raw);   // standard alphabet, padded, one line
std::string base64_decode(std::string_view text);  // InvalidValue for malformed input
std::string uuid4();                               // 36-character text form
// Uniform over [lo, hi] inclusive, exact at any size (1 to 2**63 included).
Int random_int(const Int& lo, const Int& hi);
// The same for bounds that fit in 64 bits, without Int arithmetic.
int64_t random_int(int64_t lo, int64_t hi);

}  // namespace value
