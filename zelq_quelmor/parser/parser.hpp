// The output parser: reads agents' answer text (sections under "##" headings, fenced blocks,
// image links) into values and renders values back into answer text. Stateless: every operation
// is a static member, safe to call from any number of threads at once.
//
// Parameters are Values because hosts pass whatever they hold; an argument that must be a text
// and is not gives value::TypeError. Results that may be "nothing" are a null Value.
#pragma once

#include <string>

#include "value/value.hpp"

namespace zelq_quelmor {

// What an answer holds (output_type) and the shape of the value read from it (output_format),
// e.g. {"python_encode", "list"}.
struct AnswerKind {
  std::string output_type;
  std::string output_format;
  friend bool operator==(const AnswerKind&, const AnswerKind&) = default;
};

class Parser {
 public:
  Parser() = delete;

  // The body of the first "##"-cut piece whose heading line contains `title` (ignoring case);
  // the empty text for a piece without body; null when no piece matches.
  static value::Value extract_output(const value::Value& title, const value::Value& full_text);

  // `output_text` itself unless it begins with "```"; otherwise its leading fenced block with
  // both fences, or null when that block is never closed.
  static value::Value strip_explanation(const value::Value& output_text);

  // The answer kind of a text; ("text", "str") for any empty value. A non-empty value that is
  // not a text gives value::TypeError.
  static AnswerKind parse_format(const value::Value& value);

  // "List[int]", "Dict[str, List[float]]", "Tuple[int, str, NoneType]", "Set[?]", or the type
  // name of a scalar or host object. value::DepthError past value::kMaxDepth levels.
  static std::string parse_detailed_type(const value::Value& obj);

  // The body of the first fence whose opening "```" is directly followed by `code_type` (taken
  // literally; "" opens any fence): from after the tag and the white space that follows it, up
  // to the next "```". Null when there is none.
  static value::Value extract_code(const value::Value& code_type, const value::Value& output_text);

  // "list" reads a list answer (extract_list); any other format reads the whole text as one
  // literal. Reader errors reach the caller.
  static value::Value extract_python_encode(const value::Value& output_format,
                                            const value::Value& output_text);

  // The bracketed list of a fence body (an assignment before it allowed), read as a literal;
  // the body's "\n"-cut lines when it holds no "[" with a "]" after it.
  static value::Value extract_list(const value::Value& output_text);

  // Renders a value as answer text of a kind; bytes, and any value of kind ("text", "str"),
  // come back unchanged. A null type renders as any other type does (the JSON form in a
  // "python" fence) except with the format "str", whose fence it cannot name: InvalidValue.
  static value::Value build_output(const value::Value& output_value,
                                   const value::Value& output_type,
                                   const value::Value& output_format);

  // Reads the value of an answer of a kind; with neither part given the kind is inferred.
  // Kind ("image", "url") downloads the linked image through image_fetcher(): the body bytes
  // for a status below 300, the answer text otherwise; transport failures throw FetchError.
  static value::Value parse_output(const value::Value& output_text,
                                   const value::Value& output_type = value::Value(),
                                   const value::Value& output_format = value::Value());

  // "```python\n" + code + "\n```"; the last three arguments are accepted and not read.
  static std::string parse_code(const value::Value& code, const value::Value& code_path,
                                const value::Value& output_type = value::Value(),
                                const value::Value& output_format = value::Value());
};

}  // namespace zelq_quelmor
