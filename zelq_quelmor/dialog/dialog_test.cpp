/*
 * Checks the dialog record classes in two ways. One test walks a table of expected declarations
 * and compares each class with it, without touching a database. The others derive from a fixture
 * that opens an in-memory database, then build, save, load, query, update and delete records to
 * pin down defaults, exact integers, replacement by key, creation order, embedded tasks and the
 * check of choices. Small helpers return the key values, so the same keywords both build a record
 * and load it back.
 */
#include "zelq_quelmor/dialog/dialog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "value/error.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_engine/testing/declarations.hpp"

namespace zelq_quelmor {
namespace {

using zelq_engine::ClassInfo;
using zelq_engine::Kwargs;

using zelq_engine::testing::FieldSpec;

// One expected class declaration. The rows fill it by position, so the order of these members
// matters. info is a function pointer, so the table can be made without building a class; that
// happens when the test calls it.
struct ClassSpec {
  const ClassInfo& (*info)();
  std::string name;
  std::string base;  // "Document" or "EmbeddedDocument"
  std::string doc;
  std::vector<std::string> key_fields;
  std::vector<FieldSpec> fields;
};

// Spelled out independently of the declaration, so that an accidental change to the choices there
// is noticed. The list also drives the loop that saves a turn of each type.
const std::vector<std::string> kTurnTypes = {"question", "proposal", "answer",   "redress",
                                             "fix",      "review",   "guidance", "rework"};
const char* const kTarget = "Target name of a campaign to change, like Project/Group";

// Each field row gives name, field class, value type, description and default, then optionally the
// required flag and the choices. std::nullopt means that no default is declared, which differs
// from a default that happens to be false or 0. Rows with choices must write the flag out as false
// to reach the last position. A field added to a class needs its row here.
std::vector<ClassSpec> class_specs() {
  return {
      {&Turn::info,
       "Turn",
       "Document",
       "A turn is simply a record of a dialog",
       {"target", "mission", "dialog_id", "turn_id"},
       {{"target", "StringField", "text", kTarget, std::nullopt},
        {"mission", "StringField", "text", "Mission Name", std::nullopt},
        {"dialog_id", "StringField", "text", "Dialog ID", std::nullopt},
        {"turn_id", "IntField", "integer", "Turn ID", std::nullopt},
        {"turn_type", "StringField", "text", "Turn Type", std::nullopt, false, kTurnTypes},
        {"valid", "BooleanField", "truth value", "Response format is valid", true},
        {"error_msg", "StringField", "text", "Error Message during validation", std::nullopt},
        {"author", "StringField", "text", "Agent who did the turn", std::nullopt},
        {"cost", "FloatField", "floating-point number", "Cost of this turn", 0.0},
        {"body", "StringField", "text", "What is said", "", true}}},
      {&Post::info,
       "Post",
       "Document",
       "A post is a independant record without the context of dialog",
       {"target", "mission", "post_id"},
       {{"target", "StringField", "text", kTarget, std::nullopt},
        {"mission", "StringField", "text", "Mission Name", std::nullopt},
        {"post_id", "IntField", "integer", "Turn ID", std::nullopt},
        {"post_type", "StringField", "text", "Turn Type", std::nullopt, false, kTurnTypes},
        {"valid", "BooleanField", "truth value", "Response format is valid", true},
        {"author", "StringField", "text", "Agent who did the turn", std::nullopt},
        {"cost", "FloatField", "floating-point number", "Cost of this turn", 0.0},
        {"body", "StringField", "text", "What is said", "", true}}},
      {&Dialog::info,
       "Dialog",
       "Document",
       "Dialog is one tentative for resolving an issue",
       {"target", "mission", "dialog_id"},
       {{"target", "StringField", "text", kTarget, std::nullopt},
        {"mission", "StringField", "text", "Mission Name", std::nullopt},
        {"dialog_id", "StringField", "text", "Dialog ID", std::nullopt},
        {"author", "StringField", "text", "Author of Dialog", std::nullopt},
        {"assigned_agent", "StringField", "text", "Assigned Agent", std::nullopt},
        {"agent_level", "IntField", "integer", "Level of assigned agent", std::nullopt},
        {"status",
         "StringField",
         "text",
         "Status of a Dialog",
         "opened",
         false,
         {"opened", "aborted", "validating", "success"}},
        {"validation_message", "StringField", "text", "Dialog Validation Message", ""}}},
      {&ReviewTask::info,
       "ReviewTask",
       "EmbeddedDocument",
       "",
       {"title"},
       {{"title", "StringField", "text", "Task Title", std::nullopt},
        {"passed", "BooleanField", "truth value", "Review Passed or not", false},
        {"review_count", "IntField", "integer", "Review Count", 0}}},
      {&Review::info,
       "Review",
       "Document",
       "Review is for reviewing the submitted work",
       {"target", "campaign", "mission", "review_id"},
       {{"target", "StringField", "text", kTarget, std::nullopt},
        {"campaign", "StringField", "text", "Campaign Name", ""},
        {"mission", "StringField", "text", "Mission Name", ""},
        {"review_id", "StringField", "text", "Review ID", std::nullopt},
        {"review_type", "StringField", "text", "Review Type", std::nullopt},
        {"reviewer", "StringField", "text", "Reviewer Name", std::nullopt},
        {"status",
         "StringField",
         "text",
         "Status of a Review",
         "initial",
         false,
         {"initial", "opened", "pending", "approved", "aborted"}},
        {"tasks", "ListField", "list", "Tasks of the given mission", value::List{}}}},
  };
}

// Runs the same checks over each row of the table, then looks inside the tasks field, whose item
// class the table cannot express.
TEST(DialogRecords, DeclarationsAsSpecified) {
  for (const ClassSpec& spec : class_specs()) {
    // Puts the class name into failure messages; without it a failure in this loop would not tell
    // which row it came from.
    SCOPED_TRACE(spec.name);
    const ClassInfo& cls = spec.info();
    EXPECT_EQ(cls.name(), spec.name);
    ASSERT_NE(cls.base(), nullptr);
    // Compares addresses, not names: the base has to be the very root object that the library
    // hands out.
    EXPECT_EQ(cls.base(),
              spec.base == "Document" ? &ClassInfo::document_root() : &ClassInfo::embedded_root());
    EXPECT_EQ(cls.is_document(), spec.base == "Document");
    EXPECT_EQ(cls.doc(), spec.doc);
    EXPECT_EQ(cls.key_fields(), spec.key_fields);
    EXPECT_EQ(cls.type_field(), "");
    zelq_engine::testing::expect_fields(cls, spec.fields);
  }
  // The review's tasks are embedded review tasks.
  const zelq_fields::Field* tasks = Review::info().field("tasks");
  ASSERT_NE(tasks, nullptr);
  // ASSERT rather than EXPECT, because the lines below dereference this pointer and must not run
  // if it is null.
  ASSERT_NE(tasks->inner(), nullptr);
  EXPECT_EQ(tasks->inner()->class_name(), "EmbeddedDocumentField");
  // Holds only because info() returns the same object on each call; a second ClassInfo with equal
  // contents would fail here.
  EXPECT_EQ(tasks->inner()->document_type(), &ReviewTask::info());
  EXPECT_EQ(tasks->inner()->description(), "");
}

// SetUp runs before each test of this fixture. The tests reuse keys such as "proj" and "m1" and
// count what a query returns, so they depend on starting with no records left from an earlier one.
class DialogStore : public ::testing::Test {
 protected:
  void SetUp() override { zelq_engine::open_database(":memory:"); }
};

// One more than the largest signed 64-bit integer, 9223372036854775807, so it is parsed from text
// instead of being written as an ordinary integer literal.
const value::Value kTwoTo63 = value::Value(value::Int::parse("9223372036854775808"));

// The complete key of a turn, with only the id left open, so turns made through it belong to the
// same dialog. The id is a Value rather than an int to let kTwoTo63 through.
Kwargs turn_keys(const value::Value& turn_id) {
  return {{"target", "proj"}, {"mission", "m1"}, {"dialog_id", "d-1"}, {"turn_id", turn_id}};
}

// Builds each class from little more than its keys and reads back the fields that were not given.
// Nothing is saved, so the defaults must already be there after create().
TEST_F(DialogStore, DefaultsOfRecordsBuiltFromTheirKeys) {
  struct Case {
    const char* what;
    zelq_engine::RecordPtr record;
    std::vector<std::pair<std::string, value::Value>> expect;
  };
  // An expected nullptr stands for a field without a default, which has to read as null.
  const Case cases[] = {
      {"turn",
       Turn::info().create(turn_keys(value::Value(1))),
       {{"valid", true},
        {"cost", 0.0},
        {"body", ""},
        {"turn_type", nullptr},
        {"error_msg", nullptr},
        {"author", nullptr}}},
      {"post",
       Post::info().create({{"target", "proj"}, {"mission", "m1"}, {"post_id", 7}}),
       {{"valid", true}, {"cost", 0.0}, {"body", ""}, {"post_type", nullptr}, {"author", nullptr}}},
      {"dialog",
       Dialog::info().create(
           {{"target", "proj"}, {"mission", "m1"}, {"dialog_id", "d"}, {"author", "owner"}}),
       {{"status", "opened"},
        {"validation_message", ""},
        {"assigned_agent", nullptr},
        {"agent_level", nullptr}}},
      {"review task",
       ReviewTask::info().create({{"title", "Write Code"}}),
       {{"passed", false}, {"review_count", 0}}},
      {"review",
       Review::info().create({{"target", "proj"},
                              {"review_id", "r"},
                              {"review_type", "code"},
                              {"tasks", value::List{}}}),
       {{"campaign", ""}, {"mission", ""}, {"status", "initial"}, {"reviewer", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [field, want] : c.expect) {
      SCOPED_TRACE(field);
      const value::Value& got = c.record->get(field);
      // Kind and printed form are both compared, so an integer 0 would not pass for the float 0.0
      // expected of cost.
      EXPECT_EQ(got.kind(), want.kind());
      EXPECT_EQ(got.repr(), want.repr());
    }
  }
  auto post = Post::info().create({{"target", "proj"}, {"mission", "m1"}, {"post_id", 7}});
  // An absent field is different from a null one: the post class does not declare these two at
  // all.
  EXPECT_FALSE(post->has_field("dialog_id"));
  EXPECT_FALSE(post->has_field("error_msg"));
}

// Guards against a default list shared between records. After one push the sizes must be 1 for the
// changed review, 0 for its sibling and 0 for the default kept in the declaration.
TEST_F(DialogStore, ReviewTasksListIsFreshForEachReview) {
  auto a = zelq_engine::make<Review>({{"target", "proj"}, {"review_id", "a"}});
  auto b = zelq_engine::make<Review>({{"target", "proj"}, {"review_id", "b"}});
  ASSERT_TRUE(a->get("tasks").is_list());
  // Changes the list inside the record, not a copy of it. This is the access that would leak into
  // the other review if both still shared one list.
  a->mut("tasks").mut_list().push_back(
      zelq_engine::to_value(ReviewTask::info().create({{"title", "T"}})));
  EXPECT_EQ(a->get("tasks").as_list().size(), 1u);
  EXPECT_TRUE(b->get("tasks").as_list().empty());
  EXPECT_TRUE(Review::info().field("tasks")->default_value()->as_list().empty());
}

// Saves and reloads a turn with id 1 and one with id 2**63. The larger one would not survive a
// trip through a signed 64-bit integer.
TEST_F(DialogStore, TurnIdsAtBothEndsOfTheRangeComeBackExactly) {
  for (const value::Value& id : {value::Value(1), kTwoTo63}) {
    SCOPED_TRACE(id.repr());
    auto turn = zelq_engine::make<Turn>(turn_keys(id));
    turn->set("turn_type", "answer");
    turn->set("body", "hello");
    turn->save();
    auto back = zelq_engine::load<Turn>(turn_keys(id));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->get("turn_id").is_int());
    // Compared as decimal text, so each digit counts and no conversion to a built-in integer is
    // needed.
    EXPECT_EQ(back->get("turn_id").as_int().to_string(), id.as_int().to_string());
    EXPECT_EQ(back->get("body").as_text(), "hello");
  }
  // Id 2 was not saved, and loading a missing key gives null instead of throwing. The query after
  // it finds both ids, so the second save did not overwrite the first.
  EXPECT_EQ(zelq_engine::load<Turn>(turn_keys(value::Value(2))), nullptr);
  EXPECT_EQ(zelq_engine::objects<Turn>({{"target", "proj"}}).size(), 2u);
}

// Saves ids 5, 9 and 5 again. Two records remain, and id 5 keeps its first place with the new
// body: a replacement does not move a record to the end.
TEST_F(DialogStore, SameKeySaveReplacesAndKeepsCreationOrder) {
  // Makes a new record object on each call, so the third save can only match the first by its key
  // values, not by being the same object.
  auto save_turn = [](int id, const char* body) {
    auto t = zelq_engine::make<Turn>(turn_keys(value::Value(id)));
    t->set("body", body);
    t->set("turn_type", "answer");
    t->save();
  };
  save_turn(5, "first");
  save_turn(9, "second");
  save_turn(5, "replaced");
  auto turns = zelq_engine::objects<Turn>(
      {{"target", "proj"}, {"mission", "m1"}, {"dialog_id", "d-1"}, {"turn_type", "answer"}});
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]->get("body").as_text(), "replaced");
  EXPECT_EQ(turns[1]->get("body").as_text(), "second");
}

// Three dialogs start out opened by default; aborting the first must leave d-b and d-c, in that
// order.
TEST_F(DialogStore, OpenDialogQueryInCreationOrder) {
  for (const char* id : {"d-a", "d-b", "d-c"}) {
    zelq_engine::make<Dialog>({{"target", "proj"}, {"mission", "m1"}, {"dialog_id", id}})->save();
  }
  // Index 0 is d-a, because results come in creation order.
  auto first = zelq_engine::objects<Dialog>({{"target", "proj"}, {"mission", "m1"}})[0];
  // update() assigns and stores in one step: no save() follows, yet the query and the load below
  // see the new values.
  first->update({{"status", "aborted"}, {"agent_level", 3}});
  auto open =
      zelq_engine::objects<Dialog>({{"target", "proj"}, {"mission", "m1"}, {"status", "opened"}});
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0]->get("dialog_id").as_text(), "d-b");
  auto back =
      zelq_engine::load<Dialog>({{"target", "proj"}, {"mission", "m1"}, {"dialog_id", "d-a"}});
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->get("agent_level").repr(), "3");
  EXPECT_EQ(back->get("validation_message").as_text(), "");
}

// Gives all four key fields, including campaign and mission, which have defaults, so that saving
// and loading use exactly the same key.
Kwargs review_keys(const char* id) {
  return {{"target", "proj"}, {"campaign", "c"}, {"mission", "m1"}, {"review_id", id}};
}

// Covers changes made to an embedded task after its review has already been saved once.
TEST_F(DialogStore, ReviewTasksChangedInPlaceAreStored) {
  auto review = zelq_engine::make<Review>(review_keys("r-1"));
  review->set("review_type", "code");
  value::List tasks;
  for (const char* title : {"Write Code", "Write Tests"})
    tasks.push_back(zelq_engine::to_value(ReviewTask::info().create({{"title", title}})));
  review->set("tasks", tasks);
  review->save();

  // The handle refers to the task held in the review's list, not to a copy. That is why the two
  // set() calls below reach storage without the list being assigned again.
  auto item = zelq_engine::as<ReviewTask>(review->get("tasks").as_list()[1]);
  ASSERT_NE(item, nullptr);
  item->set("passed", true);
  item->set("review_count", 2);
  // No field of the review itself was assigned since the last save, so this save has to pick up
  // changes made only inside the list.
  review->save();

  auto back = zelq_engine::load<Review>(review_keys("r-1"));
  ASSERT_NE(back, nullptr);
  const value::List& got = back->get("tasks").as_list();
  ASSERT_EQ(got.size(), 2u);
  auto t0 = zelq_engine::as<ReviewTask>(got[0]);
  auto t1 = zelq_engine::as<ReviewTask>(got[1]);
  ASSERT_NE(t0, nullptr);
  ASSERT_NE(t1, nullptr);
  // The first task was left alone and must still show its defaults, which proves that the change
  // went to index 1 only. repr() prints truth values in Python's style, as "True" and "False".
  EXPECT_EQ(t0->get("title").as_text(), "Write Code");
  EXPECT_EQ(t0->get("passed").repr(), "False");
  EXPECT_EQ(t0->get("review_count").repr(), "0");
  EXPECT_EQ(t1->get("passed").repr(), "True");
  EXPECT_EQ(t1->get("review_count").repr(), "2");
}

// Follows three reviews through storage, two of type "code" and one without a type, up to their
// deletion.
TEST_F(DialogStore, ReviewWithEmptyTasksAndReviewQueries) {
  auto r1 = zelq_engine::make<Review>(review_keys("r-1"));
  r1->set("review_type", "code");
  r1->save();
  auto r2 = zelq_engine::make<Review>(review_keys("r-2"));
  r2->set("review_type", "code");
  r2->save();
  zelq_engine::make<Review>(review_keys("r-3"))->save();

  auto back = zelq_engine::load<Review>(review_keys("r-1"));
  ASSERT_NE(back, nullptr);
  // A stored empty list has to come back as a list, not as null.
  ASSERT_TRUE(back->get("tasks").is_list());
  EXPECT_TRUE(back->get("tasks").as_list().empty());

  // Updates the reloaded record, not r1, so the values checked below must come from storage.
  back->update({{"status", "opened"}, {"reviewer", "rev"}});
  auto of_type = zelq_engine::objects<Review>(
      {{"target", "proj"}, {"campaign", "c"}, {"mission", "m1"}, {"review_type", "code"}});
  // r-3 has a null review_type and is filtered out, leaving two of three. r-1 is still first
  // although it was updated last.
  ASSERT_EQ(of_type.size(), 2u);
  EXPECT_EQ(of_type[0]->get("status").as_text(), "opened");
  EXPECT_EQ(of_type[0]->get("reviewer").as_text(), "rev");
  EXPECT_EQ(of_type[1]->get("review_id").as_text(), "r-2");
  // The query runs once, before the loop body, so deleting does not disturb the iteration. It
  // leaves out review_type and therefore reaches r-3 as well.
  for (auto& r :
       zelq_engine::objects<Review>({{"target", "proj"}, {"campaign", "c"}, {"mission", "m1"}}))
    r->delete_();
  EXPECT_TRUE(zelq_engine::objects<Review>({{"target", "proj"}}).empty());
}

// Assigning an unlisted type succeeds and only save() refuses it. The same record is then
// corrected and saved once per allowed type, which shows that a refused save does not spoil it.
TEST_F(DialogStore, ChoicesAreCheckedWhenStored) {
  auto turn = zelq_engine::make<Turn>(turn_keys(value::Value(1)));
  turn->set("turn_type", "chatter");
  EXPECT_THROW(turn->save(), value::TypeError);
  for (const std::string& type : kTurnTypes) {
    turn->set("turn_type", type);
    EXPECT_NO_THROW(turn->save()) << type;
  }
}

}  // namespace
}  // namespace zelq_quelmor
