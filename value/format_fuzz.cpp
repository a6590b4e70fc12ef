// The two formatting languages on any input: str % args and format(v, spec) either format or
// raise value::Error; no crash, hang or unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "value/literal.hpp"
#include "value/ops.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "<format>\n<Python literal of the arguments>"
  size_t nl = in.find('\n');
  std::string_view format = in.substr(0, nl);
  value::Value args = value::Value::tuple({1, 2.5, "x"});
  if (nl != std::string_view::npos) {
    try {
      args = value::literal_eval(in.substr(nl + 1));
    } catch (const value::Error&) {
      return 0;
    }
  }
  try {
    value::ops::percent_format(format, args);
  } catch (const value::Error&) {
  }
  try {
    value::ops::format_value(args, format);
  } catch (const value::Error&) {
  }
  if (args.is_tuple()) {
    for (const value::Value& v : args.as_list()) {
      try {
        value::ops::format_value(v, format);
      } catch (const value::Error&) {
      }
    }
  }
  return 0;
}
