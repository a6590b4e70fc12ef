/*
 * Declares the record classes behind dialogs, turns, posts and reviews: their keys, fields,
 * defaults, choices and indexes. Each info() builds its class on the first call and hands out the
 * same ClassInfo afterwards, so class addresses can be compared. Small helper functions supply the
 * fields that Turn and Post have in common, which keeps the two from drifting apart. Review embeds
 * ReviewTask, so building Review first completes ReviewTask.
 */
#include "zelq_quelmor/dialog/dialog.hpp"

#include "zelq_fields/fields.hpp"

namespace zelq_quelmor {

using zelq_engine::ClassInfo;
using zelq_engine::Document;
using zelq_engine::EmbeddedDocument;
using namespace zelq_fields;

namespace {

// Used by the four classes that have a target field, so the wording stays the same in each. The
// declaration test spells the text out again, so a change here needs one there.
const char* const kTargetDescription = "Target name of a campaign to change, like Project/Group";

// The fields a post shares with a turn: the same classes, descriptions, defaults and choices.
Field kind_field() {
  // The chain ends in a reference to the temporary StringField, and returning it copies out a
  // plain Field. Nothing is lost by that, because StringField adds only a constructor and no
  // members. There is no default, so the type reads as null until it is set.
  return StringField()
      .description("Turn Type")
      .choices(
          {"question", "proposal", "answer", "redress", "fix", "review", "guidance", "rework"});
}
Field valid_field() {
  return BooleanField().description("Response format is valid").default_value(true);
}
Field author_field() {
  return StringField().description("Agent who did the turn");
}
Field cost_field() {
  // Written as 0.0 rather than 0 so that the default is itself a float, the kind the field holds.
  return FloatField().description("Cost of this turn").default_value(0.0);
}
Field body_field() {
  // The default is what keeps an omitted body from being null; required() only marks the
  // declaration.
  return StringField().description("What is said").default_value("").required();
}

}  // namespace

const ClassInfo& Turn::info() {
  // Initialised once, on the first call, even if several threads arrive together. The other info()
  // functions follow the same pattern.
  static const ClassInfo& cls =
      zelq_engine::declare<Turn, Document>("Turn")
          .doc("A turn is simply a record of a dialog")
          .key_fields({"target", "mission", "dialog_id", "turn_id"})
          .field("target", StringField().description(kTargetDescription))
          .field("mission", StringField().description("Mission Name"))
          .field("dialog_id", StringField().description("Dialog ID"))
          .field("turn_id", IntField().description("Turn ID"))
          .field("turn_type", kind_field())
          .field("valid", valid_field())
          .field("error_msg", StringField().description("Error Message during validation"))
          .field("author", author_field())
          .field("cost", cost_field())
          .field("body", body_field())
          // The workflow's turn queries: a dialog's turns, of one type, of one author and type.
          .index({"target", "mission", "dialog_id", "turn_type", "author"})
          .build();
  return cls;
}

// Has the turn's type, validity, author, cost and body but no dialog_id and no error_msg, and is
// keyed by post_id within a target and mission.
const ClassInfo& Post::info() {
  static const ClassInfo& cls =
      zelq_engine::declare<Post, Document>("Post")
          .doc("A post is a independant record without the context of dialog")
          .key_fields({"target", "mission", "post_id"})
          .field("target", StringField().description(kTargetDescription))
          .field("mission", StringField().description("Mission Name"))
          .field("post_id", IntField().description("Turn ID"))
          .field("post_type", kind_field())
          .field("valid", valid_field())
          .field("author", author_field())
          .field("cost", cost_field())
          .field("body", body_field())
          .build();
  return cls;
}

// The status default is also the value that the query for open dialogs filters on, so a dialog
// saved without a status is found by it at once. Renaming that state means changing the default,
// the choices and the callers' filters together.
const ClassInfo& Dialog::info() {
  static const ClassInfo& cls =
      zelq_engine::declare<Dialog, Document>("Dialog")
          .doc("Dialog is one tentative for resolving an issue")
          .key_fields({"target", "mission", "dialog_id"})
          .field("target", StringField().description(kTargetDescription))
          .field("mission", StringField().description("Mission Name"))
          .field("dialog_id", StringField().description("Dialog ID"))
          .field("author", StringField().description("Author of Dialog"))
          .field("assigned_agent", StringField().description("Assigned Agent"))
          .field("agent_level", IntField().description("Level of assigned agent"))
          .field("status", StringField()
                               .description("Status of a Dialog")
                               .default_value("opened")
                               .choices({"opened", "aborted", "validating", "success"}))
          .field("validation_message",
                 StringField().description("Dialog Validation Message").default_value(""))
          // The open dialog of a mission.
          .index({"target", "mission", "status"})
          .build();
  return cls;
}

// Derives from EmbeddedDocument, so it is kept within a review instead of being saved by itself.
// Both the flag and the counter have defaults, so a task can be built from its title alone.
const ClassInfo& ReviewTask::info() {
  static const ClassInfo& cls =
      zelq_engine::declare<ReviewTask, EmbeddedDocument>("ReviewTask")
          .key_fields({"title"})
          .field("title", StringField().description("Task Title"))
          .field("passed", BooleanField().description("Review Passed or not").default_value(false))
          .field("review_count", IntField().description("Review Count").default_value(0))
          .build();
  return cls;
}

const ClassInfo& Review::info() {
  // Evaluating this chain calls ReviewTask::info(), so the embedded class is complete before the
  // tasks field refers to it. ReviewTask must not refer back to Review::info() in its own
  // declaration, since that would re-enter this initialiser while it is still running. The
  // explicit value_type("list") replaces the derived text, which would be "list of ReviewTask".
  // Campaign and mission are key fields with defaults, so a review built without them does not
  // carry null there.
  static const ClassInfo& cls =
      zelq_engine::declare<Review, Document>("Review")
          .doc("Review is for reviewing the submitted work")
          .key_fields({"target", "campaign", "mission", "review_id"})
          .field("target", StringField().description(kTargetDescription))
          .field("campaign", StringField().description("Campaign Name").default_value(""))
          .field("mission", StringField().description("Mission Name").default_value(""))
          .field("review_id", StringField().description("Review ID"))
          .field("review_type", StringField().description("Review Type"))
          .field("reviewer", StringField().description("Reviewer Name"))
          .field("status", StringField()
                               .description("Status of a Review")
                               .default_value("initial")
                               .choices({"initial", "opened", "pending", "approved", "aborted"}))
          .field("tasks",
                 zelq_engine::ListField(zelq_engine::EmbeddedDocumentField(ReviewTask::info()))
                     .description("Tasks of the given mission")
                     .value_type("list")
                     .default_value(value::List{}))
          // The open review of a type, and all reviews of a mission.
          .index({"target", "campaign", "mission", "review_type"})
          .build();
  return cls;
}

ZQ_REGISTER_CLASS(Turn);
ZQ_REGISTER_CLASS(Post);
ZQ_REGISTER_CLASS(Dialog);
ZQ_REGISTER_CLASS(ReviewTask);
ZQ_REGISTER_CLASS(Review);

}  // namespace zelq_quelmor
