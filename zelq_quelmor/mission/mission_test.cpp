/*
 * Builds missions against throwaway template folders and an in-memory database, then checks the
 * declared fields and settings, the way construction fills a mission, the prompt and export texts,
 * and storing with rebuilding. Construction is the central path: keyword values without "skill" go
 * through the mission template, while values holding "skill" are taken as they are, so many tests
 * set that key just to leave the template out. Expected texts of the prompt and the export come
 * from golden files. The template root, the open database and the class-level settings are
 * process-wide state: the fixture sets the first two before a test body runs, and a test that
 * changes a setting on Mission has to put it back.
 */
#include "zelq_quelmor/mission/mission.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "jinja/environment.hpp"
#include "value/json.hpp"
#include "value/testing/golden.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_engine/testing/declarations.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/pattern/pattern.hpp"
#include "zelq_quelmor/template/template.hpp"
#include "zelq_quelmor/validation/validation.hpp"

namespace zq = zelq_quelmor;
namespace fs = std::filesystem;
using value::Value;
using zelq_engine::Kwargs;

namespace {

// Resolves the name under this module's golden folder, so callers pass a bare file name such as
// "prompt.json".
value::Value read_golden(const std::string& file) {
  return value::testing::read_golden_json("zelq_quelmor/mission/golden/" + file);
}

// A template root with the four folders, fresh for each test, and a fresh database.
class MissionTest : public ::testing::Test {
 protected:
  // The process id and the test name together keep the folders of parallel runs apart, and
  // remove_all clears what an interrupted run with the same id may have left. The root has to be
  // set before a mission is built, because construction fetches its environments from the root in
  // force at that moment.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zq_mission_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
      fs::create_directories(root_ / kind);
    }
    zq::Template::set_root(root_.string());
    zelq_engine::open_database(":memory:");
  }
  // Removes the files alone; the template root still points at the deleted folder until the next
  // SetUp sets a new one.
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders, so a path such as "second/skills/bio" works without
  // preparation. The stream is a temporary that closes at the end of the statement, so the text is
  // on disk before a following construction reads it; binary mode keeps line ends as written.
  void write(const std::string& relative, const std::string& text) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Stores a text node on target "proj", the target of base(). The version is the campaign whose
  // missions should find it, or "" for missions without a campaign.
  void put_node(const std::string& key, const std::string& value, const std::string& version) {
    zelq_engine::make<zq::KnowledgeNode>({{"target", "proj"},
                                          {"key", key},
                                          {"version", version},
                                          {"encoding", "text"},
                                          {"value", value}})
        ->save();
  }
  // Holds no "skill", so building from it expands missions/code.json, or takes the fallbacks when
  // that file is absent. A test that wants a mission free of any template adds "skill" to the copy
  // it gets.
  static Kwargs base() {
    return {{"target", "proj"}, {"name", "m1"}, {"owner", "ada"}, {"mission_type", "code"}};
  }
  static std::shared_ptr<zq::Mission> build(const Kwargs& kw) {
    return zelq_engine::make<zq::Mission>(kw);
  }

  fs::path root_;
};

// The values differ from the declared defaults (a cap of 2, two reviews, prompt type "code"), so a
// member that was not taken over shows up. The first task names a class in "task_type" that
// differs from plain Task, which lets the tests tell whether the class was chosen from the entry.
const char* kTemplate = R"({
  "domain": "dev",
  "skill": "python",
  "reviews": ["style", "logic"],
  "max_task_per_round": 2,
  "contexts": ["spec"],
  "prompt_type": "code",
  "tasks": [
    {"task_type": "Generator", "name": "write_code", "target": "code/a.py", "type": "generator"},
    {"task_type": "Task", "name": "write_spec"}
  ],
  "pattern": {"type": "Pattern", "code_list": ["code/a.py"]}
})";

using zelq_engine::testing::FieldSpec;

// Uses plain TEST, not the fixture: the checks read class declarations, which need neither a
// template folder nor a database.
TEST(MissionDeclaration, ClassesFieldsAndSettings) {
  using zelq_engine::ClassInfo;
  const ClassInfo& step = zq::Step::info();
  EXPECT_EQ(step.base(), &ClassInfo::document_root());
  EXPECT_EQ(step.doc(), "A Step of a given campaign");
  EXPECT_TRUE(step.fields().empty());

  const ClassInfo& cls = zq::Mission::info();
  EXPECT_EQ(cls.base(), &step);
  EXPECT_TRUE(cls.is_document());
  EXPECT_EQ(cls.doc(), "A mission uses a map of context to generate new context\n    ");
  EXPECT_EQ(cls.key_fields(), (std::vector<std::string>{"target", "campaign", "name"}));
  // These are the accepted values of current_step. They are checked when a mission is stored, not
  // when the field is set, as AddTaskWhoseSaveFails relies on.
  const std::vector<std::string> steps = {"initial", "worker_hiring", "working",   "validating",
                                          "fixing",  "reviewing",     "reworking", "closed"};
  // In the default column std::nullopt means that no default is declared, which is not the same as
  // "" or an empty list. Such a field reads as null when it is not given: budget has nullopt and
  // reads null, while campaign reads "".
  const FieldSpec specs[] = {
      {"target", "StringField", "text", "Target name of a mission to change", std::nullopt},
      {"campaign", "StringField", "text", "Campaign Name", ""},
      {"name", "StringField", "text", "Mission Name", std::nullopt},
      {"owner", "StringField", "text", "Mission Owner", std::nullopt, true},
      {"domain", "StringField", "text", "Mission's Domain", "", true},
      {"skill", "StringField", "text", "Required Skill", std::nullopt, true},
      {"mission_type", "StringField", "text", "Mission Type", std::nullopt, true},
      {"pattern", "EmbeddedDocumentField", "Pattern", "Pattern to apply", std::nullopt},
      {"prompt_type", "StringField", "text", "Prompt Type", "work", true},
      {"budget", "IntField", "integer", "Budget for this mission, None means no limit",
       std::nullopt},
      {"difficulty", "IntField", "integer", "Mission difficulties", 0},
      {"worker_retry", "IntField", "integer", "Retry constraints of worker", 3},
      {"retry", "IntField", "integer", "Remain review/validation Turn", 10},
      {"current_step", "StringField", "text", "Current Mission Step", "initial", false, steps},
      {"skip_validation", "BooleanField", "truth value", "Skip Validation for this mission", false},
      {"max_task_per_round", "IntField", "integer", "Maximum Task Number to be done per round",
       std::nullopt},
      {"assigned_agent", "StringField", "text", "Current worker of the mission", ""},
      {"current_review", "StringField", "text", "Current Ongoing Review", ""},
      {"reviews", "ListField", "list of texts", "Reviews to be done, each item is a review type",
       value::List{}},
      {"status", "StringField", "text", "Mission Status", "opened", true, {"opened", "closed"}},
      {"validation_timeout", "IntField", "integer", "Should wait till how much time for validation",
       300},
      {"validated", "BooleanField", "truth value", "Mission is validated", false, true},
      {"contexts", "JsonField", "list", "Provided Context (Knowledge Nodes)", value::List{}},
      {"template_contexts", "JsonField", "list", "Context which will impact the mission template",
       value::List{}},
      {"runtime_variables", "DictField", "dictionary", "Runtime Variables", value::Dict{}},
      {"tasks", "ListField", "list of Task", "Tasks of the given mission", value::List{}},
      {"error_locations", "JsonField", "list", "Code Error Locations", value::List{}},
      {"block_mappings", "DictField", "dictionary", "Task to Mission Block Mappings",
       value::Dict{{"formats", "format"}, {"guides", "guide"}}},
  };
  zelq_engine::testing::expect_fields(cls,
                                      std::vector<FieldSpec>(std::begin(specs), std::end(specs)));
  EXPECT_EQ(cls.field("pattern")->document_type(), &zq::Pattern::info());
  const zelq_fields::Field& reviews = *cls.field("reviews")->inner();
  EXPECT_EQ(reviews.class_name(), "StringField");
  EXPECT_EQ(reviews.description(), "");
  EXPECT_FALSE(reviews.default_value().has_value());
  const zelq_fields::Field& tasks = *cls.field("tasks");
  EXPECT_EQ(tasks.inner()->document_type(), &zq::Task::info());
  // The class of a task entry is picked by its "task_type" key. Without that, a stored Generator
  // or Interpreter could not come back as its own class, which StoreAndRebuild checks.
  EXPECT_EQ(tasks.factory_field(), "task_type");
  EXPECT_EQ(tasks.factory_setting(), Value(value::Dict{}));

  // Class-level settings, never fields.
  EXPECT_EQ(cls.setting("_key_fields"), Value(value::List{"target", "campaign", "name"}));
  EXPECT_EQ(cls.setting("_task_type_dict"), Value(value::Dict{}));
  const std::pair<const char*, const ClassInfo*> classes[] = {
      {"_knowledge_class", &zq::KnowledgeNode::info()},
      {"_dialog_class", &zq::Dialog::info()},
      {"_turn_class", &zq::Turn::info()},
      {"_review_class", &zq::Review::info()},
      {"_validation_class", &zq::Validation::info()},
  };
  // A class held as a setting is wrapped in a value, so from_value turns it back into the
  // ClassInfo pointer, and equality then means the very same class. The null field lookup shows
  // that the setting is not part of the stored record.
  for (const auto& [name, want] : classes) {
    EXPECT_EQ(ClassInfo::from_value(cls.setting(name)), want) << name;
    EXPECT_EQ(cls.field(name), nullptr) << name;
  }
  EXPECT_EQ(cls.setting("mission_prompt"), Value(zq::Mission::default_mission_prompt()));

  const std::vector<zq::OperationDoc>& ops = zq::Mission::operations();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].name, "get_template");
  EXPECT_EQ(ops[0].doc, "Convert Mission Content to template");
  EXPECT_EQ(ops[0].returns, "Template string");
  // Starts at 1 because the first operation, get_template, is the one with documentation texts;
  // the two others must have empty ones.
  for (size_t i = 1; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].doc, "") << ops[i].name;
    EXPECT_EQ(ops[i].returns, "") << ops[i].name;
  }
  EXPECT_EQ(ops[1].name, "apply_pattern");
  EXPECT_EQ(ops[2].name, "add_task");
}

// With "skill" given, these values come from the field declarations and not from the template
// fallbacks. The two sets differ: max_task_per_round is null here but 0 when a mission template is
// missing.
TEST_F(MissionTest, DefaultsOfAStoredMission) {
  Kwargs kw = base();
  kw.set("skill", "python");
  auto m = build(kw);
  const std::pair<const char*, Value> expected[] = {
      {"campaign", ""},
      {"domain", ""},
      {"assigned_agent", ""},
      {"current_review", ""},
      {"prompt_type", "work"},
      {"difficulty", 0},
      {"worker_retry", 3},
      {"retry", 10},
      {"current_step", "initial"},
      {"skip_validation", false},
      {"status", "opened"},
      {"validation_timeout", 300},
      {"validated", false},
      {"reviews", value::List{}},
      {"contexts", value::List{}},
      {"template_contexts", value::List{}},
      {"tasks", value::List{}},
      {"error_locations", value::List{}},
      {"runtime_variables", value::Dict{}},
      {"block_mappings", value::Dict{{"formats", "format"}, {"guides", "guide"}}},
      {"pattern", Value()},
      {"budget", Value()},
      {"max_task_per_round", Value()},
  };
  for (const auto& [field, want] : expected) {
    EXPECT_EQ(m->get(field), want) << field << " is " << m->get(field).repr();
  }
  // Fresh containers per mission.
  auto other = build(kw);
  // Both missions exist before either is changed, so a default container shared between them would
  // carry "x" or "changed" over into the other one.
  m->mut("reviews").mut_list().push_back("x");
  m->mut("block_mappings").mut_dict().set("formats", "changed");
  EXPECT_EQ(other->get("reviews"), Value(value::List{}));
  EXPECT_EQ(other->get("block_mappings").as_dict().find(std::string_view("formats"))->as_text(),
            "format");
}

TEST_F(MissionTest, SkillPresentReadsNoTemplate) {
  write("missions/code.json", kTemplate);
  // The presence of the key decides, not its value: a null skill keeps the template unread just as
  // "python" does, and stays null. A rebuilt mission whose skill was null therefore is not
  // expanded a second time.
  for (const Value& skill : {Value("python"), Value()}) {
    Kwargs kw = base();
    kw.set("skill", skill);
    auto m = build(kw);
    EXPECT_EQ(m->get("skill"), skill);
    EXPECT_EQ(m->get("domain"), Value(""));
    EXPECT_EQ(m->get("tasks"), Value(value::List{}));
    EXPECT_TRUE(m->get("pattern").is_null());
  }
  // Neither the template nor a knowledge node is looked up: these would fail otherwise.
  Kwargs kw = base();
  // With expansion each of these inputs raises: template contexts without a target give KeyError,
  // and a null mission_type or null runtime variables give TypeError, as
  // ExpansionErrorsReachTheCaller shows. Building without an error therefore proves that expansion
  // was skipped as a whole.
  kw.erase("target");
  kw.set("skill", Value());
  kw.set("mission_type", Value());
  kw.set("template_contexts", value::List{"docs/lang"});
  kw.set("runtime_variables", Value());
  EXPECT_NO_THROW(build(kw));
}

TEST_F(MissionTest, ExpandsTheTemplate) {
  write("missions/code.json", kTemplate);
  auto m = build(base());
  EXPECT_EQ(m->get("domain"), Value("dev"));
  EXPECT_EQ(m->get("skill"), Value("python"));
  EXPECT_EQ(m->get("reviews"), Value(value::List{"style", "logic"}));
  EXPECT_EQ(m->get("max_task_per_round"), Value(2));
  EXPECT_EQ(m->get("contexts"), Value(value::List{"spec"}));
  EXPECT_EQ(m->get("prompt_type"), Value("code"));
  const value::List& tasks = m->get("tasks").as_list();
  ASSERT_EQ(tasks.size(), 2u);
  // The cast to Generator gives null for another kind of task, so it proves the class of the first
  // entry. The second entry is compared by class name instead, because a cast to Task would also
  // accept a Generator.
  EXPECT_NE(zelq_engine::as<zq::Generator>(tasks[0]), nullptr);
  EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[1])->cls().name(), "Task");
  EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[0])->target(), Value("code/a.py"));
  auto pattern = zelq_engine::as<zq::Pattern>(m->get("pattern"));
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern->get_code_list(), Value(value::List{"code/a.py"}));
}

TEST_F(MissionTest, MissingTemplatesGiveTheFallbacks) {
  // The file itself exists and names a domain, but its include does not. The result must be the
  // complete fallback, so "x" may not survive: a template is taken whole or not at all.
  write("missions/broken.json", R"({"domain": "x", "more": {% include "absent.json" %}})");
  write("missions/child.json", R"({% extends "absent.json" %})");
  write("missions/choice.json", R"({"more": {% include ["absent", "gone"] %}})");
  write("missions/.json", R"({"domain": "from the empty name"})");
  // Lies one level above the "missions" folder and is a valid template, so a lookup that followed
  // "../outside" or the absolute path would give itself away by this domain.
  write("outside.json", R"({"domain": "outside the folder"})");
  struct Case {
    const char* name;
    Kwargs kw;
    Value domain;
  };
  // Without mission_type the file name is "" + ".json", which is the file ".json" written above. A
  // missing type is thus an ordinary lookup that may succeed, unlike a null type, which is a
  // TypeError.
  Kwargs no_type = base();
  no_type.erase("mission_type");
  Kwargs absent = base();
  absent.set("mission_type", "absent");
  Kwargs broken = base();
  broken.set("mission_type", "broken");
  Kwargs child = base();
  child.set("mission_type", "child");
  Kwargs choice = base();
  choice.set("mission_type", "choice");
  Kwargs escape = base();
  escape.set("mission_type", "../outside");
  Kwargs absolute = base();
  absolute.set("mission_type", (root_ / "outside").string());
  Kwargs nul = base();
  write("missions/plain.json", R"({"domain": "plain"})");
  // The explicit length 11 keeps the NUL after the ten characters of "plain.json"; without it the
  // string would end before the NUL. A lookup that cut the name at the NUL would open
  // missions/plain.json and yield the domain "plain" in place of "".
  nul.set("mission_type", std::string("plain.json\0", 11));
  const Case cases[] = {
      {"no such template", absent, ""},
      {"an include inside it is missing", broken, ""},
      {"the parent it extends is missing", child, ""},
      {"none of an include's names exists", choice, ""},
      {"a name reaching outside the folder", escape, ""},
      {"an absolute name", absolute, ""},
      {"a name holding NUL", nul, ""},
      {"no mission_type reads \".json\"", no_type, "from the empty name"},
  };
  for (const Case& c : cases) {
    auto m = build(c.kw);
    EXPECT_EQ(m->get("domain"), c.domain) << c.name;
    // The case that reads ".json" found a template, so the fallback checks are left to the cases
    // whose lookup failed.
    if (c.domain == Value("")) {
      EXPECT_TRUE(m->get("skill").is_null()) << c.name;
      EXPECT_EQ(m->get("reviews"), Value(value::List{})) << c.name;
      // The fallback is 0, while the field itself declares no default. Both leave the round uncut:
      // get_ready_tasks applies the limit when it is set and not 0.
      EXPECT_EQ(m->get("max_task_per_round"), Value(0)) << c.name;
      EXPECT_EQ(m->get("contexts"), Value(value::List{})) << c.name;
      EXPECT_EQ(m->get("prompt_type"), Value("work")) << c.name;
      EXPECT_EQ(m->get("tasks"), Value(value::List{})) << c.name;
      EXPECT_TRUE(m->get("pattern").is_null()) << c.name;
    }
  }
}

// A null or an empty list counts as given: domain and pattern stay null and tasks stays empty
// although the template has values for all three. What matters is that the key is there, so a host
// can switch off a part of a template.
TEST_F(MissionTest, CallerValuesWin) {
  write("missions/code.json", kTemplate);
  Kwargs kw = base();
  kw.set("domain", Value());
  kw.set("tasks", value::List{});
  kw.set("pattern", Value());
  kw.set("reviews", value::List{"mine"});
  // Construction fills in the template's members as further keyword values; the copy shows that
  // this does not happen in the caller's own object, which can then be used to build another
  // mission.
  const Kwargs before = kw;
  auto m = build(kw);
  EXPECT_TRUE(m->get("domain").is_null());
  EXPECT_EQ(m->get("tasks"), Value(value::List{}));
  EXPECT_TRUE(m->get("pattern").is_null());
  EXPECT_EQ(m->get("reviews"), Value(value::List{"mine"}));
  EXPECT_EQ(m->get("skill"), Value("python"));  // not given: the template's
  EXPECT_TRUE(kw == before) << "the caller's keyword values changed";
}

// A member that is present but null differs from an absent one: an absent "reviews" gives the
// empty list, a null one stays null. This does not hold for "tasks" and "pattern", where null
// raises TypeError.
TEST_F(MissionTest, TemplateNullMemberIsKept) {
  write("missions/code.json", R"({"reviews": null, "skill": "s"})");
  EXPECT_TRUE(build(base())->get("reviews").is_null());
}

// A template context becomes a variable named after the part behind its last "/": "docs/lang" and
// "other/lang" both set lang, and the later entry wins. The nodes are read at the version named by
// the campaign, here "camp", so the "docs/lang" node stored under "" must not appear.
TEST_F(MissionTest, TemplateVariablesFromKnowledgeAndRuntime) {
  write(
      "missions/code.json",
      R"({"domain": "{{ lang }}", "skill": "{{ spec.level }}", "prompt_type": "{{ missing }}{{ x }}",
            "contexts": ["{{ plain }}"]})");
  put_node("docs/lang", "first", "camp");
  put_node("other/lang", "second", "camp");
  put_node("docs/spec", R"({"level": "senior"})", "camp");
  put_node("docs/lang", "wrong version", "");
  put_node("plain", "whole entry", "camp");
  Kwargs kw = base();
  kw.set("campaign", "camp");
  kw.set("template_contexts",
         value::List{"docs/lang", "other/lang", "docs/spec", "absent/x", "plain"});
  auto m = build(kw);
  EXPECT_EQ(m->get("domain"), Value("second"));  // the later entry of the same last part
  EXPECT_EQ(m->get("skill"), Value("senior"));   // a JSON object node is parsed
  // The rendered "" is a value the template gave, so it stays "" and does not turn into the
  // default "work".
  EXPECT_EQ(m->get("prompt_type"), Value(""));   // unset variables (x: no node) print nothing
  EXPECT_EQ(m->get("contexts"), Value(value::List{"whole entry"}));  // no "/": the whole entry

  // Runtime variables are laid over the ones from knowledge: lang was "second" from the node and
  // is now "runtime".
  kw.set("runtime_variables", value::Dict{{"lang", "runtime"}});
  EXPECT_EQ(build(kw)->get("domain"), Value("runtime"));
}

// Here the template is found but cannot be used, or the inputs of the expansion are wrong. Such
// errors must reach the caller; turning them into the fallbacks would hide a broken template
// behind an empty mission.
TEST_F(MissionTest, ExpansionErrorsReachTheCaller) {
  write("missions/code.json", R"({"domain": "x"})");
  write("missions/list.json", R"(["not", "an", "object"])");
  write("missions/bad.json", R"({"domain": )");
  write("missions/tasks.json", R"({"tasks": [1]})");
  write("missions/pattern.json", R"({"pattern": null})");
  // Reading an attribute of an undefined variable raises, whereas printing a bare undefined
  // variable gives an empty text, as TemplateVariablesFromKnowledgeAndRuntime shows.
  write("missions/render.json", R"({"domain": "{{ a.b.c }}"})");
  write("missions/syntax.json", R"({"domain": "{{ }}"})");
  write("missions/null.json", "null");
  write("missions/null_tasks.json", R"({"tasks": null})");
  write("missions/bad_task.json", R"({"tasks": [{"name": null}]})");
  // A missing template inside a task's own template is the task's error, not a missing
  // mission template.
  write("missions/task_include.json", R"({"tasks": [{"name": "inc"}]})");
  // The task's name selects this file, and its mappings block is rendered while the task is being
  // built, so the absent include fails inside the construction of the mission.
  write("tasks/inc.prompt", R"({% block mappings %}{% include "absent" %}{% endblock %})");
  struct Case {
    const char* name;
    Kwargs kw;
    std::string python_name;
  };
  auto with = [](std::string k, Value v) {
    Kwargs kw = base();
    kw.set(std::move(k), std::move(v));
    return kw;
  };
  // The target is needed to look up the knowledge nodes, so its absence matters as soon as one
  // template context is listed. The last check of this test has none and builds without a target.
  Kwargs no_target = with("template_contexts", value::List{"a"});
  no_target.erase("target");
  const Case cases[] = {
      {"template_contexts without target", no_target, "KeyError"},
      {"mission_type null", with("mission_type", Value()), "TypeError"},
      {"template_contexts null", with("template_contexts", Value()), "TypeError"},
      {"runtime_variables null", with("runtime_variables", Value()), "TypeError"},
      {"not an object", with("mission_type", "list"), "TypeError"},
      {"not JSON", with("mission_type", "bad"), "JSONDecodeError"},
      {"a task entry that is no object", with("mission_type", "tasks"), "TypeError"},
      {"a null pattern", with("mission_type", "pattern"), "TypeError"},
      {"a rendering error", with("mission_type", "render"), "UndefinedError"},
      {"a syntax error", with("mission_type", "syntax"), "TemplateSyntaxError"},
      {"JSON null", with("mission_type", "null"), "TypeError"},
      {"null tasks", with("mission_type", "null_tasks"), "TypeError"},
      {"a task that fails to build", with("mission_type", "bad_task"), "TypeError"},
      {"a task template drawing in a missing one", with("mission_type", "task_include"),
       "TemplateNotFound"},
  };
  for (const Case& c : cases) {
    // Catching the common base class lets one loop check errors of several C++ types by their
    // Python name, and lets a case that raises the wrong one report its message while the
    // remaining cases still run.
    try {
      build(c.kw);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const value::Error& e) {
      EXPECT_EQ(e.python_name(), c.python_name) << c.name << ": " << e.what();
    }
  }
  // With no template contexts a missing target is no error.
  Kwargs kw = base();
  kw.erase("target");
  EXPECT_NO_THROW(build(kw));
  // The error-locating task's failure ends every construction, a stored mission's too.
  write("tasks/fix/error_locating.prompt",
        R"({% block mappings %}{% include "x" %}{% endblock %})");
  kw.set("skill", "s");
  EXPECT_THROW(build(kw), jinja::TemplateNotFound);
}

// A mission keeps the environments and the error-locating task it got at construction as plain
// attributes. Two missions share no such task, and a later change of the template root reaches new
// missions but not those already built.
TEST_F(MissionTest, EachConstructionFetchesItsOwnState) {
  write("tasks/fix/error_locating.prompt",
        "{% block mappings %}{\"files\": \"code list\"}{% endblock %}"
        "{% block format %}```python\n```{% endblock %}");
  Kwargs kw = base();
  kw.set("skill", "s");
  auto a = build(kw);
  auto b = build(kw);
  ASSERT_NE(a->task_error_locating(), nullptr);
  EXPECT_NE(a->task_error_locating(), b->task_error_locating());
  const auto& t = *a->task_error_locating();
  EXPECT_EQ(t.cls().name(), "Task");
  EXPECT_EQ(t.name(), Value("fix/error_locating"));
  // The title doubles as the section heading under which submit_error_locating looks for the code
  // list in an answer, so changing it changes what an agent has to write.
  EXPECT_EQ(t.title(), Value("Code List to be fixed"));
  EXPECT_EQ(t.keyword_mapping(), Value(value::Dict{{"files", "code list"}}));
  // The environments serve their folders.
  write("skills/dev/python.bio", "bio");
  write("reviews/style.json", "{}");
  // The file was written after the mission was built, so an environment reads its folder when a
  // template is asked for and not at construction.
  EXPECT_EQ(a->skill_env().get_template("dev/python.bio").render(), "bio");
  EXPECT_EQ(a->review_env().get_template("style.json").render(), "{}");
  // The name points at a file that exists in the sibling folder, so the error shows that an
  // environment cannot be led out of its own folder.
  EXPECT_THROW(a->mission_env().get_template("../skills/dev/python.bio"), jinja::TemplateNotFound);

  // A later construction fetches the environments again: after a new root it serves that one.
  const fs::path second = root_ / "second";
  for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
    fs::create_directories(second / kind);
  }
  write("second/skills/dev/python.bio", "second bio");
  write("second/reviews/style.json", "[]");
  write("second/missions/code.json", R"({"domain": "second"})");
  zq::Template::set_root(second.string());
  auto c = build(base());
  EXPECT_EQ(c->get("domain"), Value("second"));
  EXPECT_EQ(c->skill_env().get_template("dev/python.bio").render(), "second bio");
  EXPECT_EQ(c->review_env().get_template("style.json").render(), "[]");
  // The older mission still serves the first root although the root has changed since, so work in
  // progress does not switch templates half-way.
  EXPECT_EQ(a->skill_env().get_template("dev/python.bio").render(), "bio");
}

TEST_F(MissionTest, DefaultPromptMatchesJinja2) {
  const Value golden = read_golden("prompt.json");
  const std::string& prompt = zq::Mission::default_mission_prompt();
  EXPECT_EQ(prompt, golden.as_dict().find(std::string_view("template"))->as_text());
  // The size in bytes pins the text a second time, apart from the golden file, so a change made to
  // both the prompt and its golden copy is still noticed.
  EXPECT_EQ(prompt.size(), 690u);
  jinja::Options options;
  // get_mission_prompt compiles with trim_blocks as well. Without it the newline after each block
  // tag would stay in the output and the rendered texts would not match.
  options.trim_blocks = true;
  jinja::Environment env(options);
  auto compiled = env.from_string(prompt);
  for (const Value& c : golden.as_dict().find(std::string_view("cases"))->as_list()) {
    const value::Dict& d = c.as_dict();
    EXPECT_EQ(compiled.render(d.find(std::string_view("variables"))->as_dict()),
              d.find(std::string_view("output"))->as_text())
        << d.find(std::string_view("name"))->as_text();
  }
  Kwargs kw = base();
  kw.set("skill", "s");
  EXPECT_EQ(build(kw)->mission_prompt(), prompt);
}

// Compares the exported text exactly, so key order, the two-space indent and unescaped non-ASCII
// characters all count, not just the JSON content.
TEST_F(MissionTest, ExportMatchesPythonJson) {
  const Value golden = read_golden("export.json");
  for (const Value& c : golden.as_list()) {
    const value::Dict& d = c.as_dict();
    Kwargs kw = Kwargs::from_dict(d.find(std::string_view("mission"))->as_dict());
    kw.set("target", "proj");
    kw.set("name", "m");
    value::List tasks;
    for (const Value& t : d.find(std::string_view("tasks"))->as_list()) {
      Kwargs tk = Kwargs::from_dict(t.as_dict());
      // The golden entries carry the class under "type", the name the export writes, but building
      // a task reads "task_type". The value is therefore copied over; an entry without "type"
      // would make this dereference a null pointer.
      tk.set("task_type", *tk.find("type"));
      tasks.push_back(zelq_engine::to_value(zq::Task::from_display(tk)));
    }
    kw.set("tasks", Value(std::move(tasks)));
    // Set to a non-default value so that an export which wrote the reviews would differ from the
    // expected text.
    kw.set("reviews", value::List{"not exported"});
    EXPECT_EQ(build(kw)->get_template(), d.find(std::string_view("output"))->as_text())
        << d.find(std::string_view("name"))->as_text();
  }
}

// The export is itself a usable mission template, but not a full copy. The original has two
// reviews, a cap of 2 and a pattern; none of them is exported, so the mission read back has the
// fallbacks [], 0 and null.
TEST_F(MissionTest, ExportRoundTrip) {
  write("missions/code.json", kTemplate);
  auto m = build(base());
  write("missions/again.json", m->get_template());
  Kwargs kw = base();
  kw.set("mission_type", "again");
  auto back = build(kw);
  for (const char* f : {"domain", "skill", "contexts", "prompt_type"}) {
    EXPECT_EQ(back->get(f), m->get(f)) << f;
  }
  EXPECT_EQ(back->get("reviews"), Value(value::List{}));
  EXPECT_EQ(back->get("max_task_per_round"), Value(0));
  EXPECT_TRUE(back->get("pattern").is_null());
  const value::List& tasks = back->get("tasks").as_list();
  ASSERT_EQ(tasks.size(), 2u);
  // "type" is not a field and is ignored: the class comes from "task_type" alone, which the
  // export does not write.
  EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[0])->cls().name(), "Task");
  EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[0])->name(), Value("write_code"));

  // The export is not escaped for the template engine: its markup is rendered when read back.
  kw = base();
  kw.set("skill", "s");
  // Because "skill" is given, nothing is rendered in this build and the braces remain literal text
  // in the fields. They take effect when the exported file is rendered as a template: with lang =
  // "go", "{{ lang }}/spec" becomes "go/spec".
  kw.set("domain", "{{ lang }}");
  kw.set("contexts", value::List{"{{ lang }}/spec"});
  write("missions/markup.json", build(kw)->get_template());
  kw = base();
  kw.set("mission_type", "markup");
  kw.set("runtime_variables", value::Dict{{"lang", "go"}});
  auto marked = build(kw);
  EXPECT_EQ(marked->get("domain"), Value("go"));
  EXPECT_EQ(marked->get("contexts"), Value(value::List{"go/spec"}));
}

// The contexts a, b, a merged with the task's b, c give a, b, c, so duplicates already in the
// mission are dropped too. Tasks are not merged that way: the twin has the same name and is still
// appended as a second entry.
TEST_F(MissionTest, AddTaskMergesContextsAndStores) {
  Kwargs kw = base();
  kw.set("skill", "s");
  kw.set("contexts", value::List{"a", "b", "a"});
  auto m = build(kw);
  auto task = zq::Task::from_display(
      {{"task_type", "Generator"}, {"name", "t"}, {"required_contexts", value::List{"b", "c"}}});
  auto twin = zq::Task::from_display(
      {{"task_type", "Generator"}, {"name", "t"}, {"required_contexts", value::List{}}});
  m->add_task(task);
  m->add_task(twin);
  EXPECT_EQ(m->get("contexts"), Value(value::List{"a", "b", "c"}));
  const value::List& tasks = m->get("tasks").as_list();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[0]), task);  // the object itself
  // The mission was not saved by the test itself, so finding it in the database shows that
  // add_task stores it.
  auto stored =
      zelq_engine::load<zq::Mission>({{"target", "proj"}, {"campaign", ""}, {"name", "m1"}});
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->get("contexts"), Value(value::List{"a", "b", "c"}));
  EXPECT_EQ(stored->get("tasks").as_list().size(), 2u);

  // Null contexts, null required contexts or null tasks fail before anything changes.
  auto no_contexts = zq::Task::from_display({{"name", "u"}, {"required_contexts", Value()}});
  struct Case {
    const char* name;
    Value contexts;
    Value tasks;
    std::shared_ptr<zq::Task> task;
    const char* python_name;
  };
  // Kept aside because the loop overwrites both fields of the same mission; each case sets
  // contexts and tasks again and so does not depend on the one before.
  const Value two_tasks = m->get("tasks");
  const Case cases[] = {
      {"null contexts", Value(), two_tasks, task, "AttributeError"},
      {"null required contexts", value::List{"a"}, two_tasks, no_contexts, "TypeError"},
      {"null tasks", value::List{"a"}, Value(), task, "AttributeError"},
  };
  for (const Case& c : cases) {
    m->set("contexts", c.contexts);
    m->set("tasks", c.tasks);
    try {
      m->add_task(c.task);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const value::Error& e) {
      EXPECT_EQ(e.python_name(), c.python_name) << c.name << ": " << e.what();
    }
    // In the null tasks case the contexts must still be ["a"] although the task requires b and c.
    // The tasks therefore have to be checked before the merged contexts are put in place, or a
    // failed call would leave the mission half changed.
    EXPECT_EQ(m->get("contexts"), c.contexts) << c.name;
    EXPECT_EQ(m->get("tasks"), c.tasks) << c.name;
  }
}

TEST_F(MissionTest, AddTaskWhoseSaveFails) {
  Kwargs kw = base();
  kw.set("skill", "s");
  kw.set("contexts", value::List{"a"});
  auto m = build(kw);
  // Gives the database a good copy to compare with. The bad step set next is accepted by the
  // object and refused at the save inside add_task, after contexts and tasks have already changed
  // in memory.
  m->save();
  m->set("current_step", "not a step");  // refused when stored
  auto task = zq::Task::from_display({{"name", "t"}, {"required_contexts", value::List{"b"}}});
  EXPECT_THROW(m->add_task(task), value::TypeError);
  // The object keeps the change; the store does not.
  EXPECT_EQ(m->get("contexts"), Value(value::List{"a", "b"}));
  ASSERT_EQ(m->get("tasks").as_list().size(), 1u);
  auto stored =
      zelq_engine::load<zq::Mission>({{"target", "proj"}, {"campaign", ""}, {"name", "m1"}});
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->get("contexts"), Value(value::List{"a"}));
  EXPECT_EQ(stored->get("tasks"), Value(value::List{}));
}

// A host's pattern that counts how often it is applied.
class CountingPattern : public zq::Pattern {
 public:
  ZQ_RECORD_CONSTRUCTOR(CountingPattern, Pattern);
  static const zelq_engine::ClassInfo& info() {
    // The type value "counting" is what a template writes in the pattern's "type" to get this
    // class.
    static const auto& c = zelq_engine::declare<CountingPattern, zq::Pattern>("CountingPattern")
                               .type_value("counting")
                               .build();
    return c;
  }
  Value apply() override {
    ++applied;
    return Value("ignored");
  }
  // Static because the pattern is created inside the mission's construction, out of the test's
  // reach. The count is shared by all instances and outlives a test, so it has to be set to 0
  // before use.
  static inline int applied = 0;
};
// Makes the class known by its type value without anyone having called info(), since the template
// refers to it by the text "counting" alone.
ZQ_REGISTER_CLASS(CountingPattern);

TEST_F(MissionTest, ApplyPattern) {
  write("missions/code.json", R"({"pattern": {"type": "counting"}})");
  CountingPattern::applied = 0;
  auto m = build(base());
  // Confirms that the template produced the host's class; with a plain Pattern the counter would
  // stay 0 for the wrong reason.
  ASSERT_NE(std::dynamic_pointer_cast<CountingPattern>(m->get("pattern").as_object()), nullptr);
  m->apply_pattern();
  EXPECT_EQ(CountingPattern::applied, 1);

  Kwargs kw = base();
  kw.set("skill", "s");
  EXPECT_NO_THROW(build(kw)->apply_pattern());  // no pattern: nothing happens
  EXPECT_EQ(CountingPattern::applied, 1);
  // A value that is not a pattern is an error, not a crash.
  m->set("pattern", "not a pattern");
  EXPECT_THROW(m->apply_pattern(), value::Error);
  EXPECT_EQ(CountingPattern::applied, 1);
}

// A host's record classes.
class HostDialog : public zq::Dialog {
 public:
  ZQ_RECORD_CONSTRUCTOR(HostDialog, Dialog);
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<HostDialog, zq::Dialog>("HostDialog").build();
    return c;
  }
};

// Overrides a single setting. The others are found further up the class chain, which
// HostSubstitutesSettings uses to check both an overridden and an inherited one.
class HostMission : public zq::Mission {
 public:
  ZQ_RECORD_CONSTRUCTOR(HostMission, Mission);
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<HostMission, zq::Mission>("HostMission")
                               .setting("_dialog_class", HostDialog::info().as_value())
                               .build();
    return c;
  }
};

// A host's knowledge nodes, kept apart from KnowledgeNode's.
class HostNode : public zq::KnowledgeNode {
 public:
  ZQ_RECORD_CONSTRUCTOR(HostNode, KnowledgeNode);
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<HostNode, zq::KnowledgeNode>("HostNode").build();
    return c;
  }
};

class NodeMission : public zq::Mission {
 public:
  ZQ_RECORD_CONSTRUCTOR(NodeMission, Mission);
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<NodeMission, zq::Mission>("NodeMission")
                               .setting("_knowledge_class", HostNode::info().as_value())
                               .build();
    return c;
  }
};

// The override must already apply during construction, since the nodes are read to render the
// template. The node is stored under version "" because the mission has no campaign. Mission finds
// nothing for the same key, lang stays undefined and the domain renders as "".
TEST_F(MissionTest, TemplateContextsLoadThroughTheKnowledgeClass) {
  write("missions/code.json", R"({"domain": "{{ lang }}"})");
  zelq_engine::make<HostNode>(
      {{"target", "proj"}, {"key", "docs/lang"}, {"version", ""}, {"value", "host"}})
      ->save();
  Kwargs kw = base();
  kw.set("template_contexts", value::List{"docs/lang"});
  EXPECT_EQ(zelq_engine::make<NodeMission>(kw)->get("domain"), Value("host"));
  EXPECT_EQ(build(kw)->get("domain"), Value(""));  // Mission's own class has no such node
}

TEST_F(MissionTest, HostSubstitutesSettings) {
  Kwargs kw = base();
  kw.set("skill", "s");
  auto plain = build(kw);
  auto host = zelq_engine::make<HostMission>(kw);
  EXPECT_EQ(&host->dialog_class(), &HostDialog::info());
  EXPECT_EQ(&plain->dialog_class(), &zq::Dialog::info());
  EXPECT_EQ(&host->turn_class(), &zq::Turn::info());  // not overridden: Mission's

  // Gives the dict held by Mission itself and not a copy, so the new entry is seen at once by both
  // missions although they were built before. HostMission does not override the setting and
  // therefore shares the dict.
  value::Value& dict = zq::Mission::info().setting_ref("_task_type_dict");
  dict.mut_dict().set("Gen", zq::Generator::info().as_value());
  EXPECT_TRUE(plain->task_type_dict().contains(Value("Gen")));
  EXPECT_TRUE(host->task_type_dict().contains(Value("Gen")));
  // Class settings last as long as the process, and the declaration test expects this dict to be
  // empty. The EXPECT checks above do not stop the test when they fail, so this line is still
  // reached.
  dict.mut_dict().erase(Value("Gen"));

  // Copied into a string of its own, since the next line replaces the value it is read from; the
  // copy restores the prompt at the end.
  const std::string saved = zq::Mission::info().setting("mission_prompt").as_text();
  zq::Mission::info().set_setting("mission_prompt", "{{ actor_role }}");
  EXPECT_EQ(host->mission_prompt(), "{{ actor_role }}");
  zq::Mission::info().set_setting("mission_prompt", saved);
}

TEST_F(MissionTest, StoreAndRebuild) {
  write("missions/code.json", kTemplate);
  auto m = build(base());
  // Adds the two further task classes by changing the list directly, which stores nothing. With
  // the two tasks of the template the mission holds four, and the save below writes them together.
  for (const char* type : {"Interpreter", "Optimizer"}) {
    m->mut("tasks").mut_list().push_back(
        zelq_engine::to_value(zq::Task::from_display({{"task_type", type}, {"name", "n"}})));
  }
  m->set("budget", 7);
  m->set("block_mappings", value::Dict{{"x", "y"}});
  m->save();
  // Rebuilding reads no mission template, whatever the folder now holds, and fetches the
  // environments again.
  write("missions/code.json", "not JSON");
  const fs::path second = root_ / "second";
  // The second root gets a skills folder and no mission template, which is enough because
  // rebuilding does not look for one.
  write("second/skills/bio", "second");
  zq::Template::set_root(second.string());
  // The key includes the campaign, so "" has to be given for a mission without one.
  auto back =
      zelq_engine::load<zq::Mission>({{"target", "proj"}, {"campaign", ""}, {"name", "m1"}});
  ASSERT_NE(back, nullptr);
  EXPECT_NE(back, m);
  EXPECT_EQ(back->skill_env().get_template("bio").render(), "second");
  const char* classes[] = {"Generator", "Task", "Interpreter", "Optimizer"};
  const value::List& tasks = back->get("tasks").as_list();
  ASSERT_EQ(tasks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[i])->cls().name(), classes[i]);
  }
  // Compares the fields as a whole, so a value lost or altered by storing shows even when it has
  // no check of its own below.
  EXPECT_EQ(back->to_dict(), m->to_dict());
  EXPECT_NE(back->task_error_locating(), nullptr);
  EXPECT_NE(back->task_error_locating(), m->task_error_locating());
  EXPECT_EQ(back->get("budget"), Value(7));
  EXPECT_EQ(back->get("block_mappings"), Value(value::Dict{{"x", "y"}}));

  // The same keys replace the stored mission.
  Kwargs kw = base();
  kw.set("skill", "other");
  build(kw)->save();
  // The new mission has the same target, campaign and name, so saving it overwrites the stored one
  // instead of adding a second record. Expansion is left out here as well, because "skill" is
  // given.
  EXPECT_EQ(zelq_engine::objects<zq::Mission>({{"target", "proj"}}).size(), 1u);
  EXPECT_EQ(zelq_engine::load<zq::Mission>({{"target", "proj"}, {"campaign", ""}, {"name", "m1"}})
                ->get("skill"),
            Value("other"));
}

}  // namespace
