// File-system loading: Jinja2's path rules (from the oracle's golden file), and the compiled
// template cache, which must notice a changed or removed file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <sstream>
#include <thread>

#include "jinja/environment.hpp"
#include "value/json.hpp"
#include "value/testing/golden.hpp"
#include "value/testing/locale.hpp"

namespace {

namespace fs = std::filesystem;

// Tests template loading from a real directory tree, plus how an environment reports bad UTF-8 and
// missing names. The golden cases drive check_path_rules, which builds each case's files and
// symlinks in a fresh TempDir, renders one lookup and compares either the output or the error. The
// remaining tests write their own small templates and check one behaviour at a time. Every loader
// test points its environment at a directory that is deleted when the test's scope ends.
value::Value load_golden() {
  return value::testing::read_golden_json("jinja/golden/loader.json");
}

// The stream is closed on return, so the text is on disk before a loader looks for it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Owns a unique directory for one scope; the destructor deletes the whole tree, so keep it as a
// local and do not copy it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so it needs this writable string
    // rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "jinja_loader_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string render_named(const jinja::Environment& env, const std::string& name) {
  return env.get_template(name).render();
}

void check_path_rules() {
  // Kept in a named local because the loop holds references into it.
  value::Value golden = load_golden();
  for (const value::Value& cv : golden.as_dict().find("cases")->as_list()) {
    const value::Dict& c = cv.as_dict();
    SCOPED_TRACE(c.find("name")->as_text());
    TempDir dir;
    fs::path folder = dir.path() / "templates";
    for (const auto& [name, text] : c.find("files")->as_dict()) {
      fs::path p = folder;
      for (const std::string_view piece :
           value::Value(name).as_text() | std::views::split('/') |
               std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
        // A piece holds no slash, so it is appended; a whole name with a leading slash would
        // replace the folder instead.
        p /= piece;
      }
      write_file(p, text.as_text());
    }
    // A real file beside the loader's root, so a lookup that escaped the folder would find
    // something.
    write_file(dir.path() / "outside.html", "outside");
    for (const auto& [name, target] : c.find("links")->as_dict()) {
      // A case may have links and no files, and then the folder does not exist yet.
      fs::create_directories(folder);
      fs::create_symlink(std::string_view(target.as_text()),
                         folder / std::string_view(name.as_text()));
    }
    const value::Dict& opts = c.find("options")->as_dict();
    jinja::Options o;
    o.keep_trailing_newline = opts.find("keep_trailing_newline")->as_bool();
    // A new environment for each case keeps cached templates from leaking into the next one.
    jinja::Environment env(o, std::make_shared<jinja::FileSystemLoader>(folder));
    const value::Dict& expected = c.find("result")->as_dict();
    const std::string& lookup = c.find("lookup")->as_text();
    if (const value::Value* out = expected.find("output")) {
      EXPECT_EQ(render_named(env, lookup), out->as_text());
    } else {
      try {
        render_named(env, lookup);
        ADD_FAILURE() << "no error";
      } catch (const jinja::TemplateNotFound& e) {
        // For a missing template the expected message is compared with the name alone; other
        // errors are compared by their full text.
        EXPECT_EQ(e.python_name(), expected.find("error")->as_text());
        EXPECT_EQ(e.name(), expected.find("message")->as_text());
      } catch (const value::Error& e) {
        EXPECT_EQ(e.python_name(), expected.find("error")->as_text());
        EXPECT_EQ(e.what(), expected.find("message")->as_text());
      }
    }
  }
}

TEST(FileSystemLoader, PathRulesMatchJinja2) {
  check_path_rules();
}
// The OS errors' messages stay Python's (untranslated) whatever locale the host has set.
TEST(FileSystemLoader, PathRulesUnderHostLocales) {
  value::testing::under_host_locales(check_path_rules);
}

TEST(FileSystemLoader, CacheNoticesChangedAndRemovedFiles) {
  TempDir dir;
  write_file(dir.path() / "t.html", "one {{ x }}");
  jinja::Environment env({}, std::make_shared<jinja::FileSystemLoader>(dir.path()));
  value::Dict vars{{"x", 1}};
  EXPECT_EQ(env.get_template("t.html").render(vars), "one 1");
  EXPECT_EQ(env.get_template("t.html").render(vars), "one 1");
  // a rewrite within the same second must be seen too (size and nanoseconds count)
  write_file(dir.path() / "t.html", "two {{ x }}!");
  // The new source has 12 bytes against 11 before, so the size differs even if the timestamps are
  // equal.
  EXPECT_EQ(env.get_template("t.html").render(vars), "two 1!");
  fs::remove(dir.path() / "t.html");
  EXPECT_THROW(env.get_template("t.html"), jinja::TemplateNotFound);
}

TEST(FileSystemLoader, NotFoundFromIncludeReachesTheCallerUnchanged) {
  TempDir dir;
  write_file(dir.path() / "main.html", "{% include 'gone.html' %}");
  jinja::Environment env({}, std::make_shared<jinja::FileSystemLoader>(dir.path()));
  // Loading the outer template must succeed outside the try block; the error is expected from
  // rendering, and it must name the included file.
  jinja::Template t = env.get_template("main.html");
  try {
    t.render();
    ADD_FAILURE() << "no error";
  } catch (const jinja::TemplateNotFound& e) {
    EXPECT_EQ(e.name(), "gone.html");
  }
}

TEST(FileSystemLoader, InvalidUtf8IsAnError) {
  TempDir dir;
  // The byte ff cannot occur in UTF-8, and the error is expected on loading, before a render.
  write_file(dir.path() / "bad.html", "a\xff");
  jinja::Environment env({}, std::make_shared<jinja::FileSystemLoader>(dir.path()));
  EXPECT_THROW(env.get_template("bad.html"), value::UnicodeError);
}

// The first literal is split after the ed escape because the following letter a would otherwise be
// read as another hex digit.
TEST(Environment, FromStringRefusesInvalidUtf8AsTheLoaderDoes) {
  jinja::Environment env;
  // A stray byte inside a name must not lex as a letter of it.
  for (const char* text : {"{% if f\xed" "al\xc3" "se %}x{% endif %}ok", "a\xff", "{{ 'x\xc3' }}"}) {
    EXPECT_THROW(env.from_string(text), value::UnicodeError) << text;
  }
  // A complete two-byte character has to pass through unchanged.
  EXPECT_EQ(env.from_string("caf\xc3\xa9").render(), "caf\xc3\xa9");
}

TEST(Environment, WithoutLoaderEveryNameIsNotFound) {
  jinja::Environment env;
  EXPECT_THROW(env.get_template("x"), jinja::TemplateNotFound);
  EXPECT_THROW(env.from_string("{% include 'x' %}").render(), jinja::TemplateNotFound);
}

}  // namespace
