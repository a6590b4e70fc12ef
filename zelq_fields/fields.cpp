/*
 * Stores what a class declaration says about one field and turns its kind into the names shown in
 * documentation. Each chained setter replaces one stored member and returns the same object, so a
 * declaration reads as one expression and a repeated keyword keeps the last value. The two text
 * getters work from the kind fixed at construction.
 */
#include "zelq_fields/fields.hpp"

#include "zelq_engine/document.hpp"

namespace zelq_fields {

Field::Field(FieldKind kind) : kind_(kind) {}

Field& Field::description(std::string text) {
  description_ = std::move(text);
  return *this;
}

Field& Field::default_value(value::Value v) {
  default_ = std::move(v);
  return *this;
}

Field& Field::required(bool on) {
  required_ = on;
  return *this;
}

Field& Field::choices(std::vector<std::string> allowed) {
  choices_ = std::move(allowed);
  return *this;
}

Field& Field::value_type(std::string type) {
  value_type_ = std::move(type);
  return *this;
}

Field& Field::factory_field(std::string name) {
  factory_field_ = std::move(name);
  return *this;
}

Field& Field::factory_setting(value::Value setting) {
  factory_setting_ = std::move(setting);
  return *this;
}

std::string Field::class_name() const {
  switch (kind_) {
    case FieldKind::String:
      return "StringField";
    case FieldKind::Int:
      return "IntField";
    case FieldKind::Float:
      return "FloatField";
    case FieldKind::Boolean:
      return "BooleanField";
    case FieldKind::Json:
      return "JsonField";
    case FieldKind::Dict:
      return "DictField";
    case FieldKind::List:
      return "ListField";
    case FieldKind::EmbeddedDocument:
      return "EmbeddedDocumentField";
  }
  return "Field";
}

std::string Field::value_type() const {
  // A declared type wins over the derived one; an empty text counts as not declared.
  if (!value_type_.empty()) return value_type_;
  switch (kind_) {
    case FieldKind::String:
      return "text";
    case FieldKind::Int:
      return "integer";
    case FieldKind::Float:
      return "floating-point number";
    case FieldKind::Boolean:
      return "truth value";
    case FieldKind::Json:
      return "JSON value";
    case FieldKind::Dict:
      return "dictionary";
    case FieldKind::List:
      // Recurses into the item field: a list of StringField gives "list of text", a list without
      // an item field plain "list".
      return inner_ ? "list of " + inner_->value_type() : "list";
    case FieldKind::EmbeddedDocument:
      return document_type_ ? document_type_->name() : "record";
  }
  // Reached only if kind_ holds none of the listed enumerators.
  return "";
}

}  // namespace zelq_fields
