// The step machine case by case: every move of a mission with what it stores (turns, task,
// dialog and review statuses, the mission's knowledge version), every refusal with its message
// and the proof that it stored nothing, and the mended faults of the step operations.
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "value/codec.hpp"
#include "value/json.hpp"
#include "zelq_quelmor/mission/testing/mission_fixture.hpp"
#include "zelq_quelmor/parser/image_fetcher.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/pattern/pattern.hpp"

namespace zelq_quelmor::testing {
namespace {

using value::Dict;
using value::List;
using value::Value;
using zelq_engine::Kwargs;
using zelq_engine::Record;
using Strings = std::vector<std::string>;

// A host pattern whose verdicts the tests choose; it records what it is given.
class HostPattern : public Pattern {
 public:
  using Rule = std::function<std::pair<Value, std::string>(const Value& key, const Value& v)>;
  ZQ_RECORD_CONSTRUCTOR(HostPattern, Pattern);
  // The static local makes the declaration run once, at the first call, and hands out the same
  // reference afterwards. The type value "host" is what the tests put in a template's or a
  // mission's pattern, as in {"type": "host"}.
  static const zelq_engine::ClassInfo& info() {
    static const auto& c =
        zelq_engine::declare<HostPattern, Pattern>("HostPattern").type_value("host").build();
    return c;
  }
  // Counts the call so that tests can tell whether finishing a submission applied the pattern;
  // MissionWithoutTasks and FixingThroughThePattern compare this count.
  Value apply() override {
    ++applied;
    return Value("ignored");
  }
  // The pair is recorded before the rule runs, so a rule that throws still leaves its call in the
  // list. An empty message accepts the value, a non-empty one refuses it; without a rule the value
  // passes unchanged.
  std::pair<Value, std::string> regularize(const Value& key, const Value& v) override {
    calls.push_back(List{key, v});
    return rule ? rule(key, v) : std::pair<Value, std::string>{v, ""};
  }
  // The three fields are static, shared by all instances and kept from one test to the next.
  // Without a reset, a rule or a count from an earlier case would reach the next one. It also
  // clears the rule, so a test sets its rule after calling this or fresh().
  static void reset() {
    applied = 0;
    calls = {};
    rule = nullptr;
  }
  static inline int applied = 0;
  static inline List calls;
  static inline Rule rule;
};
ZQ_REGISTER_CLASS(HostPattern);

// Serves every image, except that a URL holding "fail" cannot be reached.
class FakeFetcher : public ImageFetcher {
 public:
  // The explicit length gives exactly the four bytes 89 50 4E 47. In base64 they read iVBORw==,
  // the node value that AnswerFaultsBecomeTaskMessages expects for the photo.
  FetchResponse get(const std::string& url) const override {
    if (url.find("fail") != std::string::npos) throw FetchError("cannot reach " + url, false);
    return {200, std::string("\x89PNG", 4)};
  }
};

// One expected turn; a null author or error_msg stands for an unset field, a null body for a
// body checked elsewhere.
struct TurnRow {
  // The defaults describe a turn that went well, so a short row already says a lot: {"answer",
  // "first", 0.0} demands a valid turn by "first" that cost nothing and has no error_msg, and
  // leaves its body unchecked.
  TurnRow(std::string type, Value author, double cost = 0.0, bool valid = true,
          Value error_msg = {}, Value body = {})
      : type(std::move(type)),
        author(std::move(author)),
        cost(cost),
        valid(valid),
        error_msg(std::move(error_msg)),
        body(std::move(body)) {}
  std::string type;
  Value author;
  double cost;
  bool valid;
  Value error_msg;
  Value body;
};

std::string compact(const Value& v) {
  return value::json::dump(v, value::json::Style::Compact);
}

// Gives the keys in the dict's own order, so comparing two such lists checks the order as well as
// the membership.
Strings keys_of(const Dict& d) {
  Strings out;
  for (const auto& [k, v] : d) out.push_back(k.str());
  return out;
}

// A submission result: its three keys in order and their values, the error map in its order.
void expect_submission(const Value& got, const Dict& errors, bool progressed, bool completed) {
  // A failing ASSERT leaves this helper but not the test that called it. Here it keeps as_dict()
  // from running on something that is no dict, and the one below does the same for the inner map.
  ASSERT_TRUE(got.is_dict()) << got.repr();
  const Dict& d = got.as_dict();
  EXPECT_EQ(keys_of(d), (Strings{"errors", "progressed", "completed"}));
  ASSERT_TRUE(d.find("errors") && d.find("errors")->is_dict());
  EXPECT_EQ(*d.find("errors"), Value(errors));
  // The order of the error map is compared by itself: a submission is expected to list its errors
  // in the order of the tasks or locations they belong to.
  EXPECT_EQ(keys_of(d.find("errors")->as_dict()), keys_of(errors));
  EXPECT_EQ(*d.find("progressed"), Value(progressed));
  EXPECT_EQ(*d.find("completed"), Value(completed));
}

// Runs f and turns the outcome into one text that a test can compare: the Python name and message
// for an E, "wrong kind: ..." for another std::exception, "no error" when nothing is thrown.
// Naming E, as in error_of<PermissionDenied>, therefore pins the kind of the exception as well as
// its text. The catch of E has to stand first, since the second one is the wider net.
template <class E = value::Error, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.python_name() + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

// The smallest proposal that can be saved or hired: save_proposal and assign_mission refuse one
// without a name or without a level. The level is what hiring compares with the mission's
// difficulty.
Value proposal(const std::string& name, int level) {
  return Dict{{"name", name}, {"level", level}};
}

// An abort that names no author counts as the hired agent's own. The status must be exactly
// "abort": other tests send "Abort" and "aborted" and have them treated as ordinary answers.
Value aborting() {
  return Dict{{"status", "abort"}};
}

// One more than the largest signed 64-bit integer, hence a shift on value::Int and not a plain
// literal. It is the highest turn id allowed, itself included.
const value::Int& two_to_63() {
  static const value::Int n = value::Int::shift_left(value::Int(1), value::Int(63));
  return n;
}

// Steps of the fixture mission's road, each from the one before.
void work(Mission& m, const std::string& agent = "bot") {
  // One submission per task, in the order in which the rounds ask for them. The mission must stand
  // in "working", and `agent` must be the hired agent, because an answer by another name is
  // refused with a ValueError.
  const std::pair<const char*, const char*> rounds[] = {
      {"Design Note", kDesign}, {"Write Code", kCode}, {"Write Tests", kTests}};
  for (const auto& [title, text] : rounds)
    m.submit_mission(response(answer({{title, text}}), agent));
  ASSERT_EQ(m.current_step(), "validating");
}
// Needs a retry in hand: the rejecting verdict uses one up, and with none left it would abort the
// attempt and end in "worker_hiring" instead.
void to_fixing(Mission& m) {
  work(m);
  m.validate_mission(false, true, "FAIL: test_add");
  ASSERT_EQ(m.current_step(), "fixing");
}
// Needs at least one review type on the mission, since an accepting verdict without reviews closes
// it straight away.
void to_reviewing(Mission& m) {
  work(m);
  m.validate_mission(true, true, "");
  ASSERT_EQ(m.current_step(), "reviewing");
}
// With the default list the code task becomes "reworking" and the two others "reworked", so a
// later rework has to answer for one section. A null list sends all three tasks back. The review
// type comes from current_review, which the accepting verdict in to_reviewing has just set.
void to_reworking(Mission& m, const Value& task_list = List{"Write Code"}) {
  to_reviewing(m);
  m.submit_review(m.get("current_review"), false, "Rename.", response("no"), task_list);
  ASSERT_EQ(m.current_step(), "reworking");
}

// Shared ground of the step tests: a campaign version "camp" holding one known node, builders that
// bring a mission to a given state, and checks that read the stored records back. Tests that loop
// over a table of cases call fresh() at the start of each case, so that no case sees the records
// of the one before.
class Workflow : public MissionFixture {
 protected:
  void SetUp() override {
    MissionFixture::SetUp();
    HostPattern::reset();
    // A marker for branching: after an opening, a copy of this node in version "m1" shows that the
    // mission's version was taken from the campaign.
    put_node("docs/readme", "The campaign's own node.", "camp");
  }
  // The image fetcher and the HostPattern state are not members of the fixture and would outlive
  // it; a test running later in the same process would otherwise meet the fake fetcher or a
  // left-over rule.
  void TearDown() override {
    set_image_fetcher(nullptr);
    HostPattern::reset();
    MissionFixture::TearDown();
  }

  // A fresh database for the next case of a table, with the campaign's node.
  void fresh() {
    // A newly opened ":memory:" database starts empty, so missions built before this call are no
    // longer stored. Template and skill files are untouched: a template written ahead of a loop
    // still serves all its cases.
    zelq_engine::open_database(":memory:");
    HostPattern::reset();
    put_node("docs/readme", "The campaign's own node.", "camp");
  }

  // A mission template of the test's own, in the fixture's domain and skill.
  void mission_template(const std::string& type, const std::string& tasks,
                        const std::string& more = "") {
    // `more` is pasted into the JSON text ahead of "tasks", so a non-empty one has to end with a
    // comma, as in "reviews": ["r"], followed by a space. `type` becomes the file name and is what
    // a test then sets as the mission_type.
    write("missions/" + type + ".json",
          R"({"domain": "dev", "skill": "python", )" + more + R"("tasks": )" + tasks + "}");
  }
  // The fixture mission with the host's pattern.
  void use_pattern() {
    // Rewrites the fixture's own missions/code.json with a pattern added and the rest kept. It has
    // to come before the mission is built. Should the fixture rename that file, the loop would
    // match nothing and the mission would silently have no pattern.
    for (const auto& [relative, text] : kMissionFiles) {
      if (std::string(relative) != "missions/code.json") continue;
      Value t = value::json::parse(text);
      t.mut_dict().set("pattern", Dict{{"type", "host"}});
      write(relative, value::json::dump(t));
    }
  }
  // The arguments are taken by value and handed back changed, so calls nest, as in
  // with(with(base(), "name", a), "campaign", b).
  static Kwargs with(Kwargs kw, const std::string& name, const Value& v) {
    kw.set(name, v);
    return kw;
  }

  // Every stored record, class by class, in creation order.
  static Value snapshot() {
    // Taken before and after a refused call, two equal snapshots prove that nothing was created,
    // changed or deleted in these six classes. It reads storage, so a change made to the object
    // and never saved does not show here; expect_stored_as_in_memory is the check for that.
    List all;
    for (const zelq_engine::ClassInfo* cls :
         {&Mission::info(), &Dialog::info(), &Turn::info(), &Review::info(), &Validation::info(),
          &KnowledgeNode::info()}) {
      List records;
      for (const auto& r : cls->objects()) records.push_back(Value(r->to_dict()));
      all.push_back(Value(std::move(records)));
    }
    return all;
  }

  // The fixture mission, opened and with an agent hired.
  std::shared_ptr<Mission> hired(const Kwargs& kw = base(), int level = 1) {
    // The agent is "bot", the name that the other helpers and many answers assume. The level
    // matters to the tests of aborts: dropping an agent of level 3 leaves a mission of difficulty
    // 4.
    auto m = build(kw);
    open_and_hire(*m, "bot", level);
    return m;
  }

  // The records arrive in creation order, so a list such as {"aborted", "opened"} says which
  // dialog is the old one and which the new.
  static Strings record_statuses(const std::vector<std::shared_ptr<Record>>& records) {
    Strings out;
    for (const auto& r : records) out.push_back(r->get("status").str());
    return out;
  }
  // Reviews are selected without regard to their status, so approved and aborted ones count too;
  // an empty result means that they were deleted or never made.
  static std::vector<std::shared_ptr<Record>> reviews(const Mission& m) {
    return Review::info().objects({{"target", m.get("target")}, {"mission", m.get("name")}});
  }
  // Gives nullptr when the mission has no validation record, which is what the tests expect after
  // a closing.
  static std::shared_ptr<Record> validation(const Mission& m) {
    return Validation::info().load(
        {{"target", m.get("target")}, {"campaign", m.get("campaign")}, {"mission", m.get("name")}});
  }
  static void expect_turn(const Record& t, const Mission& m, const TurnRow& row) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(t.get("target"), m.get("target"));
    EXPECT_EQ(t.get("mission"), m.get("name"));
    EXPECT_EQ(t.get("turn_type"), Value(row.type));
    // Whether the field is set is compared first, because reading a field alone would not tell an
    // unset one from one holding null.
    EXPECT_EQ(t.is_set("author"), !row.author.is_null());
    if (!row.author.is_null()) {
      EXPECT_EQ(t.get("author"), row.author);
    }
    EXPECT_EQ(t.get("cost"), Value(row.cost));
    EXPECT_EQ(t.get("valid"), Value(row.valid));
    EXPECT_EQ(t.is_set("error_msg"), !row.error_msg.is_null());
    if (!row.error_msg.is_null()) {
      EXPECT_EQ(t.get("error_msg"), row.error_msg);
    }
    if (!row.body.is_null()) {
      EXPECT_EQ(t.get("body"), row.body);
    }
    const value::Int id = t.get("turn_id").as_int();
    // Both ends belong to the range. The comparison is made on value::Int because the upper end,
    // 2**63, does not fit a signed 64-bit integer.
    EXPECT_TRUE(value::Int(1) <= id && id <= two_to_63()) << id.to_string();
  }
  // The turns written since `mark` turns were stored.
  static void expect_new_turns(const Mission& m, size_t mark, const std::vector<TurnRow>& rows) {
    // `mark` is the number of turns before the move. The total has to match exactly, so an
    // unexpected extra turn fails as surely as a missing one, and empty rows demand that no turn
    // was written. The ASSERT also keeps the loop from reading past the end.
    auto all = turns(m);
    ASSERT_EQ(all.size(), mark + rows.size());
    for (size_t i = 0; i < rows.size(); ++i) expect_turn(*all[mark + i], m, rows[i]);
  }
  // Loads the mission anew and compares all its fields with the object in hand. It catches an
  // operation that sets a field without saving it, or that saves and leaves the object behind.
  static void expect_stored_as_in_memory(const Mission& m) {
    auto stored = reload(m);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(Value(stored->to_dict()), Value(m.to_dict()));
  }
};

// ---- the step check, the access check, the open dialog ------------------------------------

struct StepOp {
  const char* name;
  // The one step in which the operation may run. Steps can be shared: three operations belong to
  // "worker_hiring" and two to "fixing".
  const char* step;
  std::function<void(Mission&)> call;
};

// Aborting responses where the operation takes one: a missing check would abort the attempt.
const StepOp kStepOps[] = {
    {"open_mission", "initial", [](Mission& m) { m.open_mission(); }},
    {"save_proposal", "worker_hiring", [](Mission& m) { m.save_proposal(proposal("x", 9)); }},
    {"load_proposal", "worker_hiring", [](Mission& m) { m.load_proposal(); }},
    {"assign_mission", "worker_hiring", [](Mission& m) { m.assign_mission(proposal("x", 9)); }},
    {"submit_mission", "working", [](Mission& m) { m.submit_mission(aborting()); }},
    {"validate_mission", "validating", [](Mission& m) { m.validate_mission(false, true, "e"); }},
    {"submit_error_locating", "fixing", [](Mission& m) { m.submit_error_locating(aborting()); }},
    {"submit_fix", "fixing", [](Mission& m) { m.submit_fix(aborting()); }},
    {"submit_review", "reviewing",
     [](Mission& m) { m.submit_review("style", false, "no", response("no")); }},
    {"submit_rework", "reworking", [](Mission& m) { m.submit_rework(aborting()); }},
};

// No operation of the table belongs to "closed", so in that step all ten must be refused.
const char* const kSteps[] = {"initial", "worker_hiring", "working",   "validating",
                              "fixing",  "reviewing",     "reworking", "closed"};

// Puts the mission by hand into each of the eight steps and tries the ten operations there,
// leaving out those that belong to the step: 80 pairs less 10 make 70 refusals. After each one the
// stored records and the step must be what they were.
TEST_F(Workflow, StepCheckRefusesEveryOtherStepAndStoresNothing) {
  auto m = hired();
  // With no retry left, a rejecting verdict or review that got past the step check would go down
  // the abort path, a change too large for the snapshot to miss.
  m->update({{"retry", 0}});
  for (const char* step : kSteps) {
    // Written to storage and not just set on the object, so the snapshot on the next line already
    // holds the forced step and a later difference can come from the operation alone.
    m->update({{"current_step", step}});
    const Value before = snapshot();
    for (const StepOp& op : kStepOps) {
      if (std::string(op.step) == step) continue;
      SCOPED_TRACE(std::string(op.name) + " in " + step);
      EXPECT_EQ(error_of<value::AssertionFailure>([&] { op.call(*m); }),
                std::string("AssertionError: proj/m1/") + step + ": wrong state");
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(m->current_step(), step);
    }
  }
  // An unset value is written as Python writes None.
  m->set("target", Value());
  // The loop ended on the last entry of kSteps, which is why the message names "closed". The
  // operation that belongs to "working" is refused there like the others.
  EXPECT_EQ(error_of([&] { m->submit_mission(aborting()); }),
            "AssertionError: None/m1/closed: wrong state");
}

TEST_F(Workflow, AccessCheckRunsAfterTheStepCheckAndRefusesBeforeAnything) {
  struct Case {
    const char* step;
    const char* op;
    // The operation with its access check as last argument, so the same call can be made with a
    // check that refuses and in a step where the check must not be reached.
    std::function<void(Mission&, const Acl&)> call;
  };
  const Case cases[] = {
      {"working", "submit_mission",
       [](Mission& m, const Acl& a) { m.submit_mission(aborting(), a); }},
      {"validating", "validate_mission",
       [](Mission& m, const Acl& a) { m.validate_mission(false, true, "e", a); }},
      {"fixing", "submit_error_locating",
       [](Mission& m, const Acl& a) { m.submit_error_locating(aborting(), a); }},
      {"fixing", "submit_fix", [](Mission& m, const Acl& a) { m.submit_fix(aborting(), a); }},
      {"reviewing", "submit_review",
       [](Mission& m, const Acl& a) {
         m.submit_review("style", false, "no", response("r"), {}, a);
       }},
      {"reworking", "submit_rework",
       [](Mission& m, const Acl& a) { m.submit_rework(aborting(), a); }},
  };
  auto m = hired();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    m->update({{"current_step", c.step}});
    std::vector<std::string> asked;
    const Mission* given = nullptr;
    // Refuses, and notes what it was given: the mission it is asked about and the name of the
    // operation. Both are compared below.
    const Acl refuse = [&](const Mission& who, std::string_view op) {
      given = &who;
      asked.emplace_back(op);
      return false;
    };
    const Value before = snapshot();
    // rfind with position 0 looks at the start of the text alone, so this is a "starts with" test:
    // the kind is pinned while the wording after it stays free.
    EXPECT_EQ(error_of<PermissionDenied>([&] { c.call(*m, refuse); }).rfind("PermissionError: ", 0),
              0u);
    EXPECT_EQ(asked, (Strings{c.op}));
    // Compares addresses: the check must receive the very mission the operation was called on, not
    // a copy loaded from storage.
    EXPECT_EQ(given, m.get());
    EXPECT_EQ(snapshot(), before);
    // At another step the step check fails first and the access check is not asked.
    m->update({{"current_step", "closed"}});
    EXPECT_EQ(error_of([&] { c.call(*m, refuse); }), "AssertionError: proj/m1/closed: wrong state");
    // Still the one entry from the first call, which shows that the second refusal came from the
    // step check.
    EXPECT_EQ(asked.size(), 1u);
  }
  // An access check that allows lets the operation run.
  m->update({{"current_step", "working"}});
  int allowed = 0;
  // The comparison is true from the first call on; the counter shows that the operation asked
  // exactly once.
  const Acl allow = [&](const Mission&, std::string_view) { return ++allowed > 0; };
  // The loop above changed nothing but the step, so the tasks are still as the hiring left them
  // and the first round can be answered.
  m->submit_mission(response(answer({{"Design Note", kDesign}})), allow);
  EXPECT_EQ(allowed, 1);
  EXPECT_EQ(node("docs/design", "m1"), Value(kDesign));
}

TEST_F(Workflow, OpenDialogIsFoundOrCreatedOnce) {
  auto m = build();
  EXPECT_TRUE(dialogs(*m).empty());
  auto first = m->get_open_dialog();
  auto stored = dialogs(*m);
  ASSERT_EQ(stored.size(), 1u);
  const std::string id = stored[0]->get("dialog_id").as_text();
  // The textual form of a random UUID: 36 characters, dashes at 8, 13, 18 and 23, the version
  // digit 4 at position 14 and a variant digit of 8, 9, a or b at position 19. Lower case is
  // required.
  ASSERT_EQ(id.size(), 36u);
  for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(first->get("dialog_id"), Value(id));
  EXPECT_EQ(stored[0]->get("target"), Value("proj"));
  EXPECT_EQ(stored[0]->get("mission"), Value("m1"));
  EXPECT_EQ(stored[0]->get("author"), Value("ada"));
  EXPECT_EQ(stored[0]->get("status"), Value("opened"));
  EXPECT_FALSE(stored[0]->is_set("assigned_agent"));
  EXPECT_FALSE(stored[0]->is_set("agent_level"));

  const Value before = snapshot();
  // The second call has to find the stored dialog; the equal snapshots show that it made no other.
  EXPECT_EQ(m->get_open_dialog()->get("dialog_id"), Value(id));
  EXPECT_EQ(snapshot(), before);

  // With two open dialogs, the first one stored is the open one for every operation.
  zelq_engine::make<Dialog>(
      {{"target", "proj"}, {"mission", "m1"}, {"dialog_id", "second"}, {"author", "ada"}})
      ->save();
  EXPECT_EQ(m->get_open_dialog()->get("dialog_id"), Value(id));
  m->open_mission();
  m->save_proposal(proposal("bot", 1));
  // The difficulty is met, so the level is written to the open dialog. The lines below show that
  // it went to the older dialog while "second" stayed untouched.
  ASSERT_TRUE(m->assign_mission(proposal("bot", 1)));
  for (const auto& t : turns(*m)) EXPECT_EQ(t->get("dialog_id"), Value(id));
  EXPECT_EQ(dialogs(*m)[0]->get("agent_level"), Value(1));
  EXPECT_FALSE(dialogs(*m)[1]->is_set("agent_level"));

  // A closed mission has no open dialog, and none is made.
  m->update({{"status", "closed"}});
  // The mission's step is "working" at this point, so the refusal that follows comes from the
  // status field and not from the step.
  const Value closed = snapshot();
  EXPECT_EQ(error_of([&] { m->get_open_dialog(); }),
            "ValueError: Mission is closed, no more open dialog");
  EXPECT_EQ(snapshot(), closed);
}

TEST_F(Workflow, TurnIdsSpanOneToTwoToThe63) {
  auto m = build();
  m->open_mission();
  // Together with the question of the opening this makes 65 ids. If they are drawn evenly, the
  // chance that none lies above 2**62 is 2 to the power of -65, so a failure points at the range
  // and not at bad luck.
  for (int i = 0; i < 64; ++i) m->save_proposal(proposal("bot", i));
  const value::Int quarter = value::Int::shift_left(value::Int(1), value::Int(62));
  int high = 0;
  for (const auto& t : turns(*m)) {
    const value::Int id = t->get("turn_id").as_int();
    EXPECT_TRUE(value::Int(1) <= id && id <= two_to_63()) << id.to_string();
    // The comparison adds 1 or 0, counting the ids in the upper half of the range.
    high += quarter < id;
  }
  // Drawn from the whole range: half of the draws lie above 2**62.
  EXPECT_GT(high, 0);
}

// ---- the transitions, move by move --------------------------------------------------------

// One move of a mission and the state it leaves. Empty lists are not checked; a null node value
// stands for an absent node of the mission's knowledge version.
struct Move {
  using Nodes = std::vector<std::pair<std::string, Value>>;
  // Trailing arguments can be left out. walk() passes over empty tasks and dialogs, but it
  // compares turns and reviews even when they are empty: no turns means that the move writes none,
  // no reviews that the mission has none stored.
  Move(std::string what, std::function<void(Mission&)> act, std::string step, Strings tasks = {},
       std::vector<TurnRow> turns = {}, Strings dialogs = {}, Strings reviews = {},
       Nodes nodes = {})
      : what(std::move(what)),
        act(std::move(act)),
        step(std::move(step)),
        tasks(std::move(tasks)),
        turns(std::move(turns)),
        dialogs(std::move(dialogs)),
        reviews(std::move(reviews)),
        nodes(std::move(nodes)) {}
  std::string what;
  // Carries out the move and may hold expectations of its own, such as on the returned map or on a
  // field that has no column here.
  std::function<void(Mission&)> act;
  std::string step;
  Strings tasks;
  std::vector<TurnRow> turns;
  Strings dialogs;
  Strings reviews;
  std::vector<std::pair<std::string, Value>> nodes;
};

class Road : public Workflow {
 protected:
  // Plays the moves in order on one mission, so each starts from the state the one before it left,
  // and a move that goes wrong usually makes the later ones fail too; the first trace in the
  // output is the one to read. Nodes are looked up in version "m1", so the mission must bear that
  // name.
  void walk(Mission& m, const std::vector<Move>& moves) {
    for (const Move& move : moves) {
      SCOPED_TRACE(move.what);
      // Counted before the move, because the turns the move adds are found by their position after
      // this mark.
      const size_t mark = turns(m).size();
      move.act(m);
      EXPECT_EQ(m.current_step(), move.step);
      if (!move.tasks.empty()) {
        EXPECT_EQ(statuses(m), move.tasks);
      }
      expect_new_turns(m, mark, move.turns);
      if (!move.dialogs.empty()) {
        EXPECT_EQ(record_statuses(dialogs(m)), move.dialogs);
      }
      EXPECT_EQ(record_statuses(reviews(m)), move.reviews);
      for (const auto& [key, v] : move.nodes) EXPECT_EQ(node(key, "m1"), v) << key;
      expect_stored_as_in_memory(m);
    }
  }
};

// The text in which a proposal is stored as a turn body: JSON indented by two with non-ASCII
// characters kept, inside a json fence. load_proposal reads it back into the same value.
Value proposal_body(const Value& p) {
  return Value("```json\n" + value::json::dump(p, value::json::Style::Indent2Unicode) + "\n```");
}

TEST_F(Road, EveryForwardTransition) {
  // Two review types, so that approving the first leads on to the second and approving the second
  // closes the mission. With difficulty 1 the proposal of level 0 is refused and the one of level
  // 1 hired.
  auto m = build(with(with(base(), "reviews", List{"style", "logic"}), "difficulty", 1));
  const Strings opened{"opened", "opened", "opened"};
  const std::string no_heading = "no heading at all";
  // The key is the task's name while the message speaks of its title. Only the first task appears,
  // because the other two are not asked for in this round.
  const Dict missing{{"design_note", "Section Design Note not found"}};
  // The location is given with its code/ prefix; the error map of a fix and the heading "Code:
  // app/main.py" use the path without it.
  const std::string locate =
      answer({{"Code List to be fixed", "```python\n['code/app/main.py']\n```"}});
  const std::string lossy = answer({{"Code: app/main.py", "```python\nx = 1\n```"}});
  // Ends with a newline, so the closing fence added below starts a line of its own, and the stored
  // node equals this fenced text exactly.
  const std::string fixed_code = "def add(a, b):\n    return int(a) + int(b)\n";
  const std::string fix = answer({{"Code: app/main.py", "```python\n" + fixed_code + "```"}});
  const std::string reworked = "```python\ndef add(x, y):\n    return int(x) + int(y)\n```";
  const Value fenced_fix("```python\n" + fixed_code + "```");
  walk(*m,
       {
           {"opening",
            [](Mission& m) { m.open_mission(); },
            "worker_hiring",
            opened,
            {{"question", "ada", 0.01}},
            {"opened"},
            {},
            {{"docs/readme", "The campaign's own node."}, {"docs/design", Value()}}},
           {"a proposal",
            [](Mission& m) { m.save_proposal(proposal("weak", 0)); },
            "worker_hiring",
            opened,
            {{"proposal", "weak", 0.01, true, {}, proposal_body(proposal("weak", 0))}}},
           {"a level below the difficulty",
            [](Mission& m) { EXPECT_FALSE(m.assign_mission(proposal("weak", 0))); },
            "worker_hiring", opened},
           {"hiring", [](Mission& m) { EXPECT_TRUE(m.assign_mission(proposal("first", 1))); },
            "working", opened},
           {"an answer without sections",
            [&](Mission& m) {
              // Nothing matched, so the mission neither progresses nor moves on. The answer is
              // still logged as an invalid turn, with the error map as its message.
              expect_submission(m.submit_mission(response(no_heading, "first")), missing, false,
                                false);
            },
            "working",
            opened,
            {{"answer", "first", 0.5, false, Value(compact(Value(missing))), Value(no_heading)}}},
           {"the first round",
            [](Mission& m) {
              // This response has no cost, which the turn records as 0.0. The next move sends an
              // empty cost dict and expects the same.
              expect_submission(
                  m.submit_mission(
                      Dict{{"result", answer({{"Design Note", kDesign}})}, {"author", "first"}}),
                  {}, true, false);
            },
            "working",
            {"finished", "opened", "opened"},
            {{"answer", "first", 0.0}},
            {},
            {},
            {{"docs/design", kDesign}}},
           {"the second round",
            [](Mission& m) {
              expect_submission(m.submit_mission(Dict{{"result", answer({{"Write Code", kCode}})},
                                                      {"author", "first"},
                                                      {"cost", Dict{}}}),
                                {}, true, false);
            },
            "working",
            {"finished", "finished", "opened"},
            {{"answer", "first", 0.0}},
            {},
            {},
            {{"code/app/main.py", kCode}}},
           {"the last round",
            [](Mission& m) {
              // The last open task is stored, so `completed` turns true and the mission goes on to
              // "validating" by itself. The cost of 0.5 is what response() gives when no cost is
              // named.
              expect_submission(
                  m.submit_mission(response(answer({{"Write Tests", kTests}}), "first")), {}, true,
                  true);
            },
            "validating",
            {"finished", "finished", "finished"},
            {{"answer", "first", 0.5}},
            {},
            {},
            {{"code/tests/test_main.py", kTests}}},
           {"a rejecting verdict",
            [](Mission& m) { m.validate_mission(false, true, "FAIL: test_add"); },
            "fixing",
            {"fixing", "fixing", "fixing"},
            {{"redress", "ada", 0.01, true, {}, "FAIL: test_add"}}},
           {"error locating",
            [&](Mission& m) {
              // Locating hands the list back and keeps it in error_locations. It writes no turn
              // and leaves the step alone; the fix that follows takes its paths from there.
              EXPECT_EQ(m.submit_error_locating(response(locate, "first")),
                        Value(List{"code/app/main.py"}));
              EXPECT_EQ(m.get("error_locations"), Value(List{"code/app/main.py"}));
            },
            "fixing",
            {"fixing", "fixing", "fixing"}},
           {"a fix that loses the code",
            [&](Mission& m) {
              // The replacement is far shorter than the stored code and is refused. The node keeps
              // its old text and the mission stays in "fixing", so the next move can try again
              // with the same locations.
              expect_submission(m.submit_fix(response(lossy, "first")),
                                {{"app/main.py", "Fix has lost a lot of data"}}, false, false);
            },
            "fixing",
            {},
            {{"fix", "first", 0.5, false,
              Value(compact(Dict{{"app/main.py", "Fix has lost a lot of data"}})), Value(lossy)}},
            {},
            {},
            {{"code/app/main.py", kCode}}},
           {"a good fix",
            [&](Mission& m) {
              expect_submission(m.submit_fix(response(fix, "first", 0.25)), {}, true, true);
              // A fix without errors empties the locations, so a later round of fixing does not
              // start from old paths.
              EXPECT_EQ(m.get("error_locations"), Value(List{}));
            },
            "validating",
            {"fixing", "fixing", "fixing"},
            {{"fix", "first", 0.25, true, {}, Value(fix)}},
            {},
            {},
            {{"code/app/main.py", fenced_fix}}},
           {"an accepting verdict",
            [](Mission& m) { m.validate_mission(true, true, "ignored"); },
            "reviewing",
            {"reviewing", "reviewing", "reviewing"},
            {},
            {},
            {"initial"}},
           {"the reviewer takes the review",
            [](Mission& m) { EXPECT_TRUE(m.assign_review("style", "rev")); },
            "reviewing",
            {},
            {},
            {},
            {"opened"}},
           {"approving one review task",
            [](Mission& m) {
              // One of three review tasks passes, which keeps the review open. The response names
              // "x", yet the turn is logged under "rev", the reviewer to whom assign_review gave
              // the review.
              m.submit_review("style", true, "", response("part", "x", 0.1), List{"Design Note"});
            },
            "reviewing",
            {"reviewing", "reviewing", "reviewing"},
            {{"review", "rev", 0.1, true, {}, "part"}},
            {},
            {"opened"}},
           {"rejecting the code",
            [](Mission& m) {
              m.submit_review("style", false, "Name the parameters x and y.",
                              response("no", "x", 0.2), List{"Write Code"});
              // Both rejections draw on the same store: the verdict above left 9, and this review
              // takes one more.
              EXPECT_EQ(m.get("retry"), Value(8));
              EXPECT_EQ(m.get("current_review"), Value(""));
            },
            "reworking",
            {"reworked", "reworking", "reworked"},
            {{"review", "rev", 0.2, true, {}, "no"},
             {"guidance", "ada", 0.0, true, {}, "Name the parameters x and y."}},
            {},
            {"opened"}},
           {"a rework without its section",
            [](Mission& m) {
              // A failed rework is logged as invalid but without an error_msg, unlike a failed
              // answer or fix; the errors are found in the returned map alone.
              expect_submission(m.submit_rework(response("nothing", "first")),
                                {{"write_code", "Section not found"}}, false, false);
            },
            "reworking",
            {"reworked", "reworking", "reworked"},
            {{"rework", "first", 0.5, false, {}, "nothing"}},
            {},
            {"opened"},
            {{"code/app/main.py", fenced_fix}}},
           {"the rework",
            [&](Mission& m) {
              // A rework leads back to "validating" and not straight to the review: the changed
              // result needs a new verdict before the same review goes on.
              expect_submission(
                  m.submit_rework(response(answer({{"Write Code", reworked}}), "first")), {}, true,
                  true);
            },
            "validating",
            {"reworked", "reworked", "reworked"},
            {{"rework", "first", 0.5}},
            {},
            {"opened"},
            {{"code/app/main.py", reworked}}},
           {"accepted again",
            [](Mission& m) { m.validate_mission(true, true, ""); },
            "reviewing",
            {"reviewing", "reviewing", "reviewing"},
            {},
            {},
            {"opened"}},
           {"the first review type passes",
            [](Mission& m) {
              // No list of titles approves whatever is still open in the review. An empty response
              // is enough here: it gives a turn with an empty body and a cost of 0.0.
              m.submit_review("style", true, "", Dict{});
              // Approving the first type has already created the review of the next one, still
              // "initial" and without a reviewer.
              EXPECT_EQ(m.get("current_review"), Value("logic"));
            },
            "reviewing",
            {},
            {{"review", "rev", 0.0, true, {}, ""}},
            {},
            {"approved", "initial"}},
           {"the last review type passes",
            [](Mission& m) { m.submit_review("logic", true, "", response("fine")); },
            "closed",
            {"reviewing", "reviewing", "reviewing"},
            {{"review", Value(), 0.5, true, {}, "fine"}},
            {"opened"},
            {"approved", "approved"},
            {{"docs/design", Value()}, {"code/app/main.py", Value()}}},
       });
  EXPECT_EQ(m->get("status"), Value("closed"));
  EXPECT_EQ(m->get("validated"), Value(true));
  // Closing merges the mission's version into the campaign and then drops it: the nodes are gone
  // from "m1", and the campaign holds the reworked code and not the first one.
  EXPECT_EQ(node("code/app/main.py", "camp"), Value(reworked));
  EXPECT_EQ(node("docs/design", "camp"), Value(kDesign));
  EXPECT_EQ(validation(*m), nullptr);
  auto review_records = reviews(*m);
  // Review tasks are records held inside the review, not records of their own, so they are
  // unpacked from its list and reduced to title, passed and review_count.
  auto passed = [](const Record& review) {
    List out;
    for (const Value& rt : review.get("tasks").as_list()) {
      auto r = rt.object_as<Record>();
      out.push_back(List{r->get("title"), r->get("passed"), r->get("review_count")});
    }
    return Value(out);
  };
  // Write Code was sent back once and carries a count of 1 although it passed in the end:
  // approving does not set the count back.
  EXPECT_EQ(passed(*review_records[0]),
            Value(List{List{"Design Note", true, 0}, List{"Write Code", true, 1},
                       List{"Write Tests", true, 0}}));
  EXPECT_EQ(review_records[0]->get("reviewer"), Value("rev"));
  EXPECT_FALSE(review_records[1]->is_set("reviewer"));
}

// Every way an attempt ends early: the hired agent is dropped and a stronger one is wanted.
struct AbortRoute {
  const char* what;
  std::function<void(Mission&)> prepare;  // from a hire at level 3
  std::function<Value(Mission&)> abort;   // null for operations that return nothing
  // Whether a route clears the reviews: a rejected review with no retry left deletes all of them,
  // while an agent giving up during a rework leaves the one that sent it there.
  size_t reviews_left;
  Strings logged = {};  // turns the abort writes into the old dialog first
};

// GoogleTest finds this function by argument-dependent lookup and prints the route's description;
// without it the report would show the raw bytes of the struct.
void PrintTo(const AbortRoute& route, std::ostream* os) {
  *os << route.what;
}

class Aborts : public Workflow, public ::testing::WithParamInterface<AbortRoute> {};

// One check for all routes: whichever way an attempt ends, the mission must come out in the same
// state, reopened, harder and without an agent. What differs between the routes stands in the
// parameter: how to get there, how many reviews remain and which turns are logged first.
TEST_P(Aborts, DropTheAgentAndOpenAgain) {
  const AbortRoute& route = GetParam();
  auto m = hired(with(base(), "reviews", List{"style", "logic"}), 3);
  route.prepare(*m);
  // Read after the preparation, since a route through "fixing" or "reworking" has already spent a
  // retry by then.
  const Value retry = m->get("retry");
  const size_t old_turns = turns(*m).size();
  const Value result = route.abort(*m);
  // Verdicts and reviews return nothing and their routes give null; the other operations report an
  // abort with an empty map.
  if (!result.is_null()) {
    EXPECT_EQ(result, Value(Dict{}));
  }

  EXPECT_EQ(m->current_step(), "worker_hiring");
  EXPECT_EQ(statuses(*m), (Strings{"opened", "opened", "opened"}));
  EXPECT_EQ(m->get("difficulty"), Value(4));
  EXPECT_EQ(m->get("assigned_agent"), Value(""));
  EXPECT_EQ(m->get("current_review"), Value(""));
  EXPECT_EQ(m->get("retry"), retry) << "an abort never restores the retries";
  auto ds = dialogs(*m);
  ASSERT_EQ(record_statuses(ds), (Strings{"aborted", "opened"}));
  EXPECT_EQ(ds[0]->get("agent_level"), Value(3));
  EXPECT_FALSE(ds[1]->is_set("agent_level"));
  // The old dialog keeps its turns; the new one holds only the owner's question.
  auto all = turns(*m);
  // What was there before, the turns the route itself logs, and the one question of the reopening.
  ASSERT_EQ(all.size(), old_turns + route.logged.size() + 1);
  for (size_t i = 0; i < all.size() - 1; ++i) {
    EXPECT_EQ(all[i]->get("dialog_id"), ds[0]->get("dialog_id"));
  }
  for (size_t i = 0; i < route.logged.size(); ++i) {
    EXPECT_EQ(all[old_turns + i]->get("turn_type"), Value(route.logged[i]));
  }
  expect_turn(*all.back(), *m, {"question", "ada", 0.01, true, {}, Value()});
  EXPECT_EQ(all.back()->get("dialog_id"), ds[1]->get("dialog_id"));
  // The new question is the prompt for the present state, in which all tasks are open again and
  // nothing of the dropped attempt's work counts.
  EXPECT_EQ(all.back()->get("body"), m->get_current_prompt());
  // The knowledge version starts again from the campaign; the validation record is new.
  EXPECT_EQ(KnowledgeNode::objects({{"target", "proj"}, {"version", "m1"}}).size(), 1u);
  EXPECT_EQ(node("docs/readme", "m1"), Value("The campaign's own node."));
  ASSERT_NE(validation(*m), nullptr);
  EXPECT_EQ(validation(*m)->get("status"), Value("validated"));
  EXPECT_FALSE(validation(*m)->is_set("check_error_message"));
  EXPECT_EQ(reviews(*m).size(), route.reviews_left);
  expect_stored_as_in_memory(*m);

  // The next agent must be stronger than the dropped one.
  EXPECT_FALSE(m->assign_mission(proposal("bot", 3)));
  EXPECT_TRUE(m->assign_mission(proposal("strong", 4)));
  EXPECT_EQ(m->current_step(), "working");
}

// Leaves the mission in "working" with one of its three tasks finished, so the abort has both
// finished and open tasks to reset.
void design_round(Mission& m) {
  m.submit_mission(response(answer({{"Design Note", kDesign}})));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Aborts,
    ::testing::Values(
        AbortRoute{"host, after part of the work", design_round,
                   [](Mission& m) { return Value(m.abort_mission()); }, 0},
        AbortRoute{"host, after all the work", [](Mission& m) { work(m); },
                   [](Mission& m) { return Value(m.abort_mission()); }, 0},
        AbortRoute{"agent, while working", design_round,
                   [](Mission& m) {
                     return Value(m.submit_mission(Dict{{"status", "abort"}, {"author", "bot"}}));
                   },
                   0},
        AbortRoute{"rejected verdict, retry spent",
                   [](Mission& m) {
                     work(m);
                     // Set after the work and right before the verdict, so the next rejection
                     // finds no retry and aborts instead of leading to "fixing".
                     m.update({{"retry", 0}});
                   },
                   [](Mission& m) {
                     // With no retry left the verdict's message goes nowhere: this route lists no
                     // logged turn, so a "redress" turn would make the count fail.
                     m.validate_mission(false, true, "not read");
                     return Value();
                   },
                   0},
        AbortRoute{"agent, while locating errors", [](Mission& m) { to_fixing(m); },
                   [](Mission& m) { return m.submit_error_locating(aborting()); }, 0},
        AbortRoute{"agent, while fixing", [](Mission& m) { to_fixing(m); },
                   [](Mission& m) { return Value(m.submit_fix(aborting())); }, 0},
        AbortRoute{"rejected review, retry spent",
                   [](Mission& m) {
                     to_reviewing(m);
                     // Approving the first type puts two reviews in storage, one approved and one
                     // initial. Both must be gone afterwards, as reviews_left is 0.
                     m.submit_review("style", true, "", response("ok"));
                     // A negative count is as spent as zero.
                     m.update({{"retry", -1}});
                   },
                   [](Mission& m) {
                     // A null guidance is a TypeError while retries remain, as
                     // ResponsesAreCheckedBeforeAnyStore shows. Here neither it nor the 7 in place
                     // of a list is looked at, because the rejection turns into an abort.
                     m.submit_review("logic", false, Value(), response("no"), Value(7));
                     return Value();
                   },
                   0,
                   {"review"}},
        AbortRoute{"agent, while reworking", [](Mission& m) { to_reworking(m); },
                   [](Mission& m) { return Value(m.submit_rework(aborting())); }, 1}),
    [](const ::testing::TestParamInfo<AbortRoute>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, and must differ from each other:
      // "agent, while fixing" becomes "agent__while_fixing". The cast is needed because
      // std::isalnum is undefined for negative char values.
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// ---- opening, proposals, hiring, abort ----------------------------------------------------

TEST_F(Workflow, FirstOpening) {
  // Stored under the mission's own version before it is ever opened. The opening must throw it
  // away, or an old attempt's results would count as knowledge of the new one.
  put_node("docs/stale", "left from an earlier attempt", "m1");
  auto m = build();
  m->open_mission();
  ASSERT_EQ(dialogs(*m).size(), 1u);
  auto all = turns(*m);
  ASSERT_EQ(all.size(), 1u);
  expect_turn(*all[0], *m, {"question", "ada", 0.01, true, {}, Value()});
  // The opening question is the mission prompt built around the biography of the skill, computed
  // here by the same public methods and not spelled out.
  EXPECT_EQ(all[0]->get("body"), Value(m->get_mission_prompt(m->get_profile_biography())));
  EXPECT_EQ(statuses(*m), (Strings{"opened", "opened", "opened"}));
  EXPECT_EQ(m->current_step(), "worker_hiring");
  // The version is branched anew from the campaign.
  EXPECT_TRUE(node("docs/stale", "m1").is_null());
  EXPECT_EQ(node("docs/readme", "m1"), Value("The campaign's own node."));
  auto v = validation(*m);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->get("changed"), Value(true));
  // A new validation record starts in a passing state with no check run and its message fields
  // unset. This is also the state the tests of aborts look for after a reopening.
  EXPECT_EQ(v->get("status"), Value("validated"));
  EXPECT_EQ(v->get("merge_status"), Value("can_be_merged"));
  EXPECT_EQ(v->get("check_status"), Value("none"));
  for (const char* unset : {"title", "description", "check_error_type", "check_error_message"}) {
    EXPECT_FALSE(v->is_set(unset)) << unset;
  }
  expect_stored_as_in_memory(*m);
}

TEST_F(Workflow, OpeningRefusals) {
  auto m = build();
  // A busy open dialog: the step was set back by hand after the question was posted.
  m->open_mission();
  m->update({{"current_step", "initial"}});
  Value before = snapshot();
  // The step was set back, so the step check passes; what refuses is the open dialog, which
  // already holds a question.
  EXPECT_EQ(error_of([&] { m->open_mission(); }),
            "ValueError: Open failed: Mission proj/m1 is in process");
  EXPECT_EQ(snapshot(), before);

  // A failing prompt leaves the renewed version and validation record, no question, the
  // mission in "initial" on the object and in storage, and the tasks as they were.
  fresh();
  auto p = build();
  // An if tag without a condition does not parse, so the biography cannot be rendered and the
  // opening fails while it builds the prompt, after the version and the validation record were
  // renewed.
  write("skills/dev/python.bio", "{% if %}");
  EXPECT_EQ(error_of([&] { p->open_mission(); }).rfind("TemplateSyntaxError", 0), 0u);
  EXPECT_EQ(p->current_step(), "initial");
  EXPECT_TRUE(turns(*p).empty());
  EXPECT_EQ(dialogs(*p).size(), 1u);
  EXPECT_NE(validation(*p), nullptr);
  EXPECT_EQ(node("docs/readme", "m1"), Value("The campaign's own node."));
  EXPECT_EQ(statuses(*p), (Strings{"None", "None", "None"}));
  EXPECT_EQ(statuses(*reload(*p)), (Strings{"None", "None", "None"}));
  EXPECT_EQ(reload(*p)->current_step(), "initial");
  // Opening again passes the busy check: the dialog still holds no turn.
  write("skills/dev/python.bio", "You write small, tested Python.");
  // The failed opening left its dialog behind without a turn. The second one uses that dialog,
  // which is why the count stays at one.
  p->open_mission();
  EXPECT_EQ(p->current_step(), "worker_hiring");
  EXPECT_EQ(dialogs(*p).size(), 1u);
}

TEST_F(Workflow, ProposalsRoundTrip) {
  auto m = build();
  m->open_mission();
  EXPECT_EQ(m->load_proposal(), List{});
  // Covers what a detour through JSON text could lose: accents and other scripts, a fraction,
  // null, a bool, a nested dict with a non-ASCII key, and an empty dict.
  const Value first = Dict{{"name", "Zoë"},
                           {"level", 2},
                           {"pitch", "Je connais très bien Python — 日本語も"},
                           {"rates", List{1.5, Value(), true, Dict{{"€", 3}}}},
                           {"empty", Dict{}}};
  m->save_proposal(first);
  m->save_proposal(proposal("bot", 1));
  // The same proposal a second time is kept as an entry of its own; load_proposal lists what was
  // saved, in order and with repeats.
  m->save_proposal(first);
  auto all = turns(*m);
  ASSERT_EQ(all.size(), 4u);
  expect_turn(*all[1], *m, {"proposal", "Zoë", 0.01, true, {}, proposal_body(first)});
  const std::string body = all[1]->get("body").as_text();
  EXPECT_NE(body.find("très bien"), std::string::npos) << "non-ASCII text is kept";
  EXPECT_EQ(m->load_proposal(), (List{first, proposal("bot", 1), first}));

  // Proposals of an aborted dialog are not among those of the new one.
  ASSERT_TRUE(m->assign_mission(proposal("bot", 1)));
  // The abort closes the old dialog and opens another. Proposals are read from the open dialog, so
  // the list starts empty again although the old turns are still stored.
  m->abort_mission();
  EXPECT_EQ(m->load_proposal(), List{});
  m->save_proposal(proposal("strong", 5));
  EXPECT_EQ(m->load_proposal(), List{proposal("strong", 5)});
}

TEST_F(Workflow, HiringNeedsTheDifficulty) {
  auto m = build(with(base(), "difficulty", 3));
  m->open_mission();
  // One below is refused, with nothing stored, not even an open dialog.
  zelq_engine::as<zelq_engine::Document>(dialogs(*m)[0])->update({{"status", "aborted"}});
  const Value before = snapshot();
  EXPECT_FALSE(m->assign_mission(proposal("weak", 2)));
  // Had the refused hire asked for the open dialog first, a new one would have been created and
  // would show in this snapshot.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(m->current_step(), "worker_hiring");
  // Equal is enough: a proposal never saved can be hired too.
  EXPECT_TRUE(m->assign_mission(Dict{{"name", "even"}, {"level", 3}, {"note", "free"}}));
  auto ds = dialogs(*m);
  // The accepted hire found no open dialog and made a second one, which then carries the agent and
  // its level. The extra key "note" in the proposal does no harm.
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[1]->get("assigned_agent"), Value("even"));
  EXPECT_EQ(ds[1]->get("agent_level"), Value(3));
  EXPECT_EQ(m->get("assigned_agent"), Value("even"));
  EXPECT_EQ(m->current_step(), "working");
  expect_stored_as_in_memory(*m);
}

TEST_F(Workflow, HostAbortAfterHiring) {
  auto m = hired(base(), 3);
  const size_t before = turns(*m).size();
  EXPECT_EQ(m->abort_mission(), Dict{});
  auto ds = dialogs(*m);
  ASSERT_EQ(record_statuses(ds), (Strings{"aborted", "opened"}));
  EXPECT_EQ(m->get("difficulty"), Value(4));
  EXPECT_EQ(m->get("assigned_agent"), Value(""));
  EXPECT_EQ(m->current_step(), "worker_hiring");
  // The abort adds a single turn, the question of the reopened mission; the abort itself is not
  // logged.
  EXPECT_EQ(turn_types(*m).size(), before + 1);
  EXPECT_EQ(turn_types(*m).back(), "question");
  // Closed: refused before anything changes.
  m->close_mission(false);
  const Value closed = snapshot();
  EXPECT_EQ(error_of([&] { m->abort_mission(); }),
            "ValueError: Mission is closed, no more open dialog");
  EXPECT_EQ(snapshot(), closed);
}

// ---- regularizing and storing task results -----------------------------------------------

std::shared_ptr<Task> make_task(const std::string& type, const std::string& format,
                                const std::string& target = "docs/t") {
  // The task is made but never saved and belongs to no mission. That is enough for regularize_task
  // and _update_node_from_result, which take what they need from it; the target becomes the key of
  // the node.
  return zelq_engine::make<Task>(
      {{"name", "t"}, {"target", target}, {"output_type", type}, {"output_format", format}});
}

TEST_F(Workflow, RegularizeTask) {
  struct Case {
    const char* what;
    const char* type;
    const char* format;
    std::string given;
    // When false, a null pattern is passed although the mission has one, which tests the path
    // without a pattern on the same mission.
    bool with_pattern;
    HostPattern::Rule rule;
    Value value;  // the pair expected back
    std::string message;
    // The calls the pattern must have received. It stays empty where type or format is already
    // wrong: the pattern is not asked about a value of the wrong kind.
    List pattern_saw;
  };
  // Refuses and hands back another value as well. The text returned by regularize_task is then
  // built from that value, List{3}, and not from the one given.
  auto reject = [](const Value&, const Value&) {
    return std::pair<Value, std::string>{List{3}, "too short"};
  };
  // Changes the value and accepts it. The code inside the fence is "x = 1\n", so the pattern makes
  // "x = 1\n!" of it, and the result is fenced again with the mark on a line of its own.
  auto shout = [](const Value&, const Value& v) {
    return std::pair<Value, std::string>{Value(v.as_text() + "!"), ""};
  };
  const Case cases[] = {
      {"plain text for code",
       "code",
       "str",
       "just words",
       true,
       nullptr,
       "just words",
       "* Output Type should be code, found text instead",
       {}},
      {"a dict for a list",
       "python_encode",
       "list",
       "```python\n{'a': 1}\n```",
       false,
       nullptr,
       "```python\n{'a': 1}\n```",
       "* Output Format should be list, found dict instead",
       {}},
      {"type and format differ",
       "python_encode",
       "list",
       "words",
       false,
       nullptr,
       "words",
       "* Output Type should be python_encode, found text instead\n"
       "* Output Format should be list, found str instead",
       {}},
      {"accepted without pattern",
       "code",
       "str",
       "```\nx = 1\n```",
       false,
       nullptr,
       "```\nx = 1\n```",
       "",
       {}},
      {"the pattern rejects",
       "python_encode",
       "list",
       "```python\n[1, 2]\n```",
       true,
       reject,
       Parser::build_output(List{3}, "python_encode", "list"),
       "too short",
       {List{"docs/t", List{1, 2}}}},
      {"the pattern changes the value",
       "code",
       "str",
       "```\nx = 1\n```",
       true,
       shout,
       "```\nx = 1\n!\n```",
       "",
       {List{"docs/t", "x = 1\n"}}},
  };
  auto m = build(
      with(base(), "pattern",
           zelq_engine::to_value(zelq_engine::from_display<HostPattern>({{"type", "host"}}))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostPattern::reset();
    // Must follow the reset on the line above, which clears the rule.
    HostPattern::rule = c.rule;
    const Value before = snapshot();
    auto [v, message] = m->regularize_task(*make_task(c.type, c.format), c.given,
                                           c.with_pattern ? m->get("pattern") : Value());
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(HostPattern::calls, c.pattern_saw);
    // Regularizing judges and rewrites a value but stores nothing; storing is left to the
    // submission that called it.
    EXPECT_EQ(snapshot(), before);
  }
  // Outside a submission, an answer that does not read is an error of the caller's.
  HostPattern::reset();
  const std::string unreadable = "```python\n[1, +]\n```";
  // The expected message is taken from the parser itself, so the test asks for its error to arrive
  // unchanged without fixing the wording. The ASSERT after it makes sure that the text really
  // fails to parse.
  const std::string expected =
      error_of([&] { Parser::parse_output(unreadable, "python_encode", "list"); });
  ASSERT_NE(expected, "no error");
  EXPECT_EQ(error_of([&] {
              m->regularize_task(*make_task("python_encode", "list"), unreadable,
                                 m->get("pattern"));
            }),
            expected);
  EXPECT_TRUE(HostPattern::calls.empty());
}

TEST_F(Workflow, UpdateNodeFromResult) {
  struct Case {
    const char* what;
    // The node present before the update, or nothing. With it the table tells creating from
    // replacing: one node is expected in both cases.
    std::optional<std::pair<std::string, std::string>> existing;  // value, encoding
    Value result;
    std::string value;
    std::string encoding;
  };
  // Encoding follows the kind of the result: bytes are stored as base64, with 00 01 FF becoming
  // AAH/, and texts as text. An explanation after a leading fenced block is cut off, but a text
  // that merely contains a fence later on is kept whole.
  const Case cases[] = {
      {"a fenced block and its explanation", std::nullopt, "```python\nx = 1\n```\nThis sets x.",
       "```python\nx = 1\n```", "text"},
      {"text without a fence", std::nullopt, "Plain.\n```\ncode\n```", "Plain.\n```\ncode\n```",
       "text"},
      {"bytes", std::nullopt, Value::bytes(std::string("\x00\x01\xff", 3)), "AAH/", "base64"},
      {"the same value in another encoding", std::make_pair("AAH/", "base64"), "AAH/", "AAH/",
       "text"},
      {"the same value and encoding", std::make_pair("same", "text"), "same", "same", "text"},
      {"a new value", std::make_pair("old", "text"), "new", "new", "text"},
      {"a fence that never closes", std::make_pair("kept before", "text"), "```python\nx = 1",
       "```python\nx = 1", "text"},
  };
  auto m = build();
  auto task = make_task("text", "str");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the database the mission was built in. That does no harm here, because the update
    // uses the mission for its target and name and touches knowledge nodes alone.
    fresh();
    if (c.existing) {
      zelq_engine::make<KnowledgeNode>({{"target", "proj"},
                                        {"key", "docs/t"},
                                        {"version", "m1"},
                                        {"encoding", c.existing->second},
                                        {"value", c.existing->first}})
          ->save();
    }
    m->_update_node_from_result(*task, c.result);
    auto stored = KnowledgeNode::objects({{"target", "proj"}, {"version", "m1"}});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->get("key"), Value("docs/t"));
    EXPECT_EQ(stored[0]->get("value"), Value(c.value));
    // Matters most where the value is the same and the encoding is not: the text "AAH/" over
    // base64 "AAH/" must still be written, or the node would later be decoded as bytes.
    EXPECT_EQ(stored[0]->get("encoding"), Value(c.encoding));
  }
}

// ---- work submission ----------------------------------------------------------------------

// Two general tasks, then a code task that needs the first.
constexpr const char* kFlatTasks =
    R"([{"name": "alpha", "target": "docs/alpha"}, {"name": "beta", "target": "docs/beta"},
        {"name": "gamma", "target": "code/g.py", "required_contexts": ["docs/alpha"]}])";

TEST_F(Road, WorkSubmissionResults) {
  mission_template("flat", kFlatTasks);
  auto m = hired(with(base(), "mission_type", "flat"));
  // Gamma is not in the map. It belongs to a later group and is not asked for, even once alpha,
  // the context it needs, is finished; the mission turns to it after beta.
  const Dict beta_missing{{"beta", "Section Beta not found"}};
  const std::string only_alpha = answer({{"Alpha", "A"}});
  walk(*m,
       {
           {"an answer covering part of the round",
            [&](Mission& m) {
              // Alpha is stored and finished although the answer as a whole is invalid, so
              // `progressed` is true while `errors` still names beta.
              expect_submission(m.submit_mission(Dict{{"result", only_alpha}, {"author", "bot"}}),
                                beta_missing, true, false);
            },
            "working",
            {"finished", "opened", "opened"},
            {{"answer", "bot", 0.0, false, Value(compact(Value(beta_missing))), Value(only_alpha)}},
            {},
            {},
            {{"docs/alpha", "A"}, {"docs/beta", Value()}}},
           {"the rest of the round, a later group remaining",
            [](Mission& m) {
              // The second Alpha section is ignored, since that task is finished, and the node
              // keeps "A". A cost dict without the key "cost" counts as 0.0.
              expect_submission(
                  m.submit_mission(Dict{{"result", answer({{"Beta", "B"}, {"Alpha", "again"}})},
                                        {"author", "bot"},
                                        {"cost", Dict{{"other", 1}}}}),
                  {}, true, false);
            },
            "working",
            {"finished", "finished", "opened"},
            {{"answer", "bot", 0.0}},
            {},
            {},
            {{"docs/alpha", "A"}, {"docs/beta", "B"}}},
           {"a status other than abort is an answer",
            [](Mission& m) {
              // The comparison with "abort" respects case, so this response goes on to be read as
              // an answer and finishes the last task.
              expect_submission(m.submit_mission(Dict{{"status", "Abort"},
                                                      {"result", answer({{"Gamma", "x = 1"}})},
                                                      {"author", "bot"}}),
                                {}, true, true);
            },
            "validating",
            {"finished", "finished", "finished"},
            {{"answer", "bot", 0.0}},
            {},
            {},
            {{"code/g.py", "x = 1"}}},
       });
}

TEST_F(Workflow, SingleTaskRuleAndErrorMaps) {
  struct Case {
    const char* what;
    std::string tasks;
    std::string answer;
    // Keyed by task name. Two tasks sharing a name share one entry, and the later message replaces
    // the earlier, as the "part" case shows.
    Dict errors;
    Strings statuses;
  };
  // A mission of one task may be answered without a heading: the whole answer is then its section.
  // An empty answer gets no such reading and is reported as a missing section, and a whole answer
  // of the wrong kind is refused like any other.
  const Case cases[] = {
      {"one task, no section: the whole answer",
       R"([{"name": "solo", "target": "docs/solo"}])",
       "just the text",
       {},
       {"finished"}},
      {"one task, an empty answer",
       R"([{"name": "solo", "target": "docs/solo"}])",
       "",
       {{"solo", "Section Solo not found"}},
       {"opened"}},
      {"one task, the whole answer of the wrong kind",
       R"([{"name": "solo", "target": "docs/solo", "output_type": "code", "output_format": "str"}])",
       "words",
       {{"solo", "* Output Type should be code, found text instead"}},
       {"opened"}},
      {"a shared name: the later message, once",
       R"([{"name": "part", "sub_name": "one", "target": "docs/one"},
           {"name": "part", "sub_name": "two", "target": "docs/two"}])",
       "nothing",
       {{"part", "Section Part: two not found"}},
       {"opened", "opened"}},
      {"non-ASCII titles and two-line messages",
       R"([{"name": "resume", "title": "Résumé ✓", "target": "docs/r"},
           {"name": "listy", "target": "docs/l", "output_type": "python_encode",
            "output_format": "list"}])",
       answer({{"Listy", "plain words"}}),
       {{"resume", "Section Résumé ✓ not found"},
        {"listy",
         "* Output Type should be python_encode, found text instead\n"
         "* Output Format should be list, found str instead"}},
       {"opened", "opened"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    mission_template("case", c.tasks);
    auto m = hired(with(base(), "mission_type", "case"));
    const size_t mark = turns(*m).size();
    // In these cases either everything is stored or nothing is, so an empty error map decides both
    // `progressed` and `completed`. Partial progress is covered by WorkSubmissionResults.
    expect_submission(m->submit_mission(response(c.answer)), c.errors, c.errors.empty(),
                      c.errors.empty());
    EXPECT_EQ(statuses(*m), c.statuses);
    // The turn carries the map as Python's compact JSON: non-ASCII escaped, "\n" for a break.
    expect_new_turns(
        *m, mark,
        {{"answer", "bot", 0.5, c.errors.empty(),
          c.errors.empty() ? Value() : Value(compact(Value(c.errors))), Value(c.answer)}});
    expect_stored_as_in_memory(*m);
  }
  // The last case answered for this node with the wrong kind of value. A refused value must not be
  // stored.
  EXPECT_EQ(node("docs/l", "m1"), Value());
}

TEST_F(Workflow, MissionWithoutTasks) {
  mission_template("empty", "[]", R"("pattern": {"type": "host"}, )");
  auto m = build(with(base(), "mission_type", "empty"));
  // Without a task nothing is ready, so such a mission cannot be opened; put it to work by hand.
  EXPECT_EQ(error_of([&] { m->open_mission(); }),
            "ValueError: No task is ready, please check if the context if completed");
  // Sets the two things the failed opening and the hiring would have left behind: the step, and
  // the agent whose name the answer carries.
  m->update({{"current_step", "working"}, {"assigned_agent", "bot"}});
  // With no task there is nothing to progress on and nothing left to do, so the submission
  // completes without having progressed.
  expect_submission(m->submit_mission(response("nothing to do")), {}, false, true);
  EXPECT_EQ(m->current_step(), "validating");
  // The pattern is applied once on the way to validation, by a rework too, as the count of 2 below
  // shows.
  EXPECT_EQ(HostPattern::applied, 1);
  EXPECT_EQ(turn_types(*m), Strings{"answer"});
  m->update({{"current_step", "reworking"}});
  expect_submission(m->submit_rework(response("nothing either")), {}, false, true);
  EXPECT_EQ(HostPattern::applied, 2);
  EXPECT_EQ(m->current_step(), "validating");
}

// What the answer itself gets wrong is that task's message; the others are stored.
TEST_F(Workflow, AnswerFaultsBecomeTaskMessages) {
  set_image_fetcher(std::make_shared<FakeFetcher>());
  mission_template(
      "answers",
      R"([{"name": "draw", "target": "img/draw", "output_type": "image", "output_format": "url"},
                       {"name": "sketch", "target": "img/sketch", "output_type": "image", "output_format": "url"},
                       {"name": "photo", "target": "img/photo", "output_type": "image", "output_format": "url"},
                       {"name": "numbers", "target": "docs/numbers", "output_type": "python_encode", "output_format": "list"},
                       {"name": "note", "target": "docs/note"}])",
      R"("pattern": {"type": "host"}, )");
  auto m = hired(with(base(), "mission_type", "answers"));
  const std::string sketch = "![Image] without a link";
  const std::string numbers = "```python\n[1, +]\n```";
  // Gives the message the parser itself raises for this text, kind included, which is what the
  // task's entry in the error map must say.
  auto parse_error = [](const std::string& text, const char* type, const char* format) {
    return error_of([&] { Parser::parse_output(text, type, format); });
  };
  // In the order of the tasks, with the accepted ones left out. Only the image that cannot be
  // fetched has its message spelled out.
  const Dict errors{
      {"draw", "ConnectionError: cannot reach http://fail/a.png"},
      {"sketch", parse_error(sketch, "image", "url")},
      {"numbers", parse_error(numbers, "python_encode", "list")},
  };
  ASSERT_NE(errors.find("sketch")->as_text(), "no error");
  ASSERT_NE(errors.find("numbers")->as_text(), "no error");
  const Value r = m->submit_mission(response(answer({{"Draw", "![Image](http://fail/a.png)"},
                                                     {"Sketch", sketch},
                                                     {"Photo", "![Image](http://ok/p.png)"},
                                                     {"Numbers", numbers},
                                                     {"Note", "fine"}})));
  expect_submission(r, errors, true, false);
  // The submission goes on past a bad section: photo follows two refused tasks and note a third,
  // and both are finished.
  EXPECT_EQ(statuses(*m), (Strings{"opened", "opened", "finished", "opened", "finished"}));
  auto photo = KnowledgeNode::load({{"target", "proj"}, {"key", "img/photo"}, {"version", "m1"}});
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->get("value"), Value("iVBORw=="));
  EXPECT_EQ(photo->get("encoding"), Value("base64"));
  EXPECT_EQ(node("docs/note", "m1"), Value("fine"));
  EXPECT_EQ(turns(*m).back()->get("error_msg"), Value(compact(Value(errors))));
  expect_stored_as_in_memory(*m);
}

// A fault of the pattern reaches the caller, after the tasks stored before it were saved.
TEST_F(Workflow, PatternFaultKeepsObjectAndStorageTogether) {
  mission_template(
      "two",
      R"([{"name": "alpha", "target": "docs/alpha"}, {"name": "beta", "target": "docs/beta"}])",
      R"("pattern": {"type": "host"}, )");
  // Work and rework store their tasks separately, so the same fault is tried in both. The second
  // run first takes the mission through a rejected review.
  for (const bool rework : {false, true}) {
    SCOPED_TRACE(rework ? "rework" : "work");
    fresh();
    auto m = hired(with(with(base(), "mission_type", "two"), "reviews", List{"r"}));
    if (rework) {
      m->submit_mission(response(answer({{"Alpha", "A"}, {"Beta", "B"}})));
      m->validate_mission(true, true, "");
      m->submit_review("r", false, "again", response("no"));
      ASSERT_EQ(m->current_step(), "reworking");
    }
    // Accepts alpha and throws on beta, so the submission breaks off between two tasks of one
    // round. Installed after the preparation, or the first answer of the rework case would already
    // fail.
    HostPattern::rule = [](const Value& key, const Value& v) -> std::pair<Value, std::string> {
      if (key == Value("docs/beta")) throw value::RunTimeError("the pattern broke");
      return {v, ""};
    };
    const size_t mark = turns(*m).size();
    auto submit = [&] {
      const Value r = response(answer({{"Alpha", "A2"}, {"Beta", "B2"}}));
      rework ? m->submit_rework(r) : m->submit_mission(r);
    };
    EXPECT_EQ(error_of(submit), "RuntimeError: the pattern broke");
    // Alpha was stored and its status moved on before beta failed, and that must be true of the
    // object and of storage alike. Beta stays as it was and can be submitted again.
    EXPECT_EQ(statuses(*m),
              (Strings{rework ? "reworked" : "finished", rework ? "reworking" : "opened"}));
    EXPECT_EQ(node("docs/alpha", "m1"), Value("A2"));
    // The error leaves the submission before its turn is written, so the failed call leaves no
    // entry in the dialog.
    EXPECT_EQ(turns(*m).size(), mark);
    expect_stored_as_in_memory(*m);
  }
}

// Everything read from a response or a proposal is checked before anything is stored, not even
// an open dialog.
TEST_F(Workflow, ResponsesAreCheckedBeforeAnyStore) {
  struct Case {
    const char* what;
    const char* step;
    std::function<void(Mission&)> call;
    const char* error;
  };
  // Each of these helpers turns a response into a call. The inner lambda copies it, because the
  // parameter is a reference that may be gone by the time the table is run.
  auto mission = [](const Value& r) { return [r](Mission& m) { m.submit_mission(r); }; };
  auto fix = [](const Value& r) { return [r](Mission& m) { m.submit_fix(r); }; };
  auto locate = [](const Value& r) { return [r](Mission& m) { m.submit_error_locating(r); }; };
  auto rework = [](const Value& r) { return [r](Mission& m) { m.submit_rework(r); }; };
  auto save = [](const Value& p) { return [p](Mission& m) { m.save_proposal(p); }; };
  auto hire = [](const Value& p) { return [p](Mission& m) { m.assign_mission(p); }; };
  // One answer with sections for work, locating, fixing and rework. The response built from it is
  // complete for any of these steps, so what gets refused is the single thing a case has changed.
  const std::string all =
      answer({{"Design Note", kDesign},
              {"Code List to be fixed", "```python\n['app/main.py']\n```"},
              {"Code: app/main.py", "```python\ndef add(a, b):\n    return b + a\n```"},
              {"Write Code", kCode}});
  const Value no_result = Dict{{"author", "bot"}};
  const Value text_cost = Dict{{"result", all}, {"author", "bot"}, {"cost", "1"}};
  // The cost sits inside a dict of its own, {"cost": {"cost": 1.5}}; this case has the outer dict
  // right and the number wrong.
  const Value text_inner_cost =
      Dict{{"result", all}, {"author", "bot"}, {"cost", Dict{{"cost", "1"}}}};
  const Value no_author = Dict{{"result", all}};
  const Value number_author = Dict{{"result", all}, {"author", 5}};
  const Value number_result = Dict{{"result", 5}, {"author", "bot"}};
  const Value stranger = response(all, "mallory");
  const Value stranger_abort = Dict{{"status", "abort"}, {"author", "mallory"}};
  const Case cases[] = {
      {"work: no result", "working", mission(no_result), "KeyError"},
      {"work: result not a text", "working", mission(number_result), "TypeError"},
      {"work: no author", "working", mission(no_author), "KeyError"},
      {"work: author not a text", "working", mission(number_author), "TypeError"},
      {"work: cost not a dict", "working", mission(text_cost), "TypeError"},
      {"work: cost not a number", "working", mission(text_inner_cost), "TypeError"},
      {"work: not a dict", "working", mission("abort"), "TypeError"},
      {"work: aborted is no abort", "working", mission(Dict{{"status", "aborted"}}), "KeyError"},
      {"work: another agent", "working", mission(stranger), "ValueError"},
      {"work: another agent's abort", "working", mission(stranger_abort), "ValueError"},
      {"locate: no result", "fixing", locate(no_result), "KeyError"},
      {"locate: no author", "fixing", locate(no_author), "KeyError"},
      {"locate: another agent", "fixing", locate(stranger), "ValueError"},
      {"locate: another agent's abort", "fixing", locate(stranger_abort), "ValueError"},
      {"fix: no result", "fixing", fix(no_result), "KeyError"},
      {"fix: no author", "fixing", fix(no_author), "KeyError"},
      {"fix: cost not a dict", "fixing", fix(text_cost), "TypeError"},
      {"fix: another agent", "fixing", fix(stranger), "ValueError"},
      {"fix: another agent's abort", "fixing", fix(stranger_abort), "ValueError"},
      {"rework: no result", "reworking", rework(no_result), "KeyError"},
      {"rework: no author", "reworking", rework(no_author), "KeyError"},
      {"rework: cost not a number", "reworking", rework(text_inner_cost), "TypeError"},
      {"rework: another agent", "reworking", rework(stranger), "ValueError"},
      {"rework: another agent's abort", "reworking", rework(stranger_abort), "ValueError"},
      {"review: result not a text", "reviewing",
       [](Mission& m) {
         m.submit_review("style", true, "", Dict{{"result", 1}});
       },
       "TypeError"},
      {"review: cost not a dict", "reviewing",
       [](Mission& m) {
         m.submit_review("style", true, "", Dict{{"cost", 1}});
       },
       "TypeError"},
      {"review: titles not a list", "reviewing",
       [](Mission& m) { m.submit_review("style", true, "", Dict{}, "Write Code"); }, "TypeError"},
      {"review: guidance not a text", "reviewing",
       [](Mission& m) { m.submit_review("style", false, Value(), Dict{}); }, "TypeError"},
      {"proposal: no name", "worker_hiring", save(Dict{{"level", 1}}), "KeyError"},
      {"proposal: name not a text", "worker_hiring", save(Dict{{"name", 1}, {"level", 1}}),
       "TypeError"},
      {"proposal: no level", "worker_hiring", save(Dict{{"name", "a"}}), "KeyError"},
      {"hiring: no name", "worker_hiring", hire(Dict{{"level", 1}}), "KeyError"},
      {"hiring: no level", "worker_hiring", hire(Dict{{"name", "a"}}), "KeyError"},
      {"hiring: a bool level", "worker_hiring", hire(Dict{{"name", "a"}, {"level", true}}),
       "TypeError"},
      {"hiring: a text level", "worker_hiring", hire(Dict{{"name", "a"}, {"level", "1"}}),
       "TypeError"},
      {"hiring: not a dict", "worker_hiring", hire(List{"a", 1}), "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto m = build();
    m->open_mission();
    const std::string step = c.step;
    if (step != "worker_hiring") {
      // The other steps are reached by way of "bot", whose name the helpers and the valid parts of
      // the responses carry.
      m->save_proposal(proposal("bot", 1));
      m->assign_mission(proposal("bot", 1));
    }
    if (step == "fixing") to_fixing(*m);
    if (step == "reviewing") to_reviewing(*m);
    if (step == "reworking") to_reworking(*m);
    // Gives the fix cases a location that the prepared answer covers, so a check that came too
    // late would have something to store.
    if (step == "fixing") m->update({{"error_locations", List{"app/main.py"}}});
    ASSERT_EQ(m->current_step(), step);
    // No dialog is open, so a dialog made before the refusal would show.
    for (const auto& d : dialogs(*m)) {
      zelq_engine::as<zelq_engine::Document>(d)->update({{"status", "aborted"}});
    }
    const Value before = snapshot();
    const std::string got = error_of([&] { c.call(*m); });
    // Compares the kind alone, up to the first colon. "no error" has no colon and is compared
    // whole, so a call that goes through fails here as well.
    EXPECT_EQ(got.substr(0, got.find(':')), c.error) << got;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(m->current_step(), step);
  }
}

TEST_F(Workflow, OnlyTheHiredAgentAnswers) {
  auto m = hired();
  const Value before = snapshot();
  // The message names the mission, the stranger and the hired agent. An abort from the wrong agent
  // is turned away with the same words, so nobody else can end the attempt.
  EXPECT_EQ(
      error_of([&] {
        m->submit_mission(response(answer({{"Design Note", kDesign}}), "eve"));
      }),
      "ValueError: Mission proj/m1: the response's author 'eve' is not the hired agent 'bot'");
  EXPECT_EQ(
      error_of([&] {
        m->submit_mission(Dict{{"status", "abort"}, {"author", "eve"}});
      }),
      "ValueError: Mission proj/m1: the response's author 'eve' is not the hired agent 'bot'");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(m->current_step(), "working");
  // The hired agent's abort may carry its name; one without a name is the hired agent's too.
  to_fixing(*m);
  EXPECT_EQ(m->submit_fix(Dict{{"status", "abort"}, {"author", "bot"}}), Value(Dict{}));
  EXPECT_EQ(m->current_step(), "worker_hiring");
}

// ---- validation verdicts -------------------------------------------------------------------

TEST_F(Workflow, VerdictRoutes) {
  struct Case {
    const char* what;
    List reviews;
    // Read for truth as Python does: 0 and an empty text reject like false.
    Value validated;
    // Two questions are put to this value, and null answers them differently. A review is held
    // only for a real change, so null skips it; merging is left out only for a false value, so
    // null still merges.
    Value changed;
    // The accepting cases pass 5, which is no text: the message of an accepting verdict is not
    // read.
    Value message;
    std::string step;
    Strings tasks;
    Strings review_types;  // the reviews stored afterwards
    bool merged;
  };
  const Strings finished{"finished", "finished", "finished"};
  const Strings fixing{"fixing", "fixing", "fixing"};
  const Case cases[] = {
      {"reviews and changes: the first review",
       List{"style", "logic"},
       true,
       true,
       5,
       "reviewing",
       {"reviewing", "reviewing", "reviewing"},
       {"style"},
       false},
      {"reviews, no change: closed without review",
       List{"style"},
       true,
       false,
       5,
       "closed",
       finished,
       {},
       false},
      {"reviews, change unknown: closed without review, merged",
       List{"style"},
       true,
       Value(),
       5,
       "closed",
       finished,
       {},
       true},
      {"no reviews: closed and merged", List{}, true, true, 5, "closed", finished, {}, true},
      {"no reviews, no change: closed, not merged",
       List{},
       true,
       0,
       5,
       "closed",
       finished,
       {},
       false},
      {"rejected", List{"style"}, false, true, "FAIL: test_add", "fixing", fixing, {}, false},
      {"rejected by a zero", List{"style"}, 0, true, "0 passed", "fixing", fixing, {}, false},
      {"rejected by an empty text, with an empty message",
       List{"style"},
       "",
       true,
       "",
       "fixing",
       fixing,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto m = hired(with(base(), "reviews", c.reviews));
    work(*m);
    const Value retry = m->get("retry");
    const size_t mark = turns(*m).size();
    m->validate_mission(c.validated, c.changed, c.message);
    EXPECT_EQ(m->current_step(), c.step);
    EXPECT_EQ(statuses(*m), c.tasks);
    Strings types;
    for (const auto& r : reviews(*m)) types.push_back(r->get("review_type").as_text());
    EXPECT_EQ(types, c.review_types);
    // Looks in the campaign's version, where the design note can only arrive by merging.
    EXPECT_EQ(node("docs/design", "camp"), c.merged ? Value(kDesign) : Value());
    const bool rejected = c.step == "fixing";
    // A rejection costs one retry and leaves 9; an accepting verdict costs none.
    EXPECT_EQ(m->get("retry"), rejected ? Value(9) : retry);
    if (rejected) {
      expect_new_turns(*m, mark, {{"redress", "ada", 0.01, true, {}, c.message}});
      // The message has to reach the agent: it is logged as the "redress" turn and appears again
      // in the context for locating the error.
      EXPECT_EQ(m->get_error_locating_context().find("error_message")->as_text(), c.message.str());
    } else {
      expect_new_turns(*m, mark, {});
    }
    EXPECT_EQ(m->get("current_review"), Value(c.step == "reviewing" ? "style" : ""));
    expect_stored_as_in_memory(*m);
  }
}

TEST_F(Workflow, VerdictsReuseTheOpenReviewAndResetTheValidation) {
  auto m = hired(with(base(), "reviews", List{"style"}));
  work(*m);
  // Opens the review before the verdict does. The verdict must then use it, as the same review_id
  // shows, and not create a second one.
  auto early = m->get_open_review("style");
  m->validate_mission(true, true, "");
  ASSERT_EQ(reviews(*m).size(), 1u);
  EXPECT_EQ(reviews(*m)[0]->get("review_id"), early->get("review_id"));

  fresh();
  m = hired();
  work(*m);
  zelq_engine::as<zelq_engine::Document>(validation(*m))
      ->update({{"status", "failed"}, {"check_error_message", "boom"}});
  m->validate_mission(false, true, "boom");
  // The reset writes an empty message, whereas a newly made record has the field unset; the tests
  // tell the two apart.
  EXPECT_EQ(validation(*m)->get("status"), Value("validated"));
  EXPECT_EQ(validation(*m)->get("check_error_message"), Value(""));

  // Without a validation record nothing is reset, and nothing fails.
  fresh();
  m = hired();
  work(*m);
  zelq_engine::as<zelq_engine::Document>(validation(*m))->delete_();
  m->validate_mission(false, true, "again");
  EXPECT_EQ(m->current_step(), "fixing");
  EXPECT_EQ(validation(*m), nullptr);
}

// Once the retries are spent every later rejection aborts at once, and the reopening is not
// stuck on the tasks the attempt finished.
TEST_F(Workflow, ReopeningAfterFinishedTasksIsNotStuck) {
  auto m = hired(with(base(), "retry", 1));
  // Taken at the start of the first attempt, with no task finished. Each reopening must ask
  // exactly this again, which it can do only if the finished tasks were reset.
  const Value first_prompt = m->get_current_prompt();
  work(*m);
  m->validate_mission(false, true, "first");
  EXPECT_EQ(m->get("retry"), Value(0));
  m->update({{"error_locations", List{}}});
  // With no locations there is nothing to repair, so the fix completes without progress. It serves
  // here as the short way back to "validating".
  expect_submission(m->submit_fix(response("nothing to fix")), {}, false, true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(m->current_step(), "validating");
    const size_t mark = turns(*m).size();
    m->validate_mission(false, true, "not read");
    EXPECT_EQ(m->current_step(), "worker_hiring");
    EXPECT_EQ(m->get("retry"), Value(0));
    EXPECT_EQ(statuses(*m), (Strings{"opened", "opened", "opened"}));
    expect_new_turns(*m, mark, {{"question", "ada", 0.01, true, {}, first_prompt}});
    // The difficulty rises with each abort: dropping an agent of level 1 leaves 2, dropping that
    // one leaves 3. Hiring at exactly the present value works each time.
    const int level = m->get("difficulty").as_int().to_int64();
    ASSERT_TRUE(m->assign_mission(proposal("bot", level)));
    work(*m);
  }
}

// ---- error locating and fixing ------------------------------------------------------------

TEST_F(Workflow, ErrorLocating) {
  struct Case {
    const char* what;
    std::string section;  // the answer's "Code List to be fixed" section, or a whole answer
    Value returned;
    // Equal to `earlier` where the answer must leave the stored locations alone.
    Value stored;  // error_locations afterwards
    const char* error = "";
  };
  const Value earlier = List{"earlier.py"};
  // A python list is read as several locations. A json block is not: its body is taken as one
  // text, brackets included. A missing or empty section returns null, while an empty list is a
  // valid result and replaces the earlier locations.
  const Case cases[] = {
      {"a list literal, heading in lower case",
       "## code list to be fixed\n```python\n['code/app/main.py', 'app/util.py']\n```",
       List{"code/app/main.py", "app/util.py"}, List{"code/app/main.py", "app/util.py"}},
      {"no such section", "## Something else\nnothing", Value(), earlier},
      {"an empty section", "## Code List to be fixed\n", Value(), earlier},
      {"a json block is its body, one location",
       "## Code List to be fixed\n```json\n[\"a.py\"]\n```", "[\"a.py\"]\n", "[\"a.py\"]\n"},
      {"plain text, one location", "## Code List to be fixed\napp/main.py", "app/main.py",
       "app/main.py"},
      {"an empty list", "## Code List to be fixed\n```python\n[]\n```", List{}, List{}},
      {"a dict", "## Code List to be fixed\n```python\n{'a.py': 1}\n```", Value(), earlier,
       "ValueError"},
      {"an entry that is no text", "## Code List to be fixed\n```python\n['a.py', 2]\n```", Value(),
       earlier, "ValueError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto m = hired();
    to_fixing(*m);
    m->update({{"error_locations", earlier}});
    const Value before = snapshot();
    const size_t mark = turns(*m).size();
    // A non-empty text, tested by its first character, marks the cases that throw.
    if (*c.error) {
      const std::string got = error_of([&] { m->submit_error_locating(response(c.section)); });
      EXPECT_EQ(got.substr(0, got.find(':')), c.error) << got;
    } else {
      EXPECT_EQ(m->submit_error_locating(response(c.section)), c.returned);
    }
    EXPECT_EQ(m->get("error_locations"), c.stored);
    // Where the locations stay as they were, the whole storage must as well: an answer that
    // locates nothing leaves no trace.
    if (c.stored == earlier) {
      EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(turns(*m).size(), mark);
    EXPECT_EQ(m->current_step(), "fixing");
    EXPECT_EQ(statuses(*m), (Strings{"fixing", "fixing", "fixing"}));
    expect_stored_as_in_memory(*m);
  }
}

TEST_F(Workflow, Fixing) {
  // The old code has 200 characters, so a fix of 100 is exactly half and passes, and one of 99 is
  // refused as lost data.
  const std::string a200(200, 'a');
  const std::string b100(100, 'b');
  const std::string b99(99, 'b');
  const std::string lost = "Fix has lost a lot of data";
  const std::string kind = "Format or Type Error";
  const std::string unreadable = "```python\n{'a': +}\n```";
  // 15 characters and 85 more make 100. This is too long to be taken for a remark that nothing
  // needs fixing, and just long enough to pass the size check against 200, so it is stored as the
  // new code. The short remark of the case before it leaves the code as it was.
  const std::string long_words = "No fix needed: " + std::string(85, 'z');
  ASSERT_EQ(long_words.size(), 100u);
  auto code = [](const std::string& path, const std::string& fix) {
    return answer({{"Code: " + path, fix}});
  };
  struct Case {
    const char* what;
    // Given as the field may hold it: a list, a single text, or null. The code/ prefix is
    // optional, and two spellings of one path count as one location.
    Value locations;
    std::string answer;
    Dict errors;
    bool progressed;
    std::vector<std::pair<std::string, Value>> nodes;  // in the mission's version afterwards
  };
  // Three outcomes are told apart for a location: stored, refused with a message, and passed over
  // without one. Passed over are blank locations, those the answer has no section for, and those
  // it says need no fix; none of them keeps the mission in "fixing".
  const Case cases[] = {
      {"half the old size passes",
       List{"lib/plain.py"},
       code("lib/plain.py", b100),
       {},
       true,
       {{"code/lib/plain.py", b100}}},
      {"less than half is lost data",
       List{"lib/plain.py"},
       code("lib/plain.py", b99),
       {{"lib/plain.py", lost}},
       false,
       {{"code/lib/plain.py", a200}}},
      {"a fenced fix of plain code",
       List{"lib/plain.py"},
       code("lib/plain.py", "```python\n" + b100 + "\n```"),
       {},
       true,
       {{"code/lib/plain.py", b100 + "\n"}}},
      {"a fenced node keeps its fence",
       List{"code/app/main.py"},
       code("app/main.py", "```python\ndef add(a, b):\n    return b + a\n```"),
       {},
       true,
       {{"code/app/main.py", "```python\ndef add(a, b):\n    return b + a\n```"}}},
      {"a fix of another kind",
       List{"lib/image.py"},
       code("lib/image.py", "def f():\n    pass"),
       {{"lib/image.py", kind}},
       false,
       {{"code/lib/image.py", "![Image](http://ok/i.png)"}}},
      {"the Fix section when the Code section is empty",
       List{"lib/plain.py"},
       answer({{"Code: lib/plain.py", ""}, {"Fix: lib/plain.py", b100}}),
       {},
       true,
       {{"code/lib/plain.py", b100}}},
      {"with and without code/: one path",
       List{"code/lib/plain.py", "lib/plain.py"},
       code("lib/plain.py", b99),
       {{"lib/plain.py", lost}},
       false,
       {}},
      {"a location without a section is passed over",
       List{"lib/plain.py", "lib/image.py"},
       code("lib/plain.py", b100),
       {},
       true,
       {{"code/lib/image.py", "![Image](http://ok/i.png)"}}},
      {"no fix needed, short",
       List{"lib/plain.py"},
       code("lib/plain.py", "No FIX Needed here."),
       {},
       false,
       {{"code/lib/plain.py", a200}}},
      {"no fix needed, in a long text",
       List{"lib/plain.py"},
       code("lib/plain.py", long_words),
       {},
       true,
       {{"code/lib/plain.py", long_words}}},
      {"a fence that never closes",
       List{"lib/plain.py"},
       code("lib/plain.py", "```python\n" + b100),
       {{"lib/plain.py", kind}},
       false,
       {{"code/lib/plain.py", a200}}},
      {"a list literal is no code",
       List{"lib/plain.py"},
       code("lib/plain.py", "```python\n['" + b100 + "']\n```"),
       {{"lib/plain.py", kind}},
       false,
       {}},
      {"a literal that does not read",
       List{"lib/plain.py"},
       code("lib/plain.py", unreadable),
       {{"lib/plain.py", error_of([&] { Parser::parse_output(unreadable); })}},
       false,
       {}},
      {"a code file that is missing",
       List{"lib/none.py"},
       code("lib/none.py", b100),
       {{"lib/none.py", "Code file not found"}},
       false,
       {{"code/lib/none.py", Value()}}},
      {"no locations", List{}, "anything", {}, false, {}},
      {"no locations at all", Value(), "anything", {}, false, {}},
      {"blank locations are skipped",
       List{"", " \n", "lib/plain.py"},
       code("lib/plain.py", b100),
       {},
       true,
       {{"code/lib/plain.py", b100}}},
      {"one location as a text",
       "lib/plain.py",
       code("lib/plain.py", b100),
       {},
       true,
       {{"code/lib/plain.py", b100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto m = hired();
    to_fixing(*m);
    put_node("code/lib/plain.py", a200, "m1");
    put_node("code/lib/image.py", "![Image](http://ok/i.png)", "m1");
    m->update({{"error_locations", c.locations}});
    const size_t mark = turns(*m).size();
    const Value r = m->submit_fix(response(c.answer, "bot", 0.3));
    // Completion asks for the absence of errors and not for progress: the short "no fix needed"
    // answer changes nothing and still moves the mission to "validating".
    const bool completed = c.errors.empty();
    expect_submission(r, c.errors, c.progressed, completed);
    EXPECT_EQ(m->current_step(), completed ? "validating" : "fixing");
    // After an error the locations stay exactly as given, so the agent can be asked about the same
    // files again.
    EXPECT_EQ(m->get("error_locations"), completed ? Value(List{}) : c.locations);
    expect_new_turns(*m, mark,
                     {{"fix", "bot", 0.3, completed,
                       completed ? Value() : Value(compact(Value(c.errors))), Value(c.answer)}});
    for (const auto& [key, v] : c.nodes) EXPECT_EQ(node(key, "m1"), v) << key;
    EXPECT_EQ(statuses(*m), (Strings{"fixing", "fixing", "fixing"}));
    expect_stored_as_in_memory(*m);
  }
}

TEST_F(Workflow, FixingThroughThePattern) {
  // Has to come before the mission is built, so that it takes up the template with the pattern.
  use_pattern();
  auto m = hired();
  to_fixing(*m);
  // 20 characters of old code against the 15 of "short code here": more than half, so the size
  // check passes and the refusal below is the pattern's own.
  put_node("code/lib/plain.py", std::string(20, 'a'), "m1");
  m->update({{"error_locations", List{"code/lib/plain.py", "app/main.py"}}});
  // Clears the calls recorded while the mission was brought to "fixing", so the list compared
  // below holds those of the fix alone.
  HostPattern::reset();
  HostPattern::rule = [](const Value& key, const Value& v) -> std::pair<Value, std::string> {
    // The value comes back unchanged but with a message, and the message alone makes it a refusal:
    // the node keeps its old code.
    if (key == Value("lib/plain.py")) return {v, "trop peu – ✗"};
    return {Value(v.as_text() + "# checked\n"), ""};
  };
  const std::string fixed = "def add(a, b):\n    return b + a\n";
  const std::string text = answer({{"Code: lib/plain.py", "short code here"},
                                   {"Code: app/main.py", "```python\n" + fixed + "```"}});
  const Dict errors{{"lib/plain.py", "trop peu – ✗"}};
  expect_submission(m->submit_fix(response(text)), errors, true, false);
  // The pattern sees paths without code/, in the order of the locations, and the code without its
  // fence.
  EXPECT_EQ(HostPattern::calls,
            (List{List{"lib/plain.py", "short code here"}, List{"app/main.py", fixed}}));
  EXPECT_EQ(node("code/lib/plain.py", "m1"), Value(std::string(20, 'a')));
  // What the pattern appended stands inside the fence, because the fence is put back around the
  // value it returned.
  EXPECT_EQ(node("code/app/main.py", "m1"), Value("```python\n" + fixed + "# checked\n```"));
  const Value error_msg = turns(*m).back()->get("error_msg");
  EXPECT_EQ(error_msg, Value(compact(Value(errors))));
  EXPECT_NE(error_msg.as_text().find("\\u2013"), std::string::npos) << error_msg.as_text();
  // Both locations remain although one file was already fixed. The same answer is sent again below
  // and covers both once more.
  EXPECT_EQ(m->get("error_locations"), Value(List{"code/lib/plain.py", "app/main.py"}));
  EXPECT_EQ(m->current_step(), "fixing");
  // Accepted at last: the pattern is applied on the way to validation.
  HostPattern::rule = nullptr;
  // Applying belongs to completion: the refused fix before this line is not counted, and the
  // accepted one must add exactly 1.
  const int applied = HostPattern::applied;
  expect_submission(m->submit_fix(response(text)), {}, true, true);
  EXPECT_EQ(HostPattern::applied, applied + 1);
  EXPECT_EQ(m->current_step(), "validating");
}

// The mission's own code results are fenced blocks; a fix of one compares and stores the code
// inside the fence.
TEST_F(Workflow, FencedCodeNodeCanBeFixed) {
  auto m = hired();
  to_fixing(*m);
  m->update({{"error_locations", List{"app/main.py"}}});
  ASSERT_EQ(node("code/app/main.py", "m1"), Value(kCode));
  // No fence and no final newline. The node gets its python fence back, with a line break before
  // the closing one.
  const std::string fixed = "def add(a, b):\n    return int(a) + int(b)";
  expect_submission(m->submit_fix(response(answer({{"Fix: app/main.py", fixed}}))), {}, true, true);
  EXPECT_EQ(node("code/app/main.py", "m1"), Value("```python\n" + fixed + "\n```"));
}

// A mission without pattern takes a fix that passed its checks as it is.
TEST_F(Workflow, FixWithoutPatternIsAccepted) {
  auto m = hired();
  to_fixing(*m);
  // Guards the point of the test: should the fixture's template gain a pattern, this case would no
  // longer cover a mission without one.
  ASSERT_TRUE(m->get("pattern").is_null());
  m->update({{"error_locations", List{"app/main.py"}}});
  const std::string fixed = "def add(a, b):\n    return a + b  # unchanged\n";
  expect_submission(m->submit_fix(response(answer({{"Code: app/main.py", fixed}}))), {}, true,
                    true);
  // This code ended with a newline, the one in the test above did not, and both are stored with a
  // single line break before the closing fence.
  EXPECT_EQ(node("code/app/main.py", "m1"),
            Value("```python\n" + fixed.substr(0, fixed.size() - 1) + "\n```"));
}

// A result that opens a fence and never closes it is kept as given, not stored as nothing.
TEST_F(Workflow, UnclosedFenceIsStoredAsGiven) {
  auto m = hired();
  expect_submission(m->submit_mission(response(answer({{"Design Note", "```\nnever closed"}}))), {},
                    true, false);
  EXPECT_EQ(node("docs/design", "m1"), Value("```\nnever closed"));
}

// Error locations that no fix could read are refused before anything is stored.
TEST_F(Workflow, UnreadableErrorLocationsAreRefused) {
  auto m = hired();
  to_fixing(*m);
  for (const Value& locations :
       {Value(Dict{{"app/main.py", 1}}), Value(List{"app/main.py", 3}), Value(7)}) {
    SCOPED_TRACE(locations.repr());
    // Written straight into the field, as a host could do; submit_error_locating would refuse a
    // dict or a list with a number in it. The fix has to check the locations for itself.
    m->update({{"error_locations", locations}});
    const Value before = snapshot();
    const std::string got = error_of([&] {
      m->submit_fix(response(answer({{"Code: app/main.py", "def add(a, b):\n    return b + a"}})));
    });
    EXPECT_EQ(got.rfind("ValueError: ", 0), 0u) << got;
    EXPECT_EQ(snapshot(), before);
  }
}

// ---- review rounds ------------------------------------------------------------------------

TEST_F(Workflow, OpenReviewIsFoundOrCreatedOnce) {
  write("missions/mixed.json", R"({"domain": "dev", "skill": "python", "reviews": ["style"],
    "tasks": [{"name": "design_note", "target": "docs/design"},
              {"name": "draw", "target": "img/a", "output_type": "image", "output_format": "url"},
              {"name": "write_code", "target": "code/app/main.py"}]})");
  auto m = build(with(base(), "mission_type", "mixed"));
  auto first = m->get_open_review("style");
  auto stored = reviews(*m);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->get("target"), Value("proj"));
  EXPECT_EQ(stored[0]->get("campaign"), Value("camp"));
  EXPECT_EQ(stored[0]->get("mission"), Value("m1"));
  EXPECT_EQ(stored[0]->get("review_type"), Value("style"));
  EXPECT_EQ(stored[0]->get("review_id").as_text().size(), 36u);
  EXPECT_EQ(stored[0]->get("status"), Value("initial"));
  EXPECT_FALSE(stored[0]->is_set("reviewer"));
  List titles;
  for (const Value& rt : stored[0]->get("tasks").as_list()) {
    auto r = rt.object_as<Record>();
    EXPECT_EQ(r->get("passed"), Value(false));
    EXPECT_EQ(r->get("review_count"), Value(0));
    titles.push_back(r->get("title"));
  }
  // The review is built from the mission's tasks, one entry for each whose result can be reviewed,
  // so the drawing between the two texts is left out.
  EXPECT_EQ(titles, (List{"Design Note", "Write Code"})) << "an image is not reviewable";
  const Value before = snapshot();
  EXPECT_EQ(m->get_open_review("style")->get("review_id"), first->get("review_id"));
  EXPECT_EQ(snapshot(), before);

  // Of two open reviews of a type the older one is open; an approved one never again.
  zelq_engine::make<Review>({{"target", "proj"},
                             {"campaign", "camp"},
                             {"mission", "m1"},
                             {"review_id", "second"},
                             {"review_type", "style"}})
      ->save();
  EXPECT_EQ(m->get_open_review("style")->get("review_id"), first->get("review_id"));
  first->update({{"status", "approved"}});
  // With the first review approved, the next one of that type in storage becomes the open one.
  EXPECT_EQ(m->get_open_review("style")->get("review_id"), Value("second"));

  // Handed to one reviewer once.
  EXPECT_TRUE(m->assign_review("style", "rev"));
  // The second reviewer is refused by return value and not by an error, and the review keeps the
  // first one.
  EXPECT_FALSE(m->assign_review("style", "other"));
  EXPECT_EQ(m->get_open_review("style")->get("reviewer"), Value("rev"));
  EXPECT_EQ(m->get_open_review("style")->get("status"), Value("opened"));
}

TEST_F(Workflow, NoReviewSettings) {
  auto m = hired(with(base(), "reviews", List{}));
  work(*m);
  // Set by hand, since a mission without reviews closes on an accepting verdict and would not get
  // to this step by itself.
  m->update({{"current_step", "reviewing"}});
  const Value before = snapshot();
  const std::string refused = "AssertionError: Current mission proj/m1 has no review settings";
  EXPECT_EQ(error_of([&] { m->get_open_review("style"); }), refused);
  EXPECT_EQ(error_of([&] { m->assign_review("style", "rev"); }), refused);
  EXPECT_EQ(error_of([&] { m->submit_review("style", true, "", response("ok")); }), refused);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Workflow, NextReviewTypeFollowsTheLastOccurrence) {
  // The type approved, which need not be the mission's current one: its review is then created on
  // the spot, after that of X.
  struct Case {
    const char* approved;
    Strings reviews;   // type:status of the stored reviews afterwards
    const char* next;  // "" when the mission closes
  };
  // In the list X, Y, X, Z the search starts after the last place of the approved type: X stands
  // last at index 2, so Z follows and the second round of X is skipped. Y leads to the X at index
  // 2, Z has nothing after it and closes the mission, and W, which is not in the list, leads to
  // the first entry.
  const Case cases[] = {
      {"X", {"X:approved", "Z:initial"}, "Z"},
      {"Y", {"X:initial", "Y:approved"}, "X"},
      {"Z", {"X:initial", "Z:approved"}, ""},
      {"W", {"X:initial", "W:approved"}, "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approved);
    fresh();
    auto m = hired(with(base(), "reviews", List{"X", "Y", "X", "Z"}));
    to_reviewing(*m);
    m->submit_review(c.approved, true, "", response("ok"));
    Strings got;
    for (const auto& r : reviews(*m)) {
      got.push_back(r->get("review_type").as_text() + ":" + r->get("status").as_text());
    }
    EXPECT_EQ(got, c.reviews);
    EXPECT_EQ(m->current_step(), *c.next ? "reviewing" : "closed");
    EXPECT_EQ(m->get("current_review"), Value(c.next));
  }
}

TEST_F(Workflow, ReviewVerdicts) {
  write("missions/mixed.json", R"({"domain": "dev", "skill": "python", "reviews": ["style"],
    "tasks": [{"name": "design_note", "target": "docs/design"},
              {"name": "draw", "target": "img/a", "output_type": "image", "output_format": "url"}]})");
  struct Case {
    const char* what;
    // Read for truth: "yes" approves, while 0 and null reject.
    Value approved;
    Value task_list;
    int retry;
    std::string step;
    Strings tasks;
    List review_tasks;  // [title, passed, review_count] after the verdict
    Strings review;     // status of the review; none when it was deleted
    Strings turns;
  };
  // The selection works by title on the tasks of the review. One that matches nothing approves
  // nothing, and the review stays open; on a rejection it still costs a retry and leads to
  // "reworking", with no task sent back. Naming the image has no effect, since it is not part of
  // the review.
  const Case cases[] = {
      {"approving a selection",
       true,
       List{"Design Note"},
       3,
       "closed",
       {"reviewing", "reviewing"},
       List{List{"Design Note", true, 0}},
       {"approved"},
       {"review"}},
      {"approving a selection that matches nothing",
       "yes",
       List{"nothing"},
       3,
       "reviewing",
       {"reviewing", "reviewing"},
       List{List{"Design Note", false, 0}},
       {"initial"},
       {"review"}},
      {"rejecting, the image named too",
       false,
       List{"Design Note", "Draw"},
       1,
       "reworking",
       {"reworking", "reworked"},
       List{List{"Design Note", false, 1}},
       {"initial"},
       {"review", "guidance"}},
      {"rejecting a selection that matches nothing",
       0,
       List{"nothing"},
       3,
       "reworking",
       {"reworked", "reworked"},
       List{List{"Design Note", false, 0}},
       {"initial"},
       {"review", "guidance"}},
      {"rejecting with no retry left",
       Value(),
       List{},
       0,
       "worker_hiring",
       {"opened", "opened"},
       List{},
       {},
       {"review", "question"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto m = hired(with(base(), "mission_type", "mixed"));
    m->submit_mission(
        response(answer({{"Design Note", kDesign}, {"Draw", "![Image](http://ok/a.png)"}})));
    m->validate_mission(true, true, "");
    ASSERT_EQ(m->current_step(), "reviewing");
    m->update({{"retry", c.retry}});
    const size_t mark = turns(*m).size();
    m->submit_review("style", c.approved, "Say more.", response("verdict", "x", 0.7), c.task_list);
    EXPECT_EQ(m->current_step(), c.step);
    EXPECT_EQ(statuses(*m), c.tasks);
    EXPECT_EQ(record_statuses(reviews(*m)), c.review);
    // The last case deletes its review, and without this guard stored[0] would read from an empty
    // list.
    if (!c.review.empty()) {
      List got;
      const auto stored = reviews(*m);
      for (const Value& rt : stored[0]->get("tasks").as_list()) {
        auto r = rt.object_as<Record>();
        got.push_back(List{r->get("title"), r->get("passed"), r->get("review_count")});
      }
      EXPECT_EQ(got, c.review_tasks);
    }
    auto all = turns(*m);
    ASSERT_EQ(all.size(), mark + c.turns.size());
    // Never assigned: the review turn has no author.
    expect_turn(*all[mark], *m, {"review", Value(), 0.7, true, {}, "verdict"});
    // Separates a rejection that leads to a rework, which adds guidance and takes a retry, from an
    // abort, whose second turn is the question of the reopening and which takes none.
    if (c.turns.size() > 1 && c.turns[1] == "guidance") {
      expect_turn(*all[mark + 1], *m, {"guidance", "ada", 0.0, true, {}, "Say more."});
      EXPECT_EQ(m->get("retry"), Value(c.retry - 1));
      // The guidance is not just logged; it is also what the agent finds in the context for its
      // rework.
      EXPECT_EQ(m->get_reworking_context().find("message")->as_text(), "Say more.");
    } else {
      EXPECT_EQ(m->get("retry"), Value(c.retry));
    }
    EXPECT_EQ(m->get("current_review"), Value(c.step == "reviewing" ? "style" : ""));
    expect_stored_as_in_memory(*m);
  }
}

// The reviews are marked aborted before the reopening and deleted after it: a reopening that
// fails leaves them aborted, with the dialog aborted and the mission in "initial".
TEST_F(Workflow, FailedReopeningAfterARejectedReview) {
  auto m = hired(with(base(), "reviews", List{"style", "logic"}));
  to_reviewing(*m);
  m->submit_review("style", true, "", response("ok"));
  m->update({{"retry", 0}});
  // Broken only now, after the first opening has succeeded, so it is the reopening that cannot
  // build its prompt.
  write("skills/dev/python.bio", "{% if %}");
  EXPECT_EQ(error_of([&] {
              m->submit_review("logic", false, "", response("no"));
            }).rfind("TemplateSyntaxError", 0),
            0u);
  // The approved review is marked as well as the rejected one: an abort throws away all reviews of
  // the attempt.
  EXPECT_EQ(record_statuses(reviews(*m)), (Strings{"aborted", "aborted"}));
  EXPECT_EQ(record_statuses(dialogs(*m)), (Strings{"aborted", "opened"}));
  EXPECT_EQ(turn_types(*m).back(), "review");
  auto stored = reload(*m);
  EXPECT_EQ(stored->current_step(), "initial");
  // The dropped agent had level 1, so the difficulty is already 2. A new opening goes on from
  // there and does not repeat the abort.
  EXPECT_EQ(stored->get("difficulty"), Value(2));
  EXPECT_EQ(stored->get("assigned_agent"), Value(""));
  EXPECT_EQ(stored->get("current_review"), Value(""));
  expect_stored_as_in_memory(*m);
}

// ---- rework -------------------------------------------------------------------------------

TEST_F(Road, Rework) {
  auto m = hired();
  // A null list sends all three tasks back, so the rework can be delivered in two parts.
  to_reworking(*m, Value());
  const std::string partial = answer({{"Design Note", "New note."}, {"Write Code", kCode}});
  // The design note was accepted in the first part. Its section here must be ignored, and the node
  // keeps "New note.".
  const std::string rest = answer({{"Write Tests", kTests}, {"Design Note", "not again"}});
  walk(*m,
       {
           {"a rework missing one section",
            [&](Mission& m) {
              expect_submission(m.submit_rework(response(partial)),
                                {{"write_tests", "Section not found"}}, true, false);
            },
            "reworking",
            {"reworked", "reworked", "reworking"},
            {{"rework", "bot", 0.5, false, {}, Value(partial)}},
            {},
            {"initial"},
            {{"docs/design", "New note."}}},
           {"the rest, a status other than abort",
            [&](Mission& m) {
              // "aborted" is not "abort", so the response is read as an answer. It names no cost,
              // and the turn records 0.0.
              expect_submission(
                  m.submit_rework(Dict{{"status", "aborted"}, {"result", rest}, {"author", "bot"}}),
                  {}, true, true);
            },
            "validating",
            {"reworked", "reworked", "reworked"},
            {{"rework", "bot", 0.0, true, {}, Value(rest)}},
            {},
            {"initial"},
            {{"docs/design", "New note."}, {"code/tests/test_main.py", kTests}}},
       });
}

TEST_F(Workflow, ReworkCases) {
  struct Case {
    const char* what;
    std::string tasks;
    // Decides what is sent back: null means all tasks, a list that matches no title means none,
    // and a rework with nothing to do completes at once.
    Value task_list;
    std::string answer;
    Dict errors;
    bool progressed;
    bool completed;
  };
  const Case cases[] = {
      {"nothing sent back",
       R"([{"name": "a", "target": "docs/a"}, {"name": "b", "target": "docs/b"}])",
       List{"nothing"},
       "anything",
       {},
       false,
       true},
      {"one task: the whole answer",
       R"([{"name": "solo", "target": "docs/solo"}])",
       Value(),
       "the whole answer",
       {},
       true,
       true},
      {"a shared name: the later message, once",
       R"([{"name": "part", "sub_name": "one", "target": "docs/one"},
           {"name": "part", "sub_name": "two", "target": "docs/two"}])",
       Value(),
       "nothing",
       {{"part", "Section not found"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    mission_template("case", c.tasks, R"("reviews": ["r"], )");
    auto m = hired(with(base(), "mission_type", "case"));
    std::vector<std::pair<std::string, std::string>> sections;
    // Headings are taken from the tasks themselves, so the first answer fits any of the task
    // lists, titles with a sub_name included.
    for (const auto& t : m->task_list()) sections.emplace_back(t->title().str(), "first");
    m->submit_mission(response(answer(sections)));
    m->validate_mission(true, true, "");
    m->submit_review("r", false, "again", response("no"), c.task_list);
    ASSERT_EQ(m->current_step(), "reworking");
    expect_submission(m->submit_rework(response(c.answer)), c.errors, c.progressed, c.completed);
    EXPECT_EQ(m->current_step(), c.completed ? "validating" : "reworking");
    expect_stored_as_in_memory(*m);
  }
  // The last case failed to deliver its sections, and the result of the first round is still in
  // place: a missing section does not clear a node.
  EXPECT_EQ(node("docs/one", "m1"), Value("first"));
}

// ---- closing ------------------------------------------------------------------------------

TEST_F(Workflow, Closing) {
  struct Case {
    const char* what;
    Value campaign;
    Value changed;
    bool merged;
  };
  // False, 0, an empty text and an empty list leave the work unmerged; null does not count among
  // them and merges. A mission without campaign merges into the version named by the empty text.
  const Case cases[] = {
      {"unchanged", "camp", false, false},
      {"unchanged by a zero", "camp", 0, false},
      {"unchanged by an empty text", "camp", "", false},
      {"changed", "camp", true, true},
      {"changed by a text", "camp", "yes", true},
      {"null counts as changed", "camp", Value(), true},
      {"no campaign, changed", "", true, true},
      {"no campaign, unchanged", "", List{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    auto m = hired(with(base(), "campaign", c.campaign));
    m->submit_mission(response(answer({{"Design Note", kDesign}})));
    put_node("workspace/scratch", "temporary", "m1");
    // Set so that the closing has something to clear.
    m->update({{"current_review", "style"}});
    const Value dialogs_before = Value(List{dialogs(*m)[0]->to_dict()});
    const size_t turns_before = turns(*m).size();
    m->close_mission(c.changed);
    const std::string campaign = c.campaign.as_text();
    // The mission's version is dropped whether or not it was merged first; without a merge the
    // work in it is gone.
    EXPECT_TRUE(KnowledgeNode::objects({{"target", "proj"}, {"version", "m1"}}).empty());
    EXPECT_EQ(node("docs/design", campaign), c.merged ? Value(kDesign) : Value());
    // Scratch nodes of a mission without campaign never reach the shared version.
    const bool scratch = c.merged && !campaign.empty();
    EXPECT_EQ(node("workspace/scratch", campaign), scratch ? Value("temporary") : Value());
    EXPECT_EQ(validation(*m), nullptr);
    EXPECT_EQ(m->get("status"), Value("closed"));
    EXPECT_EQ(m->current_step(), "closed");
    EXPECT_EQ(m->get("validated"), Value(true));
    EXPECT_EQ(m->get("current_review"), Value(""));
    // Closing changes no task, dialog or turn.
    EXPECT_EQ(statuses(*m), (Strings{"finished", "opened", "opened"}));
    EXPECT_EQ(Value(List{dialogs(*m)[0]->to_dict()}), dialogs_before);
    EXPECT_EQ(turns(*m).size(), turns_before);
    expect_stored_as_in_memory(*m);
  }
}

TEST_F(Workflow, AfterClosing) {
  auto m = hired();
  m->close_mission(true);
  // A second closing runs the knowledge calls again.
  put_node("docs/late", "late", "m1");
  m->close_mission(true);
  EXPECT_EQ(node("docs/late", "camp"), Value("late"));
  EXPECT_TRUE(KnowledgeNode::objects({{"target", "proj"}, {"version", "m1"}}).empty());
  EXPECT_EQ(m->current_step(), "closed");
  const Value before = snapshot();
  EXPECT_EQ(error_of([&] { m->abort_mission(); }),
            "ValueError: Mission is closed, no more open dialog");
  // An abort is no way round the step check: the closed step refuses before the response is looked
  // at.
  EXPECT_EQ(error_of([&] { m->submit_rework(aborting()); }),
            "AssertionError: proj/m1/closed: wrong state");
  EXPECT_EQ(snapshot(), before);
}

// ---- mended faults with no table of their own ----------------------------------------------

// An abort with no hired agent is refused before anything changes: the dialog stays open.
TEST_F(Workflow, AbortWithoutHiredAgentIsRefused) {
  struct Case {
    const char* what;
    const char* step;  // set by hand after the opening; "" for an unopened mission
    std::function<void(Mission&)> abort;
  };
  const Case cases[] = {
      {"host, never opened", "", [](Mission& m) { m.abort_mission(); }},
      {"host, before hiring", "worker_hiring", [](Mission& m) { m.abort_mission(); }},
      {"agent's response", "working", [](Mission& m) { m.submit_mission(aborting()); }},
      {"rejected verdict", "validating", [](Mission& m) { m.validate_mission(false, true, "x"); }},
      {"rejected review", "reviewing",
       [](Mission& m) { m.submit_review("style", false, "x", response("no")); }},
      {"agent's fix response", "fixing", [](Mission& m) { m.submit_fix(aborting()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // With no retry from the start, a rejecting verdict or review takes the abort path at once,
    // where the missing agent must be noticed.
    auto m = build(with(base(), "retry", 0));
    if (*c.step) {
      m->open_mission();
      // Jumps over assign_mission, the call that would have named an agent.
      m->update({{"current_step", c.step}});
    }
    const Value before = snapshot();
    EXPECT_EQ(error_of([&] { c.abort(*m); }),
              "ValueError: Mission proj/m1: no agent was hired in this attempt");
    EXPECT_EQ(snapshot(), before);
    // An unopened mission must not have gained a dialog, and an opened one must keep its dialog
    // open and not aborted.
    EXPECT_EQ(record_statuses(dialogs(*m)), *c.step ? Strings{"opened"} : Strings{});
  }
}

// The mission's knowledge version is named after it and dropped at every opening.
TEST_F(Workflow, OpeningRefusesNamesThatWouldDropOtherKnowledge) {
  struct Case {
    Value name;
    Value campaign;
    std::string message;
  };
  const Case cases[] = {
      {"", "camp",
       "ValueError: Mission proj/: the name '' must be a non-empty text other than the campaign "
       "'camp'"},
      {"camp", "camp",
       "ValueError: Mission proj/camp: the name 'camp' must be a non-empty text other than the "
       "campaign 'camp'"},
      {"", "",
       "ValueError: Mission proj/: the name '' must be a non-empty text other than the campaign "
       "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.repr() + " in " + c.campaign.repr());
    fresh();
    // The knowledge at stake: a mission named like its campaign would drop the version this node
    // lies in. The equal snapshots below show that the node is still there.
    put_node("docs/shared", "shared", c.campaign.as_text());
    // Building such a mission is allowed; the name is refused when it is opened, before the
    // version is renewed.
    auto m = build(with(with(base(), "name", c.name), "campaign", c.campaign));
    const Value before = snapshot();
    EXPECT_EQ(error_of([&] { m->open_mission(); }), c.message);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(m->current_step(), "initial");
  }
}

}  // namespace
}  // namespace zelq_quelmor::testing
