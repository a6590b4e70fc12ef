// extract_list and extract_python_encode on any fence body: a value or a reader error, never a
// crash; a body without a bracketed list gives its lines.
#include "value/error.hpp"
#include "zelq_quelmor/parser/testing/fuzz_support.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/parser/detail/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelq_quelmor;
  std::string text;
  if (!fuzz::as_text(data, size, text)) return 0;
  try {
    value::Value v = Parser::extract_list(text);
    if (!scan::list_capture(text) && !v.is_list()) fuzz::broken("lines come as a list");
  } catch (const value::Error&) {
  }
  try {
    Parser::extract_python_encode(value::Value("dict"), text);
  } catch (const value::Error&) {
  }
  return 0;
}
