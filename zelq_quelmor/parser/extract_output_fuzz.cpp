// extract_output on any answer and title: the piece-by-piece loop's result, and a body found is
// stripped text taken from the answer.
#include "value/text.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/parser/testing/fuzz_support.hpp"
#include "zelq_quelmor/parser/testing/sections_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelq_quelmor;
  std::string in, title, answer;
  if (!fuzz::as_text(data, size, in) || !fuzz::split_at_nul(in, title, answer)) return 0;
  value::Value body = Parser::extract_output(title, answer);
  if (body != model::sections_model(title, answer)) fuzz::broken("the piece-by-piece result");
  if (body.is_null()) return 0;
  const std::string& b = body.as_text();
  if (value::text::strip(b) != b) fuzz::broken("the body is stripped");
  if (answer.find(b) == std::string::npos) fuzz::broken("the body is part of the answer");
  if (b.find("##") != std::string::npos) fuzz::broken("a body never holds a cut");
  return 0;
}
