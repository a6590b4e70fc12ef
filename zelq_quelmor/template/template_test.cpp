// The template component: one shared environment per folder kind under a root the host sets.
#include "zelq_quelmor/template/template.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Parent folders are created first because an ofstream does not create them. The stream closes on
// return, so the text is flushed before a template is loaded from the file.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives each test its own temporary root holding all four kind folders, and points the
// process-wide root at it.
class TemplateComponent : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "zq_templates_XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
      write_file(root_ / kind / "which.txt", std::string(kind) + "{{ n }}");
    }
    write_file(root_ / "tasks" / "fix" / "error_locating.prompt",
               "{% block guide %}G{% endblock %}");
    zelq_quelmor::Template::set_root(root_);
  }
  void TearDown() override {
    // The root outlives the fixture, so it is put back here; this also drops the registry's
    // environments over the folder about to be deleted.
    zelq_quelmor::Template::set_root("./templates");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(TemplateComponent, EachKindServesItsOwnFolder) {
  for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
    jinja::Environment env = zelq_quelmor::Template::get_jinja_env(kind);
    // Each file holds its kind followed by {{ n }}, so "tasks" with n = 1 must render "tasks1"; a
    // lookup that reached another kind's folder would give a different prefix.
    EXPECT_EQ(env.get_template("which.txt").render({{"n", 1}}), std::string(kind) + "1");
  }
  jinja::Template t =
      zelq_quelmor::Template::get_jinja_env("tasks").get_template("fix/error_locating.prompt");
  EXPECT_TRUE(t.blocks().contains("guide"));
}

TEST_F(TemplateComponent, CallsShareOneEnvironmentAndItsCache) {
  jinja::Environment a = zelq_quelmor::Template::get_jinja_env("tasks");
  jinja::Environment b = zelq_quelmor::Template::get_jinja_env("tasks");
  // The global is added through one handle and read through the other, which works only if both
  // refer to the same environment.
  a.add_global("shared_marker", value::Value("seen"));
  EXPECT_EQ(b.from_string("{{ shared_marker }}").render(), "seen");
}

TEST_F(TemplateComponent, NamesCannotLeaveTheFolder) {
  // Both targets exist on disk, this one and the which.txt from SetUp, so the exceptions come from
  // the name leaving the folder and not from an absent file.
  write_file(root_ / "secret.txt", "secret");
  jinja::Environment env = zelq_quelmor::Template::get_jinja_env("tasks");
  EXPECT_THROW(env.get_template("../secret.txt"), jinja::TemplateNotFound);
  EXPECT_THROW(env.get_template("../missions/which.txt"), jinja::TemplateNotFound);
}

TEST_F(TemplateComponent, UnknownKindIsRejected) {
  EXPECT_THROW(zelq_quelmor::Template::get_jinja_env("../etc"), value::InvalidValue);
  EXPECT_THROW(zelq_quelmor::Template::get_jinja_env(""), value::InvalidValue);
}

TEST_F(TemplateComponent, SetRootSwitchesLaterEnvironments) {
  fs::path other = root_ / "other";
  write_file(other / "skills" / "which.txt", "other skills");
  zelq_quelmor::Template::set_root(other);
  EXPECT_EQ(zelq_quelmor::Template::root(), other);
  EXPECT_EQ(zelq_quelmor::Template::get_jinja_env("skills").get_template("which.txt").render(),
            "other skills");
}

}  // namespace
