// Test support of the mission module: a template root with the four folders, a fresh database,
// and a small coding mission (a design note, the code that needs it, the tests that need the
// code) whose answers the tests write section by section. Not installed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "value/value.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_engine/document.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/mission/mission.hpp"
#include "zelq_quelmor/template/template.hpp"
#include "zelq_quelmor/validation/validation.hpp"

// Values print as Python's repr in failure messages.
namespace value {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }
inline void PrintTo(const Dict& d, std::ostream* os) { *os << Value(d).repr(); }
}  // namespace value

namespace zelq_quelmor::testing {

namespace fs = std::filesystem;

// The templates of the fixture mission "code" (domain "dev", skill "python").
inline const std::pair<const char*, const char*> kMissionFiles[] = {
    {"skills/dev/python.bio", "You write small, tested Python."},
    {"skills/dev/reviewer.bio", "You review Python for style."},
    {"tasks/design_note.prompt",
     "{% block format %}A short design note.{% endblock %}"
     "{% block guide %}Say what the code does.{% endblock %}"},
    {"tasks/write_code.prompt",
     "{% block format %}```python\n# the module\n```{% endblock %}"
     "{% block guide %}Write the module.{% endblock %}"},
    {"tasks/write_tests.prompt",
     "{% block format %}```python\n# the tests\n```{% endblock %}"
     "{% block guide %}Test the module.{% endblock %}"},
    {"tasks/fix/error_locating.prompt",
     "{% block format %}```python\n[\"app/main.py\"]\n```{% endblock %}"},
    {"tasks/style_check.prompt",
     "{% block format %}Approve or reject.{% endblock %}"
     "{% block guide %}Check PEP 8.{% endblock %}"},
    {"reviews/style.json",
     R"({"tasks": [{"type": "task", "name": "style_check"}], "skill": "reviewer",)"
     R"( "pass_criteria": "PEP 8"})"},
    {"missions/code.json", R"({
  "domain": "dev",
  "skill": "python",
  "reviews": ["style"],
  "tasks": [
    {"name": "design_note", "target": "docs/design"},
    {"name": "write_code", "target": "code/app/main.py", "required_contexts": ["docs/design"]},
    {"name": "write_tests", "target": "code/tests/test_main.py",
     "required_contexts": ["code/app/main.py"]}
  ]
})"},
};

// "## <title>\n<content>\n\n" for each section, in order.
inline std::string answer(const std::vector<std::pair<std::string, std::string>>& sections) {
  std::string out;
  for (const auto& [title, content] : sections) out += "## " + title + "\n" + content + "\n\n";
  return out;
}

inline value::Value response(const std::string& result, const std::string& author = "bot",
                             double cost = 0.5) {
  return value::Dict{{"result", result}, {"author", author}, {"cost", value::Dict{{"cost", cost}}}};
}

class MissionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zq_mission_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
      fs::create_directories(root_ / kind);
    }
    for (const auto& [relative, text] : kMissionFiles) write(relative, text);
    Template::set_root(root_.string());
    zelq_engine::open_database(database());
  }
  void TearDown() override {
    zelq_engine::open_database(":memory:");
    fs::remove_all(root_);
  }
  // ":memory:" unless a test suite stores on a file.
  virtual std::string database() { return ":memory:"; }

  void write(const std::string& relative, const std::string& text) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static void put_node(const std::string& key, const value::Value& v, const std::string& version,
                       const std::string& target = "proj") {
    zelq_engine::make<KnowledgeNode>({{"target", target},
                                      {"key", key},
                                      {"version", version},
                                      {"encoding", "text"},
                                      {"value", v}})
        ->save();
  }
  // A node's value, or null when there is no such node.
  static value::Value node(const std::string& key, const std::string& version,
                           const std::string& target = "proj") {
    auto n = KnowledgeNode::load({{"target", target}, {"key", key}, {"version", version}});
    return n ? n->get("value") : value::Value();
  }
  static zelq_engine::Kwargs base() {
    return {{"target", "proj"},
            {"campaign", "camp"},
            {"name", "m1"},
            {"owner", "ada"},
            {"mission_type", "code"}};
  }
  static std::shared_ptr<Mission> build(const zelq_engine::Kwargs& kw = base()) {
    auto m = zelq_engine::make<Mission>(kw);
    m->save();
    return m;
  }
  // The stored mission, read back.
  static std::shared_ptr<Mission> reload(const Mission& m) {
    return zelq_engine::load<Mission>(
        {{"target", m.get("target")}, {"campaign", m.get("campaign")}, {"name", m.get("name")}});
  }
  static std::vector<std::shared_ptr<zelq_engine::Record>> dialogs(const Mission& m) {
    return Dialog::info().objects({{"target", m.get("target")}, {"mission", m.get("name")}});
  }
  // Every turn of the mission, dialog by dialog, in creation order.
  static std::vector<std::shared_ptr<zelq_engine::Record>> turns(const Mission& m) {
    std::vector<std::shared_ptr<zelq_engine::Record>> out;
    for (const auto& d : dialogs(m)) {
      for (auto& t : Turn::info().objects({{"target", m.get("target")},
                                           {"mission", m.get("name")},
                                           {"dialog_id", d->get("dialog_id")}})) {
        out.push_back(std::move(t));
      }
    }
    return out;
  }
  static std::vector<std::string> turn_types(const Mission& m) {
    std::vector<std::string> out;
    for (const auto& t : turns(m)) out.push_back(t->get("turn_type").as_text());
    return out;
  }
  static std::vector<std::string> statuses(const Mission& m) {
    std::vector<std::string> out;
    for (const auto& t : m.task_list()) out.push_back(t->status().str());
    return out;
  }
  // Opens the mission and hires an agent of `level`.
  static void open_and_hire(Mission& m, const std::string& agent = "bot", int level = 1) {
    m.open_mission();
    value::Value proposal = value::Dict{{"name", agent}, {"level", level}};
    m.save_proposal(proposal);
    ASSERT_TRUE(m.assign_mission(proposal));
  }

  fs::path root_;
};

// The three rounds of the fixture mission's work: the design note, the code, the tests.
inline const char* kDesign = "Adds two numbers.";
inline const char* kCode = "```python\ndef add(a, b):\n    return a + b\n```";
inline const char* kTests =
    "```python\nimport unittest\nfrom app.main import add\n\n\nclass T(unittest.TestCase):\n"
    "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n```";

}  // namespace zelq_quelmor::testing
