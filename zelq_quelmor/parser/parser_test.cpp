// The parser's operations on the answers the system meets: the section fixture, the kind
// table, fences, list answers, renderings and their round trips.
#include "zelq_quelmor/parser/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "value/error.hpp"
#include "value/literal.hpp"
#include "zelq_quelmor/parser/testing/sections_model.hpp"

namespace zelq_quelmor {
namespace {

using value::Value;

// Takes a C string, so the text ends at the first NUL. Data with a NUL inside needs a std::string
// with an explicit length, as the image bytes in the rendering test do.
Value text(const char* s) {
  return Value(s);
}
// Each element converts to a Value by itself, which lets one call mix kinds, as in list({1, "a"}).
Value list(std::initializer_list<Value> xs) {
  return Value::list(xs);
}

// The rows fix what counts as a fenced answer. The tag runs to the end of the opening line and the
// closing fence needs a line to itself: "```\nx\n``` tail" stays text, while prose on later lines
// is allowed. Blanks before the opening fence are accepted, a line break is not. For "python" the
// next line's first visible character picks the format: "[" gives "list", "{" gives "dict", a
// quote gives "str". With an empty line there, as in "```python\n\n[1]\n```", the kind falls back
// to ("python", "str").
TEST(ParseFormat, KindTable) {
  struct Case {
    const char* text;
    // The expected output_type. A tag is kept as written, so "``` python" gives " python" with its
    // blank and "```Python" keeps its capital.
    const char* type;
    const char* format;
  } cases[] = {
      {"", "text", "str"},
      {"   \t\n ", "text", "str"},
      {"0", "text", "str"},
      {"```python\nprint(1)", "text", "str"},
      {"```\nsome text\nmore", "text", "str"},
      {"```\nsome text\n```", "code", "str"},
      {"```\n```", "code", "str"},
      {"```python\r\n[1, 2]\r\n```\r\n", "python_encode", "list"},
      {"```python\n[1, 2]\n```", "python_encode", "list"},
      {"```python\n\"a text\"\n```", "python_encode", "str"},
      {"```python\n{'a': 1}\n```", "python_encode", "dict"},
      {"```python\n```", "python", "str"},
      {"```python\n\n[1]\n```", "python", "str"},
      {"  ```python\n   [1]\n    ```  ", "python_encode", "list"},
      {"``` python\nx\n```", " python", "str"},
      {"```json\n{}\n```", "json", "str"},
      {"```Python\nx\n```", "Python", "str"},
      {"````\nx\n```", "`", "str"},
      {"```\nx\n````", "text", "str"},
      {"```\nx\n``` tail", "text", "str"},
      {"```python x = 1 ```", "text", "str"},
      {"prose\n```python\nx\n```", "text", "str"},
      {"\n```python\nx\n```", "text", "str"},
      {"```python\nx\n```\nprose after", "python", "str"},
      {"![Image](http://h/a.png)", "image", "url"},
      {"   ![Image] whatever follows", "image", "url"},
      {"![image](http://h/a.png)", "text", "str"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parser::parse_format(text(c.text)), (AnswerKind{c.type, c.format}))
        << Value(c.text).repr();
  }
}

// Emptiness is tested before the kind of the value: false and 0 are no texts either, yet they give
// the default kind, while 3 throws.
TEST(ParseFormat, EmptyValuesAreTextAndOtherValuesFail) {
  for (const Value& v : {Value(), Value(false), Value(0), Value(std::string())}) {
    EXPECT_EQ(Parser::parse_format(v), (AnswerKind{"text", "str"})) << v.repr();
  }
  EXPECT_THROW(Parser::parse_format(list({1})), value::TypeError);
  EXPECT_THROW(Parser::parse_format(Value(3)), value::TypeError);
}

// Intro, "## Plan", P2, "### Code", a python fence, P3, "## Summary", P4.
const char* kAnswer =
    "Intro line one\n## Plan\nsecond prose\n### Code\n```python\ncode line\n```\n"
    "third prose\n## Summary\nfourth prose";

// The text is cut at each "##", even inside a line, so "x = 1  ## a comment" ends the body at "x =
// 1". A third "#" stays with the heading: "### Code" is matched as "# Code". The text before the
// first "##" is a piece too, which is why the title "" on "## A\nbody" matches the empty lead and
// gives "" instead of "body".
TEST(ExtractOutput, SectionFixture) {
  struct Case {
    // Matched as a substring, and the first hit wins: "data" finds "## Database" before "## data".
    // The piece is trimmed before its heading is taken, so "code " cannot match "## Code" but does
    // match "## Code list".
    const char* title;
    const char* answer;
    // nullopt stands for a null result, where no piece matches; "" stands for a piece that matches
    // and has no body.
    std::optional<const char*> body;
  } cases[] = {
      {"code", kAnswer, "```python\ncode line\n```\nthird prose"},
      {"PLAN", kAnswer, "second prose"},
      {"summary", kAnswer, "fourth prose"},
      {"intro", kAnswer, ""},
      {"absent", kAnswer, std::nullopt},
      {"", "## A\nbody", ""},
      {"", "lead line\nrest\n## A", "rest"},
      {"first", "first line\n  rest of it  \n", "rest of it"},
      {"other", "first line\nrest", std::nullopt},
      {"data", "## Input data\nx", "x"},
      {"data", "## Database\ny\n## data\nz", "y"},
      {"list", "##\n\n  Code List to be fixed\n a.py\n", "a.py"},
      {"code", "## Code\nx = 1  ## a comment\ny = 2", "x = 1"},
      {"code", "## Code\r\nline1\r\nline2\r\n", "line1\r\nline2"},
      {"code ", "## Code\nx", std::nullopt},
      {"code ", "## Code list\nx", "x"},
      {"x", "", std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Value got = Parser::extract_output(text(c.title), text(c.answer));
    Value want = c.body ? Value(*c.body) : Value();
    EXPECT_EQ(got, want) << c.title << " in " << Value(c.answer).repr() << " gave " << got.repr();
  }
  // Neither argument has a default for null or a number, in contrast to parse_format, which
  // accepts empty values.
  EXPECT_THROW(Parser::extract_output(Value(), text("## a")), value::TypeError);
  EXPECT_THROW(Parser::extract_output(text("a"), Value(1)), value::TypeError);
}

// The scan finds cuts and lines 64 bytes at a time: every place of a heading or a run of "#"
// relative to those blocks is compared with the piece-by-piece loop.
TEST(ExtractOutput, AgreesWithThePiecesAtEveryOffset) {
  const char* tails[] = {
      "##Title\nbody",
      "###title \n body ##",
      "#\n## TITLE\r\nb\n",
      "##  \n\n  tItLe x\nbody\n##next",
      "####\n##\u0130 title\nb",
      "## \u3000Title\u2028\nbody\u00a0\n",
      "##\u212a title x\nkelvin",
      "## a long heading that says title somewhere past the sixty-fourth byte of it\nbody",
      "##\x1c\x1d tItle\x0b\x0c\nbody",
      "##\x08title\x1f\x0e\nbody\x7f",
      "#####",
      "##",
  };
  const char* titles[] = {"title", "", "tle x", "i\u0307", "k t", "x", "##", "titlE ", "b"};
  // With 140 lengths of lead, a tail starts at every offset of the first two 64-byte blocks (0 to
  // 127) and at the first offsets of the third, so each tail crosses a block boundary at many
  // different places.
  for (size_t k = 0; k < 140; ++k) {
    std::string lead;
    // The lead holds only single "#" characters, so it adds no cut of its own. When k % 5 is 4 it
    // ends in "#", which joins the tail: "ab #" + "##Title" is "ab ###Title", cut into "ab " and
    // "#Title".
    for (size_t i = 0; i < k; ++i) lead += "ab #\n"[i % 5];
    for (const char* tail : tails) {
      const std::string answer = lead + tail;
      for (const char* title : titles) {
        EXPECT_EQ(Parser::extract_output(Value(title), Value(answer)),
                  model::sections_model(title, answer))
            << Value(title).repr() << " in " << Value(answer).repr();
      }
    }
  }
}

// Only a text whose very first characters are the fence is shortened; one blank or line break
// before it returns the input whole. The block ends at the next "```" even in the middle of a
// line, so "```python\nx = 1 ```  y\n```" stops after "x = 1 ```". Six back-ticks in a row give
// null, while "```\n```" comes back complete.
TEST(StripExplanation, LeadingBlockOnly) {
  // Chains the two calls: the section body still carries "third prose" after its fence, and
  // strip_explanation drops it.
  Value section = Parser::extract_output(text("code"), text(kAnswer));
  EXPECT_EQ(Parser::strip_explanation(section), text("```python\ncode line\n```"));
  struct Case {
    const char* in;
    std::optional<const char*> out;
  } cases[] = {
      {"plain answer ```x\n```", "plain answer ```x\n```"},
      {" ```python\nx\n```", " ```python\nx\n```"},
      {"\n```python\nx\n```", "\n```python\nx\n```"},
      {"```python print(1) ``` and more", "```python print(1) ```"},
      {"```python\nx = 1 ```  y\n```", "```python\nx = 1 ```"},
      {"``````", std::nullopt},
      {"```\n```", "```\n```"},
      {"```python\nno closing fence\nprose", std::nullopt},
      {"```python", std::nullopt},
  };
  for (const auto& c : cases) {
    Value want = c.out ? Value(*c.out) : Value();
    EXPECT_EQ(Parser::strip_explanation(text(c.in)), want) << Value(c.in).repr();
  }
  // Null is refused here although this function can return null, so a caller has to check one
  // result before passing it on.
  EXPECT_THROW(Parser::strip_explanation(Value()), value::TypeError);
}

// For the fenced kinds the type selects the fence. "python" skips a "json" block to reach its own,
// while "code" takes the first fence whatever its tag. The type is matched literally, so "c++" and
// "f(x)" are no expressions, and the rest of the tag word is dropped: "c++" on "```c++17\nint x;"
// reads "int x;\n".
TEST(ParseOutput, FencesAndKinds) {
  struct Case {
    const char* answer;
    // Left as {} both are null and the kind is inferred from the answer. An empty text is a given
    // type, not a missing one: ("", "list") reads the fence body as plain text.
    Value type, format;
    // White space after the tag is skipped across lines, so the first code line loses its
    // indentation and a body of white space alone reads as null. In the "a.txt" row the last "" is
    // what follows the final line break.
    Value want;
  } cases[] = {
      {"plain words", {}, {}, text("plain words")},
      {"```python\n[1, 2, 3]\n```", {}, {}, list({1, 2, 3})},
      {"```\none line\n```", {}, {}, text("one line\n")},
      {"```python\n    indented()\nnext()\n```", "python", "str", text("indented()\nnext()\n")},
      {"```\n \n```", "code", "str", Value()},
      {"no fence", "code", "str", Value()},
      {"```json\n{\"a\": 1}\n```\n```python\nx = 1\n```", "code", "str", text("{\"a\": 1}\n")},
      {"```json\n{\"a\": 1}\n```\n```python\nx = 1\n```", "python", "str", text("x = 1\n")},
      {"```json\n{\"a\": 1}\n```", {}, {}, text("{\"a\": 1}\n")},
      {"```c++17\nint x;\n```", "c++", "str", text("int x;\n")},
      {"```f(x) y\nbody```", "f(x)", "str", text("y\nbody")},
      {"```python\n[1]\n```", "text", "list", Value()},
      {"```python\n[1]\n```", "", "list", text("[1]\n")},
      {"![Image](http://h/a.png)", "image", "str", text("![Image](http://h/a.png)")},
      {"```python\na.txt\nb.txt\n```", "python_encode", "list", list({"a.txt", "b.txt", ""})},
      {"```python\nfiles = ['a', 'b']\n```", "python_encode", "list", list({"a", "b"})},
      {"```python\n[1], [2]\n```", "python_encode", "list", Value::tuple({list({1}), list({2})})},
      {"```python\n{'k': [1]}\n```", "python_encode", "dict", Value(value::Dict{{"k", list({1})}})},
      {"```python\n\"quoted\"\n```", "python_encode", "str", text("quoted")},
  };
  for (const auto& c : cases) {
    Value got = Parser::parse_output(text(c.answer), c.type, c.format);
    EXPECT_EQ(got, c.want) << Value(c.answer).repr() << " as " << c.type.repr() << ", "
                           << c.format.repr() << " gave " << got.repr();
    // The kind is compared separately, so the rows do not depend on how equality treats different
    // kinds, such as a tuple against a list.
    EXPECT_EQ(got.kind(), c.want.kind()) << Value(c.answer).repr();
  }
  // A null answer reads as null with or without a kind, before any fence is looked for.
  EXPECT_EQ(Parser::parse_output(Value()), Value());
  EXPECT_EQ(Parser::parse_output(Value(), "python_encode", "list"), Value());
  // An empty answer comes back as the empty text, unlike the "no fence" row, where a non-empty
  // answer without a fence gives null.
  EXPECT_EQ(Parser::parse_output(text(""), "code", "str"), text(""));
  // Lower-case "true" is no word of the literal syntax. build_output writes True for that reason,
  // and the reader's error passes through parse_output.
  EXPECT_THROW(Parser::parse_output(text("```python\n[true]\n```"), "python_encode", "list"),
               value::InvalidValue);
}

// A format without a type names no fence language: refused rather than guessed where nothing
// defines it (reading; rendering with the format "str", whose fence the type would name).
// Rendering with any other format is the JSON form in a "python" fence, as for any type.
TEST(ParseOutput, FormatWithoutTypeIsInvalid) {
  EXPECT_THROW(Parser::parse_output(text("```python\n[1]\n```"), Value(), "list"),
               value::InvalidValue);
  EXPECT_THROW(Parser::build_output(text("x"), Value(), "str"), value::InvalidValue);
  // Bytes are returned before the kind is examined, so even the combination refused just above is
  // accepted for them.
  EXPECT_EQ(Parser::build_output(Value::bytes("x"), Value(), "str"), Value::bytes("x"));
  // Neither given: inferred when reading, the JSON form when rendering.
  EXPECT_EQ(Parser::build_output(list({1}), Value(), Value()), text("```python\n[\n  1\n]\n```"));
  // "str" is missing from these formats because it is the one that throws without a type.
  for (const Value& format : {Value("list"), Value("dict"), Value("url"), Value(""), Value()}) {
    for (const Value& v : {list({"a"}), Value(value::Dict{{"k", 1.5}}), text("t")}) {
      SCOPED_TRACE(v.repr() + " as " + format.repr());
      // ("image", "url") serves as the reference for an ordinary kind that renders in the JSON
      // form, so equal results show that a null type takes the same path.
      EXPECT_EQ(Parser::build_output(v, Value(), format), Parser::build_output(v, "image", "url"));
    }
  }
}

// The text from the first "[" to the last "]" is tried first, which keeps "[1], [2]" together as a
// tuple. If that does not read, a narrower capture is tried: for "a = [1]\nb = [2]" the outer span
// is "[1]\nb = [2]", no literal, and the capture "[2]" gives the result. "]only[" has no "]" after
// its "[" and is returned as lines.
TEST(ExtractList, AssignmentsAndBrackets) {
  struct Case {
    const char* body;
    Value want;
  } cases[] = {
      {"x = [1, 2]", list({1, 2})},
      // The pattern's capture here is "[3, 4]]": the outer brackets are read instead.
      {"x = [[1, 2], [3, 4]]", list({list({1, 2}), list({3, 4})})},
      {"names = ['a=[b]', 'c']", list({"a=[b]", "c"})},
      // The pattern's capture would read a fragment of these: "[2]" and "[1]".
      {"x = [1], [2]", Value::tuple({list({1}), list({2})})},
      {"x = ['[1]#']", list({"[1]#"})},
      // The outer brackets do not read: the pattern's capture does.
      {"a = [1]\nb = [2]", list({2})},
      {"[[1, 2], [3, 4]]", list({list({1, 2}), list({3, 4})})},
      {"one\ntwo\n", list({"one", "two", ""})},
      {"]only[", list({"]only["})},
  };
  for (const auto& c : cases) {
    Value got = Parser::extract_list(text(c.body));
    EXPECT_EQ(got, c.want) << Value(c.body).repr() << " gave " << got.repr();
  }
  // Neither reads: the pattern's capture's error.
  EXPECT_THROW(Parser::extract_list(text("x = [a, [b]]")), value::InvalidValue);
  // A null format is not "list", so the whole text is read as one literal. The tuple inside stays
  // a tuple, since only the JSON rendering loses it.
  EXPECT_EQ(Parser::extract_python_encode(Value(), text("{'a': (1, 2)}")),
            Value(value::Dict{{"a", Value::tuple({1, 2})}}));
}

// Fenced texts gain a line break before the closing fence only if they lack one, so "a\nb" and
// "a\nb\n" render alike. The literal forms use Python's words None, True and False and escape
// non-ASCII characters, while ("python_encode", "str") puts the text in triple quotes. An empty
// type gives a bare fence, unlike a null type.
TEST(BuildOutput, AnswerForms) {
  // The length 6 is needed because the data has a NUL at index 4; without it the std::string would
  // stop after "\x89PNG".
  Value raw = Value::bytes(std::string("\x89PNG\0\x01", 6));
  struct Case {
    Value v, type, format;
    Value want;
  } cases[] = {
      {raw, "code", "str", raw},
      {raw, "python_encode", "list", raw},
      {raw, "image", "url", raw},
      {list({1}), "text", "str", list({1})},
      {"a\nb", "code", "str", "```\na\nb\n```"},
      {"a\nb\n", "code", "str", "```\na\nb\n```"},
      {"", "code", "str", "```\n\n```"},
      {"x = 1", "python", "str", "```python\nx = 1\n```"},
      {"x", "", "str", "```\nx\n```"},
      {"line\n", "python_encode", "str", "```python\n\"\"\"line\n\"\"\"\n```"},
      {"say \"hi\" now", "python_encode", "str", "```python\n\"\"\"say \"hi\" now\"\"\"\n```"},
      {list({}), "python_encode", "list", "```python\n[]\n```"},
      {list({"\xc3\xa9"}), "python_encode", "list", "```python\n[\n  \"\\u00e9\"\n]\n```"},
      {"http://h/x", "image", "url", "```python\n\"http://h/x\"\n```"},
      {Value(value::Dict{{"b", 1}, {"a", Value()}}), "python_encode", Value(),
       "```python\n{\n  \"b\": 1,\n  \"a\": None\n}\n```"},
      {list({true, false}), "python_encode", "list", "```python\n[\n  True,\n  False\n]\n```"},
  };
  for (const auto& c : cases) {
    Value got = Parser::build_output(c.v, c.type, c.format);
    EXPECT_EQ(got, c.want) << c.v.repr() << " as " << c.type.repr() << " gave " << got.repr();
  }
  // A plain fence takes only texts, so a number is refused instead of being converted. In the next
  // check the set fails because the JSON form has no way to write one.
  EXPECT_THROW(Parser::build_output(Value(5), "code", "str"), value::TypeError);
  EXPECT_THROW(Parser::build_output(Value(value::Set{1}), "python_encode", "list"),
               value::TypeError);
}

// build_output then parse_output with the same kind gives the value back.
TEST(BuildOutput, RoundTrips) {
  using value::Dict;
  // Infinity needs its own rendering, as JSON has no word for it; the list row with inf and -inf
  // checks that the written form reads back as the same numbers.
  const double inf = std::numeric_limits<double>::infinity();
  // Values holding quotes, backslashes or "```" are the hard rows: a raw "```" in a python_encode
  // rendering would close the fence early, and a raw triple quote would end the text literal.
  struct Case {
    Value v;
    const char* type;
    const char* format;
  } cases[] = {
      {"any text\n", "text", "str"},
      {"", "text", "str"},
      {"def f():\n    return 1\n", "code", "str"},
      {"x = 1\n", "python", "str"},
      {"{\"a\": 1}\n", "json", "str"},
      {"plain", "python_encode", "str"},
      {"back\\slash \\n and \"quotes\" at the end\"", "python_encode", "str"},
      {"\"\"\" triple \"\"\" and ``` fence ```", "python_encode", "str"},
      {"crlf\r\nnul\x01", "python_encode", "str"},
      {list({"a", 1, 2.5, list({}), Value(Dict{{"k", "v"}})}), "python_encode", "list"},
      {list({true, false, Value(), inf, -inf}), "python_encode", "list"},
      {list({"x = [y]", "```", "\xf0\x9f\x98\x80"}), "python_encode", "list"},
      {list({list({1, 2}), list({3, 4})}), "python_encode", "list"},
      // The pattern's capture of this rendering reads as [0, 1] (the "#" turns the rest of
      // the line into a comment); the outer brackets read the list.
      {list({"=``\n[0,#\n```", 1}), "python_encode", "list"},
      {Value(Dict{{"a", list({true})}, {"b", Value()}}), "python_encode", "dict"},
  };
  for (const auto& c : cases) {
    Value answer = Parser::build_output(c.v, c.type, c.format);
    // Reading uses the same kind as rendering. Another kind would read other content, for instance
    // the quoted source of a literal instead of its value.
    Value back = Parser::parse_output(answer, c.type, c.format);
    // The fenced texts here start without white space and end with a line break, which is
    // what reading a fence gives back.
    EXPECT_EQ(back, c.v) << c.v.repr() << " rendered " << answer.repr() << " read " << back.repr();
    if (answer.is_text() && std::string(c.type) != "text") {
      // strip_explanation stops at the first "```" after the opening one, so getting the whole
      // answer back shows that nothing inside the value closes the fence.
      EXPECT_EQ(Parser::strip_explanation(answer), answer) << answer.repr();
      // The inferred kind equals the given one, so reading these answers without naming a kind
      // takes the same path.
      EXPECT_EQ(Parser::parse_format(answer), (AnswerKind{c.type, c.format})) << answer.repr();
    }
  }
  // Not literal-readable: the literal text of a non-text value reads back as that text.
  Value answer = Parser::build_output(list({1, "a"}), "python_encode", "str");
  // parse_output only undoes the quoting here: it returns the text "[1, 'a']", and a second read
  // by literal_eval is needed to get the list.
  EXPECT_EQ(Parser::parse_output(answer, "python_encode", "str"), text("[1, 'a']"));
  // That text reads back as the value: infinities are written as literals, and quotes, "inf"
  // and backslashes inside texts and bytes stay as they are.
  Value v = Value(value::Dict{{inf, "inf"}, {"k", Value::tuple({-inf, "'inf\"", 1e300})}});
  // This key puts "inf", a quote and a backslash into bytes. A rendering that replaced the word
  // inf by plain search would damage it, while the real infinity in the list must still be
  // rewritten.
  v.mut_dict().set(Value::bytes("inf'\\"), list({inf}));
  Value literal =
      Parser::parse_output(Parser::build_output(v, "python_encode", "str"), "python_encode", "str");
  EXPECT_EQ(value::literal_eval(literal.as_text()), v) << literal.repr();
  // The same NaN that ("python_encode", "list") renders as a word is refused here.
  EXPECT_THROW(Parser::build_output(list({inf, std::nan("")}), "python_encode", "str"),
               value::InvalidValue);
}

// Read-backs that do not give the value itself: a fence read loses the leading white space and
// ends with a line break, and literal reading turns tuples into lists and number keys into texts.
TEST(BuildOutput, RoundTripsThatChangeTheValue) {
  using value::Dict;
  // The JSON form has no tuple and only text keys, so (1, 2) is written as a list and the key 1 as
  // "1". In "a```b\n" the fence inside the text is not escaped, so the read ends after "a".
  struct Case {
    Value v;
    const char* type;
    const char* format;
    Value want;
  } cases[] = {
      {"  lead\n", "code", "str", "lead\n"},
      {"\n\n  x", "code", "str", "x\n"},
      {"no break", "python", "str", "no break\n"},
      {"", "code", "str", Value()},
      {" \n\t", "code", "str", Value()},
      {"a```b\n", "json", "str", "a"},
      {list({Value::tuple({1, 2}), Value::tuple({})}), "python_encode", "list",
       list({list({1, 2}), list({})})},
      {Value(Dict{{1, "a"}, {"k", Value::tuple({"t"})}}), "python_encode", "dict",
       Value(Dict{{"1", "a"}, {"k", list({"t"})}})},
  };
  for (const auto& c : cases) {
    Value answer = Parser::build_output(c.v, c.type, c.format);
    Value back = Parser::parse_output(answer, c.type, c.format);
    EXPECT_EQ(back, c.want) << c.v.repr() << " rendered " << answer.repr() << " read "
                            << back.repr();
    // The kind check makes the change explicit: "" and " \n\t" go in as texts and must come back
    // as null.
    EXPECT_EQ(back.kind(), c.want.kind()) << c.v.repr();
  }
  // NaN has no literal syntax: its JSON word is rendered, and reading it fails.
  Value nan_list = list({std::numeric_limits<double>::quiet_NaN()});
  Value answer = Parser::build_output(nan_list, "python_encode", "list");
  EXPECT_EQ(answer, text("```python\n[\n  NaN\n]\n```"));
  EXPECT_THROW(Parser::parse_output(answer, "python_encode", "list"), value::InvalidValue);
}

// Inputs on which a backtracking search of the patterns takes quadratic or cubic time; the
// scans go through 2 MB of each at once (a slow one would hit the test's time-out).
TEST(Scans, StayLinearOnAdversarialAnswers) {
  // Repeats the unit until at least 2 << 20 = 2097152 bytes are reached. The last unit is added
  // whole, so "##\n" ends at 2097153 bytes.
  auto repeat = [](std::string_view unit) {
    std::string s;
    while (s.size() < (2u << 20)) s += unit;
    return Value(s);
  };
  Value ticks = repeat("`");
  // There is no "]" in this text, so each "[" starts a search that cannot succeed. It has no line
  // break either, which is why the line fallback gives one element.
  Value brackets = repeat("=[");
  // Every unit opens a link that is never closed, so the read has to give up on all of them and
  // throws InvalidValue.
  Value links = repeat("![Image](a ");
  Value headings = repeat("##\n");
  EXPECT_EQ(Parser::strip_explanation(ticks), Value());
  EXPECT_EQ(Parser::extract_code("", ticks), Value());
  EXPECT_EQ(Parser::parse_format(ticks), (AnswerKind{"text", "str"}));
  EXPECT_EQ(Parser::extract_list(brackets).as_list().size(), 1u);
  EXPECT_THROW(Parser::parse_output(links, "image", "url"), value::InvalidValue);
  // No heading matches, so every piece is visited before the result is null.
  EXPECT_EQ(Parser::extract_output("absent", headings), Value());
}

// A minimal host object: parse_detailed_type has no rule for its contents and prints what
// type_name returns.
struct HostList : value::Object {
  std::string type_name() const override { return "TaskList"; }
};

// Lists and dicts are named after their first entry alone: [1, "a"] is "List[int]", and the key 2
// leaves no trace in "Dict[str, List[float]]". Tuples name every element. "?" marks a container
// with no element to look at, with two of them for a dict.
TEST(ParseDetailedType, Names) {
  using value::Dict;
  struct Case {
    Value v;
    const char* name;
  } cases[] = {
      {list({}), "List[?]"},
      {Value(Dict{}), "Dict[?, ?]"},
      {Value::tuple({}), "Tuple[?]"},
      {Value(value::Set{}), "Set[?]"},
      {text(""), "str"},
      {list({1, "a"}), "List[int]"},
      {list({list({})}), "List[List[?]]"},
      {Value(Dict{{"k", list({1.5})}, {2, "x"}}), "Dict[str, List[float]]"},
      {Value::tuple({1, "a", Value()}), "Tuple[int, str, NoneType]"},
      {Value(value::Set{1, 2}), "Set[int]"},
      {Value(true), "bool"},
      {Value(), "NoneType"},
      {Value::bytes("b"), "bytes"},
      {Value(std::make_shared<HostList>()), "TaskList"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parser::parse_detailed_type(c.v), c.name) << c.v.repr();
  Value deep = list({});
  // Each pass wraps the list once more, so the nesting ends beyond kMaxDepth and the recursion
  // must stop with DepthError instead of going on to the innermost list.
  for (int i = 0; i < value::kMaxDepth + 5; ++i) deep = list({deep});
  EXPECT_THROW(Parser::parse_detailed_type(deep), value::DepthError);
}

TEST(ParseCode, AlwaysBreaksBeforeTheClosingFence) {
  // The break is added even when the code already ends in one, which leaves an empty line;
  // build_output would not add it. The 5 and the list stand where a type and a format go, and show
  // that neither is checked.
  EXPECT_EQ(Parser::parse_code(text("x = 1\n"), text("code/a.py"), 5, list({})),
            "```python\nx = 1\n\n```");
  EXPECT_EQ(Parser::parse_code(text("x"), Value()), "```python\nx\n```");
  EXPECT_THROW(Parser::parse_code(Value(1), Value()), value::TypeError);
}

}  // namespace
}  // namespace zelq_quelmor
