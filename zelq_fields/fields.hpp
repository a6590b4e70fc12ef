// The field library: typed fields of record classes.
//
// A field is a small value object built with chained keywords and handed to a class declaration
// (zelq_engine/document.hpp), which names it:
//
//   .field("status", StringField().description("Task status").choices({"opened", "finished"}))
//   .field("valid", BooleanField().description("Response format is valid").default_value(true))
//   .field("required_contexts",
//          JsonField().description("Requirement context").value_type("list")
//              .default_value(value::List{}))
//
// `default_value` is copied into every record built without that key, so a list or dictionary
// default is fresh for each record (Values copy on write). A field without a default reads as null
// until it is set.
//
// What a field accepts is checked when a record is stored (`save`, `update`), never at
// construction: a value of another kind, or a text outside `choices`, is a value::TypeError
// naming the class, the field and the value. Null is always accepted; `required` is recorded for
// the declaration and not enforced (records whose required fields are null are stored as they
// are). Accepted kinds:
//   StringField   text
//   IntField      integer of any size (exact; 2**63 and beyond); a bool is not an integer here
//   FloatField    float; an integer given, assigned or stored becomes Python's float() of it
//                 (2**63 too), and one past the range of a float is refused at save
//   BooleanField  bool
//   JsonField     any JSON value: null, bool, integer, float, text, list or tuple, and dicts with
//                 text keys, nested to any depth within value::kMaxDepth
//   DictField     a dict of JSON values with text keys
// The list and embedded-record fields live in the document library (zelq_engine::ListField,
// zelq_engine::EmbeddedDocumentField) because they hold records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "value/value.hpp"

namespace zelq_engine {
class ClassInfo;
class ClassBuilder;
}  // namespace zelq_engine

namespace zelq_fields {

enum class FieldKind { String, Int, Float, Boolean, Json, Dict, List, EmbeddedDocument };

class Field {
 public:
  explicit Field(FieldKind kind);

  // Chained keywords of the declaration.
  Field& description(std::string text);
  Field& default_value(value::Value v);
  Field& required(bool on = true);
  Field& choices(std::vector<std::string> allowed);
  // The declared value type as the class documentation states it ("text", "list", ...); each
  // kind has its own by default.
  Field& value_type(std::string type);
  // ListField of embedded records only: the member of each stored item that names its class
  // (defaults to the item class's type field), and a setting kept with the declaration.
  Field& factory_field(std::string name);
  Field& factory_setting(value::Value setting);

  FieldKind kind() const { return kind_; }
  // "StringField", "IntField", ..., "ListField", "EmbeddedDocumentField".
  std::string class_name() const;
  const std::string& name() const { return name_; }  // set by the class declaration
  const std::string& description() const { return description_; }
  const std::optional<value::Value>& default_value() const { return default_; }
  bool required() const { return required_; }
  const std::vector<std::string>& choices() const { return choices_; }
  std::string value_type() const;
  const std::string& factory_field() const { return factory_field_; }
  const value::Value& factory_setting() const { return factory_setting_; }
  // ListField: the item field. EmbeddedDocumentField: the record class.
  const Field* inner() const { return inner_.get(); }
  const zelq_engine::ClassInfo* document_type() const { return document_type_; }

 protected:
  friend class zelq_engine::ClassBuilder;
  std::string name_;
  FieldKind kind_;
  std::string description_;
  std::optional<value::Value> default_;
  bool required_ = false;
  std::vector<std::string> choices_;
  std::string value_type_;
  std::string factory_field_;
  value::Value factory_setting_;
  std::shared_ptr<const Field> inner_;
  const zelq_engine::ClassInfo* document_type_ = nullptr;
};

struct StringField : Field {
  StringField() : Field(FieldKind::String) {}
};
struct IntField : Field {
  IntField() : Field(FieldKind::Int) {}
};
struct FloatField : Field {
  FloatField() : Field(FieldKind::Float) {}
};
struct BooleanField : Field {
  BooleanField() : Field(FieldKind::Boolean) {}
};
struct JsonField : Field {
  JsonField() : Field(FieldKind::Json) {}
};
struct DictField : Field {
  DictField() : Field(FieldKind::Dict) {}
};

}  // namespace zelq_fields
