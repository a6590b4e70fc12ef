/*
 * Checks Python's operators, number formatting and number reading on Values, mostly against golden
 * JSON cases. Each golden row names an operation and its operands as source text; the operands are
 * turned into Values, the operation is run, and its result or error is written as one line of text
 * to compare with the expected line. The remaining tests build their inputs by hand to check size
 * limits, recursion depth and the exact C++ class of each fault, which the text comparison does
 * not cover.
 */
#include "value/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "value/json.hpp"
#include "value/literal.hpp"
#include "value/number.hpp"
#include "value/testing/golden.hpp"
#include "value/testing/locale.hpp"

namespace value::ops {
namespace {

// Callers give the bare file name; the directory is added here.
Value load_golden(const std::string& name) {
  return testing::read_golden_json("value/golden/" + name);
}

// Operands are Python literals, plus the floats literal syntax cannot write.
Value operand(const Value& src) {
  // Text operands carry their own quotes in the golden file, so the bare word inf cannot be
  // confused with the text 'inf'.
  const std::string& s = src.as_text();
  if (s == "inf") return Value(HUGE_VAL);
  if (s == "-inf") return Value(-HUGE_VAL);
  if (s == "nan") return Value(std::nan(""));
  return literal_eval(s);
}

using Op = std::function<Value(const List&)>;

// The map is built once, on the first call. The entries index their arguments without checking, so
// a golden row must supply as many as its operation uses. The qualified ops::pow keeps the call
// apart from the C library's pow.
const std::map<std::string, Op>& operations() {
  static const std::map<std::string, Op> ops = {
      {"add", [](const List& a) { return add(a[0], a[1]); }},
      {"sub", [](const List& a) { return sub(a[0], a[1]); }},
      {"mul", [](const List& a) { return mul(a[0], a[1]); }},
      {"truediv", [](const List& a) { return truediv(a[0], a[1]); }},
      {"floordiv", [](const List& a) { return floordiv(a[0], a[1]); }},
      {"mod", [](const List& a) { return mod(a[0], a[1]); }},
      {"pow", [](const List& a) { return ops::pow(a[0], a[1]); }},
      {"lt", [](const List& a) { return Value(lt(a[0], a[1])); }},
      {"le", [](const List& a) { return Value(le(a[0], a[1])); }},
      {"gt", [](const List& a) { return Value(gt(a[0], a[1])); }},
      {"ge", [](const List& a) { return Value(ge(a[0], a[1])); }},
      {"contains", [](const List& a) { return Value(contains(a[0], a[1])); }},
      {"neg", [](const List& a) { return neg(a[0]); }},
      {"pos", [](const List& a) { return pos(a[0]); }},
      {"len", [](const List& a) { return Value(len(a[0])); }},
      {"iterate", [](const List& a) { return Value(iterate(a[0])); }},
      {"getitem", [](const List& a) { return getitem(a[0], a[1]); }},
      {"slice", [](const List& a) { return slice(a[0], a[1], a[2], a[3]); }},
      {"percent", [](const List& a) { return Value(percent_format(a[0].as_text(), a[1])); }},
      {"format", [](const List& a) { return Value(format_value(a[0], a[1].as_text())); }},
      {"float", [](const List& a) { return Value(float_from_text(a[0].as_text())); }},
      {"int",
       [](const List& a) {
         return Value(int_from_text(a[0].as_text(), a[1].as_int().to_int64()));
       }},
  };
  return ops;
}

// Runs every case of a golden group; reports each mismatch with its operands.
void check_group(const std::string& file, const std::string& group) {
  Value golden = load_golden(file);
  const Value* rows = golden.as_dict().find(std::string_view(group));
  // ASSERT leaves this function at once, so the null pointer is not dereferenced below.
  ASSERT_NE(rows, nullptr) << group;
  // An empty group would otherwise pass with nothing checked.
  ASSERT_FALSE(rows->as_list().empty());
  int failures = 0;
  for (const Value& row : rows->as_list()) {
    const Dict& c = row.as_dict();
    const std::string& op = c.find("op")->as_text();
    List args;
    std::string shown;
    for (const Value& a : c.find("args")->as_list()) {
      args.push_back(operand(a));
      shown += (shown.empty() ? "" : ", ") + a.as_text();
    }
    std::string got;
    try {
      // repr keeps apart values that might compare equal, such as 1, 1.0 and True, or 0.0 and
      // -0.0. Operands were built before the try, so a bad operand is not mistaken for the
      // operation's own error.
      got = "result " + operations().at(op)(args).repr();
    } catch (const Error& e) {
      got = std::string("error ") + e.python_name() + ": " + e.what();
    }
    std::string want;
    // A row holds either a result, as its repr, or an error, as a pair of Python's exception name
    // and message.
    if (const Value* r = c.find("result")) {
      want = "result " + r->as_text();
    } else {
      const List& e = c.find("error")->as_list();
      want = "error " + e[0].as_text() + ": " + e[1].as_text();
    }
    // Prints the first 40 mismatches but counts them all, since ++failures runs before the limit
    // is tested.
    if (got != want && ++failures <= 40) {
      ADD_FAILURE() << op << "(" << shown << ")\n  want " << want << "\n  got  " << got;
    }
  }
  EXPECT_EQ(failures, 0) << "mismatches in " << group;
}

TEST(OpsGolden, Arithmetic) {
  check_group("ops.json", "arithmetic");
}
TEST(OpsGolden, Indexing) {
  check_group("ops.json", "indexing");
}
TEST(OpsGolden, Formatting) {
  check_group("ops_format.json", "formatting");
}
TEST(OpsGolden, Reading) {
  check_group("ops_format.json", "reading");
}
// Whatever locale the host has set, numbers print and read as Python prints and reads them.
TEST(OpsGolden, FormattingAndReadingUnderHostLocales) {
  testing::under_host_locales([] {
    // check_group loads the file itself, so the golden JSON is read under the changed locale too.
    check_group("ops_format.json", "formatting");
    check_group("ops_format.json", "reading");
  });
}

// The catch clause is the type check: an error of an unrelated class passes through and fails the
// test.
template <class Fault>
void expect_fault(const char* python_name, const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Fault& e) {
    EXPECT_EQ(e.python_name(), python_name);
  }
}

// Python would try to build these; a template must get a clear error instead.
TEST(OpsLimits, HugeResultsAreMemoryErrors) {
  // The sizes are far past the limits: 'abc' * 10**9 needs 3,000,000,000 bytes against
  // 268,435,456, and 7 ** 100000000 counts as 300,000,000 bits against 67,108,864.
  const std::vector<std::function<Value()>> cases = {
      [] { return mul(Value("abc"), Value(Int(1) * Int(1000000000))); },
      [] {
        return mul(Value::list({1, 2}), Value(500000000));
      },
      [] { return ops::pow(Value(2), Value(Int::parse("100000000000"))); },
      [] { return ops::pow(Value(7), Value(100000000)); },
      [] { return Value(percent_format("%999999999d", Value(1))); },
      [] { return Value(format_value(Value(1), "999999999")); },
  };
  for (const auto& c : cases) expect_fault<ResultTooLarge>("MemoryError", [&] { c(); });
  // Small bases stay exact at any exponent.
  EXPECT_EQ(ops::pow(Value(-1), Value(Int::parse("100000000000000000001"))), Value(-1));
  // The exponent does not fit int64, so this shows that bases 1 and -1 are answered before the
  // exponent's size is refused.
  EXPECT_EQ(ops::pow(Value(1), Value(Int::parse("100000000000000000001"))), Value(1));
}

// Callers catch these by type (a template's default for a failed division, a record's float
// that does not fit), so each fault must come as its own class, under Python's name.
TEST(OpsErrors, ArithmeticFaultsComeAsTheirTypes) {
  const char* zero = "ZeroDivisionError";
  expect_fault<DivisionByZero>(zero, [] { truediv(Value(1), Value(0)); });
  // false counts as the integer 0, so this takes the integer path; the next line takes the float
  // one.
  expect_fault<DivisionByZero>(zero, [] { floordiv(Value(1), Value(false)); });
  expect_fault<DivisionByZero>(zero, [] { mod(Value(1.5), Value(0.0)); });
  expect_fault<DivisionByZero>(zero, [] { ops::pow(Value(0.0), Value(-1)); });
  const char* overflow = "OverflowError";
  expect_fault<NumberOverflow>(overflow, [] { ops::pow(Value(10.0), Value(400)); });
  // The power itself is exact and succeeds; the fault comes from the conversion to double.
  expect_fault<NumberOverflow>(overflow, [] { Int::pow(Int(10), Int(400)).to_double(); });
  expect_fault<NumberOverflow>(overflow, [] { Int::from_double(HUGE_VAL); });
  // 10**400 has 1329 bits, so the bit difference of 1328 is past a double's 1024 and the division
  // is refused early.
  expect_fault<NumberOverflow>(overflow,
                               [] { truediv(Value(Int::pow(Int(10), Int(400))), Value(1)); });
}

TEST(OpsLimits, DeepComparisonIsADepthError) {
  Value a = Value::list({1}), b = Value::list({2});
  // The lists differ only at the innermost level, so no outer level can settle the order, and the
  // nesting goes past kMaxDepth.
  for (int i = 0; i < kMaxDepth + 5; ++i) {
    a = Value::list({a});
    b = Value::list({b});
  }
  EXPECT_THROW(lt(a, b), DepthError);
}

}  // namespace
}  // namespace value::ops
