// The engine against Python's Jinja2: every case of the oracle's golden files (template,
// variables, options, loader files) must render to the same text, or fail with the same error
// class, line and message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "jinja/environment.hpp"
#include "value/json.hpp"
#include "value/literal.hpp"
#include "value/testing/golden.hpp"

namespace {

// Takes the stem of a golden file, so lookup reads jinja/golden/lookup.json. The caller has to
// keep the result alive, as the test holds references into it.
value::Value load_group(const std::string& group) {
  return value::testing::read_golden_json("jinja/golden/" + group + ".json");
}

std::string first_line(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

// Of the fields, output counts only when ok is true, and kind, message and line only when it is
// false.
struct Outcome {
  bool ok = false;
  std::string output;
  std::string kind;
  std::string message;
  int line = 0;
};

// Runs one golden case in an environment of its own. Lookups are dereferenced unchecked, so a case
// has to hold options with its three flags, files, vars, template and block; block may be null but
// not absent.
Outcome run_case(const value::Dict& c) {
  const value::Dict& opts = c.find("options")->as_dict();
  jinja::Options o;
  o.trim_blocks = opts.find("trim_blocks")->as_bool();
  o.lstrip_blocks = opts.find("lstrip_blocks")->as_bool();
  o.keep_trailing_newline = opts.find("keep_trailing_newline")->as_bool();
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& [k, v] : c.find("files")->as_dict()) files[k.as_text()] = v.as_text();
  jinja::Environment env(o, std::make_shared<jinja::DictLoader>(files));
  // The variables are stored as the text of a literal, which has to parse to a dict.
  value::Value vars = value::literal_eval(c.find("vars")->as_text());
  Outcome r;
  try {
    // Compiling sits inside the try along with rendering, so a template that fails to compile is
    // an outcome to compare too.
    jinja::Template t = env.from_string(c.find("template")->as_text());
    const value::Value* block = c.find("block");
    if (block->is_null()) {
      r.output = t.render(vars.as_dict());
    } else {
      // A named block is run alone in a new context, without going through render().
      jinja::Context ctx = t.new_context(vars.as_dict());
      r.output = jinja::concat(t.blocks().at(block->as_text())(ctx));
    }
    r.ok = true;
  } catch (const jinja::TemplateSyntaxError& e) {
    // A syntax error brings its own line, whereas the handler below has to ask
    // last_error_location() for it.
    r.kind = e.python_name();
    r.message = e.message();
    r.line = e.line();
  } catch (const value::Error& e) {
    r.kind = e.python_name();
    r.message = first_line(e.what());
    r.line = jinja::last_error_location().line;
  }
  return r;
}

class Golden : public testing::TestWithParam<const char*> {};

TEST_P(Golden, MatchesJinja2) {
  value::Value group = load_group(GetParam());
  const value::List& cases = group.as_dict().find("cases")->as_list();
  // A golden file with no cases would otherwise pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const value::Value& cv : cases) {
    const value::Dict& c = cv.as_dict();
    SCOPED_TRACE(c.find("name")->as_text() + ": " + c.find("template")->as_text());
    const value::Dict& expected = c.find("result")->as_dict();
    Outcome got = run_case(c);
    // Having an output key decides which way the case must go; without it, error, message and line
    // must be there.
    if (const value::Value* out = expected.find("output")) {
      EXPECT_TRUE(got.ok) << got.kind << ": " << got.message;
      EXPECT_EQ(got.output, out->as_text());
    } else {
      EXPECT_FALSE(got.ok) << "rendered: " << got.output;
      EXPECT_EQ(got.kind, expected.find("error")->as_text());
      EXPECT_EQ(got.message, expected.find("message")->as_text());
      long long line = expected.find("line")->as_int().to_int64();
      // An expected line of 0 or less leaves got.line unchecked.
      if (line > 0) {
        EXPECT_EQ(got.line, line);
      }
    }
  }
}

// The renderer writes into one buffer that grows in steps: pieces of every length, as text,
// values and macro output, past many steps, must come out as the join filter builds the same
// pieces on its own.
TEST(RenderOutput, PiecesOfEveryLengthAsJoined) {
  jinja::Environment env;
  value::List pieces;
  std::string letters;
  for (int i = 0; i < 300; ++i) {
    // Adding the piece before the next letter makes piece i exactly i letters long, from 0 to 299.
    pieces.emplace_back(letters);
    letters.push_back(static_cast<char>('a' + i % 26));
  }
  value::Dict vars;
  vars.set(value::Value("pieces"), value::Value(pieces));
  const std::string joined = env.from_string("{{ pieces | join('') }}").render(vars);
  // The lengths add up to 299 * 300 / 2 = 44850, so a reference text that came out empty or badly
  // cut stops the test here.
  ASSERT_GT(joined.size(), 40000u);
  for (const char* source :
       {"{% for p in pieces %}{{ p }}{% endfor %}",
        "{% macro m(p) %}{{ p }}{% endmacro %}{% for p in pieces %}{{ m(p) }}{% endfor %}",
        "{% set all %}{% for p in pieces %}{{ p }}{% endfor %}{% endset %}{{ all }}",
        "{% for p in pieces %}{{ p ~ '' }}{% endfor %}"}) {
    EXPECT_EQ(env.from_string(source).render(vars), joined) << source;
  }
}

// Each name reaches load_group through GetParam(), so a new one needs a golden file with that
// stem.
INSTANTIATE_TEST_SUITE_P(Corpus, Golden,
                         testing::Values("syntax", "whitespace", "expressions", "lookup", "control",
                                         "scoping", "macros", "templates", "blocks_alone",
                                         "printing", "mixed", "mixed_templates", "mission_prompt",
                                         "errors"));

}  // namespace
