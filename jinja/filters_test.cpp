// The built-in library against Jinja2: every case of jinja/golden/filters.json rendered by our
// engine must give Jinja2's output, or an error of the same class with the same message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "jinja/environment.hpp"
#include "jinja/detail/library.hpp"
#include "value/json.hpp"
#include "value/testing/golden.hpp"
#include "value/testing/locale.hpp"

namespace jinja {
namespace {

using value::Value;

const Value& golden() {
  static const Value g = value::testing::read_golden_json("jinja/golden/filters.json");
  return g;
}

std::string outcome(const Environment& env, const std::string& source, const value::Dict& vars) {
  try {
    return "output " + env.from_string(source).render(vars);
  } catch (const TemplateSyntaxError& e) {
    // Jinja2's str() of a compile error is the bare message for a template from text.
    return "error " + e.python_name() + ": " + e.message();
  } catch (const value::Error& e) {
    return "error " + e.python_name() + ": " + e.what();
  }
}

void check_group(const std::string& group) {
  const value::Dict& g = golden().as_dict();
  const value::Dict& vars = g.find(std::string_view("variables"))->as_dict();
  const Value* rows = g.find(std::string_view(group));
  ASSERT_NE(rows, nullptr);
  Environment env;
  for (const Value& row : rows->as_list()) {
    const value::Dict& c = row.as_dict();
    const std::string& source = c.find(std::string_view("template"))->as_text();
    std::string want;
    if (const Value* out = c.find(std::string_view("output"))) {
      want = "output " + out->as_text();
    } else {
      const value::List& e = c.find(std::string_view("error"))->as_list();
      want = "error " + e[0].as_text() + ": " + e[1].as_text();
    }
    std::string got = outcome(env, source, vars);
    EXPECT_EQ(got, want) << "template: " << source;
  }
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, RendersAsJinja2) {
  check_group(GetParam());
}
// Number literals, float and int of texts, formatting and rounding ignore the host's locale.
TEST_P(Golden, RendersAsJinja2UnderHostLocales) {
  const std::string group = GetParam();
  value::testing::under_host_locales([&] { check_group(group); });
}

INSTANTIATE_TEST_SUITE_P(Library, Golden,
                         ::testing::Values("filters", "tests", "methods", "formatting", "operators",
                                           "globals", "calls"));

// range objects slice into ranges, exactly at any size.
TEST(Range, SlicesAsPython) {
  const value::Value* rows = golden().as_dict().find(std::string_view("range_slices"));
  ASSERT_NE(rows, nullptr);
  for (const Value& row : rows->as_list()) {
    const value::Dict& c = row.as_dict();
    const value::List& r = c.find(std::string_view("range"))->as_list();
    const value::List& s = c.find(std::string_view("slice"))->as_list();
    value::Int start(0), stop(0), step(1);
    if (r.size() == 1) {
      stop = r[0].as_int();
    } else {
      start = r[0].as_int();
      stop = r[1].as_int();
      if (r.size() == 3) step = r[2].as_int();
    }
    lib::Range range(start, stop, step);
    EXPECT_EQ(range.slice(s[0], s[1], s[2])->repr(), c.find(std::string_view("output"))->as_text())
        << value::Value(r).repr() << value::Value(s).repr();
  }
}

// Generators are one-shot and always true, as Python's are: a template that tests or walks a
// map() result twice sees what Jinja2 shows.
TEST(Generator, TrueWhenEmptyAndWalkedOnce) {
  Environment env;
  EXPECT_EQ(env.from_string("{% set g = [1, 2]|map('string') %}{{ g|join }}/{{ g|join }}/"
                            "{{ 'yes' if ([]|select) else 'no' }}")
                .render(),
            "12//yes");
}

// Huge ranges, paddings, batches and lipsum requests fail clearly instead of exhausting memory.
TEST(Limits, HugeResultsAreRefused) {
  Environment env;
  for (const char* src : {"{{ range(10**12)|list }}", "{% for i in range(10**9) %}{% endfor %}",
                          "{{ lipsum(10**9) }}", "{{ 'x'|center(10**12) }}",
                          "{{ 'x'.zfill(10**12) }}", "{{ 'a\nb'|indent(10**12) }}",
                          "{{ [1]|batch(10**12, 0)|list }}", "{{ [1]|slice(10**12)|list }}",
                          "{{ '{:>1000000000000}'.format(1) }}", "{{ 'x' * 10**12 }}"}) {
    try {
      env.from_string(src).render();
      ADD_FAILURE() << "rendered " << src;
    } catch (const value::Error& e) {
      EXPECT_EQ(e.python_name(), "MemoryError") << src;
    }
  }
  EXPECT_EQ(env.from_string("{{ range(10**12) }} {{ range(10**12)|length }}").render(),
            "range(0, 1000000000000) 1000000000000");
}

}  // namespace
}  // namespace jinja
