/*
 * Checks the Validation declaration field by field, then exercises its records against an
 * in-memory database. The storage tests follow the life of a record: built from its key values,
 * saved, loaded, updated, deleted and created again. They share one helper for key values and one
 * for comparing fields, and a list of the values a fresh record must hold.
 */
#include "zelq_quelmor/validation/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zelq_engine/database.hpp"

namespace zelq_quelmor {
namespace {

using zelq_engine::Kwargs;

TEST(ValidationRecord, DeclarationAsSpecified) {
  struct Spec {
    const char* name;
    const char* description;
    value::Value default_value;  // null: no default
  };
  // The rows must stay in declaration order, since the loop below pairs row i with field i. A new
  // field in Validation::info() needs a row at the same position.
  const Spec specs[] = {
      {"target", "Target name of a mission to change", nullptr},
      {"campaign", "Campaign Name", ""},
      {"mission", "Mission Name", ""},
      {"title", "Validation Title", nullptr},
      {"description", "Validation Description", nullptr},
      {"changed", "There are changes to be validated", true},
      {"status", "Validation Status", "validated"},
      {"merge_status", "Version merge status", "can_be_merged"},
      {"check_status", "Automatic check status", "none"},
      {"check_error_type", "Error type of automatic check", nullptr},
      {"check_error_message", "Error Message of automatic check", nullptr},
  };
  const zelq_engine::ClassInfo& cls = Validation::info();
  EXPECT_EQ(cls.name(), "Validation");
  EXPECT_TRUE(cls.is_document());
  EXPECT_EQ(cls.doc(), "");
  EXPECT_EQ(cls.key_fields(), (std::vector<std::string>{"target", "campaign", "mission"}));
  // A size mismatch has to stop the test here, because the loop uses one index for both lists.
  ASSERT_EQ(cls.fields().size(), std::size(specs));
  for (size_t i = 0; i < std::size(specs); ++i) {
    const auto& f = cls.fields()[i];
    SCOPED_TRACE(specs[i].name);
    EXPECT_EQ(f.name(), specs[i].name);
    // The expected field type is derived from the default: true makes "changed" a BooleanField,
    // while rows with a text or null default must be a StringField.
    const bool truth = specs[i].default_value.is_bool();
    EXPECT_EQ(f.class_name(), truth ? "BooleanField" : "StringField");
    EXPECT_EQ(f.value_type(), truth ? "truth value" : "text");
    EXPECT_EQ(f.description(), specs[i].description);
    ASSERT_EQ(f.default_value().has_value(), !specs[i].default_value.is_null());
    if (f.default_value()) {
      EXPECT_EQ(f.default_value()->repr(), specs[i].default_value.repr());
    }
    EXPECT_FALSE(f.required());
    EXPECT_TRUE(f.choices().empty());
  }
}

// Opens an in-memory database before each test. The keys differ only in the campaign, so tests can
// address sibling records of the same target and mission.
class ValidationStore : public ::testing::Test {
 protected:
  void SetUp() override { zelq_engine::open_database(":memory:"); }
  static Kwargs keys(const char* campaign = "c") {
    return {{"target", "proj"}, {"campaign", campaign}, {"mission", "m1"}};
  }
};

// Compares kind as well as printed form, so a null field and one holding empty text count as
// different. Fields not listed in want are not checked.
void expect_fields(const zelq_engine::Record& r,
                   const std::vector<std::pair<std::string, value::Value>>& want) {
  for (const auto& [field, v] : want) {
    SCOPED_TRACE(field);
    EXPECT_EQ(r.get(field).kind(), v.kind());
    EXPECT_EQ(r.get(field).repr(), v.repr());
  }
}

// What a record built from key values alone must hold outside its key: the declared defaults, and
// null for the fields without one.
const std::vector<std::pair<std::string, value::Value>> kFresh = {{"changed", true},
                                                                  {"status", "validated"},
                                                                  {"merge_status", "can_be_merged"},
                                                                  {"check_status", "none"},
                                                                  {"title", nullptr},
                                                                  {"description", nullptr},
                                                                  {"check_error_type", nullptr},
                                                                  {"check_error_message", nullptr}};

TEST_F(ValidationStore, DefaultsBuiltAndStored) {
  // Built without any values and never saved, this record shows the key fields' own state: null
  // for target, empty text for the other two.
  auto empty = zelq_engine::make<Validation>();
  expect_fields(*empty, {{"target", nullptr}, {"campaign", ""}, {"mission", ""}});

  zelq_engine::make<Validation>(keys())->save();
  auto back = zelq_engine::load<Validation>(keys());
  // Stops the test if nothing was loaded, since the next line dereferences the pointer.
  ASSERT_NE(back, nullptr);
  expect_fields(*back, kFresh);
}

TEST_F(ValidationStore, ResetKeepsOtherFieldsAndReopeningStartsFresh) {
  zelq_engine::make<Validation>(keys())->save();
  // An outside party fills in its check.
  zelq_engine::load<Validation>(keys())->update(
      {{"check_status", "failed"}, {"merge_status", "conflict"}, {"check_error_message", "x"}});
  // The reset writes only status and the error message. The failed check and the merge conflict
  // set above must survive it, and the message becomes empty text rather than null.
  for (auto& v : zelq_engine::objects<Validation>(keys()))
    v->update({{"status", "validated"}, {"check_error_message", ""}});
  auto reset = zelq_engine::load<Validation>(keys());
  ASSERT_NE(reset, nullptr);
  expect_fields(*reset, {{"check_status", "failed"},
                         {"merge_status", "conflict"},
                         {"check_error_message", ""},
                         {"status", "validated"}});

  // Reopening: delete, then a record from the key values alone.
  if (auto old = zelq_engine::load<Validation>(keys())) old->delete_();
  // The old record is gone by now, so nothing carries over: check_status goes from "failed" back
  // to "none", and the error message from empty text to null.
  zelq_engine::make<Validation>(keys())->save();
  auto all = zelq_engine::objects<Validation>(keys());
  // Exactly one record must match the key after the delete and save; the check also guards the
  // all[0] access below.
  ASSERT_EQ(all.size(), 1u);
  expect_fields(*all[0], kFresh);
}

TEST_F(ValidationStore, CampaignsKeepSeparateRecordsAndClosingWithoutRecordIsQuiet) {
  zelq_engine::make<Validation>(keys("a"))->save();
  zelq_engine::make<Validation>(keys("b"))->save();
  // Leaving campaign out of the filter matches both "a" and "b", which shows that campaign
  // separates records sharing a target and mission.
  EXPECT_EQ(zelq_engine::objects<Validation>({{"target", "proj"}, {"mission", "m1"}}).size(), 2u);
  // A load that finds no record gives null, so this pattern skips the delete when there is nothing
  // to close. The last check confirms that null for a campaign that was never saved.
  if (auto v = zelq_engine::load<Validation>(keys("a"))) v->delete_();
  EXPECT_EQ(zelq_engine::load<Validation>(keys("a")), nullptr);
  EXPECT_NE(zelq_engine::load<Validation>(keys("b")), nullptr);
  EXPECT_EQ(zelq_engine::load<Validation>(keys("none")), nullptr);
}

}  // namespace
}  // namespace zelq_quelmor
