// The prompt and context operations of Mission: the round rule, context items, task blocks, role
// texts, the mission prompt and the context dictionaries of every step, each against small
// missions built in memory; then one fixture mission against what Python's Jinja2 and json make
// of it (golden/context.json).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/errors.hpp"
#include "value/json.hpp"
#include "value/testing/golden.hpp"
#include "zelq_quelmor/mission/testing/mission_fixture.hpp"
#include "zelq_quelmor/pattern/pattern.hpp"

namespace zelq_quelmor::testing {
namespace {

using value::Dict;
using value::List;
using value::Value;
using zelq_engine::Kwargs;

// Compared character for character with the message that is raised, so the wording here has to
// stay exactly as Mission produces it.
const char* const kNoReadyTask = "No task is ready, please check if the context if completed";

// The Python kind and the message of what `f` raised; two empty texts when it returned.
using Raised = std::pair<std::string, std::string>;
// Runs `f` once and turns a value::Error into comparable data. Anything that is not a value::Error
// passes through and fails the test by itself. Tests that look at `.first` alone check the Python
// kind and leave the message open.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const value::Error& e) {
    return {e.python_name(), e.what()};
  }
  return {"", ""};
}
// Two empty texts equal what raised() gives on a normal return, so a table can state "no error" in
// the same column as its errors.
const Raised kReturned{"", ""};

// Gives keyword arguments instead of a Task, so a test can still replace or add a value before the
// task is built. `target` and `status` accept a null Value, which the cases on unset values use.
// No title is set, and the title then comes from the name: the task "r" shows up as "R".
Kwargs task(const char* name, const Value& target, List needs = {}, Value status = "opened") {
  return {{"name", name},
          {"target", target},
          {"required_contexts", Value(std::move(needs))},
          {"status", std::move(status)}};
}

std::vector<std::string> names(const TaskList& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t->name().as_text());
  return out;
}

// An absent key gives a marker text instead of null, so an expectation of null fails when the key
// is not there at all. With key "message" absent the result is "<absent message>", which differs
// from a stored null.
Value member(const Dict& d, const char* key) {
  const Value* v = d.find(std::string_view(key));
  return v ? *v : Value("<absent " + std::string(key) + ">");
}

// Joins the keys in the Dict's own order, each followed by a comma, as in "formats,guides,".
// Comparing this text checks the key order as well as the set of keys.
std::string keys_of(const Dict& d) {
  std::string out;
  for (const auto& [k, v] : d) out += k.as_text() + ",";
  return out;
}

// A class-level setting of Mission replaced for one test.
class SettingOverride {
 public:
  // The setting is read through `name_` because `name` has already been moved from at that point.
  // The old value must be saved before set_setting replaces it, otherwise the destructor would put
  // the override back.
  SettingOverride(std::string name, Value v)
      : name_(std::move(name)), saved_(Mission::info().setting(name_)) {
    Mission::info().set_setting(name_, std::move(v));
  }
  // Restores the value from before the constructor, also when the test has called set_setting on
  // the same name in between or leaves early through an ASSERT. The setting belongs to the class
  // and is shared by the whole process, so later tests would see whatever is left here.
  ~SettingOverride() { Mission::info().set_setting(name_, saved_); }
  // A copy would restore the setting when it is destroyed, ending the override while the first
  // object still counts on it.
  SettingOverride(const SettingOverride&) = delete;
  SettingOverride& operator=(const SettingOverride&) = delete;

 private:
  // Must stay declared before `saved_`: members are initialised in declaration order, and `saved_`
  // is read with this name.
  std::string name_;
  Value saved_;
};

// A host's records, each kept in a collection of its own.
class HostNode : public KnowledgeNode {
 public:
  ZQ_RECORD_CONSTRUCTOR(HostNode, KnowledgeNode);
  // The function-local static runs the declaration once, at the first call, and later calls return
  // the same ClassInfo. The "Context" in the registered name keeps it apart from the C++ name; a
  // class declared in another test under the same name could clash.
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<HostNode, KnowledgeNode>("ContextHostNode").build();
    return c;
  }
};

class HostDialog : public Dialog {
 public:
  ZQ_RECORD_CONSTRUCTOR(HostDialog, Dialog);
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<HostDialog, Dialog>("ContextHostDialog").build();
    return c;
  }
};

class HostTurn : public Turn {
 public:
  ZQ_RECORD_CONSTRUCTOR(HostTurn, Turn);
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<HostTurn, Turn>("ContextHostTurn").build();
    return c;
  }
};

// A mission class with a prompt of its own.
class PromptMission : public Mission {
 public:
  ZQ_RECORD_CONSTRUCTOR(PromptMission, Mission);
  // The setting declared here applies to this class and leaves the text of Mission itself alone.
  // MissionPromptCompilation checks both directions, and also that a value set on one object wins
  // over it.
  static const zelq_engine::ClassInfo& info() {
    static const auto& c = zelq_engine::declare<PromptMission, Mission>("PromptMission")
                               .setting("mission_prompt", "own: {{ actor_role }}")
                               .build();
    return c;
  }
};

struct TurnSpec {
  const char* type;
  const char* author;
  const char* body;
};
struct DialogSpec {
  const char* id;
  const char* status;
  std::vector<TurnSpec> turns;
  // Stands last so that a three-part initialiser such as {"d1", "opened", {...}} means mission m1;
  // a fourth part names another mission.
  const char* mission = "m1";
};

class ContextTest : public MissionFixture {
 protected:
  // A mission of domain "dev" and skill "python" holding these tasks; its skill is given, so no
  // mission template is read. Not stored.
  template <class M = Mission>
  static std::shared_ptr<M> with_tasks(const std::vector<Kwargs>& tasks, const Kwargs& more = {}) {
    Kwargs kw = base();
    kw.set("domain", "dev");
    kw.set("skill", "python");
    List list;
    // Going through from_display lets a `task_type` among the arguments choose the task's class,
    // which GuideTextByTaskClass depends on.
    for (const Kwargs& t : tasks) list.push_back(zelq_engine::to_value(Task::from_display(t)));
    kw.set("tasks", Value(std::move(list)));
    // Applied last, so `more` wins over the domain, skill and tasks set above. ProfileBiography
    // uses this to put null or ".." in place of "dev".
    for (const auto& [k, v] : more) kw.set(k, v);
    return zelq_engine::make<M>(kw);
  }

  // Dialogs and their turns, stored in this order through the given classes. Turn ids fall, so
  // only creation order can tell the newest turn.
  static void store_dialogs(const std::vector<DialogSpec>& specs,
                            const zelq_engine::ClassInfo& dialog_cls = Dialog::info(),
                            const zelq_engine::ClassInfo& turn_cls = Turn::info()) {
    // Counts down across all dialogs of one call: the first turn gets 1000, the next 999. A search
    // for the highest id would therefore return the oldest turn, and the tests on the newest turn
    // would fail. Each call starts again at 1000.
    int turn_id = 1000;
    for (const DialogSpec& d : specs) {
      zelq_engine::as<zelq_engine::Document>(dialog_cls.create({{"target", "proj"},
                                                                {"mission", d.mission},
                                                                {"dialog_id", d.id},
                                                                {"author", "ada"},
                                                                {"status", d.status}}))
          ->save();
      for (const TurnSpec& t : d.turns) {
        zelq_engine::as<zelq_engine::Document>(turn_cls.create({{"target", "proj"},
                                                                {"mission", d.mission},
                                                                {"dialog_id", d.id},
                                                                {"turn_id", turn_id--},
                                                                {"turn_type", t.type},
                                                                {"author", t.author},
                                                                {"body", t.body}}))
            ->save();
      }
    }
  }

  // A stored review of the mission; each entry {title, passed, review_count}.
  static void store_review(const char* type, List review_tasks, const char* status = "opened") {
    // The id follows from the type, so "style" is stored as "r-style". Storing the review
    // beforehand lets get_review_context find an open review instead of creating one, which keeps
    // the pass flags and counts under the test's control.
    zelq_engine::make<Review>({{"target", "proj"},
                               {"campaign", "camp"},
                               {"mission", "m1"},
                               {"review_id", std::string("r-") + type},
                               {"review_type", type},
                               {"status", status},
                               {"tasks", Value(std::move(review_tasks))}})
        ->save();
  }
  static Value review_task(const char* title, bool passed, int count) {
    return Dict{{"title", title}, {"passed", passed}, {"review_count", count}};
  }
  // Counts reviews of proj/m1 whatever their type or status, so a second review created by mistake
  // shows up even if it differs from the stored one.
  static size_t stored_reviews() {
    return Review::info().objects({{"target", "proj"}, {"mission", "m1"}}).size();
  }
};

// ---- The tasks of a round ---------------------------------------------------------------

TEST_F(ContextTest, ReadyTasksFollowTheRoundRule) {
  // Five general tasks without needs are all ready at once, so the cut cases below depend on the
  // limit alone.
  const std::vector<Kwargs> five = {task("g1", "docs/1"), task("g2", "docs/2"),
                                    task("g3", "docs/3"), task("g4", "docs/4"),
                                    task("g5", "docs/5")};
  struct Case {
    const char* name;
    std::vector<Kwargs> tasks;
    std::vector<std::string> ready;
    List contexts = {};
    Value max = Value();  // null: not set
  };
  // The rule behind the table: finished and skipped tasks drop out; a task is ready when each
  // needed key is given, is the target of a finished task or is its own target; then the first
  // non-empty group is taken, general before coding before test-coding. The limit cuts like a
  // Python slice, except that 0 means no cut: of five tasks, -1 keeps 5 - 1 = 4, while -5 and -7
  // keep none. Limits beyond 64 bits must behave like very large or very small ones, not wrap.
  const Case cases[] = {
      {"no tasks", {}, {}},
      {"every task finished",
       {task("a", "docs/a", {}, "finished"), task("b", "docs/b", {"docs/a"}, "finished")},
       {}},
      {"needs only its own target", {task("a", "docs/a", {"docs/a"})}, {"a"}},
      {"needs an opened task's target",
       {task("a", "docs/a"), task("b", "docs/b", {"docs/a"})},
       {"a"}},
      {"needs a reworked task's target",
       {task("a", "docs/a", {}, "reworked"), task("b", "docs/b", {"docs/a"})},
       {"a"}},
      {"needs a finished task's target",
       {task("a", "docs/a", {}, "finished"), task("b", "docs/b", {"docs/a"})},
       {"b"}},
      {"needs a key nobody gives or makes", {task("a", "docs/a", {"docs/nowhere"})}, {}},
      {"needs a given key", {task("a", "docs/a", {"docs/given"})}, {"a"}, {"docs/given"}},
      {"needs one known and one unknown key",
       {task("a", "docs/a", {"docs/given", "docs/nowhere"})},
       {},
       {"docs/given"}},
      {"a skipped task is never ready and makes nothing known",
       {task("a", "docs/a", {}, "skipped"), task("b", "docs/b", {"docs/a"})},
       {}},
      {"every other status stays a candidate",
       {task("none", "docs/n", {}, Value()), task("fixing", "docs/f", {}, "fixing"),
        task("reviewing", "docs/r", {}, "reviewing"), task("reworking", "docs/w", {}, "reworking"),
        task("fixed", "docs/x", {}, "fixed"), task("reviewed", "docs/v", {}, "reviewed")},
       {"none", "fixing", "reviewing", "reworking", "fixed", "reviewed"}},
      {"general tasks before coding tasks",
       {task("c", "code/app/main.py"), task("g", "docs/g"), task("t", "code/tests/t.py")},
       {"g"}},
      {"coding tasks before test-coding tasks",
       {task("t", "code/tests/test_main.py"), task("c", "code/app/main.py")},
       {"c"}},
      {"test-coding tasks when nothing else is ready",
       {task("c", "code/app/main.py", {"docs/later"}), task("t", "code/tests/test_main.py")},
       {"t"}},
      {"a waiting general task keeps no coding task out",
       {task("g", "docs/g", {"docs/later"}), task("c", "code/app/main.py")},
       {"c"}},
      {"the kind by substring: docs/code/notes is coding",
       {task("n", "docs/code/notes"), task("t", "code/tests/test_main.py")},
       {"n"}},
      {"the kind by case: Code/app/main.py is general",
       {task("c", "code/app/main.py"), task("u", "Code/app/main.py")},
       {"u"}},
      {"a key given twice and also made changes nothing",
       {task("a", "docs/a", {}, "finished"), task("b", "docs/b", {"docs/a", "docs/a"})},
       {"b"},
       {"docs/a", "docs/a"}},
      {"cut to 2 of five", five, {"g1", "g2"}, {}, 2},
      {"cut 0: all", five, {"g1", "g2", "g3", "g4", "g5"}, {}, 0},
      {"cut unset: all", five, {"g1", "g2", "g3", "g4", "g5"}},
      {"cut beyond the group", five, {"g1", "g2", "g3", "g4", "g5"}, {}, 9},
      {"cut -1: all but the last", five, {"g1", "g2", "g3", "g4"}, {}, -1},
      {"cut -5: none", five, {}, {}, -5},
      {"cut -7: none", five, {}, {}, -7},
      {"cut beyond 64 bits",
       five,
       {"g1", "g2", "g3", "g4", "g5"},
       {},
       value::Int::parse("100000000000000000000")},
      {"cut below -2^63", five, {}, {}, value::Int::parse("-100000000000000000000")},
      {"the cut applies to the group taken",
       {task("g", "docs/g"), task("c1", "code/a.py"), task("c2", "code/b.py")},
       {"g"},
       {},
       2},
  };
  for (const Case& c : cases) {
    Kwargs more{{"contexts", c.contexts}};
    // Leaving the key out for a null keeps "unset" a case of its own, separate from passing 0.
    if (!c.max.is_null()) more.set("max_task_per_round", c.max);
    auto m = with_tasks(c.tasks, more);
    EXPECT_EQ(names(m->get_ready_tasks()), c.ready) << c.name;
    // The targets of finished tasks count as known while the round is worked out, but they must
    // not be written into the mission's contexts. Duplicates given by the mission stay as well.
    EXPECT_EQ(m->get("contexts"), Value(c.contexts)) << c.name << ": contexts unchanged";
  }
}

TEST_F(ContextTest, ReadyTasksAreTheMissionsOwnRecords) {
  auto m = with_tasks({task("a", "docs/a"), task("b", "docs/b")});
  m->save();
  TaskList ready = m->get_ready_tasks();
  ASSERT_EQ(ready.size(), 2u);
  // Compares pointers, not contents: a copy of the task would pass a comparison by value, yet a
  // status set on it would be lost.
  EXPECT_EQ(ready[0], m->task_list()[0]);
  EXPECT_EQ(ready[1], m->task_list()[1]);
  // Set on the task from the ready list and saved through the mission; the reloaded statuses show
  // that both hold the same object.
  ready[1]->set("status", "finished");
  m->save();
  EXPECT_EQ(statuses(*reload(*m)), (std::vector<std::string>{"opened", "finished"}));
}

TEST_F(ContextTest, ReadyTasksFailOnUnsetValuesTheyNeed) {
  struct Case {
    const char* name;
    std::vector<Kwargs> tasks;
    Value contexts;
    std::string kind;  // "" when it returns
  };
  // task() fills in a list of needs, empty by default, so null has to be set over it to get an
  // unset value.
  Kwargs unset_needs = task("a", "docs/a");
  unset_needs.set("required_contexts", Value());
  // Which unset value raises depends on how far a task gets. Needs are read for every candidate,
  // but a null target raises only for a task whose needs are met: the last case waits for
  // docs/nowhere and returns without an error.
  const Case cases[] = {
      {"unset contexts", {task("a", "docs/a")}, Value(), "TypeError"},
      {"a candidate's unset needs", {unset_needs}, List{}, "TypeError"},
      {"a ready task's unset target", {task("a", Value())}, List{}, "TypeError"},
      {"a waiting task's unset target", {task("a", Value(), {"docs/nowhere"})}, List{}, ""},
  };
  for (const Case& c : cases) {
    auto m = with_tasks(c.tasks, {{"contexts", c.contexts}});
    EXPECT_EQ(raised([&] { m->get_ready_tasks(); }).first, c.kind) << c.name;
  }
  // A finished task's needs are never read.
  Kwargs finished = task("a", "docs/a", {}, "finished");
  // Finished tasks are sorted out before their needs are looked at, so the null here does no harm.
  finished.set("required_contexts", Value());
  EXPECT_TRUE(with_tasks({finished})->get_ready_tasks().empty());
}

TEST_F(ContextTest, RequiredContextsInOrderOfFirstAppearance) {
  struct Case {
    std::vector<List> needs;
    List keys;
  };
  // Order comes from the needs as met, task by task, without sorting: {c, a} followed by {a, b, c}
  // gives c, a, b. Unlike get_context, this function works on keys alone and does not look at
  // nodes, so a task's own target remains in the list.
  const Case cases[] = {
      {{}, {}},
      {{{"a", "b"}, {"b", "c"}}, {"a", "b", "c"}},
      {{{"c", "a"}, {"a", "b", "c"}}, {"c", "a", "b"}},
      {{{"x", "x"}, {}}, {"x"}},
      {{{"own"}}, {"own"}},  // a task's own target stays
  };
  for (const Case& c : cases) {
    TaskList tasks;
    for (const List& n : c.needs) tasks.push_back(Task::from_display(task("t", "own", n)));
    EXPECT_EQ(Mission::get_required_contexts(tasks), c.keys) << Value(c.keys).repr();
  }
}

// ---- Context items ------------------------------------------------------------------------

TEST_F(ContextTest, TitlesAndFenceTags) {
  struct Case {
    const char* key;
    const char* title;
    const char* tag;  // nullptr: a general item
  };
  // A key starting with "code/" gets "Code: " plus its last path part, unchanged, and a fence; the
  // tag is "python" for a name ending in ".py", matched by case, so Main.PY gets an empty tag.
  // Other keys use the last part with underscores turned into spaces and each word capitalised,
  // the rest lowered: JSON_schema.md becomes "Json Schema.md". Two underscores give two spaces,
  // and letters outside ASCII change case too.
  const Case cases[] = {
      {"code/app/main.py", "Code: main.py", "python"},
      {"code/tests/test_main.py", "Code: test_main.py", "python"},
      {"code/app/Main.PY", "Code: Main.PY", ""},
      {"code/Makefile", "Code: Makefile", ""},
      {"code/lib.d/readme", "Code: readme", ""},
      {"code/app.py/x", "Code: x", ""},
      {"code/app/", "Code: ", ""},
      {"code/x.tar.py", "Code: x.tar.py", "python"},
      {"docs/api_reference", "Api Reference", nullptr},
      {"docs/JSON_schema.md", "Json Schema.md", nullptr},
      {"notes/a__b", "A  B", nullptr},
      {"notes/_x_", " X ", nullptr},
      {"docs/code/notes", "Notes", nullptr},
      {"Code/app/main.py", "Main.py", nullptr},
      {"notes/", "", nullptr},
      {"readme", "Readme", nullptr},
      {"notes/ÉTÉ_été", "Été Été", nullptr},
  };
  for (const Case& c : cases) {
    put_node(c.key, "V", "m1");
    // The key is also given in `contexts`, otherwise the task would wait and get_context would
    // raise. The target out/t is general, which is why even the code/ keys are expected with the
    // type "general".
    auto m = with_tasks({task("t", "out/t", {c.key})}, {{"contexts", List{c.key}}});
    const std::string content = c.tag ? std::string("```") + c.tag + "\nV\n```" : "V";
    EXPECT_EQ(Value(m->get_context()),
              Value(List{Dict{
                  {"key", c.key}, {"type", "general"}, {"title", c.title}, {"content", content}}}))
        << c.key;
  }
}

TEST_F(ContextTest, ContentIsTheStoredValueOfTheMissionVersion) {
  struct Case {
    const char* key;
    const char* stored;
    const char* content;
  };
  // Nothing is trimmed. The closing fence gets a line break of its own, so a file ending in a
  // newline shows a blank line before it: "all:\n" becomes "```\nall:\n\n```". An empty file gives
  // one empty line between the fences.
  const Case cases[] = {
      {"code/app/main.py", "x = 1\ny = 2", "```python\nx = 1\ny = 2\n```"},
      {"code/Makefile", "all:\n", "```\nall:\n\n```"},
      {"code/empty.py", "", "```python\n\n```"},
      {"docs/padded", "  padded \n", "  padded \n"},
  };
  for (const Case& c : cases) {
    put_node(c.key, c.stored, "m1");
    // Stored after the mission's node and under the same key, so a lookup that ignored the version
    // or took the newest node would show this text.
    put_node(c.key, "the campaign's", "camp");
    auto m = with_tasks({task("t", "out/t", {c.key})}, {{"contexts", List{c.key}}});
    EXPECT_EQ(member(m->get_context()[0].as_dict(), "content"), Value(c.content)) << c.key;
  }
  // A node stored as Base64 is shown as that text.
  zelq_engine::make<KnowledgeNode>({{"target", "proj"},
                                    {"key", "docs/image"},
                                    {"version", "m1"},
                                    {"encoding", "base64"},
                                    {"value", "aGk="}})
      ->save();
  auto m = with_tasks({task("t", "out/t", {"docs/image"})}, {{"contexts", List{"docs/image"}}});
  EXPECT_EQ(member(m->get_context()[0].as_dict(), "content"), Value("aGk="));
}

TEST_F(ContextTest, TheFirstTaskGivesEveryItemItsType) {
  put_node("docs/brief", "b", "m1");
  put_node("code/lib.py", "l", "m1");
  struct Case {
    const char* first;
    const char* second;
    const char* type;
  };
  // The type is decided by the first task's target alone and then given to every item, also to
  // those the second task needs. "code/tests/" is tried before "code/", both are matched anywhere
  // in the target and by case: docs/code/x counts as code, Code/x as general.
  const Case cases[] = {
      {"code/tests/test_x.py", "docs/second", "test_code"},
      {"code/app/x.py", "docs/second", "code"},
      {"docs/code/x", "code/tests/second.py", "code"},
      {"docs/x", "code/tests/second.py", "general"},
      {"Code/x", "code/app/second.py", "general"},
  };
  for (const Case& c : cases) {
    // The mission itself has no tasks. Passing a list to get_context skips the choice of a round,
    // so these tasks need not be ready and no contexts have to be given.
    auto m = with_tasks({});
    TaskList given = {Task::from_display(task("a", c.first, {"docs/brief"})),
                      Task::from_display(task("b", c.second, {"code/lib.py"}))};
    List items = m->get_context(given);
    ASSERT_EQ(items.size(), 2u) << c.first;
    for (const Value& item : items)
      EXPECT_EQ(member(item.as_dict(), "type"), Value(c.type)) << c.first;
  }
}

TEST_F(ContextTest, MissingNodesAndTheNoReadyTaskError) {
  const Raised no_ready{"ValueError", kNoReadyTask};
  // The same error covers a mission without tasks and one whose tasks all wait.
  EXPECT_EQ(raised([&] { with_tasks({})->get_context(); }), no_ready);
  EXPECT_EQ(raised([&] { with_tasks({task("a", "docs/a", {"docs/nowhere"})})->get_context(); }),
            no_ready);

  // Missing and made by nobody; present only in the campaign's version is missing too.
  put_node("docs/camp_only", "c", "camp");
  for (const char* key : {"docs/missing", "docs/camp_only"}) {
    // Giving the key in `contexts` makes the task ready, so the error comes from the failed node
    // lookup and not from an empty round.
    auto m = with_tasks({task("a", "docs/a", {key})}, {{"contexts", List{key}}});
    EXPECT_EQ(raised([&] { m->get_context(); }),
              Raised("RuntimeError",
                     std::string("Mission m1: context ") + key + " doesn't exist on proj"));
  }

  // Missing and made by one of the given tasks, not necessarily the one that needs it: skipped.
  auto m = with_tasks({});
  // The two tasks need each other's targets and neither node exists. Both keys are made within the
  // given list, so both are left out and the result is empty instead of an error.
  TaskList given = {Task::from_display(task("a", "docs/a", {"docs/b"})),
                    Task::from_display(task("b", "docs/b", {"docs/a"}))};
  EXPECT_EQ(m->get_context(given), List{});

  // A first task without a target.
  EXPECT_EQ(raised([&] { m->get_context({Task::from_display(task("a", Value()))}); }).first,
            "TypeError");
}

TEST_F(ContextTest, WhichKeysGiveItems) {
  put_node("docs/own", "mine", "m1");
  for (const char* k : {"docs/z", "docs/y", "docs/x"}) put_node(k, k, "m1");
  auto keys = [](const List& items) {
    List out;
    for (const Value& item : items) out.push_back(member(item.as_dict(), "key"));
    return out;
  };
  // A task's own target is shown once its node exists.
  EXPECT_EQ(keys(with_tasks({task("a", "docs/own", {"docs/own"})})->get_context()),
            List{"docs/own"});
  // The same need without a node: the task makes the key itself, so it is passed over without an
  // error.
  EXPECT_EQ(with_tasks({task("a", "docs/new", {"docs/new"})})->get_context(), List{});
  EXPECT_EQ(with_tasks({task("a", "docs/a")})->get_context(), List{});
  // A key several tasks need gives one item, in order of first appearance.
  auto m = with_tasks({task("a", "docs/a", {"docs/z", "docs/y"}),
                       task("b", "docs/b", {"docs/y", "docs/x", "docs/z"})},
                      {{"contexts", List{"docs/x", "docs/y", "docs/z"}}});
  // The order z, y, x follows the tasks' needs; the mission's contexts list the same keys the
  // other way round.
  EXPECT_EQ(keys(m->get_context()), (List{"docs/z", "docs/y", "docs/x"}));
}

// Every knowledge and dialog read goes through the classes the host put on Mission.
TEST_F(ContextTest, SubstitutedRecordClassesAreUsed) {
  // Plain records are stored under the same keys as the host's but with other texts, so a read
  // that bypassed a substituted class would return "plain ..." and show which lookup went wrong.
  put_node("docs/brief", "plain node", "m1");
  put_node("code/app/main.py", "plain code", "m1");
  store_dialogs({{"d1", "opened", {{"redress", "ada", "plain turn"}}}});
  for (const auto& [key, v] : {std::pair<const char*, const char*>{"docs/brief", "host node"},
                               {"code/app/main.py", "host code"}}) {
    zelq_engine::make<HostNode>({{"target", "proj"}, {"key", key}, {"version", "m1"}, {"value", v}})
        ->save();
  }
  store_dialogs({{"h1", "opened", {{"redress", "ada", "host turn"}}}}, HostDialog::info(),
                HostTurn::info());

  // Replaced after all records are stored. The three overrides end with the test, in reverse order
  // of their creation.
  SettingOverride nodes("_knowledge_class", HostNode::info().as_value());
  SettingOverride dialogs("_dialog_class", HostDialog::info().as_value());
  SettingOverride turns("_turn_class", HostTurn::info().as_value());
  auto m = with_tasks({task("a", "docs/a", {"docs/brief"})},
                      {{"contexts", List{"docs/brief"}}, {"error_locations", List{"app/main.py"}}});
  EXPECT_EQ(member(m->get_context()[0].as_dict(), "content"), Value("host node"));
  const Dict fixing = m->get_fixing_context();
  EXPECT_EQ(member(member(fixing, "code_context").as_list()[0].as_dict(), "content"),
            Value("host code"));
  EXPECT_EQ(member(fixing, "error_message"), Value("host turn"));
  EXPECT_EQ(member(m->get_error_locating_context(), "coding_list"),
            Value(List{"code/app/main.py"}));

  // A missing host node is missing, whatever KnowledgeNode holds.
  auto n = with_tasks({task("a", "docs/a", {"docs/only_plain"})},
                      {{"contexts", List{"docs/only_plain"}}});
  // Stored through KnowledgeNode after the mission was built and while the override is still
  // active; the lookup goes to the host's collection, finds nothing there and raises.
  put_node("docs/only_plain", "plain", "m1");
  EXPECT_EQ(raised([&] { n->get_context(); }).first, "RuntimeError");
}

// ---- Task blocks, role texts, the mission prompt -----------------------------------------

TEST_F(ContextTest, TaskContentsOfTheRoundOrOfTheGivenTasks) {
  auto m = build();  // the fixture mission: design note, code, tests
  auto block = [](const char* title, const char* content) {
    return Value(Dict{{"title", title}, {"content", content}});
  };
  // The round of the fixture mission holds the design note alone, so blocks from the two coding
  // tasks appearing here would mean the round was ignored.
  const Value round = Dict{{"formats", List{block("Design Note", "A short design note.")}},
                           {"guides", List{block("Design Note", "Say what the code does.")}}};
  EXPECT_EQ(Value(m->get_task_content()), round);
  // An empty list counts as no list given and falls back to the round; it does not mean "no
  // tasks".
  EXPECT_EQ(Value(m->get_task_content({})), round);
  EXPECT_EQ(keys_of(m->get_task_content()), "formats,guides,");

  // A given list is used as it is, ready or not, finished or not, in its order.
  TaskList all = m->task_list();
  all[2]->set("status", "finished");
  // The last task has no template file. That is no error: its title comes from the name, "No
  // Template", and both of its texts are empty.
  TaskList given = {all[2], all[0], Task::from_display({{"name", "no_template"}})};
  EXPECT_EQ(Value(m->get_task_content(given)),
            Value(Dict{{"formats", List{block("Write Tests", "```python\n# the tests\n```"),
                                        block("Design Note", "A short design note."),
                                        block("No Template", "")}},
                       {"guides", List{block("Write Tests", "Test the module."),
                                       block("Design Note", "Say what the code does."),
                                       block("No Template", "")}}}));

  for (const auto& t : m->task_list()) t->set("status", "finished");
  // With nothing ready, get_task_content returns two empty lists, whereas get_context raises for
  // the same mission. ReviewContextFallsBackToTheRound builds on this difference.
  EXPECT_EQ(Value(m->get_task_content()), Value(Dict{{"formats", List{}}, {"guides", List{}}}));
}

TEST_F(ContextTest, GuideTextByTaskClass) {
  struct Case {
    const char* type;
    const char* prompt;
    const char* guide;
  };
  // The block named after the task's class wins if it renders to any text, otherwise the guide
  // block is used. The test is for emptiness, not blankness: a single space is kept, and so are
  // the line breaks around " g ". A plain Task ignores the generator block even when there is one.
  const Case cases[] = {
      {"Generator", "{% block generator %}G{% endblock %}{% block guide %}g{% endblock %}", "G"},
      {"Generator", "{% block generator %}{% endblock %}{% block guide %}g{% endblock %}", "g"},
      {"Generator", "{% block guide %}g{% endblock %}", "g"},
      {"Generator", "{% block generator %} {% endblock %}{% block guide %}g{% endblock %}", " "},
      {"Interpreter", "{% block interpreter %}I{% endblock %}{% block guide %}g{% endblock %}",
       "I"},
      {"Optimizer", "{% block optimizer %}O{% endblock %}{% block guide %}g{% endblock %}", "O"},
      {"Task", "{% block generator %}G{% endblock %}{% block guide %}\n g \n{% endblock %}",
       "\n g \n"},
  };
  for (const Case& c : cases) {
    // Every case writes the same file name, so a template kept from an earlier case would give the
    // wrong guide here.
    write("tasks/t.prompt", c.prompt);
    auto m = with_tasks({Kwargs{{"task_type", c.type}, {"name", "t"}, {"title", "T"}}});
    EXPECT_EQ(member(member(m->get_task_content(), "guides").as_list()[0].as_dict(), "content"),
              Value(c.guide))
        << c.type << " " << c.prompt;
  }
}

TEST_F(ContextTest, ProfileBiography) {
  // These files make the path cases meaningful. From skills/, both "../python.bio" and
  // "dev/../../python.bio" lead to the file outside the folder, which does exist; the expected
  // TemplateNotFound therefore comes from the name being refused, not from an absent file. The
  // undefined name in markup.bio renders as nothing, leaving "42".
  write("skills/python.bio", "the root folder's bio");
  write("python.bio", "outside the skills folder");
  write("skills/dev/markup.bio", "{{ 6 * 7 }}{{ undefined_name }}");
  struct Case {
    const char* name;
    Value domain;
    Value skill;  // the mission's
    Value arg;
    Value text;  // null when it raises
    Raised error = kReturned;
  };
  // Null and the empty text fall back to the mission's skill, but false and 5 raise a TypeError,
  // so the fallback does not go by Python truthiness. With an empty domain the name becomes
  // "/python.bio" and is found directly in the skills folder. When the argument is empty and the
  // mission has no skill, the message speaks of the mission's skill.
  const Case cases[] = {
      {"own skill", "dev", "python", Value(), "You write small, tested Python."},
      {"the empty text: own skill", "dev", "python", "", "You write small, tested Python."},
      {"another skill", "dev", "python", "reviewer", "You review Python for style."},
      {"rendered without variables", "dev", "python", "markup", "42"},
      {"empty domain: the name begins with /", "", "python", Value(), "the root folder's bio"},
      {"no such file",
       "dev",
       "python",
       "missing",
       Value(),
       {"TemplateNotFound", "dev/missing.bio"}},
      {"a domain that leaves the folder",
       "..",
       "python",
       Value(),
       Value(),
       {"TemplateNotFound", "../python.bio"}},
      {"a skill that leaves the folder",
       "dev",
       "python",
       "../../python",
       Value(),
       {"TemplateNotFound", "dev/../../python.bio"}},
      {"a skill that is a number",
       "dev",
       "python",
       5,
       Value(),
       {"TypeError", "a skill must be a text, not int"}},
      {"a skill that is false",
       "dev",
       "python",
       false,
       Value(),
       {"TypeError", "a skill must be a text, not bool"}},
      {"no domain",
       Value(),
       "python",
       Value(),
       Value(),
       {"TypeError", "a mission's domain must be a text, not NoneType"}},
      {"no skill anywhere",
       "dev",
       Value(),
       "",
       Value(),
       {"TypeError", "a mission's skill must be a text, not NoneType"}},
  };
  for (const Case& c : cases) {
    auto m = with_tasks({}, {{"domain", c.domain}, {"skill", c.skill}});
    std::string text;
    // The error is compared in every case, with two empty texts standing for success. The text is
    // compared further down only where the case expects one, as `text` stays empty after an error.
    EXPECT_EQ(raised([&] { text = m->get_profile_biography(c.arg); }), c.error) << c.name;
    if (!c.text.is_null()) {
      EXPECT_EQ(Value(text), c.text) << c.name;
    }
  }
}

TEST_F(ContextTest, MissionPromptTakesEveryTasksBlocksAndTheRoundsContexts) {
  put_node("docs/brief", "the brief", "m1");
  // This node exists, so taking the contexts of every task would list docs/a next to docs/brief
  // without any error. Its absence from the expected text proves that the contexts come from the
  // round.
  put_node("docs/a", "made by a", "m1");
  SettingOverride prompt(
      "mission_prompt",
      "{{ contexts|map(attribute='key')|join(',') }}|{{ formats|map(attribute='title')|join(',') "
      "}}|{{ guides|map(attribute='title')|join(',') }}|{{ actor_role }}");
  // Two rounds: b waits for a.
  auto m = with_tasks({task("b", "docs/b", {"docs/a"}), task("a", "docs/a", {"docs/brief"})},
                      {{"contexts", List{"docs/brief"}}});
  // The keys come from task a alone, because b waits. The titles B,A come from both tasks in the
  // mission's order, not in the order they can be done.
  EXPECT_EQ(m->get_mission_prompt("R"), "docs/brief|B,A|B,A|R");
}

TEST_F(ContextTest, MissionPromptCompilation) {
  auto m = with_tasks({task("a", "docs/a")});
  {
    // trim_blocks is on; the text is compiled anew at every call.
    SettingOverride prompt("mission_prompt", "{% if true %}\n{{ actor_role }}\n{% endif %}\nend");
    // With trim_blocks the newline after {% if true %} and after {% endif %} is dropped, while the
    // one after the expression stays, giving "r\nend". Without it the result would be
    // "\nr\n\nend".
    EXPECT_EQ(m->get_mission_prompt("r"), "r\nend");
    // Set directly while `prompt` is alive; its destructor still puts back the text from before
    // the block.
    Mission::info().set_setting("mission_prompt", "second {{ actor_role }}");
    EXPECT_EQ(m->get_mission_prompt("r"), "second r");
    // A syntax error comes first, before the round is looked at.
    Mission::info().set_setting("mission_prompt", "{% for %}");
    EXPECT_EQ(raised([&] { with_tasks({})->get_mission_prompt("r"); }).first,
              "TemplateSyntaxError");
  }
  // The same call as in the block above, now with Mission's own prompt back in place: it compiles,
  // so the empty round is what fails.
  EXPECT_EQ(raised([&] { with_tasks({})->get_mission_prompt("r"); }),
            Raised("ValueError", kNoReadyTask));
  // A mission class with its own prompt text, and a text assigned on the object.
  auto own = with_tasks<PromptMission>({task("a", "docs/a")});
  EXPECT_EQ(own->get_mission_prompt("r"), "own: r");
  // A value on the object takes precedence over the setting of its class.
  own->set("mission_prompt", "the object's: {{ actor_role }}");
  EXPECT_EQ(own->get_mission_prompt("r"), "the object's: r");
  // Shows that neither the override nor PromptMission's text is left on Mission. The first nine
  // characters are enough, so the rest of the built-in prompt can change without touching this
  // test.
  EXPECT_EQ(m->get_mission_prompt("r").substr(0, 9), "# Context");
}

// ---- The newest turn, error locating and fixing --------------------------------------------

TEST_F(ContextTest, NewestTurnOfAType) {
  struct Case {
    const char* name;
    std::vector<DialogSpec> dialogs;
    const char* type;
    Value body;
  };
  // Two steps decide the result: the mission's first dialog with status "opened" is chosen, then
  // the newest turn in it that has the type and was written by the owner. If that dialog has no
  // such turn the answer is null, even when a later open dialog has one, as the "guidance" case
  // shows.
  const Case cases[] = {
      {"no dialog", {}, "question", Value()},
      {"the only dialog aborted",
       {{"d1", "aborted", {{"question", "ada", "q"}}}},
       "question",
       Value()},
      {"a validating dialog is not open",
       {{"d1", "validating", {{"question", "ada", "q"}}}},
       "question",
       Value()},
      {"the later of two by the owner",
       {{"d1", "opened", {{"question", "ada", "first"}, {"question", "ada", "second"}}}},
       "question",
       "second"},
      {"another author's turn is never found",
       {{"d1", "opened", {{"redress", "bot", "x"}}}},
       "redress",
       Value()},
      {"the owner's among others",
       {{"d1",
         "opened",
         {{"redress", "ada", "mine"},
          {"redress", "bot", "theirs"},
          {"answer", "ada", "an answer"}}}},
       "redress",
       "mine"},
      {"two open dialogs: only the first is searched",
       {{"d1", "opened", {{"question", "ada", "first"}}},
        {"d2", "opened", {{"question", "ada", "second"}, {"guidance", "ada", "g"}}}},
       "guidance",
       Value()},
      {"an aborted dialog before the open one",
       {{"d1", "aborted", {{"question", "ada", "old"}}},
        {"d2", "opened", {{"question", "ada", "new"}}}},
       "question",
       "new"},
      {"another mission's dialog",
       {{"d1", "opened", {{"question", "ada", "q"}}, "m2"}},
       "question",
       Value()},
  };
  for (const Case& c : cases) {
    // A new in-memory database for each case, because the cases reuse the dialog id d1 and the
    // turn ids from 1000 downwards, and an open dialog left over would be found first.
    zelq_engine::open_database(":memory:");
    store_dialogs(c.dialogs);
    auto m = with_tasks({});
    // "question" is asked for without an argument, so these cases also pin down the default type.
    Value got =
        std::string(c.type) == "question" ? m->get_current_prompt() : m->get_current_prompt(c.type);
    EXPECT_EQ(got, c.body) << c.name;
  }
}

TEST_F(ContextTest, ErrorLocatingContext) {
  // Of the five nodes two belong in the list. docs/x does not start with code/, code/b.py exists
  // in the campaign's version alone, and code/c.py is stored under "other"; each would show up if
  // its condition were dropped from the query.
  put_node("code/a.py", "a", "m1");
  put_node("docs/x", "x", "m1");
  put_node("code/tests/t.py", "t", "m1");
  put_node("code/b.py", "b", "camp");
  put_node("code/c.py", "c", "m1", "other");
  const Value keys = List{"code/a.py", "code/tests/t.py"};
  auto pattern = [](Value code_list) {
    Kwargs kw{{"type", "Pattern"}};
    // Leaving the key out gives a pattern without a code list, a case separate from an empty list.
    // Both end in the stored keys.
    if (!code_list.is_null()) kw.set("code_list", std::move(code_list));
    return zelq_engine::to_value(zelq_engine::from_display<Pattern>(kw));
  };
  struct Case {
    const char* name;
    Value pattern;
    Value coding_list;
  };
  // A pattern's non-empty code list replaces the stored keys and is not checked against the nodes:
  // code/z.py has none and is returned all the same.
  const Case cases[] = {
      {"no pattern", Value(), keys},
      {"a pattern's code list", pattern(List{"code/z.py"}), List{"code/z.py"}},
      {"a pattern's empty code list", pattern(List{}), keys},
      {"a pattern without a code list", pattern(Value()), keys},
  };
  for (const Case& c : cases) {
    Kwargs more;
    if (!c.pattern.is_null()) more.set("pattern", c.pattern);
    const Dict d = with_tasks({}, more)->get_error_locating_context();
    // No dialog is stored yet, so the error message is null, with its key still present.
    EXPECT_EQ(Value(d), Value(Dict{{"actor_role", "You write small, tested Python."},
                                   {"coding_list", c.coding_list},
                                   {"error_message", Value()}}))
        << c.name;
    EXPECT_EQ(keys_of(d), "actor_role,coding_list,error_message,") << c.name;
  }
  store_dialogs(
      {{"d1", "opened", {{"redress", "ada", "FAIL: one"}, {"redress", "ada", "FAIL: two"}}}});
  EXPECT_EQ(member(with_tasks({})->get_error_locating_context(), "error_message"),
            Value("FAIL: two"));
  // The biography is read first.
  EXPECT_EQ(raised([&] {
              with_tasks({}, {{"skill", "nobody"}})->get_error_locating_context();
            }).first,
            "TemplateNotFound");
}

TEST_F(ContextTest, FixingContextLocations) {
  put_node("code/app/main.py", "main\n", "m1");
  put_node("code/app/util.py", "```python\nutil\n```", "m1");
  put_node("code/code/x.py", "double", "m1");
  auto item = [](const char* path, const char* content) {
    return Value(Dict{{"title", std::string("Code: ") + path}, {"content", content}});
  };
  const Value main = item("app/main.py", "main\n");
  const Value util = item("app/util.py", "```python\nutil\n```");
  // One location with the code/ prefix and one without, so each case that uses the stored value
  // covers both spellings.
  const Value stored = List{"code/app/main.py", "app/util.py"};
  struct Case {
    const char* name;
    Value arg;
    Value stored;
    List items;
  };
  // Null and an empty list fall back to the stored locations, but the empty text does not: it
  // counts as one location, is skipped as blank, and leaves no items. A leading "code/" is removed
  // once, so code/code/x.py is titled "Code: code/x.py" and still read from code/code/x.py.
  // Contents appear as stored, without an added fence, and repeated locations give repeated items.
  const Case cases[] = {
      {"no argument: the stored locations", Value(), stored, {main, util}},
      {"an empty list: the stored locations", List{}, stored, {main, util}},
      {"a list: the argument", List{"app/util.py"}, stored, {util}},
      {"one text: one location", "code/app/main.py", stored, {main}},
      {"blank entries are skipped", List{"", "  ", "\t\n", "app/util.py"}, stored, {util}},
      {"one blank text: none", "", stored, {}},
      {"the prefix is dropped once", List{"code/code/x.py"}, stored, {item("code/x.py", "double")}},
      {"with and without the prefix alike",
       List{"code/app/main.py", "app/main.py"},
       List{},
       {main, main}},
      {"nothing stored", Value(), List{}, {}},
      {"null stored", Value(), Value(), {}},
      {"one text stored", Value(), "app/util.py", {util}},
  };
  store_dialogs({{"d1", "opened", {{"redress", "ada", "FAIL"}}}});
  for (const Case& c : cases) {
    auto m = with_tasks({}, {{"error_locations", c.stored}});
    const Dict d = m->get_fixing_context(c.arg);
    EXPECT_EQ(Value(d), Value(Dict{{"code_context", c.items},
                                   {"actor_role", "You write small, tested Python."},
                                   {"error_message", "FAIL"}}))
        << c.name;
    // The items come first here, whereas the locating context starts with the role.
    EXPECT_EQ(keys_of(d), "code_context,actor_role,error_message,") << c.name;
  }
}

TEST_F(ContextTest, FixingContextErrors) {
  put_node("code/app/main.py", "main", "m1");
  struct Case {
    const char* name;
    Value arg;
    Value stored;
    Raised error;
  };
  // The shape is checked before the fallback: an empty dict raises even though usable locations
  // are stored, and it is not treated like an empty list. Stored values go through the same check.
  // One bad entry fails the whole call, also after a good one, and the message names a code file
  // with its code/ prefix whether or not it was given that way.
  const Case cases[] = {
      {"a dict argument",
       Dict{{"app/main.py", 1}},
       List{},
       {"ValueError", "error locations must be a list of texts, not dict {'app/main.py': 1}"}},
      {"an empty dict argument",
       Dict{},
       List{"app/main.py"},
       {"ValueError", "error locations must be a list of texts, not dict {}"}},
      {"a number argument",
       7,
       List{},
       {"ValueError", "error locations must be a list of texts, not int 7"}},
      {"an entry that is no text",
       List{"app/main.py", 5},
       List{},
       {"ValueError", "an error location must be a text, not int 5"}},
      {"a dict stored",
       Value(),
       Dict{{"a", "b"}},
       {"ValueError", "error locations must be a list of texts, not dict {'a': 'b'}"}},
      {"a location without its node",
       List{"app/main.py", "code/app/none.py"},
       List{},
       {"RuntimeError", "Mission m1: code file code/app/none.py doesn't exist on proj"}},
  };
  for (const Case& c : cases) {
    auto m = with_tasks({}, {{"error_locations", c.stored}});
    EXPECT_EQ(raised([&] { m->get_fixing_context(c.arg); }), c.error) << c.name;
  }
  // The biography is read after the locations.
  auto m = with_tasks({}, {{"skill", "nobody"}, {"error_locations", List{"app/none.py"}}});
  EXPECT_EQ(raised([&] { m->get_fixing_context(); }).first, "RuntimeError");
  m->set("error_locations", List{"app/main.py"});
  EXPECT_EQ(raised([&] { m->get_fixing_context(); }).first, "TemplateNotFound");
}

// ---- The working context --------------------------------------------------------------------

TEST_F(ContextTest, WorkingContextSortsItemsByTypeAndKey) {
  struct Case {
    const char* target;  // of the only task: decides the items' type
    const char* key;
    const char* list;
  };
  // An item's list depends on its type, taken from the task's target, and on its own key. With a
  // general type every key goes to contexts. With a code type a key starting with code/ goes to
  // codes, and to test_codes if the type is test_code and the key starts with code/tests/. Keys
  // are matched from their start and by case: lib/code/tests/a.py is a context, although as a
  // target the same path would count as test code.
  const Case cases[] = {
      {"code/tests/t.py", "code/tests/a.py", "test_codes"},
      {"code/app/t.py", "code/tests/a.py", "codes"},
      {"docs/t", "code/tests/a.py", "contexts"},
      {"code/tests/t.py", "code/app/a.py", "codes"},
      {"code/app/t.py", "code/app/a.py", "codes"},
      {"docs/t", "code/app/a.py", "contexts"},
      {"code/tests/t.py", "docs/a", "contexts"},
      {"code/app/t.py", "docs/a", "contexts"},
      {"code/app/t.py", "Code/app/a.py", "contexts"},
      {"code/tests/t.py", "lib/code/tests/a.py", "contexts"},
      {"code/tests/t.py", "code/Tests/a.py", "codes"},
  };
  for (const Case& c : cases) {
    put_node(c.key, "v", "m1");
    auto m = with_tasks({task("t", c.target, {c.key})}, {{"contexts", List{c.key}}});
    const Dict d = m->get_working_context();
    EXPECT_EQ(keys_of(d), "actor_role,tasks,contexts,codes,test_codes,contents,");
    // Checks all three lists, so an item placed in two of them fails as well as one placed in the
    // wrong list.
    for (const char* list : {"contexts", "codes", "test_codes"}) {
      const size_t want = std::string(list) == c.list ? 1 : 0;
      EXPECT_EQ(member(d, list).as_list().size(), want) << c.target << " " << c.key << " " << list;
    }
  }
}

TEST_F(ContextTest, WorkingContextTasksAreTheOpenedOnes) {
  put_node("docs/brief", "b", "m1");
  // The two waiting tasks share a title, which shows that equal entries are not merged and that
  // "tasks" lists opened tasks whether they are ready or not.
  Kwargs same1 = task("w1", "docs/w1", {"docs/nowhere"});
  same1.set("title", "Same");
  Kwargs same2 = task("w2", "docs/w2", {"docs/nowhere"});
  same2.set("title", "Same");
  // Task r is the round: it is ready and supplies the contexts and the contents. Its status is
  // "reworking", so it does not appear among the opened tasks.
  auto m = with_tasks({task("r", "docs/r", {"docs/brief"}, "reworking"), same1,
                       task("f", "docs/f", {}, "finished"), same2},
                      {{"contexts", List{"docs/brief"}}});
  const Dict d = m->get_working_context();
  EXPECT_EQ(member(d, "tasks"), Value(List{Dict{{"title", "Same"}}, Dict{{"title", "Same"}}}));
  EXPECT_EQ(member(d, "contexts").as_list().size(), 1u);
  EXPECT_EQ(member(d, "contents"),
            Value(Dict{{"formats", List{Dict{{"title", "R"}, {"content", ""}}}},
                       {"guides", List{Dict{{"title", "R"}, {"content", ""}}}}}));
  EXPECT_EQ(member(d, "actor_role"), Value("You write small, tested Python."));

  // Opened tasks but none ready; a missing biography is met first.
  auto waiting = with_tasks({same1});
  EXPECT_EQ(raised([&] { waiting->get_working_context(); }), Raised("ValueError", kNoReadyTask));
  waiting->set("skill", "nobody");
  EXPECT_EQ(raised([&] { waiting->get_working_context(); }).first, "TemplateNotFound");
}

// ---- Review and reworking contexts ------------------------------------------------------------

TEST_F(ContextTest, ReviewTasksAreBuiltByTheCapitalisedType) {
  // The guide and generator blocks differ, so the text that comes back reveals which class each
  // review entry was built as.
  write("tasks/gen.prompt",
        "{% block format %}F{% endblock %}{% block guide %}guide{% endblock %}"
        "{% block generator %}generator{% endblock %}");
  write("reviews/types.json",
        R"({"tasks": [{"type": "generator", "name": "gen"}, {"type": "GENERATOR", "name": "gen"},
                      {"type": "gEnErAtOr", "name": "gen"}, {"type": "Generator", "name": "gen"},
                      {"type": "task", "name": "gen"}, {"type": "lower", "name": "gen"},
                      {"type": "UPPER", "name": "gen"}],
            "skill": null, "pass_criteria": null})");
  put_node("docs/a", "a", "m1");
  // Builds the mission anew on each call, so the second call is made under the changed type table.
  // The node docs/a is needed because the stored review has task A open and its result is read.
  auto guides = [&] {
    auto m = with_tasks({task("a", "docs/a")}, {{"reviews", List{"types"}}});
    store_review("types", List{review_task("A", false, 0)});
    List out;
    const Dict d = m->get_review_context("types");
    for (const Value& b : member(member(d, "review_tasks").as_dict(), "guides").as_list()) {
      out.push_back(member(b.as_dict(), "content"));
    }
    return out;
  };
  EXPECT_EQ(guides(), (List{"guide", "guide", "guide", "guide", "guide", "guide", "guide"}))
      << "by default every entry is a plain Task";
  // The written type is capitalised before the lookup: generator, GENERATOR and gEnErAtOr all
  // become "Generator". "lower" and "UPPER" become "Lower" and "Upper", which are not in this
  // table, so those entries stay plain tasks despite the keys spelled like them.
  SettingOverride types("_task_type_dict", Dict{{"Generator", Generator::info().as_value()},
                                                {"lower", Generator::info().as_value()},
                                                {"UPPER", Generator::info().as_value()}});
  EXPECT_EQ(guides(),
            (List{"generator", "generator", "generator", "generator", "guide", "guide", "guide"}))
      << "only capitalised keys match";
}

TEST_F(ContextTest, ReviewResultsAreTheTasksStillUnderReview) {
  // The title E appears twice on purpose: review entries are matched to tasks by title, so one
  // entry applies to both tasks.
  const char* titles[] = {"A", "B", "C", "D", "E", "E"};
  std::vector<Kwargs> tasks;
  for (int i = 0; i < 6; ++i) {
    const std::string target = "docs/t" + std::to_string(i);
    Kwargs t = task(("t" + std::to_string(i)).c_str(), target, {}, "reviewing");
    t.set("title", titles[i]);
    tasks.push_back(t);
    put_node(target, "result " + std::to_string(i), "m1");
  }
  auto m = with_tasks(tasks, {{"reviews", List{"style"}}});
  // A has passed and D has no entry, so neither gives a result. C has a passed and an open entry:
  // the open one keeps it under review, while the count shown is 5, from the first entry, and not
  // 1. Ghost matches no task and is dropped without an error. The one entry for E gives two
  // results, each with count 4.
  store_review("style", List{review_task("A", true, 3), review_task("B", false, 2),
                             review_task("C", true, 5), review_task("C", false, 1),
                             review_task("Ghost", false, 0), review_task("E", false, 4)});
  const Dict d = m->get_review_context("style");
  EXPECT_EQ(keys_of(d), "reviewer_role,results,contexts,review_tasks,pass_criteria,");
  auto result = [](const char* title, const char* content, int count) {
    return Value(Dict{{"title", title}, {"content", content}, {"review_count", count}});
  };
  EXPECT_EQ(member(d, "results"),
            Value(List{result("B", "result 1", 2), result("C", "result 2", 5),
                       result("E", "result 4", 4), result("E", "result 5", 4)}));
  EXPECT_EQ(member(d, "reviewer_role"), Value("You review Python for style."));
  EXPECT_EQ(member(d, "pass_criteria"), Value("PEP 8"));
  EXPECT_EQ(
      member(d, "review_tasks"),
      Value(
          Dict{{"formats", List{Dict{{"title", "Style Check"}, {"content", "Approve or reject."}}}},
               {"guides", List{Dict{{"title", "Style Check"}, {"content", "Check PEP 8."}}}}}));
  // The stored open review was used; a second one would mean the lookup failed to find it.
  EXPECT_EQ(stored_reviews(), 1u);
}

TEST_F(ContextTest, ReviewContextFallsBackToTheRound) {
  // An empty task list makes the review use the round's blocks, an empty skill makes it use the
  // mission's own, and the criteria may be any JSON value and are passed on with their nested
  // null.
  write("reviews/empty.json", R"({"tasks": [], "skill": "", "pass_criteria": [1, {"a": null}]})");
  put_node("docs/done", "done", "m1");
  put_node("docs/brief", "brief", "m1");
  // A finished task under review, nothing ready: the blocks are two empty lists.
  auto m = with_tasks({task("done", "docs/done", {"docs/brief"}, "finished")},
                      {{"reviews", List{"empty"}}, {"contexts", List{"docs/brief"}}});
  store_review("empty", List{review_task("Done", false, 0)});
  Dict d = m->get_review_context("empty");
  EXPECT_EQ(member(d, "review_tasks"), Value(Dict{{"formats", List{}}, {"guides", List{}}}));
  // The contexts belong to the task under review, although it is finished and no round exists.
  EXPECT_EQ(member(d, "contexts").as_list().size(), 1u);
  EXPECT_EQ(member(d, "reviewer_role"), Value("You write small, tested Python."));
  EXPECT_EQ(member(d, "pass_criteria"), Value(List{1, Dict{{"a", Value()}}}));

  // A ready task and a review with nothing open: its blocks, and the round's contexts.
  auto r = with_tasks({task("ready", "docs/ready", {"docs/brief"})},
                      {{"reviews", List{"empty"}}, {"contexts", List{"docs/brief"}}});
  // Drops the review stored for the first mission, which still has an open task and would be found
  // here. The mission `r` was built in memory and is not affected; its node has to be stored
  // again.
  zelq_engine::open_database(":memory:");
  put_node("docs/brief", "brief", "m1");
  store_review("empty", List{review_task("Ready", true, 1)});
  d = r->get_review_context("empty");
  EXPECT_EQ(member(d, "results"), Value(List{}));
  EXPECT_EQ(member(member(d, "review_tasks").as_dict(), "formats").as_list().size(), 1u);
  EXPECT_EQ(member(member(d, "contexts").as_list()[0].as_dict(), "key"), Value("docs/brief"));

  // Nothing under review and nothing ready: the review is created, then the round fails.
  // (Its only task is not reviewable: the new review has no review tasks.)
  zelq_engine::open_database(":memory:");
  // Finished, so it is not ready either, which leaves both the review and the round without tasks.
  Kwargs image = task("done", "docs/done", {}, "finished");
  image.set("output_type", "image");
  image.set("output_format", "url");
  auto f = with_tasks({image}, {{"reviews", List{"empty"}}});
  EXPECT_EQ(raised([&] { f->get_review_context("empty"); }), Raised("ValueError", kNoReadyTask));
  EXPECT_EQ(stored_reviews(), 1u);
  // The same open review is found next time: still one.
  EXPECT_EQ(raised([&] { f->get_review_context("empty"); }).first, "ValueError");
  EXPECT_EQ(stored_reviews(), 1u);
}

TEST_F(ContextTest, ReviewContextFailuresBeforeTheReviewStoreNothing) {
  struct Case {
    const char* name;
    const char* json;  // nullptr: no template file
    Value review_type;
    std::string kind;
  };
  // The template's content, its entries and the reviewer's biography are all examined before a
  // review is opened, so none of these failures may leave a review behind. The kinds are the names
  // Python gives: an absent field is a KeyError, a value of the wrong shape a TypeError.
  const Case cases[] = {
      {"no template", nullptr, "nope", "TemplateNotFound"},
      {"a type that leaves the folder", nullptr, "../skills/dev/python", "TemplateNotFound"},
      {"a type that is no text", nullptr, 3, "TypeError"},
      {"not JSON", "{tasks}", "bad", "JSONDecodeError"},
      {"not an object", "[1]", "bad", "TypeError"},
      {"no tasks", R"({"skill": "", "pass_criteria": 1})", "bad", "KeyError"},
      {"tasks not a list", R"({"tasks": 1, "skill": "", "pass_criteria": 1})", "bad", "TypeError"},
      {"an entry without type", R"({"tasks": [{"name": "x"}], "skill": "", "pass_criteria": 1})",
       "bad", "KeyError"},
      {"an entry that is no object", R"({"tasks": ["x"], "skill": "", "pass_criteria": 1})", "bad",
       "TypeError"},
      {"a type that is no text",
       R"({"tasks": [{"type": 1, "name": "x"}], "skill": "", "pass_criteria": 1})", "bad",
       "TypeError"},
      {"no skill", R"({"tasks": [], "pass_criteria": 1})", "bad", "KeyError"},
      {"no biography for the skill", R"({"tasks": [], "skill": "nobody", "pass_criteria": 1})",
       "bad", "TemplateNotFound"},
      {"no pass criteria", R"({"tasks": [], "skill": ""})", "bad", "KeyError"},
  };
  put_node("docs/a", "a", "m1");
  for (const Case& c : cases) {
    // Removes the template of the case before; fs::remove returns false and does not raise when
    // the file is not there.
    fs::remove(root_ / "reviews" / "bad.json");
    if (c.json) write("reviews/bad.json", c.json);
    // Both names are listed as review types, so an unlisted type cannot be the cause of the
    // failure.
    auto m = with_tasks({task("a", "docs/a")}, {{"reviews", List{"bad", "nope"}}});
    EXPECT_EQ(raised([&] { m->get_review_context(c.review_type); }).first, c.kind) << c.name;
    // All cases share one database, so a review stored by one of them would be counted in the
    // following ones too.
    EXPECT_EQ(stored_reviews(), 0u) << c.name;
  }
  // A mission without review types: the assertion of the open review.
  auto m = with_tasks({task("a", "docs/a")});
  EXPECT_EQ(raised([&] { m->get_review_context("style"); }),
            Raised("AssertionError", "Current mission proj/m1 has no review settings"));
  EXPECT_EQ(stored_reviews(), 0u);
  // A task under review without its result node: the review stays stored.
  auto n = with_tasks({task("gone", "docs/gone")}, {{"reviews", List{"style"}}});
  EXPECT_EQ(raised([&] { n->get_review_context("style"); }).first, "RuntimeError");
  EXPECT_EQ(stored_reviews(), 1u);
}

TEST_F(ContextTest, ReworkingContext) {
  // Has no format block, so the expected format is the empty text. The other template's format
  // keeps its line break at the end.
  write("tasks/plain.prompt", "{% block guide %}no format here{% endblock %}");
  write("tasks/shaped.prompt", "{% block format %}```python\n# shape\n```\n{% endblock %}");
  put_node("docs/brief", "brief", "m1");
  zelq_engine::make<KnowledgeNode>({{"target", "proj"},
                                    {"key", "img/logo"},
                                    {"version", "m1"},
                                    {"encoding", "base64"},
                                    {"value", "iVBORw0K"}})
      ->save();
  put_node("docs/shaped", "shaped result", "m1");
  Kwargs plain{{"name", "plain"}, {"target", "img/logo"}, {"status", "reworking"}};
  Kwargs shaped{{"name", "shaped"},
                {"target", "docs/shaped"},
                {"status", "reworking"},
                {"required_contexts", List{"docs/brief"}}};
  // Already reworked and without a node for docs/done. The call still succeeds, so a result is
  // read only for tasks with status "reworking".
  Kwargs done{{"name", "done"}, {"target", "docs/done"}, {"status", "reworked"}};
  auto m = with_tasks({plain, done, shaped});
  Dict d = m->get_reworking_context();
  EXPECT_EQ(keys_of(d), "actor_role,message,tasks,contexts,");
  EXPECT_EQ(member(d, "message"), Value());
  // The tasks keep the mission's order, with `done` left out. The Base64 value is passed on as
  // text, without decoding or a fence.
  EXPECT_EQ(member(d, "tasks"),
            Value(List{Dict{{"title", "Plain"}, {"content", "iVBORw0K"}, {"format", ""}},
                       Dict{{"title", "Shaped"},
                            {"content", "shaped result"},
                            {"format", "```python\n# shape\n```\n"}}}));
  EXPECT_EQ(member(member(d, "contexts").as_list()[0].as_dict(), "key"), Value("docs/brief"));

  // The owner's newest guidance of the open dialog.
  store_dialogs({{"d1",
                  "opened",
                  {{"guidance", "ada", "first"},
                   {"guidance", "ada", "second"},
                   {"guidance", "rev", "not the owner's"}}}});
  EXPECT_EQ(member(m->get_reworking_context(), "message"), Value("second"));

  // Nothing to rework: no items, the contexts of every task all the same.
  auto none = with_tasks({done, task("b", "docs/b", {"docs/brief"}, "finished")});
  d = none->get_reworking_context();
  EXPECT_EQ(member(d, "tasks"), Value(List{}));
  EXPECT_EQ(member(d, "contexts").as_list().size(), 1u);

  // Without any task the list handed on is empty, and an empty list means the round, which has
  // nothing ready.
  EXPECT_EQ(raised([&] { with_tasks({})->get_reworking_context(); }),
            Raised("ValueError", kNoReadyTask));
  Kwargs gone{{"name", "gone"}, {"target", "docs/gone"}, {"status", "reworking"}};
  EXPECT_EQ(raised([&] { with_tasks({gone})->get_reworking_context(); }).first, "RuntimeError");
}

// ---- One fixture mission against Python ----------------------------------------------------

TEST_F(ContextTest, MatchesPython) {
  const Value golden = value::testing::read_golden_json("zelq_quelmor/mission/golden/context.json");
  const Dict& g = golden.as_dict();
  const Dict& fixture = member(g, "fixture").as_dict();

  // Clears the files the fixture class has set up, so that templates come from the golden file
  // alone and one it lacks is noticed instead of being filled in.
  for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
    fs::remove_all(root_ / kind);
    fs::create_directories(root_ / kind);
  }
  for (const auto& [path, body] : member(fixture, "files").as_dict()) {
    write(path.as_text(), body.as_text());
  }
  Kwargs kw = Kwargs::from_dict(member(fixture, "mission").as_dict());
  List tasks;
  for (const Value& t : member(fixture, "tasks").as_list()) {
    tasks.push_back(zelq_engine::to_value(Task::from_display(Kwargs::from_dict(t.as_dict()))));
  }
  kw.set("tasks", Value(std::move(tasks)));
  auto m = zelq_engine::make<Mission>(kw);
  // Nodes of the mission are versioned by its name and campaign nodes by the campaign's name. Both
  // sets are stored, so reading the wrong version would change the output.
  const std::string version = m->get("name").as_text();
  for (const Value& n : member(fixture, "nodes").as_list()) {
    put_node(n.as_list()[0].as_text(), n.as_list()[1], version);
  }
  for (const Value& n : member(fixture, "campaign_nodes").as_list()) {
    put_node(n.as_list()[0].as_text(), n.as_list()[1], m->get("campaign").as_text());
  }
  // Runs on across dialogs, so ids rise in creation order here, unlike in store_dialogs.
  int turn_id = 1;
  for (const Value& dv : member(fixture, "dialogs").as_list()) {
    const Dict& d = dv.as_dict();
    zelq_engine::make<Dialog>({{"target", m->get("target")},
                               {"mission", m->get("name")},
                               {"dialog_id", member(d, "dialog_id")},
                               {"author", m->get("owner")},
                               {"status", member(d, "status")}})
        ->save();
    for (const Value& tv : member(d, "turns").as_list()) {
      Kwargs turn = Kwargs::from_dict(tv.as_dict());
      // The identifying fields are set over the fixture's, which ties each turn to the mission
      // built above and to its own dialog.
      turn.set("target", m->get("target"));
      turn.set("mission", m->get("name"));
      turn.set("dialog_id", member(d, "dialog_id"));
      turn.set("turn_id", turn_id++);
      zelq_engine::make<Turn>(turn)->save();
    }
  }
  Kwargs review = Kwargs::from_dict(member(fixture, "review").as_dict());
  review.set("target", m->get("target"));
  review.set("campaign", m->get("campaign"));
  review.set("mission", m->get("name"));
  review.set("review_id", "r1");
  zelq_engine::make<Review>(review)->save();

  auto same = [](const Value& got, const Value& want, const char* what) {
    // Through the writer, so key order counts as well.
    EXPECT_EQ(value::json::dump(got, value::json::Style::Indent2Unicode),
              value::json::dump(want, value::json::Style::Indent2Unicode))
        << what;
  };
  // The biography is read first and passed in as the role, so this one comparison covers both
  // calls.
  EXPECT_EQ(m->get_mission_prompt(m->get_profile_biography()), member(g, "prompt").as_text());
  same(Value(m->get_working_context()), member(g, "working"), "working context");
  // Asks for the type of the review stored above, so the open review is found and its counts enter
  // the output; another type would open a new review, which the count at the end would show.
  same(Value(m->get_review_context(member(member(fixture, "review").as_dict(), "review_type"))),
       member(g, "review"), "review context");
  same(Value(m->get_reworking_context()), member(g, "reworking"), "reworking context");
  EXPECT_EQ(stored_reviews(), 1u) << "the stored open review is the one read";
}

}  // namespace
}  // namespace zelq_quelmor::testing
