// strip_explanation and parse_format on any text. The kept block is checked against the plain
// reading of the pattern: up to the first fence after the first white space past the opening.
#include "value/text.hpp"
#include "zelq_quelmor/parser/testing/fuzz_support.hpp"
#include "zelq_quelmor/parser/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelq_quelmor;
  std::string text;
  if (!fuzz::as_text(data, size, text)) return 0;
  Parser::parse_format(text);
  value::Value kept = Parser::strip_explanation(text);
  if (!text.starts_with("```")) {
    if (kept != value::Value(text)) fuzz::broken("text without a leading fence is kept whole");
    return 0;
  }
  size_t i = 3;
  size_t after_space = std::string::npos;
  while (i < text.size()) {
    if (value::text::is_space(value::utf8::next(text, i))) {
      after_space = i;
      break;
    }
  }
  size_t close = after_space == std::string::npos ? after_space : text.find("```", after_space);
  value::Value want =
      close == std::string::npos ? value::Value() : value::Value(text.substr(0, close + 3));
  if (kept != want) fuzz::broken("the block ends at the first fence after the white space");
  return 0;
}
