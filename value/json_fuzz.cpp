// Round trip of the JSON reader: whatever it accepts, each writer style prints, and reading
// that print gives an equal value (kinds, order, -0.0 and NaN included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "value/testing/identical.hpp"
#include "value/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  value::Value v;
  try {
    v = value::json::parse(text);
  } catch (const value::Error&) {
    return 0;
  }
  for (auto style : {value::json::Style::Compact, value::json::Style::Indent2,
                     value::json::Style::Indent2Unicode}) {
    std::string printed = value::json::dump(v, style);
    if (!value::testing::identical(value::json::parse(printed), v)) std::abort();
    value::json::dump(v, value::json::DumpOptions{style, true});
  }
  return 0;
}
