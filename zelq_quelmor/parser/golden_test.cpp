// The scans and the literal readings agree with Python's `re` and `ast.literal_eval` on every
// case of the oracle's corpus (tools/oracle/gen_parser_re.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "value/json.hpp"
#include "value/ops.hpp"
#include "value/testing/golden.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/parser/detail/scan.hpp"

namespace zelq_quelmor {
namespace {

using value::Value;

// Replays recorded Python results through Parser and the scans, and compares what comes back. Each
// test loads one golden JSON document, takes its fields through a lookup that throws on a missing
// key, and walks its cases. Scan results are compared as values; literal readings go through a
// helper that also accepts a matching error as agreement. The rendering test checks both
// directions, from value to answer text and back. Failure messages carry the case index or the
// value's repr, so a mismatch can be traced to its input.
Value golden(const std::string& name) {
  return value::testing::read_golden_json("zelq_quelmor/parser/golden/" + name + ".json");
}

// The result refers into `dict`, so the tests keep the loaded document in a local for as long as
// they use its cases.
const Value& at(const Value& dict, const char* key) {
  const Value* v = dict.as_dict().find(std::string_view(key));
  if (!v) throw std::runtime_error(std::string("golden case lacks ") + key);
  return *v;
}

// {"type", "repr"} or {"error"}, as the oracle writes an outcome.
template <class F>
void expect_outcome(const Value& want, F&& run, const std::string& where) {
  // `run` is called inside the try, which is why callers pass a lambda: an error raised while
  // evaluating a plain argument would escape before it could be compared.
  try {
    Value got = run();
    ASSERT_FALSE(want.as_dict().contains(Value("error")))
        << where << ": Python raised " << at(want, "error").as_text() << ", we read " << got.repr();
    // JSON has no tuple, so type name and repr stand in for the value itself: (1, 2) and [1, 2]
    // stay distinct.
    EXPECT_EQ(got.type_name(), at(want, "type").as_text()) << where;
    EXPECT_EQ(got.repr(), at(want, "repr").as_text()) << where;
  } catch (const value::Error& e) {
    ASSERT_TRUE(want.as_dict().contains(Value("error")))
        << where << ": we raised " << e.python_name() << " (" << e.what() << "), Python read "
        << at(want, "repr").as_text();
    // The exact class, or one it derives from (IndentationError is a SyntaxError).
    EXPECT_TRUE(value::ops::contains(at(want, "error_kinds"), Value(e.python_name())))
        << where << ": we raised " << e.python_name() << " (" << e.what() << "), Python "
        << at(want, "error").as_text();
  }
}

TEST(Golden, ScansAgreeWithPythonRe) {
  Value data = golden("scans");
  const auto& code_types = at(data, "code_types").as_list();
  const auto& titles = at(data, "titles").as_list();
  const auto& cases = at(data, "cases").as_list();
  // An empty or truncated corpus would let the loop pass without checking much; 500 cases fail
  // here, 501 go on.
  ASSERT_GT(cases.size(), 500u);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Value& c = cases[n];
    const Value& t = at(c, "text");
    std::string where = "case " + std::to_string(n) + " " + t.repr();
    EXPECT_EQ(Parser::strip_explanation(t), at(c, "strip_explanation")) << where;
    for (size_t i = 0; i < code_types.size(); ++i) {
      // Expected results are matched by position, so the recorded list must keep the order of
      // `code_types`.
      EXPECT_EQ(Parser::extract_code(code_types[i], t), at(c, "extract_code").as_list()[i])
          << where << " code type " << code_types[i].repr();
    }
    auto span = scan::list_capture(t.as_text());
    const Value& want_span = at(c, "list_capture");
    // A fatal check, since the lines below read both sides: past it, a present span implies a
    // recorded pair.
    ASSERT_EQ(span.has_value(), !want_span.is_null()) << where;
    if (span) {
      // Offsets count bytes: for "é[1]" the span is 2 to 5, though Python's own string indices
      // would be 1 and 4.
      EXPECT_EQ(Value(span->begin), want_span.as_list()[0]) << where;
      EXPECT_EQ(Value(span->end), want_span.as_list()[1]) << where;
    }
    auto link = scan::image_link(t.as_text());
    // No match becomes null, while "![Image]()" gives empty text, so the two cases cannot pass for
    // each other.
    EXPECT_EQ(link ? Value(link->of(t.as_text())) : Value(), at(c, "image_link")) << where;
    AnswerKind kind = Parser::parse_format(t);
    EXPECT_EQ(Value::list({kind.output_type, kind.output_format}), at(c, "parse_format")) << where;
    for (size_t i = 0; i < titles.size(); ++i) {
      EXPECT_EQ(Parser::extract_output(titles[i], t), at(c, "extract_output").as_list()[i])
          << where << " title " << titles[i].repr();
    }
  }
}

TEST(Golden, ListAndLiteralReadingsAgreeWithPython) {
  Value data = golden("literals");
  const auto& cases = at(data, "cases").as_list();
  for (size_t n = 0; n < cases.size(); ++n) {
    const Value& c = cases[n];
    const Value& t = at(c, "text");
    std::string where = "case " + std::to_string(n) + " " + t.repr();
    expect_outcome(
        at(c, "extract_list"), [&] { return Parser::extract_list(t); }, where + " as a list");
    expect_outcome(
        at(c, "literal_eval"), [&] { return Parser::extract_python_encode(Value("dict"), t); },
        where + " as one literal");
  }
}

TEST(Golden, RenderingsReadBackInPython) {
  Value data = golden("renderings");
  for (const Value& c : at(data, "python_encode_str").as_list()) {
    const Value& v = at(c, "value");
    EXPECT_EQ(Parser::build_output(v, "python_encode", "str"), at(c, "answer")) << v.repr();
    EXPECT_EQ(Parser::parse_output(at(c, "answer")), v) << v.repr();
  }
  for (const Value& c : at(data, "python_json").as_list()) {
    const Value& v = at(c, "value");
    EXPECT_EQ(Parser::build_output(v, "python_encode", "list"), at(c, "answer")) << v.repr();
    EXPECT_EQ(Parser::parse_output(at(c, "answer")), v) << v.repr();
  }
}

}  // namespace
}  // namespace zelq_quelmor
