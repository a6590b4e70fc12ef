// Compiling any text either succeeds or raises one of the engine's errors: no crash, hang or
// leak. The first byte picks the whitespace options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jinja/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  jinja::Options o;
  o.trim_blocks = data[0] & 1;
  o.lstrip_blocks = data[0] & 2;
  o.keep_trailing_newline = data[0] & 4;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  jinja::Environment env(o);
  try {
    env.from_string(text);
  } catch (const value::Error&) {
  }
  return 0;
}
