// Round trip of the literal reader: whatever it accepts, repr() prints, and reading that print
// gives an equal value with the same repr (so kinds, -0.0 and order survive too); the full
// grammar reads what the shortcut for data reads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "value/literal.hpp"

namespace {

// repr() of an infinite float is `inf`, which is a name to the reader, as in Python.
bool has_infinity(const value::Value& v) {
  using value::Value;
  switch (v.kind()) {
    case Value::Kind::Float:
      return std::isinf(v.as_float());
    case Value::Kind::List:
    case Value::Kind::Tuple:
      for (const auto& x : v.as_list()) {
        if (has_infinity(x)) return true;
      }
      return false;
    case Value::Kind::Set:
      for (const auto& x : v.as_set()) {
        if (has_infinity(x)) return true;
      }
      return false;
    case Value::Kind::Dict:
      for (const auto& [k, x] : v.as_dict()) {
        if (has_infinity(k) || has_infinity(x)) return true;
      }
      return false;
    default:
      return false;
  }
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string_view src(reinterpret_cast<const char*>(data), size);
  value::Value v;
  try {
    v = value::literal_eval(src);
  } catch (const value::Error&) {
    return 0;  // refusals are fine; crashes, leaks and hangs are not
  }
  std::string printed = v.repr();
  // Pure data takes a shortcut; behind a leading line continuation (which Python ignores) the
  // same text goes through the full expression grammar, which must read the same value.
  if (size > 0 && std::strchr(" \t\n\f\r#", src[0]) == nullptr) {
    std::string behind = "\\\n" + std::string(src);
    try {
      if (value::literal_eval(behind).repr() != printed) fail("full grammar differs", behind);
    } catch (const value::Error& e) {
      fail(e.what(), behind);
    }
  }
  if (has_infinity(v)) return 0;
  value::Value again;
  try {
    again = value::literal_eval(printed);
  } catch (const value::Error& e) {
    fail(e.what(), printed);
  }
  if (!(again == v)) fail("re-read value differs", printed);
  if (again.repr() != printed) fail("re-read repr differs", printed);
  return 0;
}
