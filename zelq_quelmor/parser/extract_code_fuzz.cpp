// extract_code with any code type: the first opening decides, and the body is the text between
// the white space after the tag and the next fence. Checked against trying every opening.
#include "zelq_quelmor/parser/testing/fuzz_support.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/parser/detail/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelq_quelmor;
  std::string in, type, text;
  if (!fuzz::as_text(data, size, in) || !fuzz::split_at_nul(in, type, text)) return 0;
  if (type.size() > 16) return 0;
  value::Value body = Parser::extract_code(type, text);
  // Every later opening must fail whenever the first one does.
  std::string opening = "```" + type;
  size_t first = text.find(opening);
  for (size_t at = first; at != std::string::npos; at = text.find(opening, at + 1)) {
    auto later = scan::code_body(std::string_view(text).substr(at), type);
    if (at == first) {
      if (later.has_value() != !body.is_null()) fuzz::broken("the first opening decides");
    } else if (later && body.is_null()) {
      fuzz::broken("a later opening matched where the first failed");
    }
  }
  if (body.is_null()) return 0;
  const std::string& b = body.as_text();
  if (b.find("```") != std::string::npos) fuzz::broken("a body holds no fence");
  if (text.find(b + "```") == std::string::npos) fuzz::broken("a fence follows the body");
  return 0;
}
