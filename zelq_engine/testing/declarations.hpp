// Test support: checks a record class's fields against a table of what they must declare.
// Header-only and GoogleTest-based, for the record modules' tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelq_engine/document.hpp"

namespace zelq_engine::testing {

struct FieldSpec {
  std::string name;
  std::string field_class;
  std::string value_type;
  std::string description;
  std::optional<value::Value> default_value;
  bool required = false;
  std::vector<std::string> choices = {};
};

// Every field of `cls`, in declaration order, as the table says (defaults compared by repr, so
// 1 and 1.0 or True are told apart).
inline void expect_fields(const ClassInfo& cls, const std::vector<FieldSpec>& specs) {
  ASSERT_EQ(cls.fields().size(), specs.size()) << cls.name();
  for (size_t i = 0; i < specs.size(); ++i) {
    const FieldSpec& want = specs[i];
    const zelq_fields::Field& got = cls.fields()[i];
    SCOPED_TRACE(cls.name() + "." + want.name);
    EXPECT_EQ(got.name(), want.name);
    EXPECT_EQ(got.class_name(), want.field_class);
    EXPECT_EQ(got.value_type(), want.value_type);
    EXPECT_EQ(got.description(), want.description);
    ASSERT_EQ(got.default_value().has_value(), want.default_value.has_value());
    if (want.default_value) {
      EXPECT_EQ(got.default_value()->repr(), want.default_value->repr());
    }
    EXPECT_EQ(got.required(), want.required);
    EXPECT_EQ(got.choices(), want.choices);
  }
}

}  // namespace zelq_engine::testing
