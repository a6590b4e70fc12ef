/*
 * Compares tasks with golden results read from a JSON file and with hand-written tables. The first
 * call of golden() unpacks the fixture templates into a temporary folder and makes it the template
 * root, which is state shared by the whole process and must be in place before a task is built.
 * Tests usually start from quiet(), which leaves nothing to read from a template, and then erase
 * or set just the key they study. Where errors count, outcome() and expected_outcome() turn both
 * sides into strings of one form. The storage tests save tasks inside a small parent document and
 * read them back by its key.
 */
#include "zelq_quelmor/task/task.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "value/error.hpp"
#include "value/json.hpp"
#include "value/testing/golden.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_fields/fields.hpp"
#include "zelq_quelmor/template/template.hpp"

namespace zelq_quelmor {
namespace {

namespace fs = std::filesystem;
using zelq_engine::ClassInfo;
using zelq_engine::Kwargs;

// Parent folders come first because a file stream does not create them. Binary mode keeps line
// breaks byte for byte, which matters for blocks whose rendering is compared exactly.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // template read on the next line sees the whole text.
  std::ofstream(p, std::ios::binary) << text;
}

// The oracle's golden file, and a template root holding its fixture files.
struct Golden {
  // Holds the sections "files", "blocks", "guides", "mappings", "titles" and "keyword". Helpers
  // return references into it, so it has to outlive every test.
  value::Dict doc;
  fs::path root;
};

// The function-local static runs the setup once, on the first call. If the setup throws, the
// static stays unset and the next call tries again.
const Golden& golden() {
  static const Golden g = [] {
    Golden out;
    out.doc = value::testing::read_golden_json("zelq_quelmor/task/golden/tasks.json").as_dict();
    // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs a
    // writable string and the final path is read from that same string afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zq_task_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    out.root = tmpl;
    // Each key is a path relative to the root, such as "tasks/mutable.prompt" for a task named
    // "mutable", and each value is the text of that file.
    for (const auto& [rel, text] : out.doc.find("files")->as_dict())
      write_file(out.root / std::string_view(rel.as_text()), text.as_text());
    // A task fetches its environment when it is constructed, so the root must be set here, before
    // the first task exists.
    Template::set_root(out.root);
    return out;
  }();
  return g;
}

// The section must exist and be a list, as the result of find is dereferenced directly. The
// reference points into the static golden data and stays valid for the whole run.
const value::List& cases(const char* section) {
  return golden().doc.find(section)->as_list();
}

// The oracle's rendering of one block read without the caller's variables.
std::string golden_block(const std::string& name, const std::string& block) {
  // Cases with "params" are passed over because the same name and block may also be recorded with
  // variables, which would give another text. The case that matches must hold a result, not an
  // error.
  for (const value::Value& v : cases("blocks")) {
    const value::Dict& c = v.as_dict();
    if (!c.find("params") && c.find("name")->as_text() == name &&
        c.find("block")->as_text() == block)
      return c.find("result")->as_text();
  }
  // Throwing keeps a mistyped name from looking like an expected empty text, which is a legitimate
  // rendering of an absent block.
  throw std::runtime_error("no golden block " + name + " / " + block);
}

// The oracle's guide text of a task of one class.
std::string golden_guide(const std::string& name, const std::string& cls) {
  for (const value::Value& v : cases("guides")) {
    const value::Dict& c = v.as_dict();
    if (c.find("name")->as_text() == name && c.find("class")->as_text() == cls)
      return c.find("result")->as_text();
  }
  throw std::runtime_error("no golden guide " + name + " as " + cls);
}

// Every test reads its templates from the fixture root.
class FixtureRoot : public ::testing::Environment {
 public:
  // Forces the setup before the first test, so that tests which never call golden() themselves
  // still find the fixture templates.
  void SetUp() override { golden(); }
  // The overload with an error code is used so that a folder that cannot be removed does not throw
  // out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(golden().root, ec);
  }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kFixtureRoot =
    ::testing::AddGlobalTestEnvironment(new FixtureRoot);

// Keyword values that leave nothing to derive from a template.
Kwargs quiet(const value::Value& name) {
  // Null counts as given, so the mapping and the title stay null instead of being derived. The
  // target is left out on purpose: it is copied from the name without reading a template or
  // needing a text. Erasing one key from this set therefore switches on exactly that derivation.
  return {{"name", name},
          {"keyword_mapping", nullptr},
          {"title", nullptr},
          {"output_type", "text"},
          {"output_format", "str"}};
}

// The result of fn, or the Python name of the error it raised.
template <class Fn>
std::string outcome(Fn fn) {
  // The prefixes keep the two outcomes apart: a block that renders to the text TypeError gives
  // "result TypeError", a raised one gives "error TypeError". Exceptions of other kinds pass
  // through and fail the test.
  try {
    return "result " + fn();
  } catch (const value::Error& e) {
    return "error " + e.python_name();
  }
}

std::string expected_outcome(const value::Dict& c) {
  if (const value::Value* r = c.find("result")) return "result " + r->as_text();
  return "error " + c.find("error")->as_text();
}

// Exact comparison: kind, printed form and, for containers, order.
void expect_same(const value::Value& got, const value::Value& want) {
  // The printed form shows the order of a dict's entries, which plain equality might ignore, and
  // the kind guards against different values that print alike.
  EXPECT_EQ(got.kind(), want.kind());
  EXPECT_EQ(got.repr(), want.repr());
}

TEST(TaskDeclaration, FieldsKeysAndFamily) {
  struct Spec {
    const char* name;
    const char* value_type;
    const char* description;
    // Without a value the field must declare no default at all, which is not the same as a default
    // of null.
    std::optional<value::Value> default_value;
  };
  // The rows stand in declaration order, because the loop below pairs them with the declared
  // fields by position. A field added or moved in the class has to be added or moved here too.
  const Spec specs[] = {
      {"name", "text", "Task name", std::nullopt},
      {"sub_name", "text", "Task's secondary level name", std::nullopt},
      {"task_type", "text", "Task Type", std::nullopt},
      {"target", "text", "Target Knowledge Node Name", std::nullopt},
      {"title", "text", "Task Title", std::nullopt},
      {"status", "text", "Task status", std::nullopt},
      {"required_contexts", "list", "Requirement context", value::List{}},
      {"output_type", "text", "Expected Output Type", "text"},
      {"output_format", "text", "Expected Output Format", "str"},
      {"keyword_mapping", "dictionary", "Key word mapping for the given task", std::nullopt},
  };
  const std::vector<std::string> statuses = {"opened",   "finished",  "skipped",
                                             "fixing",   "fixed",     "reviewing",
                                             "reviewed", "reworking", "reworked"};
  struct Member {
    const ClassInfo& cls;
    const char* name;
    std::optional<std::string> type_value;
  };
  // Task itself has no type value, since it is the class used when "task_type" names none of the
  // others. The three subclasses sit directly under it and add no fields, so one table of fields
  // serves all four.
  const Member family[] = {{Task::info(), "Task", std::nullopt},
                           {Generator::info(), "Generator", "Generator"},
                           {Interpreter::info(), "Interpreter", "Interpreter"},
                           {Optimizer::info(), "Optimizer", "Optimizer"}};
  for (const Member& m : family) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.cls.name(), m.name);
    EXPECT_EQ(m.cls.doc(), "");
    EXPECT_FALSE(m.cls.is_document());
    EXPECT_EQ(m.cls.base(), m.type_value ? &Task::info() : &ClassInfo::embedded_root());
    EXPECT_EQ(m.cls.key_fields(), (std::vector<std::string>{"name", "sub_name"}));
    EXPECT_EQ(m.cls.type_field(), "task_type");
    EXPECT_EQ(m.cls.type_value(), m.type_value);
    // A fatal check, because the loop indexes the declared fields by the size of the expected
    // table.
    ASSERT_EQ(m.cls.fields().size(), std::size(specs));
    for (size_t i = 0; i < std::size(specs); ++i) {
      const zelq_fields::Field& f = m.cls.fields()[i];
      SCOPED_TRACE(specs[i].name);
      EXPECT_EQ(f.name(), specs[i].name);
      // The positions count from zero: 6 is required_contexts and 9 is keyword_mapping. Position
      // 5, used for the choices below, is status, the one field with a fixed set of values.
      EXPECT_EQ(f.class_name(), i == 6 ? "JsonField" : i == 9 ? "DictField" : "StringField");
      EXPECT_EQ(f.value_type(), specs[i].value_type);
      EXPECT_EQ(f.description(), specs[i].description);
      ASSERT_EQ(f.default_value().has_value(), specs[i].default_value.has_value());
      if (f.default_value()) expect_same(*f.default_value(), *specs[i].default_value);
      EXPECT_FALSE(f.required());
      EXPECT_EQ(f.choices(), i == 5 ? statuses : std::vector<std::string>{});
    }
  }
}

TEST(TaskDeclaration, OperationDocumentation) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  const OperationDoc want[] = {
      {"reviewable", "Review", {}, "Could be reviewed or fixed"},
      {"get_block_content", "Get Block content from",
       Params{{"block_name", "block part name of the task content text"},
              {"params", "Parameters to be passed to render the output"}},
       "Rendered block content"},
      {"get_format_text", "", {}, ""},
      {"get_guide_text", "", {}, ""},
      {"extract_output", "Extract the related data from full output text",
       Params{{"full_text", "Output of GPT Engine"}},
       "Result if format is correct. None if format is not good"},
      {"validate_output", "Validating Output", Params{{"output_text", "mission output"}},
       "empty string if ok else Error Message"},
      {"strip_explanation", "Stripping the explanation part of output text",
       Params{{"output_text", "task output"}}, "Essential part of task output"},
  };
  // Texts and order are compared verbatim, so rewording an operation's documentation in the class
  // needs the same change in the table above. Operations without documentation are still listed,
  // with empty texts.
  const std::vector<OperationDoc>& got = Task::operations();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].doc, want[i].doc);
    EXPECT_EQ(got[i].params, want[i].params);
    EXPECT_EQ(got[i].returns, want[i].returns);
  }
}

TEST(TaskBlocks, RenderingsMatchJinja2) {
  for (const value::Value& v : cases("blocks")) {
    const value::Dict& c = v.as_dict();
    const value::Value& name = *c.find("name");
    const std::string block = c.find("block")->as_text();
    SCOPED_TRACE(name.repr() + " / " + block);
    // Built outside outcome() from values that read no template, so an error recorded for the case
    // can come only from rendering the block, not from the construction.
    auto task = Task::from_display(quiet(name));
    std::string got = outcome([&] {
      // A case without the key goes through the default options, while a case with it passes the
      // recorded value on as it is.
      if (const value::Value* params = c.find("params"))
        return task->get_block_content(block, {.params = *params});
      return task->get_block_content(block);
    });
    EXPECT_EQ(got, expected_outcome(c));
  }
}

TEST(TaskBlocks, GuideTextOfEachClass) {
  for (const value::Value& v : cases("guides")) {
    const value::Dict& c = v.as_dict();
    Kwargs kw = quiet(*c.find("name"));
    // The type field picks the class during from_display. The class name is checked before the
    // guide, so a wrong class can be told from a wrong block.
    kw.set("task_type", *c.find("class"));
    auto task = Task::from_display(kw);
    SCOPED_TRACE(c.find("name")->repr() + " as " + c.find("class")->as_text());
    EXPECT_EQ(task->cls().name(), c.find("class")->as_text());
    // Reached through the base class, as the mission calls it.
    const Task& base = *task;
    EXPECT_EQ(outcome([&] { return base.get_guide_text(); }), expected_outcome(c));
  }
}

TEST(TaskBlocks, VariableKeysMustBeTexts) {
  // Jinja2 takes the variables as keyword arguments (the oracle's JSON cannot hold such keys).
  auto task = Task::from_display(quiet("write_code"));
  // The number 1 cannot be the name of a keyword argument, so the call fails although the template
  // and the block exist.
  EXPECT_THROW(task->get_block_content("guide", {.params = value::Dict{{1, "x"}}}),
               value::TypeError);
  // Taken after the lookup: a task without a template reads the empty text whatever they are.
  EXPECT_EQ(Task::from_display(quiet("absent"))
                ->get_block_content("guide", {.params = value::Dict{{1, "x"}}}),
            "");
}

TEST(TaskConstruction, MappingsBlockIsReadAsJson) {
  for (const value::Value& v : cases("mappings")) {
    const value::Dict& c = v.as_dict();
    SCOPED_TRACE(c.find("name")->repr());
    Kwargs kw = quiet(*c.find("name"));
    // Erasing is needed here: setting the key to null would count as given and the block
    // "mappings" would not be read.
    kw.erase("keyword_mapping");
    std::shared_ptr<Task> task;
    std::string error;
    try {
      task = Task::from_display(kw);
    } catch (const value::Error& e) {
      error = e.python_name();
    }
    // An expected error leaves the task pointer null, so the loop moves on before anything
    // dereferences it. If nothing was raised, the error text is still empty and the comparison
    // fails.
    if (const value::Value* want_error = c.find("error")) {
      EXPECT_EQ(error, want_error->as_text());
      continue;
    }
    ASSERT_EQ(error, "");
    const value::Dict& want = c.find("result")->as_dict();
    // An unset field and one set to null both read as null, so only is_set tells a block that was
    // empty from one that held the JSON text null.
    ASSERT_EQ(task->is_set("keyword_mapping"), want.find("set")->as_bool());
    if (want.find("set")->as_bool()) {
      expect_same(task->keyword_mapping(), *want.find("value"));
      EXPECT_EQ(value::json::dump(task->keyword_mapping()), value::json::dump(*want.find("value")));
    } else {
      EXPECT_TRUE(task->keyword_mapping().is_null());
    }
  }
}

TEST(TaskConstruction, TitleDerivation) {
  for (const value::Value& v : cases("titles")) {
    const value::Dict& c = v.as_dict();
    Kwargs kw = quiet(*c.find("name"));
    kw.erase("title");
    // The sub_name is set only when the case has one. By the derivation rule, write_code alone
    // gives "Write Code", and with a sub_name of x it gives "Write Code: x".
    if (const value::Value* sub = c.find("sub_name")) kw.set("sub_name", *sub);
    SCOPED_TRACE(c.find("name")->repr() + " " +
                 (c.find("sub_name") ? c.find("sub_name")->repr() : "-"));
    auto task = Task::from_display(kw);
    expect_same(task->title(), *c.find("title"));
    expect_same(task->target(), *c.find("name"));
  }
}

// One construction and the fields it is about; fields left out of the expectation are not checked.
// An expected null value means set to null, which differs from unset.
struct PresenceCase {
  const char* what;
  Kwargs kw;
  std::vector<std::pair<std::string, std::optional<value::Value>>> expect;  // nullopt: unset
};

TEST(TaskConstruction, PresenceNotValueDecides) {
  const value::Value yes_no = value::json::parse(R"({"yes": "approved", "no": "rejected"})");
  // Type and format are derived as a pair: giving only the type "code" to write_code ends with
  // "python" and "str", because the missing format makes both be read again. In the subfolder row
  // only "_" splits the name, so "fix/error_locating" becomes "Fix/error Locating".
  const PresenceCase table[] = {
      {"nothing given: all derived",
       {{"name", "review"}},
       {{"keyword_mapping", yes_no},
        {"target", "review"},
        {"title", "Review"},
        {"output_type", "text"},
        {"output_format", "str"},
        {"status", std::nullopt},
        {"sub_name", std::nullopt},
        {"required_contexts", value::List{}}}},
      {"null mapping stays null",
       {{"name", "review"}, {"keyword_mapping", nullptr}},
       {{"keyword_mapping", value::Value()}}},
      {"empty mapping stays empty",
       {{"name", "review"}, {"keyword_mapping", value::Dict{}}},
       {{"keyword_mapping", value::Dict{}}}},
      {"null target", {{"name", "review"}, {"target", nullptr}}, {{"target", value::Value()}}},
      {"empty target", {{"name", "review"}, {"target", ""}}, {{"target", ""}}},
      {"null title", {{"name", "review"}, {"title", nullptr}}, {{"title", value::Value()}}},
      {"given title",
       {{"name", "review"}, {"title", "Verdict"}, {"sub_name", "x"}},
       {{"title", "Verdict"}}},
      {"only type given: both overwritten",
       {{"name", "write_code"}, {"output_type", "code"}},
       {{"output_type", "python"}, {"output_format", "str"}}},
      {"only format given as null: both overwritten",
       {{"name", "write_code"}, {"output_format", nullptr}},
       {{"output_type", "python"}, {"output_format", "str"}}},
      {"both given as null: kept",
       {{"name", "write_code"}, {"output_type", nullptr}, {"output_format", nullptr}},
       {{"output_type", value::Value()}, {"output_format", value::Value()}}},
      {"both given: kept",
       {{"name", "write_code"}, {"output_type", "x"}, {"output_format", "y"}},
       {{"output_type", "x"}, {"output_format", "y"}, {"keyword_mapping", std::nullopt}}},
      {"subfolder template",
       {{"name", "fix/error_locating"}},
       {{"title", "Fix/error Locating"},
        {"target", "fix/error_locating"},
        {"output_type", "python_encode"},
        {"output_format", "list"}}},
      {"error-locating task of a mission",
       {{"task_type", "Task"}, {"name", "fix/error_locating"}, {"title", "Code List to be fixed"}},
       {{"title", "Code List to be fixed"}, {"output_type", "python_encode"}}},
      {"template missing",
       {{"name", "absent"}},
       {{"keyword_mapping", std::nullopt},
        {"title", "Absent"},
        {"output_type", "text"},
        {"output_format", "str"}}},
      {"name reaching outside the folder reads nothing",
       {{"name", "../outside"}},
       {{"keyword_mapping", std::nullopt}, {"output_type", "text"}}},
      {"broken template never read", quiet("broken"), {{"title", value::Value()}}},
      {"broken template, title only derived",
       [] {
         // Called on the spot, because one key has to be erased inside an initialiser. The title
         // comes from the name alone, so the syntax error in the template is not met.
         Kwargs kw = quiet("broken");
         kw.erase("title");
         return kw;
       }(),
       {{"title", "Broken"}}},
      {"missing include in a block construction does not read",
       {{"name", "include_guide"}},
       {{"output_type", "text"}, {"keyword_mapping", std::nullopt}}},
  };
  for (const PresenceCase& c : table) {
    SCOPED_TRACE(c.what);
    auto task = Task::from_display(c.kw);
    for (const auto& [field, want] : c.expect) {
      SCOPED_TRACE(field);
      // A declared default counts as set: required_contexts is expected to be set to an empty list
      // in the first row, while status, which has no default, is expected to be unset.
      EXPECT_EQ(task->is_set(field), want.has_value());
      if (want) {
        expect_same(task->get(field), *want);
      } else {
        EXPECT_TRUE(task->get(field).is_null());
      }
    }
  }
}

TEST(TaskConstruction, TemplateErrorsEndTheConstruction) {
  struct Case {
    const char* what;
    Kwargs kw;
    const char* error;
  };
  // Starts from values that derive nothing and removes the listed keys, so each row reads just the
  // block belonging to the key it names.
  auto without = [](const char* name, std::initializer_list<const char*> keys) {
    Kwargs kw = quiet(name);
    for (const char* k : keys) kw.erase(k);
    return kw;
  };
  // The last two rows show that a mapping block is skipped only when it renders to nothing at all.
  // A line break or blanks are not empty, so they go to the JSON reader, which refuses them.
  const Case table[] = {
      {"syntax error read for mappings", without("broken", {"keyword_mapping"}),
       "TemplateSyntaxError"},
      {"syntax error read for format", without("broken", {"output_format"}), "TemplateSyntaxError"},
      {"missing include inside the format block", without("include_format", {"output_type"}),
       "TemplateNotFound"},
      {"line break alone as mappings", without("newline_map", {"keyword_mapping"}),
       "JSONDecodeError"},
      {"blanks as mappings", without("blank_map", {"keyword_mapping"}), "JSONDecodeError"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome([&] {
                Task::from_display(c.kw);
                // The empty text only satisfies outcome(). A construction that wrongly succeeds
                // yields "result " and so differs from every expected error.
                return std::string();
              }),
              std::string("error ") + c.error);
  }
}

TEST(TaskConstruction, NameThatIsNotATextIsATypeError) {
  // A "None.prompt" exists: a null name must never read it.
  for (const value::Value& name : {value::Value(), value::Value(5)}) {
    SCOPED_TRACE(name.repr());
    // With nothing to form from the name, the construction succeeds and the target takes over the
    // null or the number unchanged. The error comes later, when a template name is needed.
    auto task = Task::from_display(quiet(name));
    expect_same(task->target(), name);
    EXPECT_THROW(task->get_block_content("guide"), value::TypeError);
    EXPECT_THROW(task->get_guide_text(), value::TypeError);
    // Each key is erased alone to show that any one of the four derivations is enough to make the
    // name's kind matter.
    for (const char* key : {"keyword_mapping", "title", "output_type", "output_format"}) {
      SCOPED_TRACE(key);
      Kwargs kw = quiet(name);
      kw.erase(key);
      EXPECT_THROW(Task::from_display(kw), value::TypeError);
    }
  }
  // A name that was not given at all must behave like one given as null once a title has to be
  // derived.
  Kwargs no_name = quiet(nullptr);
  no_name.erase("name");
  no_name.erase("title");
  EXPECT_THROW(Task::from_display(no_name), value::TypeError);
  // The text "None" is an ordinary name.
  EXPECT_EQ(Task::from_display({{"name", "None"}})->keyword_mapping().repr(), "{'none': 1}");
  // A sub_name that is not a text cannot be appended to a title.
  EXPECT_THROW(Task::from_display({{"name", "a"}, {"sub_name", 3}}), value::TypeError);
  // A number 0 counts as an empty sub_name and is left out of the title, whereas the 3 above would
  // have to be appended and fails.
  EXPECT_EQ(Task::from_display({{"name", "a"}, {"sub_name", 0}})->title().as_text(), "A");
}

TEST(TaskRecord, Reviewable) {
  const std::pair<value::Value, bool> table[] = {{"image", false}, {"Image", true},
                                                 {"text", true},   {"code", true},
                                                 {nullptr, true},  {" image", true}};
  // Only the exact text "image" makes a task not reviewable; another case, a leading blank or null
  // does not.
  for (const auto& [type, want] : table) {
    Kwargs kw = quiet("absent");
    kw.set("output_type", type);
    EXPECT_EQ(Task::from_display(kw)->reviewable(), want) << type.repr();
  }
}

TEST(TaskRecord, ContainersAreFreshPerTask) {
  auto a = Task::from_display(quiet("absent"));
  auto b = Task::from_display(quiet("absent"));
  // Changes the list of one task in place. If the declared default were shared instead of copied,
  // the entry would show up in the other task and in the class declaration, which the next checks
  // rule out.
  a->mut("required_contexts").mut_list().push_back("code/x.py");
  EXPECT_EQ(a->required_contexts().as_list().size(), 1u);
  EXPECT_TRUE(b->required_contexts().as_list().empty());
  EXPECT_TRUE(Task::info().field("required_contexts")->default_value()->as_list().empty());
  // A mapping read from a template is the task's own too.
  auto r1 = Task::from_display({{"name", "review"}});
  auto r2 = Task::from_display({{"name", "review"}});
  // The first task now has three keywords; the second must keep the two that it read from the same
  // template.
  r1->mut("keyword_mapping").mut_dict().set("maybe", "later");
  EXPECT_EQ(r2->keyword_mapping().as_dict().size(), 2u);
}

TEST(TaskAnswers, KeywordStep) {
  for (const value::Value& v : cases("keyword")) {
    const value::Dict& c = v.as_dict();
    SCOPED_TRACE(c.find("answer")->repr());
    Kwargs kw = quiet("absent");
    // Replaces the null title of quiet(), because the section is looked up by title and a null one
    // raises an error.
    kw.set("title", "Decision");
    kw.set("keyword_mapping", *c.find("mapping"));
    expect_same(Task::from_display(kw)->extract_output(*c.find("answer")), *c.find("result"));
  }
}

TEST(TaskAnswers, ExtractWithoutKeywordStep) {
  const value::Value answer = "## Decision\nyes\n## Other\nno";
  struct Case {
    const char* what;
    value::Value mapping;
    value::Value answer;
    value::Value want;
  };
  const value::Value yes = value::json::parse(R"({"yes": "approved"})");
  // The last row in steps: the section under the heading is "yes", it is a single line that
  // contains the keyword "yes", and the result is the mapped "approved". A missing section gives
  // null even with a mapping, while a section of blanks gives the empty text.
  const Case table[] = {
      {"no mapping: one-line section unchanged", value::Value(), answer, "yes"},
      {"mapping not a dict", value::Value::list({"yes"}), answer, "yes"},
      {"no section, no mapping", value::Value(), "## Other\nyes", value::Value()},
      {"no section, with mapping", yes, "## Other\nyes", value::Value()},
      {"empty section stays empty", yes, "## Decision\n   \n## Other", ""},
      {"section found", yes, answer, "approved"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    Kwargs kw = quiet("absent");
    // Written in lower case against the heading "Decision", so these rows also depend on headings
    // being matched without regard to case.
    kw.set("title", "decision");
    kw.set("keyword_mapping", c.mapping);
    expect_same(Task::from_display(kw)->extract_output(c.answer), c.want);
  }
  Kwargs kw = quiet("absent");
  kw.set("title", "decision");
  kw.set("keyword_mapping", value::Dict{{1, "one"}});
  // The section is found and is one line, so the keyword search runs and meets the number 1, which
  // is not a text.
  EXPECT_THROW(Task::from_display(kw)->extract_output(answer), value::TypeError);
  // A task without a title cannot look for its section.
  EXPECT_THROW(Task::from_display(quiet("absent"))->extract_output(answer), value::TypeError);
}

TEST(TaskAnswers, ValidateOutput) {
  struct Case {
    value::Value type, format, text;
    const char* want;
  };
  // The content of a python block decides its kind: [1] is found as python_encode with format
  // list, so only the format line appears for an expected dict, while x = 1 is found as python
  // with format str. Empty and null answers both count as text and str.
  const Case table[] = {
      {"text", "str", "```\ncode\n```", "* Output Type should be text, found code instead"},
      {"python_encode", "list", "plain text",
       "* Output Type should be python_encode, found text instead\n"
       "* Output Format should be list, found str instead"},
      {"python_encode", "dict", "```python\n[1]\n```",
       "* Output Format should be dict, found list instead"},
      {"python", "str", "```python\nx = 1\n```\nwhy", ""},
      {"text", "str", "", ""},
      {"text", "str", nullptr, ""},
      {nullptr, "str", "plain", "* Output Type should be None, found text instead"},
      {nullptr, nullptr, "plain",
       "* Output Type should be None, found text instead\n"
       "* Output Format should be None, found str instead"},
  };
  for (const Case& c : table) {
    Kwargs kw = quiet("absent");
    // Both keys stay given even when their value is null, so no derivation replaces them and the
    // message can show None as the expected value.
    kw.set("output_type", c.type);
    kw.set("output_format", c.format);
    EXPECT_EQ(Task::from_display(kw)->validate_output(c.text), c.want) << c.text.repr();
  }
}

TEST(TaskAnswers, StripExplanationOnTheClass) {
  expect_same(Task::strip_explanation("```python\nx = 1\n```\nThis sets x."),
              "```python\nx = 1\n```");
  expect_same(Task::strip_explanation("plain"), "plain");
  // A fence that is opened but not closed gives null, in contrast to a text without a fence, which
  // comes back unchanged.
  expect_same(Task::strip_explanation("```python\nx = 1\n"), value::Value());
  // Null is refused here, although validate_output accepts it as an empty answer.
  EXPECT_THROW(Task::strip_explanation(nullptr), value::TypeError);
}

// A stored parent holding tasks, declared as a mission declares its list.
class Holder : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Holder, Document);
  static const zelq_engine::ClassInfo& info() {
    // The static declares the class once, on first use. The factory field makes the list rebuild
    // each stored element as the class named in its "task_type"; without it the subclasses and
    // their guides could not be told apart after loading.
    static const ClassInfo& cls =
        zelq_engine::declare<Holder, Document>("TaskHolder")
            .key_fields({"hid"})
            .field("hid", zelq_fields::StringField())
            .field("tasks", zelq_engine::ListField(zelq_engine::EmbeddedDocumentField(Task::info()))
                                .default_value(value::List{})
                                .factory_field("task_type")
                                .factory_setting(value::Dict{}))
            .build();
    return cls;
  }
};

class TaskStore : public ::testing::Test {
 protected:
  // Opened for each test, as the tests all save their holder under the same key "h".
  void SetUp() override { zelq_engine::open_database(":memory:"); }
  static std::shared_ptr<Holder> reload() { return zelq_engine::load<Holder>({{"hid", "h"}}); }
};

TEST_F(TaskStore, FamilyRoundTrip) {
  value::List tasks;
  const char* types[] = {"Generator", "Interpreter", "Optimizer", "Task", "Bogus"};
  for (const char* type : types) {
    // The tasks share one name, and name and sub_name together form the key, so the type is reused
    // as sub_name to keep the keys distinct.
    tasks.push_back(zelq_engine::to_value(
        Task::from_display({{"task_type", type}, {"name", "write_code"}, {"sub_name", type}})));
  }
  tasks.push_back(zelq_engine::to_value(
      Task::from_display({{"task_type", nullptr}, {"name", "write_code"}, {"sub_name", "n"}})));
  auto holder = zelq_engine::make<Holder>({{"hid", "h"}, {"tasks", tasks}});
  holder->save();

  auto back = reload();
  ASSERT_NE(back, nullptr);
  const value::List& got = back->get("tasks").as_list();
  ASSERT_EQ(got.size(), tasks.size());
  // Expected classes by position: the unknown type "Bogus" and the null type both fall back to
  // Task, when built and again when loaded.
  const char* classes[] = {"Generator", "Interpreter", "Optimizer", "Task", "Task", "Task"};
  for (size_t i = 0; i < got.size(); ++i) {
    auto before = zelq_engine::as<Task>(tasks[i]);
    auto task = zelq_engine::as<Task>(got[i]);
    ASSERT_NE(task, nullptr);
    SCOPED_TRACE(classes[i]);
    EXPECT_EQ(task->cls().name(), classes[i]);
    EXPECT_EQ(task->to_dict(), before->to_dict());
    // The environment is not a field, so it must not appear in the stored form; the rebuilt task
    // has to fetch one itself.
    EXPECT_FALSE(task->to_dict().contains("env"));
    // A rebuilt task has its own environment and its class's guide.
    EXPECT_EQ(task->get_format_text(), golden_block("write_code", "format"));
    EXPECT_EQ(task->get_guide_text(), golden_guide("write_code", classes[i]));
  }
  // The three subclasses' guides differ, so a class mix-up shows.
  EXPECT_NE(golden_guide("write_code", "Generator"), golden_guide("write_code", "Interpreter"));
  EXPECT_NE(golden_guide("write_code", "Optimizer"), golden_guide("write_code", "Interpreter"));
}

TEST_F(TaskStore, EnvironmentFetchedAtConstructionAndKept) {
  auto before = Task::from_display({{"name", "write_code"}});
  zelq_engine::make<Holder>({{"hid", "h"}, {"tasks", value::List{zelq_engine::to_value(before)}}})
      ->save();
  // Another template root: environments handed out before keep their folder.
  const fs::path other = golden().root / "other_root";
  write_file(other / "tasks/write_code.prompt", "{% block guide %}other guide{% endblock %}");
  Template::set_root(other);
  // Restores the shared root in a destructor, so it also happens when the test ends early through
  // an exception. Otherwise later tests would read their templates from the other folder.
  struct Restore {
    ~Restore() { Template::set_root(golden().root); }
  } restore;
  // Although the template is looked up at every call, the lookup goes through the environment kept
  // since construction and so still reaches the first folder.
  EXPECT_EQ(before->get_guide_text(), golden_block("write_code", "guide"));
  EXPECT_EQ(Task::from_display({{"name", "write_code"}})->get_guide_text(), "other guide");
  // A task rebuilt from storage fetched its environment when it was rebuilt.
  auto back = zelq_engine::as<Task>(reload()->get("tasks").as_list()[0]);
  EXPECT_EQ(back->get_guide_text(), "other guide");
  EXPECT_EQ(before->get_guide_text(), golden_block("write_code", "guide"));
}

TEST_F(TaskStore, StatusChangedInPlaceIsStored) {
  auto holder = zelq_engine::make<Holder>(
      {{"hid", "h"},
       {"tasks", value::List{zelq_engine::to_value(Task::from_display({{"name", "review"}}))}}});
  holder->save();
  // The cast gives access to the very task held in the list, so the holder's list changes without
  // being assigned again. The second save must notice and write that change.
  zelq_engine::as<Task>(holder->get("tasks").as_list()[0])->set("status", "finished");
  holder->save();
  auto task = zelq_engine::as<Task>(reload()->get("tasks").as_list()[0]);
  EXPECT_EQ(task->status().as_text(), "finished");
  expect_same(task->keyword_mapping(),
              value::json::parse(R"({"yes": "approved", "no": "rejected"})"));
}

TEST_F(TaskStore, RebuildDerivesOnlyWhatWasNotStored) {
  const fs::path file = golden().root / "tasks/mutable.prompt";
  // The template has no mapping block, so the mapping stays unset and is not stored. Its plain
  // format text gives the stored output type "text".
  write_file(file, "{% block format %}plain{% endblock %}");
  auto task = Task::from_display({{"name", "mutable"}});
  EXPECT_FALSE(task->is_set("keyword_mapping"));
  // Keys given as null are stored as given, so the rebuild derives neither again.
  auto nulls = Task::from_display(
      {{"name", "mutable"}, {"sub_name", "n"}, {"keyword_mapping", nullptr}, {"title", nullptr}});
  zelq_engine::make<Holder>(
      {{"hid", "h"},
       {"tasks", value::List{zelq_engine::to_value(task), zelq_engine::to_value(nulls)}}})
      ->save();

  // The new template offers a mapping and a fenced format block. A fresh derivation would now
  // yield the type "code", so finding "text" after loading proves that the stored value was kept.
  write_file(file,
             "{% block mappings %}{\"k\": \"v\"}{% endblock %}"
             "{% block format %}```\nchanged\n```{% endblock %}");
  auto back = zelq_engine::as<Task>(reload()->get("tasks").as_list()[0]);
  // The unset mapping is derived anew; the stored kind and title stay.
  EXPECT_EQ(back->keyword_mapping().repr(), "{'k': 'v'}");
  EXPECT_EQ(back->output_type().as_text(), "text");
  EXPECT_EQ(back->title().as_text(), "Mutable");
  auto back_nulls = zelq_engine::as<Task>(reload()->get("tasks").as_list()[1]);
  EXPECT_TRUE(back_nulls->is_set("keyword_mapping"));
  EXPECT_TRUE(back_nulls->keyword_mapping().is_null());
  EXPECT_TRUE(back_nulls->title().is_null());
  // The existing task is untouched by the template change.
  EXPECT_FALSE(task->is_set("keyword_mapping"));
  // The environment is old but the file is read again at each call, so the existing task renders
  // the new format text while its derived fields stay as they were.
  EXPECT_EQ(task->get_format_text(), "```\nchanged\n```");
  fs::remove(file);
}

}  // namespace
}  // namespace zelq_quelmor
