// The public API beyond rendering text: syntax-error locations, depth limits, the step budget,
// blocks rendered alone and the environment's own filters, tests and globals.
#include <gtest/gtest.h>

#include <string>

#include "jinja/environment.hpp"

namespace {

// Builds an environment whose templates live in a map from name to source, so include and extends
// resolve without touching the disk.
jinja::Environment memory_env(std::map<std::string, std::string, std::less<>> files,
                              jinja::Limits limits = {}) {
  return jinja::Environment({}, std::make_shared<jinja::DictLoader>(std::move(files)), limits);
}

TEST(SyntaxError, CarriesNameLineColumnAndCaret) {
  jinja::Environment env = memory_env({{"page.html", "line one\n  {{ a ! b }}\n"}});
  try {
    env.get_template("page.html");
    FAIL() << "compiled";
  } catch (const jinja::TemplateSyntaxError& e) {
    EXPECT_EQ(e.python_name(), "TemplateSyntaxError");
    EXPECT_EQ(e.name(), "page.html");
    EXPECT_EQ(e.line(), 2);
    EXPECT_EQ(e.column(), 8);
    EXPECT_EQ(e.message(), "unexpected char '!' at 16");
    EXPECT_EQ(std::string(e.what()),
              "unexpected char '!' at 16\n  File \"page.html\", line 2, column 8\n"
              "      {{ a ! b }}\n"
              "           ^");
  }
}

TEST(SyntaxError, UnknownFilterIsAnAssertionError) {
  jinja::Environment env;
  // There is no render call: the unknown filter must be refused while the template is compiled,
  // before x is ever looked up.
  EXPECT_THROW(env.from_string("{{ x | no_such_filter }}"), jinja::TemplateAssertionError);
}

struct DepthCase {
  const char* what;
  std::string source;
};

TEST(DepthLimits, DeepInputGivesRecursionErrorNotACrash) {
  // The long sources are well formed, with brackets and tags balanced, so depth is the only thing
  // to complain about. The last two are short and compile to little; their depth arises at render
  // time, when the macro or the loop keeps calling itself.
  const DepthCase cases[] = {
      {"parentheses", "{{ " + std::string(2000, '(') + "1" + std::string(2000, ')') + " }}"},
      {"operator chain", "{{ 1" +
                             [] {
                               std::string s;
                               for (int i = 0; i < 20000; ++i) s += "+1";
                               return s;
                             }() +
                             " }}"},
      {"filter chain", "{{ 'a'" +
                           [] {
                             std::string s;
                             for (int i = 0; i < 20000; ++i) s += "|upper";
                             return s;
                           }() +
                           " }}"},
      {"nested tags",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "{% if 1 %}";
         for (int i = 0; i < 5000; ++i) s += "{% endif %}";
         return s;
       }()},
      {"macro recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"},
      {"recursive loop", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}"},
  };
  // One environment serves all the cases, so a depth error must leave it usable for the next
  // template.
  jinja::Environment env;
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Compiling and rendering share the try block because the limit may be hit in either,
      // depending on the case.
      env.from_string(c.source).render();
      ADD_FAILURE() << "no error";
    } catch (const value::DepthError& e) {
      EXPECT_EQ(e.python_name(), "RecursionError");
    }
  }
}

TEST(DepthLimits, SelfIncludingTemplateStops) {
  jinja::Environment env = memory_env({{"self.html", "x{% include 'self.html' %}"},
                                       {"a.html", "{% extends 'b.html' %}"},
                                       {"b.html", "{% extends 'a.html' %}"}});
  // Each template compiles by itself; the endless chain appears only when rendering follows the
  // include, or the extends from a to b and back to a.
  EXPECT_THROW(env.get_template("self.html").render(), value::DepthError);
  EXPECT_THROW(env.get_template("a.html").render(), value::DepthError);
}

TEST(StepBudget, StopsARenderThatWouldRunTooLong) {
  jinja::Limits limits;
  limits.max_render_steps = 1000;
  jinja::Environment env({}, nullptr, limits);
  const char* endless =
      "{% macro f(n) %}{{ f(n + 1) }}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}";  // 2^200 calls
  EXPECT_THROW(env.from_string(endless).render(), value::DepthError);
  // Ten passes fit well within 1000 steps, so the limit leaves ordinary templates on the same
  // environment alone.
  EXPECT_EQ(env.from_string("{% for i in range(10) %}{{ i }}{% endfor %}").render(), "0123456789");
}

TEST(Blocks, RenderAloneInAFreshContext) {
  jinja::Environment env = memory_env({{"base.html", "{% block body %}base{% endblock %}"}});
  jinja::Template t = env.from_string(
      "{% extends 'base.html' %}{% set top = 1 %}"
      "{% block guide %}[{{ top }}{{ who }}]{% endblock %}{% block body %}{{ super() }}{% endblock "
      "%}");
  jinja::Blocks blocks = t.blocks();
  // The names come in the order in which the child defines its blocks, not sorted.
  EXPECT_EQ(blocks.names(), (std::vector<std::string>{"guide", "body"}));
  EXPECT_TRUE(blocks.contains("guide"));
  EXPECT_FALSE(blocks.contains("missing"));
  EXPECT_THROW(blocks.at("missing"), value::MissingKey);
  jinja::Context ctx = t.new_context({{"who", "me"}});
  EXPECT_EQ(ctx.vars().size(), 1u);
  // Only the block runs, not the template's top level, so the set statement has not happened: top
  // is undefined and prints as nothing, while who comes from the context.
  EXPECT_EQ(jinja::concat(blocks.at("guide")(ctx)), "[me]");
  // Run alone, the block has no parent block behind it, so super is undefined and calling it
  // raises the error. In the full render below the parent is loaded and super() yields "base";
  // guide does not appear there because the base has no such block.
  EXPECT_THROW(blocks.at("body")(ctx), jinja::UndefinedError);
  // the whole template still renders with its parent
  EXPECT_EQ(t.render(), "base");
}

TEST(Environment, OwnFiltersTestsAndGlobals) {
  jinja::Environment env;
  env.add_filter("twice", [](jinja::Runtime&, const value::Value& v, const jinja::Args&) {
    return value::Value(v.str() + v.str());
  });
  env.add_test("short", [](jinja::Runtime&, const value::Value& v, const jinja::Args&) {
    // The type is checked first so that as_text is asked only of text. 'ab' has 2 characters,
    // fewer than 3, and the result prints in Python's form, "True".
    return v.is_text() && v.as_text().size() < 3;
  });
  env.add_global("site", value::Value("S"));
  env.add_global("hello", jinja::make_function("hello", [](jinja::Runtime&, const jinja::Args& a) {
                   // Reads the first positional argument without a count check, so templates must
                   // pass one; str() turns the number 1 into "1".
                   return value::Value("hi " + a.positional[0].str());
                 }));
  EXPECT_EQ(
      env.from_string("{{ 'ab' | twice }} {{ 'ab' is short }} {{ site }} {{ hello(1) }}").render(),
      "abab True S hi 1");
  // a variable of the same name hides a global
  EXPECT_EQ(env.from_string("{{ site }}").render({{"site", "mine"}}), "mine");
}

// Hosts catch the library's errors by C++ type, not only by Python name.
struct TypedErrorCase {
  const char* source;
  bool (*is_type)(const value::Error&);
};

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it also
// accepts types derived from T. Each instantiation fits the function pointer in the case table.
template <class T>
bool is(const value::Error& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}

TEST(Environment, LibraryErrorsHaveTheirTypes) {
  // The two center cases differ in size: 10 ** 12 fits a 64-bit integer but asks for a trillion
  // characters, so the result is too large, while 2 ** 70 does not fit the integer at all and
  // overflows.
  const TypedErrorCase cases[] = {
      {"{{ 5 | dictsort }}", is<value::MissingAttribute>},
      {"{{ '{0.nope}'.format(1) }}", is<value::MissingAttribute>},
      {"{{ [1, 2] | slice(0) }}", is<value::DivisionByZero>},
      {"{{ 'x' | center(10 ** 12) }}", is<value::ResultTooLarge>},
      {"{{ 'x' | center(2 ** 70) }}", is<value::NumberOverflow>},
      {"{{ range(2 ** 70) | length }}", is<value::NumberOverflow>},
  };
  jinja::Environment env;
  for (const TypedErrorCase& c : cases) {
    try {
      env.from_string(c.source).render();
      // Records the failure without leaving the loop, so the remaining cases are still tried.
      ADD_FAILURE() << c.source << ": rendered";
    } catch (const value::Error& e) {
      EXPECT_TRUE(c.is_type(e)) << c.source << ": " << e.python_name() << ": " << e.what();
    }
  }
}

TEST(ErrorLocation, NamesTheInnermostTemplateAndLine) {
  jinja::Environment env = memory_env({{"inner.html", "a\nb\n{{ 1 // 0 }}"}});
  EXPECT_THROW(env.from_string("x\n{% include 'inner.html' %}").render(), value::ArithmeticError);
  EXPECT_EQ(jinja::last_error_location().name, "inner.html");
  EXPECT_EQ(jinja::last_error_location().line, 3);
}

}  // namespace
