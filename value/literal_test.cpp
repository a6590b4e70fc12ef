/*
 * Holds literal_eval to results recorded by a Python oracle and to cases written by hand. For a
 * golden file, load reads the text with FlatJson into GoldenCase records, and check decodes the
 * expected value, evaluates the source and compares value, repr, error name and line. It hands
 * back a description of the first difference, which check_file turns into a test failure. The
 * later tests need no golden file and call literal_eval directly, for error positions, which of
 * two errors wins, nesting limits, malformed input and large values.
 */
#include "value/literal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "value/testing/golden.hpp"
#include "value/utf8.hpp"

namespace value {
namespace {

// ------------------------------------------------------------------ golden files
//
// The oracle writes one flat JSON object per line (string, bool, int and null fields only), so a
// reader for exactly that shape is enough here.

struct GoldenCase {
  std::string src, typed, repr, error, msg;
  bool ok = false, repr_exact = false;
  // -1 means no position. A null in the file also gives -1, so check compares lines only when the
  // value is above 0.
  long line = -1, col = -1;
};

// A cursor over one text: each call to object() goes on where the last one stopped.
class FlatJson {
 public:
  explicit FlatJson(std::string_view s) : s_(s) {}

  // Writes only the fields whose keys are present, so the caller passes a fresh GoldenCase. False
  // means the next character is not '{' or the text has ended, which is how load's loop stops.
  bool object(GoldenCase& c) {
    skip();
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    ++i_;
    for (;;) {
      skip();
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      std::string key = string();
      skip();
      ++i_;  // ':'
      skip();
      field(c, key);
      skip();
      if (s_[i_] == ',') ++i_;
    }
  }

  // Commas and '[' count as blank, so an array around the objects needs no code of its own. A ']'
  // is not skipped and therefore ends the reading.
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == ',' || s_[i_] == '['))
      ++i_;
  }

 private:
  void field(GoldenCase& c, const std::string& key) {
    // Quoted values reach only the string fields and bare words only the others, so a null "error"
    // leaves that string empty. Unknown keys are consumed and dropped.
    if (s_[i_] == '"') {
      std::string v = string();
      if (key == "src") c.src = v;
      if (key == "typed") c.typed = v;
      if (key == "repr") c.repr = v;
      if (key == "error") c.error = v;
      if (key == "msg") c.msg = v;
      return;
    }
    // A bare word ends before the next ',' or '}', which stays unread because object() needs to
    // see the brace.
    size_t e = s_.find_first_of(",}", i_);
    std::string word(s_.substr(i_, e - i_));
    i_ = e;
    bool b = word == "true";
    long n = word == "null" || word == "true" || word == "false" ? -1 : std::atol(word.c_str());
    if (key == "ok") c.ok = b;
    if (key == "repr_exact") c.repr_exact = b;
    if (key == "line") c.line = n;
    if (key == "col") c.col = n;
  }

  unsigned hex4() {
    unsigned v = static_cast<unsigned>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
    i_ += 4;
    return v;
  }

  // Starts on the opening quote and leaves i_ just after the closing one.
  std::string string() {
    std::string out;
    ++i_;  // opening quote
    while (s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // A quote, backslash or slash after the backslash stands for itself.
          out += e;
      }
    }
    ++i_;
    return out;
  }

  // A view only: the text in load has to outlive the reader.
  std::string_view s_;
  size_t i_ = 0;
};

std::vector<GoldenCase> load(const std::string& name) {
  std::string text = testing::read_source("value/golden/" + name);
  FlatJson j(text);
  std::vector<GoldenCase> cases;
  GoldenCase c;
  while (j.object(c)) {
    cases.push_back(std::move(c));
    // The reset matters because object() leaves absent keys alone, and the move does not clear ok,
    // line or col.
    c = GoldenCase{};
  }
  return cases;
}

// ------------------------------------------------------------------ typed values

std::string unhex(std::string_view h) {
  std::string out;
  // Two hex digits make one byte, so "c3a9" gives the two bytes of 'é'.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Decodes the oracle's prefix encoding (see the oracle script). Sets `unholdable` to the first
// value Python holds that we cannot.
Value decode(std::string_view t, size_t& i, std::string& unholdable) {
  // Each call consumes exactly one value and leaves i at the next, which is what lets containers
  // recurse. "l2:i1;T" reads 'l', the count 2, then the items 1 and True.
  char k = t[i++];
  auto until = [&](char end) {
    size_t e = t.find(end, i);
    std::string_view body = t.substr(i, e - i);
    i = e + 1;
    return body;
  };
  switch (k) {
    case 'N':
      return Value();
    case 'T':
      return Value(true);
    case 'F':
      return Value(false);
    case 'i':
      return Value(Int::parse(until(';')));
    case 'f': {
      // The float travels as its 64 bits in hex, so -0.0 and NaN arrive unchanged:
      // 3ff0000000000000 is 1.0.
      uint64_t bits = std::stoull(std::string(until(';')), nullptr, 16);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Value(d);
    }
    case 's':
      return Value(unhex(until(';')));
    case 'b':
      return Value::bytes(unhex(until(';')));
    case 'X': {
      std::string what(until(';'));
      // Only the first such value is kept. The None returned is a placeholder that lets decoding
      // go on, so check must look at unholdable before it compares values.
      if (unholdable.empty()) unholdable = what;
      return Value();
    }
    default:
      break;
  }
  size_t n = std::stoul(std::string(until(':')));
  if (k == 'd') {
    Dict d;
    for (size_t j = 0; j < n; ++j) {
      // The key is decoded in a statement of its own: two decode calls as arguments of one call
      // could run in either order, and both advance i.
      Value key = decode(t, i, unholdable);
      d.set(key, decode(t, i, unholdable));
    }
    return Value(std::move(d));
  }
  List items;
  for (size_t j = 0; j < n; ++j) items.push_back(decode(t, i, unholdable));
  if (k == 'l') return Value(std::move(items));
  if (k == 't') return Value::tuple(std::move(items));
  // Any container letter other than 'd', 'l' and 't' is read as a set.
  Set s;
  for (auto& v : items) s.insert(v);
  return Value(std::move(s));
}

// Equality that also tells 1, 1.0 and True apart, -0.0 from 0.0, and checks dict order.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      // Comparing bits makes a NaN equal to an identical NaN, which == would not.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      const List &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::Dict: {
      const auto &x = a.as_dict().entries(), &y = b.as_dict().entries();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i].first, y[i].first) || !same(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    case Value::Kind::Set: {
      const auto &x = a.as_set().items(), &y = b.as_set().items();
      if (x.size() != y.size()) return false;
      // Sets have no order to rely on, so each member is searched for. With equal sizes and
      // distinct members, one direction is enough.
      for (const auto& m : x) {
        bool found = false;
        for (const auto& o : y) found = found || same(m, o);
        if (!found) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

long line_of(const std::string& message) {
  size_t at = message.rfind("(line ");
  return at == std::string::npos ? -1 : std::atol(message.c_str() + at + 6);
}

// Checks one golden case; returns a description of the mismatch, or "" when it matches.
std::string check(const GoldenCase& c) {
  std::string unholdable;
  Value want;
  if (c.ok) {
    size_t i = 0;
    // Decoded outside the try, so an error in the expected value is not taken for a refusal by
    // literal_eval.
    want = decode(c.typed, i, unholdable);
  }
  try {
    Value got = literal_eval(c.src);
    if (!c.ok) return "accepted, Python raises " + c.error + "; got " + got.repr();
    if (!unholdable.empty()) return "accepted a value we cannot hold (" + unholdable + ")";
    if (!same(got, want)) return "value " + got.repr() + ", Python " + c.repr;
    if (c.repr_exact && got.repr() != c.repr) return "repr " + got.repr() + ", Python " + c.repr;
    // Pure data takes a shortcut; a leading line continuation (which Python ignores) sends the
    // same text through the full expression grammar, which must agree.
    if (!c.src.empty() && std::strchr(" \t\n\f#", c.src[0]) == nullptr) {
      Value full = literal_eval("\\\n" + c.src);
      if (!same(full, want)) return "full grammar gives " + full.repr() + ", Python " + c.repr;
    }
    return "";
  } catch (const Error& e) {
    std::string ours = e.python_name();
    std::string msg = e.what();
    if (c.ok && unholdable.empty()) return "refused (" + ours + ": " + msg + "), Python " + c.repr;
    if (c.ok) {
      // Each kind we cannot hold has one accepted error. ValueError also covers plain
      // non-literals, so there the message must name the kind as well.
      bool right = (unholdable == "surrogate" && ours == "UnicodeError") ||
                   (unholdable == "complex" && ours == "ValueError" &&
                    msg.find("complex") != std::string::npos) ||
                   (unholdable == "ellipsis" && ours == "ValueError" &&
                    msg.find("Ellipsis") != std::string::npos);
      return right ? "" : "refused " + unholdable + " with " + ours + ": " + msg;
    }
    std::string want_kind = c.error;
    if (want_kind == "RecursionError" || want_kind == "MemoryError") {
      want_kind = "RecursionError";  // our DepthError
    }
    if (ours != want_kind) return ours + " (" + msg + "), Python " + c.error + " " + c.msg;
    // Only ValueError has its line compared. A message without a position yields -1 and so counts
    // as a mismatch.
    if (c.error == "ValueError" && c.line > 0 && line_of(msg) != c.line) {
      return "line " + std::to_string(line_of(msg)) + ", Python " + std::to_string(c.line) + " (" +
             msg + ")";
    }
    return "";
  }
}

void check_file(const std::string& name) {
  std::vector<GoldenCase> cases = load(name);
  // Reading stops quietly at unexpected text, so without this a damaged or empty file would pass
  // with nothing checked.
  ASSERT_GT(cases.size(), 10u) << name;
  int bad = 0;
  for (const auto& c : cases) {
    std::string why = check(c);
    if (why.empty()) continue;
    // Prints the first 25 mismatches but counts them all for the summary.
    if (++bad <= 25) ADD_FAILURE() << name << ": " << ::testing::PrintToString(c.src) << ": " << why;
  }
  EXPECT_EQ(bad, 0) << name << ": " << bad << " of " << cases.size() << " cases differ";
}

TEST(LiteralGolden, HandPicked) {
  check_file("literal_cases.json");
}
TEST(LiteralGolden, RandomLiterals) {
  check_file("literal_random.json");
}
TEST(LiteralGolden, BrokenAndNonLiteral) {
  check_file("literal_mutated.json");
}
TEST(LiteralGolden, ExpressionGrammar) {
  check_file("literal_grammar.json");
}

// ------------------------------------------------------------------ what the golden files cannot
// say

struct Refusal {
  const char* src;
  const char* python_name;
  const char* in_message;  // part of the message, position included
};

TEST(Literal, ErrorsNameKindAndPosition) {
  // Columns start at 1 and count characters, not bytes: in "'é', 1 + x" the x is at column 10,
  // though it is the eleventh byte.
  const Refusal cases[] = {
      {"[1,\n 2,\n foo]", "ValueError", "name 'foo' (line 3, column 2)"},
      {"{'a': 1,\n 'b' 2}", "SyntaxError", "(line 2, column 6)"},
      {"1 + 2", "ValueError", "(line 1, column 1)"},
      {"'é', 1 + x", "ValueError", "name 'x' (line 1, column 10)"},
      {"[1, 2", "SyntaxError", "'[' was never closed (line 1, column 1)"},
      {"\n  1", "SyntaxError", "unexpected indent (line 2, column 3)"},
      {"'abc", "SyntaxError", "unterminated string literal"},
      {"'\\N{NO SUCH NAME}'", "SyntaxError", "unknown Unicode character name"},
      {"1j", "ValueError", "complex numbers are not supported (line 1, column 1)"},
      {"[0, 1 - 2j]", "ValueError", "complex numbers are not supported (line 1, column 5)"},
      {"('x', '\\udc80')", "UnicodeError", "lone surrogate"},
      {"{'k': [1]} | {[2]: 3}", "ValueError", "(line 1, column 1)"},
      {"{(1, [2]): 3}", "TypeError", "unhashable type: 'list' (line 1, column 2)"},
      {"b'\\xff' 'x'", "SyntaxError", "cannot mix bytes and nonbytes literals"},
      {"...", "ValueError", "Ellipsis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    try {
      literal_eval(c.src);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.python_name(), c.python_name) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
    }
  }
}

TEST(Literal, SyntaxErrorWinsOverEarlierNonLiteral) {
  // Python parses the whole text before converting any of it.
  EXPECT_THROW(
      {
        try {
          literal_eval("[foo, 1j, '\\ud800', 1 +");
        } catch (const InvalidValue& e) {
          // EXPECT_THROW sees only the type, so the Python name is checked here and the exception
          // is then thrown on.
          EXPECT_EQ(e.python_name(), "SyntaxError");
          throw;
        }
      },
      InvalidValue);
  // And a real Python error wins over a value only we cannot hold.
  try {
    // 1j comes first in the text, yet the error must be about foo.
    literal_eval("[1j, foo]");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.python_name(), "ValueError");
    EXPECT_NE(std::string(e.what()).find("name 'foo'"), std::string::npos) << e.what();
  }
}

TEST(Literal, NestingLimits) {
  // The outermost of the 200 lists holds one item, the next list; the innermost is empty.
  std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(literal_eval(ok).as_list().size(), 1u);
  // Python's tokenizer refuses the 201st open bracket with a SyntaxError, not a RecursionError
  // (the golden cases hold its message).
  std::string deep = std::string(201, '[') + std::string(201, ']');
  try {
    literal_eval(deep);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(e.python_name(), "SyntaxError") << e.what();
  }
  // Recursion that brackets do not bound is limited too (never a literal, but must not crash).
  EXPECT_THROW(literal_eval(std::string(100000, '-') + "1"), DepthError);
  EXPECT_THROW(literal_eval(std::string(100000, '~') + "1"), DepthError);
  std::string pow;
  // ** groups to the right, so each "2**" adds a level without any bracket.
  for (int i = 0; i < 50000; ++i) pow += "2**";
  EXPECT_THROW(literal_eval(pow + "2"), DepthError);
  std::string nots;
  for (int i = 0; i < 50000; ++i) nots += "not ";
  EXPECT_THROW(literal_eval(nots + "1"), DepthError);
}

TEST(Literal, InputPythonCannotParse) {
  // The explicit length of 7 keeps the text after the NUL; a view made from the plain pointer
  // would end at "[1,".
  EXPECT_THROW(literal_eval(std::string_view("[1,\0 2]", 7)), InvalidValue);  // NUL byte

  EXPECT_THROW(literal_eval("'\xff'"), UnicodeError);
  EXPECT_THROW(literal_eval("'\xed\xa0\x80'"), UnicodeError);   // an encoded surrogate
  EXPECT_THROW(literal_eval("[1, # \xff\n 2]"), UnicodeError);  // in a comment
  // 0xC3 opens a two-byte sequence and '(' cannot continue it. The ASCII in front puts the bad
  // byte well past the start.
  EXPECT_THROW(literal_eval("'long enough to take eight at a time \xc3('"), UnicodeError);
  EXPECT_THROW(literal_eval("x\x80"), UnicodeError);  // in a name
  EXPECT_THROW(literal_eval("r'\\\xff'"), UnicodeError);
}

TEST(Literal, LargeValues) {
  std::string big(1 << 20, 'x');
  big[1000] = '\\';
  big[1001] = 'n';
  Value v = literal_eval("'" + big + "'");
  ASSERT_TRUE(v.is_text());
  // The backslash and 'n' become one newline, so the value is one character shorter than the text.
  EXPECT_EQ(v.as_text().size(), big.size() - 1);
  EXPECT_EQ(v.as_text()[1000], '\n');

  Value n = literal_eval("-" + std::string(400, '9'));
  EXPECT_EQ(n.as_int().to_string(), "-" + std::string(400, '9'));
  // Forty hex digits of four set bits each make 160 bits.
  EXPECT_EQ(literal_eval("0x" + std::string(40, 'f')).as_int().bit_length(), 160u);

  std::string list = "[";
  // Each item ends in a comma, so the list also has a trailing one. Halves are exact in binary,
  // which allows the plain equality below.
  for (int i = 0; i < 10000; ++i) list += std::to_string(i) + ".5,";
  Value l = literal_eval(list + "]");
  ASSERT_EQ(l.as_list().size(), 10000u);
  EXPECT_EQ(l.as_list()[9999].as_float(), 9999.5);
}

}  // namespace
}  // namespace value
