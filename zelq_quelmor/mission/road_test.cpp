// One mission driven along the whole road on a file database, then every stored record checked.
#include <string>
#include <vector>

#include "value/json.hpp"
#include "zelq_quelmor/mission/testing/mission_fixture.hpp"

namespace zelq_quelmor::testing {
namespace {

using value::Dict;
using value::List;
using value::Value;

// Runs the mission fixture on a database kept in a file under root_, so that the test can open the
// same path again near its end and read the records back.
class Road : public MissionFixture {
 protected:
  std::string database() override { return (root_ / "records.sqlite").string(); }
};

// The level is what assign_mission weighs against the mission's difficulty: at difficulty 1, level
// 0 is refused and level 1 accepted; at difficulty 2, level 1 is refused and level 3 accepted.
Value proposal(const char* name, int level) {
  return Dict{{"name", name}, {"level", level}};
}

TEST_F(Road, FromOpeningToClosing) {
  write("reviews/logic.json",
        R"({"tasks": [{"type": "task", "name": "style_check"}], "skill": "", "pass_criteria": 1})");
  put_node("docs/readme", "The campaign's own node.", "camp");
  zelq_engine::Kwargs kw = base();
  // The order matters: the style review comes up first, and logic becomes current only once style
  // has approved.
  kw.set("reviews", List{"style", "logic"});
  kw.set("difficulty", 1);
  auto m = build(kw);

  m->open_mission();
  EXPECT_EQ(m->current_step(), "worker_hiring");
  // Once the mission is open, a node put under the campaign version can be read under the
  // mission's own version, m1.
  EXPECT_EQ(node("docs/readme", "m1"), Value("The campaign's own node."));
  m->save_proposal(proposal("weak", 0));
  m->save_proposal(proposal("first", 1));
  EXPECT_EQ(m->load_proposal(), (List{proposal("weak", 0), proposal("first", 1)}));
  EXPECT_FALSE(m->assign_mission(proposal("weak", 0)));
  // An ASSERT, because every later round needs an assigned agent.
  ASSERT_TRUE(m->assign_mission(proposal("first", 1)));
  EXPECT_EQ(m->current_step(), "working");

  // A round whose answer misses its section, then the same round answered.
  Dict r = m->submit_mission(response("no heading at all", "first"));
  // Errors are keyed by the node-style name design_note, while the message quotes the heading
  // Design Note. A failed round does not progress, so the same step can be submitted again.
  EXPECT_EQ(Value(r), Value(Dict{{"errors", Dict{{"design_note", "Section Design Note not found"}}},
                                 {"progressed", false},
                                 {"completed", false}}));
  r = m->submit_mission(response(answer({{"Design Note", kDesign}}), "first"));
  // Progressed but not completed, since the code and tests rounds are still to come.
  EXPECT_EQ(Value(r), Value(Dict{{"errors", Dict{}}, {"progressed", true}, {"completed", false}}));
  EXPECT_EQ(node("docs/design", "m1"), Value(kDesign));

  // The first agent gives up in its second round: a stronger one is needed.
  EXPECT_EQ(m->submit_mission(Dict{{"status", "abort"}}), Value(Dict{}));
  EXPECT_EQ(m->current_step(), "worker_hiring");
  // The difficulty rises from 1 to 2, which is why the level 1 agent is refused below.
  EXPECT_EQ(m->get("difficulty"), Value(2));
  EXPECT_TRUE(node("docs/design", "m1").is_null()) << "a reopening starts from the campaign";
  EXPECT_EQ(statuses(*m), (std::vector<std::string>{"opened", "opened", "opened"}));
  EXPECT_FALSE(m->assign_mission(proposal("first", 1)));
  m->save_proposal(proposal("second", 3));
  ASSERT_TRUE(m->assign_mission(proposal("second", 3)));

  // The parts must come in this order, and design is answered again because the reopening dropped
  // the first agent's note.
  for (const char* part : {"design", "code", "tests"}) {
    std::string text = part == std::string("design") ? answer({{"Design Note", kDesign}})
                       : part == std::string("code") ? answer({{"Write Code", kCode}})
                                                     : answer({{"Write Tests", kTests}});
    r = m->submit_mission(response(text, "second"));
    EXPECT_TRUE(r.find("errors")->as_dict().empty()) << part;
  }
  // Here r still holds the result of the last round, so completion is checked after the tests were
  // answered.
  EXPECT_EQ(r.find("completed")->as_bool(), true);
  EXPECT_EQ(m->current_step(), "validating");

  // Rejected: locate the fault and fix it.
  m->validate_mission(false, true, "FAIL: test_add");
  EXPECT_EQ(m->current_step(), "fixing");
  EXPECT_EQ(m->get("retry"), Value(9));
  EXPECT_EQ(m->get_error_locating_context().find("error_message")->as_text(), "FAIL: test_add");
  Value located = m->submit_error_locating(response(
      answer({{"Code List to be fixed", "```python\n['code/app/main.py']\n```"}}), "second"));
  EXPECT_EQ(located, Value(List{"code/app/main.py"}));
  Dict fixing = m->get_fixing_context();
  // The title swaps the leading code/ of the located path for a "Code: " prefix, and the fix must
  // be answered under that very heading.
  EXPECT_EQ(Value(fixing.find("code_context")->as_list()[0].as_dict().find("title")->as_text()),
            Value("Code: app/main.py"));
  const std::string fixed = "def add(a, b):\n    return int(a) + int(b)\n";
  r = m->submit_fix(
      response(answer({{"Code: app/main.py", "```python\n" + fixed + "```"}}), "second"));
  EXPECT_EQ(Value(r), Value(Dict{{"errors", Dict{}}, {"progressed", true}, {"completed", true}}));
  // The node keeps the Python fence around the code, just as it was answered.
  EXPECT_EQ(node("code/app/main.py", "m1"), Value("```python\n" + fixed + "```"));
  EXPECT_EQ(m->get("error_locations"), Value(List{}));

  // Accepted: the style review sends the code back once.
  m->validate_mission(true, true, "");
  EXPECT_EQ(m->current_step(), "reviewing");
  EXPECT_EQ(m->get("current_review"), Value("style"));
  EXPECT_TRUE(m->assign_review("style", "rev"));
  // The review is already held by rev, so a second reviewer is turned away.
  EXPECT_FALSE(m->assign_review("style", "other"));
  Dict review_context = m->get_review_context("style");
  EXPECT_EQ(review_context.find("results")->as_list().size(), 3u);
  m->submit_review("style", false, "Name the parameters x and y.", response("reject", "rev"),
                   List{"Write Code"});
  EXPECT_EQ(m->current_step(), "reworking");
  // Only Write Code was named in the rejection, so the middle task alone waits for rework and one
  // rework round completes the mission again.
  EXPECT_EQ(statuses(*m), (std::vector<std::string>{"reworked", "reworking", "reworked"}));
  Dict rework = m->get_reworking_context();
  EXPECT_EQ(*rework.find("message"), Value("Name the parameters x and y."));
  const std::string reworked = "```python\ndef add(x, y):\n    return int(x) + int(y)\n```";
  r = m->submit_rework(response(answer({{"Write Code", reworked}}), "second"));
  EXPECT_EQ(Value(r), Value(Dict{{"errors", Dict{}}, {"progressed", true}, {"completed", true}}));
  m->validate_mission(true, true, "");
  List counts;
  // Kept in a named variable because the loop reaches into it through find, and a temporary in a
  // range expression may be destroyed before the first pass.
  const Dict again = m->get_review_context("style");
  for (const Value& item : again.find("results")->as_list()) {
    counts.push_back(*item.as_dict().find("review_count"));
  }
  EXPECT_EQ(counts, (List{0, 1, 0})) << "the same review, judged on";
  m->submit_review("style", true, "", response("ok"));
  EXPECT_EQ(m->get("current_review"), Value("logic"));
  m->submit_review("logic", true, "", Dict{});
  EXPECT_EQ(m->current_step(), "closed");

  // Everything as stored.
  zelq_engine::open_database(database());
  auto stored = reload(*m);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->get("status"), Value("closed"));
  EXPECT_EQ(stored->get("validated"), Value(true));
  // One less than the 9 seen after the failed validation; the style rejection is the only setback
  // in between.
  EXPECT_EQ(stored->get("retry"), Value(8));
  EXPECT_EQ(stored->get("difficulty"), Value(2));
  EXPECT_EQ(stored->get("assigned_agent"), Value("second"));
  EXPECT_EQ(node("docs/design", "camp"), Value(kDesign));
  // The campaign receives the last version of the code, after both the fix and the rework, and the
  // m1 nodes are gone once the mission has closed.
  EXPECT_EQ(node("code/app/main.py", "camp"), Value(reworked));
  EXPECT_EQ(node("code/tests/test_main.py", "camp"), Value(kTests));
  EXPECT_EQ(node("docs/readme", "camp"), Value("The campaign's own node."));
  EXPECT_TRUE(KnowledgeNode::objects({{"target", "proj"}, {"version", "m1"}}).empty());
  EXPECT_TRUE(Validation::info().objects({{"target", "proj"}}).empty());
  auto reviews = Review::info().objects({{"target", "proj"}, {"mission", "m1"}});
  // The size is asserted first because reviews[0] is read below.
  ASSERT_EQ(reviews.size(), 2u);
  for (const auto& review : reviews) EXPECT_EQ(review->get("status"), Value("approved"));
  EXPECT_EQ(reviews[0]->get("reviewer"), Value("rev"));

  // There is one dialog for each agent that was assigned. Closing the mission leaves the second
  // one opened.
  auto ds = dialogs(*stored);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0]->get("status"), Value("aborted"));
  EXPECT_EQ(ds[0]->get("agent_level"), Value(1));
  EXPECT_EQ(ds[1]->get("status"), Value("opened"));
  EXPECT_EQ(ds[1]->get("assigned_agent"), Value("second"));
  // Each opening adds a question. Refused assignments, the abort and the validations leave no
  // turn, while locating the error is stored as redress and the rejected review is followed by
  // guidance.
  EXPECT_EQ(
      turn_types(*stored),
      (std::vector<std::string>{"question", "proposal", "proposal", "answer", "answer", "question",
                                "proposal", "answer", "answer", "answer", "redress", "fix",
                                "review", "guidance", "rework", "review", "review"}));
  auto all = turns(*stored);
  // Turn 3 is the answer without a heading: it is kept as invalid, with its errors dumped as JSON
  // text, and its cost still counts.
  EXPECT_EQ(all[3]->get("valid"), Value(false));
  EXPECT_EQ(all[3]->get("error_msg"),
            Value(value::json::dump(Dict{{"design_note", "Section Design Note not found"}})));
  EXPECT_EQ(all[3]->get("cost"), Value(0.5));
  EXPECT_EQ(all[0]->get("cost"), Value(0.01));
  // Turn 13 is the guidance after the style rejection; it carries no cost, and the review before
  // it, turn 12, is credited to the reviewer.
  EXPECT_EQ(all[13]->get("author"), Value("ada"));
  EXPECT_EQ(all[13]->get("cost"), Value(0.0));
  EXPECT_EQ(all[12]->get("author"), Value("rev"));
}

}  // namespace
}  // namespace zelq_quelmor::testing
