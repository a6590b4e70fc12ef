// The text rules against Python 3.11 (golden files from tools/oracle/gen_value_text.py): case
// mappings and character classes over every code point, whole-string rules over a corpus.
#include "value/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "value/json.hpp"
#include "value/testing/golden.hpp"
#include "value/utf8.hpp"

namespace value {

// Failures show values as Python prints them.
void PrintTo(const Value& v, std::ostream* os) {
  *os << v.repr();
}

namespace {

Value golden(const std::string& name) {
  return testing::read_golden_json("value/golden/" + name);
}

int64_t num(const Value& v) {
  return v.as_int().to_int64();
}

// Surrogates have no UTF-8 form, so the walks over all code points leave them out.
bool surrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

std::string chr(char32_t cp) {
  std::string s;
  utf8::append(s, cp);
  return s;
}

// Reports the first few differences and their count instead of a million assertions.
class Mismatches {
 public:
  explicit Mismatches(std::string what) : what_(std::move(what)) {}
  // The final verdict falls when the object goes out of scope, so each one must live inside the
  // test or worker whose differences it counts.
  ~Mismatches() { EXPECT_EQ(count_, 0u) << what_ << ": " << count_ << " differences"; }
  void add(const std::string& detail) {
    // The count goes up on every call, but only the first eight differences are printed.
    if (count_++ < 8) ADD_FAILURE() << what_ << ": " << detail;
  }

 private:
  std::string what_;
  size_t count_ = 0;
};

// No zero padding: U+0041 prints as U+41.
std::string hex(char32_t cp) {
  std::ostringstream o;
  o << "U+" << std::hex << std::uppercase << static_cast<uint32_t>(cp);
  return o.str();
}

TEST(TextGolden, CaseMappingOfEveryCodePoint) {
  Value tables = golden("text_case.json");
  const std::vector<std::pair<const char*, std::function<std::string(std::string_view)>>> maps = {
      {"lower", text::lower},           {"upper", text::upper},       {"title", text::title},
      {"capitalize", text::capitalize}, {"swapcase", text::swapcase}, {"casefold", text::casefold},
  };
  // The tables are read first; then each mapping walks every code point on its own thread.
  std::vector<std::map<char32_t, std::string>> expected(maps.size());
  for (size_t m = 0; m < maps.size(); ++m) {
    // A row is the code point followed by what it maps to: 223, 83, 83 says that U+00DF becomes
    // "SS".
    for (const Value& row : tables.as_dict().find(std::string_view(maps[m].first))->as_list()) {
      const List& r = row.as_list();
      std::string mapped;
      for (size_t k = 1; k < r.size(); ++k) utf8::append(mapped, static_cast<char32_t>(num(r[k])));
      expected[m][static_cast<char32_t>(num(r[0]))] = mapped;
    }
  }
  std::vector<std::thread> workers;
  for (size_t m = 0; m < maps.size(); ++m) {
    // m is captured by value because the loop changes it while workers run. The rest is shared by
    // reference without a lock: the tables are complete by now and workers only read them.
    workers.emplace_back([&, m] {
      Mismatches bad(maps[m].first);
      for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (surrogate(cp)) continue;
        std::string c = chr(cp);
        auto it = expected[m].find(cp);
        // The table lists only code points that change; one without a row must map to itself.
        const std::string& want = it == expected[m].end() ? c : it->second;
        std::string got = maps[m].second(c);
        if (got != want) bad.add(hex(cp) + " gives " + got + ", Python " + want);
      }
    });
  }
  // Joining here keeps maps and expected alive for as long as a worker uses them; destroying a
  // thread that is still joinable would end the program.
  for (std::thread& w : workers) w.join();
}

TEST(TextGolden, CharacterClassesOfEveryCodePoint) {
  Value tables = golden("text_props.json");
  const std::vector<std::pair<const char*, std::function<bool(char32_t)>>> props = {
      {"isspace", text::is_space},
      {"isalpha", text::is_alpha},
      {"isdigit", text::is_digit},
      {"isdecimal", text::is_decimal},
      {"isnumeric", text::is_numeric},
      {"isalnum", text::is_alnum},
      {"islower", text::is_lower_cased},
      {"isupper", text::is_upper_cased},
      {"isprintable", text::is_printable},
      {"identifier_start", text::is_identifier_start},
      {"identifier_continue", text::is_identifier_continue},
  };
  for (const auto& [name, fn] : props) {
    // One flag per code point, indexed by its value; what no range covers stays false and must be
    // refused by the function.
    std::vector<bool> want(0x110000, false);
    for (const Value& range : tables.as_dict().find(std::string_view(name))->as_list()) {
      // Both ends belong to the range: 48 to 57 marks the ten ASCII digits.
      for (int64_t cp = num(range.as_list()[0]); cp <= num(range.as_list()[1]); ++cp)
        want[cp] = true;
    }
    Mismatches bad(name);
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (surrogate(cp)) continue;
      if (fn(cp) != want[cp]) bad.add(hex(cp) + (want[cp] ? " should be in" : " should not be in"));
    }
  }
}

// Final sigma, title and capitalize over every short string of letters, sigmas,
// case-ignorable marks and spaces.
TEST(TextGolden, CaseContexts) {
  Mismatches bad("context");
  Value g = golden("text_strings.json");
  for (const Value& row : g.as_dict().find(std::string_view("contexts"))->as_list()) {
    const List& r = row.as_list();
    const std::string& s = r[0].as_text();
    // The order must match the row, which holds the input and then the four results: got[k] is
    // compared with r[k + 1], so title, at 2, meets r[3]. The method number in a failure is this
    // index.
    const std::string got[] = {text::lower(s), text::capitalize(s), text::title(s),
                               text::swapcase(s)};
    for (int k = 0; k < 4; ++k) {
      if (got[k] != r[k + 1].as_text()) {
        bad.add(Value(s).repr() + " method " + std::to_string(k) + " gives " +
                Value(got[k]).repr());
      }
    }
  }
}

// Turns pieces into a list of text values, so that they compare with the golden lists and print
// through repr.
List views(const std::vector<std::string_view>& parts) {
  List out;
  for (std::string_view p : parts) out.push_back(Value(p));
  return out;
}

TEST(TextGolden, WholeStrings) {
  Mismatches bad("string");
  Value g = golden("text_strings.json");
  for (const Value& row : g.as_dict().find(std::string_view("strings"))->as_list()) {
    const Dict& c = row.as_dict();
    const std::string& s = c.find(std::string_view("s"))->as_text();
    // Compares one result with the row's field of that name. The lookup is dereferenced at once,
    // so every name passed below must be a field of each row.
    auto check = [&](const char* what, const Value& got) {
      if (!(got == *c.find(std::string_view(what))))
        bad.add(Value(s).repr() + " " + what + " gives " + got.repr());
    };
    check("lower", Value(text::lower(s)));
    check("upper", Value(text::upper(s)));
    check("capitalize", Value(text::capitalize(s)));
    check("title", Value(text::title(s)));
    check("swapcase", Value(text::swapcase(s)));
    check("casefold", Value(text::casefold(s)));
    // One field holds all three results, in the order strip, lstrip, rstrip.
    check("strip",
          Value::list({Value(text::strip(s)), Value(text::lstrip(s)), Value(text::rstrip(s))}));
    check("lines", Value(views(text::split_lines(s))));
    check("lines_keep", Value(views(text::split_lines(s, true))));
    if (text::length(s) != utf8::length(s)) bad.add("length");
  }
}

TEST(TextGolden, CutAndSlice) {
  Value g = golden("text_strings.json");
  for (const Value& row : g.as_dict().find(std::string_view("cuts"))->as_list()) {
    const List& r = row.as_list();
    // A row holds the text, the separator and the list of expected pieces.
    EXPECT_EQ(Value(views(text::cut(r[0].as_text(), r[1].as_text()))), r[2])
        << r[0].repr() << " cut at " << r[1].repr();
  }
  for (const Value& row : g.as_dict().find(std::string_view("slices"))->as_list()) {
    const List& r = row.as_list();
    // A row holds the text, start, stop, step and the expected text; all three numbers are given,
    // since num needs an integer.
    EXPECT_EQ(text::slice(r[0].as_text(), num(r[1]), num(r[2]), num(r[3])), r[4].as_text())
        << r[0].repr() << "[" << num(r[1]) << ":" << num(r[2]) << ":" << num(r[3]) << "]";
  }
}

// An empty separator matches where the search starts and moves it by nothing, so without the throw
// cut would never finish.
TEST(Text, CutRefusesAnEmptySeparator) {
  EXPECT_THROW(text::cut("abc", ""), InvalidValue);
}

// A zero step would never move the index, so slice throws before it looks at the text.
TEST(Text, SliceRefusesAZeroStep) {
  EXPECT_THROW(text::slice("abc", 0, 3, 0), InvalidValue);
}

TEST(Text, SliceClampsHugeBounds) {
  constexpr long long kBig = std::numeric_limits<long long>::max();
  // Five code points in six bytes. Adding the length to -kBig leaves it negative, so it clamps to
  // 0, and kBig clamps to 5: the whole text.
  EXPECT_EQ(text::slice("h\xC3\xA9llo", -kBig, kBig), "h\xC3\xA9llo");
  // With a negative step the bounds clamp to 4 and -1, so the walk takes indices 4 down to 0 and
  // the two bytes of U+00E9 stay together.
  EXPECT_EQ(text::slice("h\xC3\xA9llo", kBig, -kBig, -1), "oll\xC3\xA9h");
}

TEST(Text, ContainsAndStartsWith) {
  EXPECT_TRUE(text::contains("abc", ""));
  EXPECT_TRUE(text::contains("a\xC3\xA9z", "\xC3\xA9"));
  // The search compares bytes and does not fold case.
  EXPECT_FALSE(text::contains("abc", "C"));
  EXPECT_TRUE(text::starts_with(" abc", " a"));
  EXPECT_FALSE(text::starts_with("abc", "abcd"));
}

// The two calls decode in different ways, lower through utf8::decode and split_lines through
// utf8::next. The first text ends inside a two-byte sequence; the second holds 0xFF, a byte that
// UTF-8 never uses.
TEST(Text, InvalidUtf8IsAUnicodeError) {
  EXPECT_THROW(text::lower("a\xC3"), UnicodeError);
  EXPECT_THROW(text::split_lines("a\xFF\n"), UnicodeError);
}

}  // namespace
}  // namespace value
