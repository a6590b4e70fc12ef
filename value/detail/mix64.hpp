// The hash mixer of ints and of the values built on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace value::detail {

// Spreads every input bit over the whole word (the finaliser of SplitMix64).
inline size_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

}  // namespace value::detail
