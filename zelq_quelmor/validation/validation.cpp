/*
 * Declares the fields, defaults and key of the validation record and registers the class with the
 * engine. The declaration is built on the first call to info(), and later calls return the same
 * object. The record has no logic of its own here; its behaviour comes from the Document base and
 * this declaration.
 */
#include "zelq_quelmor/validation/validation.hpp"

#include "zelq_fields/fields.hpp"

namespace zelq_quelmor {

const zelq_engine::ClassInfo& Validation::info() {
  using namespace zelq_fields;
  // Target, campaign and mission together identify a record. Campaign and mission default to empty
  // text, but target has no default and reads as null until set. Field order matters to the
  // declaration test, which compares the fields by position.
  static const zelq_engine::ClassInfo& cls =
      zelq_engine::declare<Validation, Document>("Validation")
          .key_fields({"target", "campaign", "mission"})
          .field("target", StringField().description("Target name of a mission to change"))
          .field("campaign", StringField().description("Campaign Name").default_value(""))
          .field("mission", StringField().description("Mission Name").default_value(""))
          .field("title", StringField().description("Validation Title"))
          .field("description", StringField().description("Validation Description"))
          .field(
              "changed",
              BooleanField().description("There are changes to be validated").default_value(true))
          .field("status",
                 StringField().description("Validation Status").default_value("validated"))
          .field("merge_status",
                 StringField().description("Version merge status").default_value("can_be_merged"))
          .field("check_status",
                 StringField().description("Automatic check status").default_value("none"))
          .field("check_error_type", StringField().description("Error type of automatic check"))
          .field("check_error_message",
                 StringField().description("Error Message of automatic check"))
          .build();
  return cls;
}

ZQ_REGISTER_CLASS(Validation);

}  // namespace zelq_quelmor
