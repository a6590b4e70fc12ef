// parse_output on any answer under every kind (images through a stand-in fetcher), and the
// round trip of the quoted-text rendering: any text read back is that text.
#include "value/error.hpp"
#include "zelq_quelmor/parser/testing/fuzz_support.hpp"
#include "zelq_quelmor/parser/image_fetcher.hpp"
#include "zelq_quelmor/parser/parser.hpp"

namespace {

class EchoFetcher : public zelq_quelmor::ImageFetcher {
 public:
  zelq_quelmor::FetchResponse get(const std::string& url) const override {
    return {url.size() % 2 ? 200L : 404L, url};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelq_quelmor;
  using value::Value;
  static const bool installed = (set_image_fetcher(std::make_shared<EchoFetcher>()), true);
  (void)installed;
  std::string text;
  if (!fuzz::as_text(data, size, text)) return 0;
  // Two nulls leave the kind to parse_format. An empty type is not null, so it may come with a
  // format.
  static const Value kinds[][2] = {
      {Value(), Value()},       {"text", "str"},
      {"code", "str"},          {"python", "str"},
      {"json", "str"},          {"python_encode", "list"},
      {"python_encode", "str"}, {"python_encode", "dict"},
      {"image", "url"},         {"", "list"},
      {"text", "list"},
  };
  for (const auto& kind : kinds) {
    // A value::Error is an accepted outcome for arbitrary text; any other exception escapes and
    // ends the run.
    try {
      Parser::parse_output(text, kind[0], kind[1]);
    } catch (const value::Error&) {
    }
  }
  Value answer = Parser::build_output(text, "python_encode", "str");
  if (Parser::parse_output(answer, "python_encode", "str") != Value(text)) {
    fuzz::broken("a quoted text reads back as itself");
  }
  // A run of backticks left unescaped in the text could close the fence early and shorten the
  // answer.
  if (Parser::strip_explanation(answer) != answer) fuzz::broken("storage keeps the whole answer");
  Value listed = Parser::build_output(Value::list({text, 1}), "python_encode", "list");
  // No kind is given, so the opening "[" must lead the inference to the list reader.
  if (Parser::parse_output(listed) != Value::list({text, 1})) {
    fuzz::broken("a rendered list reads back equal");
  }
  return 0;
}
