// Shared by the fuzz targets: turns fuzzer bytes into answer text, and stops on a broken
// property rather than returning quietly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "value/utf8.hpp"

namespace zelq_quelmor::fuzz {

// The answer texts the system holds are valid UTF-8; other bytes are not an input.
inline bool as_text(const uint8_t* data, size_t size, std::string& out) {
  out.assign(reinterpret_cast<const char*>(data), size);
  return value::utf8::valid(out);
}

// A NUL byte splits the input into a short argument (a title, a code type) and the answer.
inline bool split_at_nul(const std::string& in, std::string& head, std::string& rest) {
  size_t nul = in.find('\0');
  if (nul == std::string::npos) return false;
  head = in.substr(0, nul);
  rest = in.substr(nul + 1);
  return true;
}

[[noreturn]] inline void broken(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace zelq_quelmor::fuzz
