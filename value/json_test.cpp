// JSON against Python's json module (golden files from tools/oracle/gen_value_json.py), plus
// the behaviour Python cannot show us: invalid UTF-8, lone surrogates, depth limits.
#include "value/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "value/number.hpp"
#include "value/testing/golden.hpp"
#include "value/testing/identical.hpp"

namespace value {

// Failures show values as Python prints them.
void PrintTo(const Value& v, std::ostream* os) {
  *os << v.repr();
}

namespace {

std::string read_golden(const std::string& name) {
  return testing::read_source("value/golden/" + name);
}

// The oracle's typed form back into a Value (see the oracle script for the encoding).
Value typed(const Value& t) {
  if (!t.is_dict()) return t;
  const auto& [tag_value, body] = t.as_dict().entries().at(0);
  const std::string& tag = tag_value.as_text();
  if (tag == "int") return Value(Int::parse(body.as_text(), 16));
  if (tag == "float") {
    const std::string& s = body.as_text();
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    EXPECT_TRUE(r.ec == std::errc()) << s;
    return Value(d);
  }
  if (tag == "bytes") {
    const std::string& h = body.as_text();
    std::string raw;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return Value::bytes(raw);
  }
  if (tag == "dict") {
    Dict d;
    for (const Value& pair : body.as_list())
      d.set(typed(pair.as_list()[0]), typed(pair.as_list()[1]));
    return Value(std::move(d));
  }
  List items;
  for (const Value& x : body.as_list()) items.push_back(typed(x));
  if (tag == "list") return Value(std::move(items));
  if (tag == "tuple") return Value::tuple(std::move(items));
  if (tag == "set") {
    Set s;
    for (Value& x : items) s.insert(std::move(x));
    return Value(std::move(s));
  }
  ADD_FAILURE() << "unknown tag " << tag;
  return Value();
}

// What a call gave: the text, or the Python error name and message.
Value outcome(const std::function<std::string()>& fn) {
  try {
    return Value(fn());
  } catch (const Error& e) {
    return Value::list({Value(e.python_name()), Value(std::string(e.what()))});
  }
}

TEST(JsonGolden, DumpsInEveryStyle) {
  const json::DumpOptions styles[] = {{json::Style::Compact, false},
                                      {json::Style::Indent2, false},
                                      {json::Style::Indent2Unicode, false},
                                      {json::Style::Compact, true},
                                      {json::Style::Indent2, true}};
  const char* names[] = {"compact", "indent", "indent unicode", "sorted", "sorted indent"};
  Value rows = json::parse(read_golden("json_dumps.json"));
  ASSERT_GT(rows.as_list().size(), 400u);
  for (const Value& row : rows.as_list()) {
    const List& r = row.as_list();
    Value v = typed(r[0]);
    for (int s = 0; s < 5; ++s) {
      Value got = outcome([&] { return json::dump(v, styles[s]); });
      EXPECT_EQ(got, r[s + 1]) << names[s] << " of " << json::dump(r[0]);
    }
  }
}

TEST(JsonGolden, LoadsAcceptsAndRejectsAsPython) {
  Value rows = json::parse(read_golden("json_loads.json"));
  ASSERT_GT(rows.as_list().size(), 1000u);
  for (const Value& row : rows.as_list()) {
    const std::string& text = row.as_list()[0].as_text();
    const Dict& want = row.as_list()[1].as_dict();
    std::string shown = Value::bytes(text.substr(0, 200)).repr();
    if (const Value* ok = want.find(std::string_view("ok"))) {
      try {
        Value got = json::parse(text);
        EXPECT_TRUE(testing::identical(got, typed(*ok)))
            << shown << " read as " << got.repr() << ", Python " << typed(*ok).repr();
      } catch (const Error& e) {
        ADD_FAILURE() << shown << " refused: " << e.what();
      }
    } else if (want.find(std::string_view("surrogate"))) {
      EXPECT_THROW(json::parse(text), UnicodeError) << shown;
    } else {
      const List& err = want.find(std::string_view("error"))->as_list();
      Value got = outcome([&] { return json::parse(text).repr(); });
      EXPECT_EQ(got, Value(err)) << shown;
    }
  }
}

TEST(Json, LoneSurrogateIsAUnicodeErrorNamingIt) {
  try {
    json::parse(R"(["ok", "\ud800x"])");
    FAIL() << "accepted";
  } catch (const UnicodeError& e) {
    EXPECT_NE(std::string(e.what()).find("\\ud800"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("char 8"), std::string::npos) << e.what();
  }
  // A syntax error later in the document is reported first, as Python would report it.
  try {
    json::parse(R"(["\udc00", ])");
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.python_name(), "JSONDecodeError");
  }
}

TEST(Json, InvalidUtf8IsAUnicodeError) {
  const std::string cases[] = {
      "\"\xFF\"",  "\"a\xC3\"", "\"\xED\xA0\x80\"",  "\"\xC0\xAF\"", "\"\xF4\x90\x80\x80\"",
      "[1, \xFF]", "\xFF",      "{\"a\xE2\x82\":1}",
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(json::parse(text), UnicodeError) << Value::bytes(text).repr();
  }
}

TEST(Json, NestingLimit) {
  auto nested = [](int depth, char open, char close) {
    std::string open_part, close_part;
    for (int i = 0; i < depth; ++i) {
      open_part += open;
      close_part += close;
    }
    return open_part + close_part;
  };
  EXPECT_NO_THROW(json::parse(nested(kMaxDepth, '[', ']')));
  EXPECT_THROW(json::parse(nested(kMaxDepth + 1, '[', ']')), DepthError);
  EXPECT_THROW(json::parse(std::string(100000, '[')), DepthError);
  std::string objects;
  for (int i = 0; i <= kMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_THROW(json::parse(objects + "0" + std::string(kMaxDepth + 1, '}')), DepthError);

  Value deep = Value(List{});
  for (int i = 1; i < kMaxDepth; ++i) deep = Value(List{deep});
  EXPECT_NO_THROW(json::dump(deep));
  Value deeper = Value(List{deep});
  EXPECT_THROW(json::dump(deeper), DepthError);
  EXPECT_THROW(json::dump(deeper, json::Style::Indent2), DepthError);
}

class Opaque : public Object {
 public:
  std::string type_name() const override { return "Opaque"; }
};

TEST(Json, ValuesJsonCannotHold) {
  struct Case {
    Value v;
    const char* message;
  } cases[] = {
      {Value(std::make_shared<Opaque>()), "Object of type Opaque is not JSON serializable"},
      {Value::list({Value::bytes("x")}), "Object of type bytes is not JSON serializable"},
      {Value(Dict{{Value("k"), Value(Set{Value(1)})}}),
       "Object of type set is not JSON serializable"},
      {Value(Dict{{Value::tuple({Value(1)}), Value(1)}}),
       "keys must be str, int, float, bool or None, not tuple"},
  };
  for (const Case& c : cases) {
    for (auto style : {json::Style::Compact, json::Style::Indent2, json::Style::Indent2Unicode}) {
      try {
        json::dump(c.v, style);
        ADD_FAILURE() << "wrote " << c.v.repr();
      } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

// Short strings are read from whole words: every length around the word sizes, with a byte that
// needs work (an escape, a non-ASCII letter, a quote) at every place or nowhere, as keys and as
// values, ending the text or followed by more, must read back as the text that was written.
TEST(Json, ShortStringsReadBackAtEveryLength) {
  for (size_t n = 0; n <= 24; ++n) {
    for (const char* special : {"", "\n", "\xc3\xa9", "\""}) {
      for (size_t at = 0; at <= (*special ? n : 0); ++at) {
        std::string text(n, 'a');
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
        text.insert(at, special);
        const Value v(text);
        for (const std::string& doc :
             {json::dump(v), "{" + json::dump(v) + ": [" + json::dump(v) + ", 1]}"}) {
          const Value back = json::parse(doc);
          if (back.is_text()) {
            EXPECT_EQ(back, v) << doc;
          } else {
            const auto& [key, item] = back.as_dict().entries().at(0);
            EXPECT_EQ(key, v) << doc;
            EXPECT_EQ(item.as_list().at(0), v) << doc;
          }
        }
      }
    }
  }
}

// Short decimals are read by one exact division: they must give the nearest double, as the
// general conversion does, for every count of digits on either side of the point.
TEST(Json, ShortDecimalsAreTheNearestDouble) {
  std::mt19937_64 rng(7);
  std::vector<std::string> texts = {"0.0",
                                    "-0.0",
                                    "0.1",
                                    "0.000000000000001",
                                    "9.999999999999999",
                                    "999999999999999.9",
                                    "9007199254740.993",
                                    "123456789012345.6",
                                    "1234567890123456.7",
                                    "0.30000000000000004"};
  for (int digits = 2; digits <= 17; ++digits) {
    for (int point = 1; point < digits; ++point) {
      for (int k = 0; k < 20; ++k) {
        std::string t;
        for (int i = 0; i < digits; ++i) t.push_back(static_cast<char>('0' + rng() % 10));
        if (point > 1 && t[0] == '0') t[0] = '7';  // JSON has no leading zeros
        t.insert(static_cast<size_t>(point), ".");
        texts.push_back(k % 2 ? "-" + t : t);
      }
    }
  }
  for (const std::string& t : texts) {
    const double expected = decimal_to_double(t);
    const double got = json::parse(t).as_float();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << t;
    EXPECT_EQ(json::parse("[" + t + ", 1]").as_list().at(0).as_float(), expected) << t;
  }
}

// Containers are gathered on stacks that grow, are kept between documents, and are left holding
// values when a document fails half way. Every size around the stacks' first room and the
// dicts' table limit, with short and long names, values that own boxes, repeated names, and a
// failing read before each good one, must read back as built (a repeated name the way Dict::set
// keeps it).
TEST(Json, ContainersOfEverySizeReadBackAfterFailedReads) {
  const std::string long_text(40, 'x');
  for (size_t n : {0, 1, 2, 3, 8, 9, 15, 16, 17, 33, 100, 1000}) {
    Dict d;
    List items;
    std::string doc = "{";
    for (size_t i = 0; i < n; ++i) {
      const std::string name = i % 3 == 2 ? long_text + std::to_string(i) : "k" + std::to_string(i);
      Value v = i % 4 == 0   ? Value(static_cast<int64_t>(i))
                : i % 4 == 1 ? Value(long_text)
                : i % 4 == 2
                    ? Value::list({Value(name), Value(Dict{{Value(name), Value(1.5)}})})
                    : Value(Dict{{Value("a"), Value::list({})}, {Value("b"), Value(name)}});
      // Now and then a name comes again, with a new value.
      const std::string again = i % 5 == 4 ? "k" + std::to_string(i - 4) : "";
      for (const std::string& key : {name, again}) {
        if (key.empty()) continue;
        if (doc.size() > 1) doc += ", ";
        doc += json::dump(Value(key)) + ": " + json::dump(v);
        d.set(Value(key), v);
      }
      items.push_back(v);
    }
    doc += "}";
    const std::string list_doc = json::dump(Value(items));
    for (const auto& [text, want] : {std::pair{doc, Value(d)}, std::pair{list_doc, Value(items)}}) {
      // Cut inside the last value: the stacks hold every container open and what it gathered.
      const std::string cut = text.substr(0, text.size() > 4 ? text.size() - 4 : 1);
      EXPECT_THROW(json::parse(cut), InvalidValue) << cut.substr(0, 80);
      EXPECT_TRUE(testing::identical(json::parse(text), want)) << n << " " << text.substr(0, 80);
    }
  }
}

// Integers inside containers are read on a fast path that hands anything longer to the general
// reader: every text must read there as it reads alone, around the 18 digits the fast path
// takes and with every way a number goes on past its digits.
TEST(Json, NumbersInContainersReadAsAlone) {
  std::vector<std::string> texts = {"0", "7", "0.5", "0e1", "0E+2", "10", "1e5", "1E-5", "2.5e3"};
  for (const std::string& digits :
       {std::string("123456789012345678"), std::string("999999999999999999"),
        std::string("9223372036854775807"), std::string("9223372036854775808"),
        std::string("123456789012345678901234567890")}) {
    for (size_t n = 16; n <= digits.size(); ++n) {
      const std::string t = digits.substr(0, n);
      for (const char* tail : {"", ".5", ".25e2", "e3", "E-3"}) texts.push_back(t + tail);
    }
  }
  for (const std::string& t : texts) {
    const Value alone = json::parse(t);
    for (const auto& [doc, at] : {std::pair{"[" + t + "]", 0}, std::pair{"[" + t + ", 1]", 0},
                                  std::pair{"[1, " + t + "]", 1}}) {
      EXPECT_TRUE(testing::identical(json::parse(doc).as_list().at(at), alone)) << doc;
    }
    for (const std::string& doc : {"{\"k\": " + t + "}", "{\"k\":" + t + ", \"j\": 1}"}) {
      EXPECT_TRUE(testing::identical(*json::parse(doc).as_dict().find("k"), alone)) << doc;
    }
  }
}

TEST(Json, RoundTripsLargeIntegersAndFloats) {
  for (const char* text :
       {"9223372036854775808", "-9223372036854775809", "1267650600228229401496703205376", "0.1",
        "-0.0", "1e+16", "5e-324", "1.7976931348623157e+308"}) {
    Value v = json::parse(text);
    EXPECT_EQ(json::dump(v), text);
  }
  EXPECT_EQ(json::parse("9223372036854775808").as_int(), Int::parse("9223372036854775808"));
}

}  // namespace
}  // namespace value
