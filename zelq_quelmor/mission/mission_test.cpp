#include "zelq_quelmor/mission/mission.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "jinja/environment.hpp"
#include "value/json.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/pattern/pattern.hpp"
#include "zelq_quelmor/template/template.hpp"

namespace zq = zelq_quelmor;
namespace fs = std::filesystem;
using value::Value;
using zelq_engine::Kwargs;

namespace {

value::Value read_golden(const std::string& file) {
  std::ifstream in(std::string(ZQ_SOURCE_DIR) + "/zelq_quelmor/mission/golden/" + file,
                   std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return value::json::parse(text);
}

// A template root with the four folders, fresh for each test, and a fresh database.
class MissionTest : public ::testing::Test {
 protected:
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
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void put_node(const std::string& key, const std::string& value, const std::string& version) {
    zelq_engine::make<zq::KnowledgeNode>({{"target", "proj"},
                                          {"key", key},
                                          {"version", version},
                                          {"encoding", "text"},
                                          {"value", value}})
        ->save();
  }
  static Kwargs base() {
    return {{"target", "proj"}, {"name", "m1"}, {"owner", "ada"}, {"mission_type", "code"}};
  }
  static std::shared_ptr<zq::Mission> build(const Kwargs& kw) {
    return zelq_engine::make<zq::Mission>(kw);
  }

  fs::path root_;
};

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
  m->mut("reviews").mut_list().push_back("x");
  m->mut("block_mappings").mut_dict().set("formats", "changed");
  EXPECT_EQ(other->get("reviews"), Value(value::List{}));
  EXPECT_EQ(other->get("block_mappings").as_dict().find(std::string_view("formats"))->as_text(),
            "format");
}

TEST_F(MissionTest, SkillPresentReadsNoTemplate) {
  write("missions/code.json", kTemplate);
  for (const Value& skill : {Value("python"), Value()}) {
    Kwargs kw = base();
    kw.set("skill", skill);
    auto m = build(kw);
    EXPECT_EQ(m->get("skill"), skill);
    EXPECT_EQ(m->get("domain"), Value(""));
    EXPECT_EQ(m->get("tasks"), Value(value::List{}));
    EXPECT_TRUE(m->get("pattern").is_null());
  }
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
  EXPECT_NE(zelq_engine::as<zq::Generator>(tasks[0]), nullptr);
  EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[1])->cls().name(), "Task");
  EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[0])->target(), Value("code/a.py"));
  auto pattern = zelq_engine::as<zq::Pattern>(m->get("pattern"));
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern->get_code_list(), Value(value::List{"code/a.py"}));
}

TEST_F(MissionTest, MissingTemplatesGiveTheFallbacks) {
  write("missions/broken.json", R"({"domain": "x", "more": {% include "absent.json" %}})");
  write("missions/.json", R"({"domain": "from the empty name"})");
  write("outside.json", R"({"domain": "outside the folder"})");
  struct Case {
    const char* name;
    Kwargs kw;
    Value domain;
  };
  Kwargs no_type = base();
  no_type.erase("mission_type");
  Kwargs absent = base();
  absent.set("mission_type", "absent");
  Kwargs broken = base();
  broken.set("mission_type", "broken");
  Kwargs escape = base();
  escape.set("mission_type", "../outside");
  const Case cases[] = {
      {"no such template", absent, ""},
      {"an include inside it is missing", broken, ""},
      {"a name reaching outside the folder", escape, ""},
      {"no mission_type reads \".json\"", no_type, "from the empty name"},
  };
  for (const Case& c : cases) {
    auto m = build(c.kw);
    EXPECT_EQ(m->get("domain"), c.domain) << c.name;
    if (c.domain == Value("")) {
      EXPECT_TRUE(m->get("skill").is_null()) << c.name;
      EXPECT_EQ(m->get("reviews"), Value(value::List{})) << c.name;
      EXPECT_EQ(m->get("max_task_per_round"), Value(0)) << c.name;
      EXPECT_EQ(m->get("contexts"), Value(value::List{})) << c.name;
      EXPECT_EQ(m->get("prompt_type"), Value("work")) << c.name;
      EXPECT_EQ(m->get("tasks"), Value(value::List{})) << c.name;
      EXPECT_TRUE(m->get("pattern").is_null()) << c.name;
    }
  }
}

TEST_F(MissionTest, CallerValuesWin) {
  write("missions/code.json", kTemplate);
  Kwargs kw = base();
  kw.set("domain", Value());
  kw.set("tasks", value::List{});
  kw.set("pattern", Value());
  kw.set("reviews", value::List{"mine"});
  const Kwargs before = kw;
  auto m = build(kw);
  EXPECT_TRUE(m->get("domain").is_null());
  EXPECT_EQ(m->get("tasks"), Value(value::List{}));
  EXPECT_TRUE(m->get("pattern").is_null());
  EXPECT_EQ(m->get("reviews"), Value(value::List{"mine"}));
  EXPECT_EQ(m->get("skill"), Value("python"));  // not given: the template's
  EXPECT_TRUE(kw == before) << "the caller's keyword values changed";
}

TEST_F(MissionTest, TemplateNullMemberIsKept) {
  write("missions/code.json", R"({"reviews": null, "skill": "s"})");
  EXPECT_TRUE(build(base())->get("reviews").is_null());
}

TEST_F(MissionTest, TemplateVariablesFromKnowledgeAndRuntime) {
  write("missions/code.json",
        R"({"domain": "{{ lang }}", "skill": "{{ spec.level }}", "prompt_type": "{{ missing }}"})");
  put_node("docs/lang", "first", "camp");
  put_node("other/lang", "second", "camp");
  put_node("docs/spec", R"({"level": "senior"})", "camp");
  put_node("docs/lang", "wrong version", "");
  Kwargs kw = base();
  kw.set("campaign", "camp");
  kw.set("template_contexts", value::List{"docs/lang", "other/lang", "docs/spec", "absent/x"});
  auto m = build(kw);
  EXPECT_EQ(m->get("domain"), Value("second"));  // the later entry of the same last part
  EXPECT_EQ(m->get("skill"), Value("senior"));   // a JSON object node is parsed
  EXPECT_EQ(m->get("prompt_type"), Value(""));   // an unset variable prints nothing

  kw.set("runtime_variables", value::Dict{{"lang", "runtime"}});
  EXPECT_EQ(build(kw)->get("domain"), Value("runtime"));
}

TEST_F(MissionTest, ExpansionErrorsReachTheCaller) {
  write("missions/code.json", R"({"domain": "x"})");
  write("missions/list.json", R"(["not", "an", "object"])");
  write("missions/bad.json", R"({"domain": )");
  write("missions/tasks.json", R"({"tasks": [1]})");
  write("missions/pattern.json", R"({"pattern": null})");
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
  };
  for (const Case& c : cases) {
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
}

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
  EXPECT_EQ(t.title(), Value("Code List to be fixed"));
  EXPECT_EQ(t.keyword_mapping(), Value(value::Dict{{"files", "code list"}}));
  // The environments serve their folders.
  write("skills/dev/python.bio", "bio");
  write("reviews/style.json", "{}");
  EXPECT_EQ(a->skill_env().get_template("dev/python.bio").render(), "bio");
  EXPECT_EQ(a->review_env().get_template("style.json").render(), "{}");
  EXPECT_THROW(a->mission_env().get_template("../skills/dev/python.bio"), jinja::TemplateNotFound);
}

TEST_F(MissionTest, DefaultPromptMatchesJinja2) {
  const Value golden = read_golden("prompt.json");
  const std::string& prompt = zq::Mission::default_mission_prompt();
  EXPECT_EQ(prompt, golden.as_dict().find(std::string_view("template"))->as_text());
  EXPECT_EQ(prompt.size(), 690u);
  jinja::Options options;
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
      tk.set("task_type", *tk.find("type"));
      tasks.push_back(zelq_engine::to_value(zq::Task::from_display(tk)));
    }
    kw.set("tasks", Value(std::move(tasks)));
    kw.set("reviews", value::List{"not exported"});
    EXPECT_EQ(build(kw)->get_template(), d.find(std::string_view("output"))->as_text())
        << d.find(std::string_view("name"))->as_text();
  }
}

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
}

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
  auto stored =
      zelq_engine::load<zq::Mission>({{"target", "proj"}, {"campaign", ""}, {"name", "m1"}});
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->get("contexts"), Value(value::List{"a", "b", "c"}));
  EXPECT_EQ(stored->get("tasks").as_list().size(), 2u);

  // Null contexts or null required contexts fail before anything changes.
  m->set("contexts", Value());
  EXPECT_THROW(m->add_task(task), value::TypeError);
  EXPECT_EQ(m->get("tasks").as_list().size(), 2u);
  m->set("contexts", value::List{});
  auto no_contexts = zq::Task::from_display({{"name", "u"}, {"required_contexts", Value()}});
  EXPECT_THROW(m->add_task(no_contexts), value::TypeError);
  EXPECT_EQ(m->get("tasks").as_list().size(), 2u);
  EXPECT_EQ(m->get("contexts"), Value(value::List{}));
}

TEST_F(MissionTest, ApplyPattern) {
  Kwargs kw = base();
  kw.set("skill", "s");
  EXPECT_NO_THROW(build(kw)->apply_pattern());
  kw.set("pattern", zelq_engine::to_value(zq::Pattern::info().from_display({{"type", "Pattern"}})));
  EXPECT_NO_THROW(build(kw)->apply_pattern());
}

// A host's record classes.
class HostDialog : public zq::Dialog {
 public:
  static const zelq_engine::ClassInfo& info() {
    static const auto& c =
        zelq_engine::declare<HostDialog>(zq::Dialog::info(), "HostDialog").build();
    return c;
  }
  explicit HostDialog(const Kwargs& kw, const zelq_engine::ClassInfo& cls = info())
      : Dialog(kw, cls) {}
};

class HostMission : public zq::Mission {
 public:
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<HostMission>(zq::Mission::info(), "HostMission")
                               .setting("_dialog_class", HostDialog::info().as_value())
                               .build();
    return c;
  }
  explicit HostMission(const Kwargs& kw, const zelq_engine::ClassInfo& cls = info())
      : Mission(kw, cls) {}
};

TEST_F(MissionTest, HostSubstitutesSettings) {
  Kwargs kw = base();
  kw.set("skill", "s");
  auto plain = build(kw);
  auto host = zelq_engine::make<HostMission>(kw);
  EXPECT_EQ(&host->dialog_class(), &HostDialog::info());
  EXPECT_EQ(&plain->dialog_class(), &zq::Dialog::info());
  EXPECT_EQ(&host->turn_class(), &zq::Turn::info());  // not overridden: Mission's

  value::Value& dict = zq::Mission::info().setting_ref("_task_type_dict");
  dict.mut_dict().set("Gen", zq::Generator::info().as_value());
  EXPECT_TRUE(plain->task_type_dict().contains(Value("Gen")));
  EXPECT_TRUE(host->task_type_dict().contains(Value("Gen")));
  dict.mut_dict().erase(Value("Gen"));

  const std::string saved = zq::Mission::info().setting("mission_prompt").as_text();
  zq::Mission::info().set_setting("mission_prompt", "{{ actor_role }}");
  EXPECT_EQ(host->mission_prompt(), "{{ actor_role }}");
  zq::Mission::info().set_setting("mission_prompt", saved);
}

TEST_F(MissionTest, StoreAndRebuild) {
  write("missions/code.json", kTemplate);
  auto m = build(base());
  for (const char* type : {"Interpreter", "Optimizer"}) {
    m->mut("tasks").mut_list().push_back(
        zelq_engine::to_value(zq::Task::from_display({{"task_type", type}, {"name", "n"}})));
  }
  m->set("budget", 7);
  m->set("block_mappings", value::Dict{{"x", "y"}});
  m->save();
  auto back =
      zelq_engine::load<zq::Mission>({{"target", "proj"}, {"campaign", ""}, {"name", "m1"}});
  ASSERT_NE(back, nullptr);
  EXPECT_NE(back, m);
  const char* classes[] = {"Generator", "Task", "Interpreter", "Optimizer"};
  const value::List& tasks = back->get("tasks").as_list();
  ASSERT_EQ(tasks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(zelq_engine::as<zq::Task>(tasks[i])->cls().name(), classes[i]);
  }
  EXPECT_EQ(back->to_dict(), m->to_dict());
  EXPECT_NE(back->task_error_locating(), nullptr);
  EXPECT_EQ(back->get("budget"), Value(7));
  EXPECT_EQ(back->get("block_mappings"), Value(value::Dict{{"x", "y"}}));

  // The same keys replace the stored mission.
  Kwargs kw = base();
  kw.set("skill", "other");
  build(kw)->save();
  EXPECT_EQ(zelq_engine::objects<zq::Mission>({{"target", "proj"}}).size(), 1u);
  EXPECT_EQ(zelq_engine::load<zq::Mission>({{"target", "proj"}, {"campaign", ""}, {"name", "m1"}})
                ->get("skill"),
            Value("other"));
}

}  // namespace
