// Class descriptors, their declaration and the class families.
#include <algorithm>
#include <mutex>

#include "zelq_engine/document.hpp"

namespace zelq_engine {

namespace {

// The name under which build() publishes the key list as a setting, and the one name set_setting()
// refuses.
constexpr std::string_view kKeyFieldsSetting = "_key_fields";

// Field, key and collection names end up in SQL identifiers and JSON paths: only plain
// identifiers are accepted, so no declaration can change what a statement does.
bool is_identifier(std::string_view s) {
  // The empty test must come first, because s[0] is read below.
  if (s.empty() || s.size() > 128) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

value::MissingAttribute attribute_error(const std::string& message) {
  return value::MissingAttribute(message);
}

// Guards the family registries and the descriptors kept alive: a class's first info() may run
// on any thread, while other threads choose classes of its family.
std::mutex& declarations() {
  // A function-local static is created at first use, so a class declared during static
  // initialization elsewhere still finds a constructed mutex.
  static std::mutex m;
  return m;
}

}  // namespace

ListField::ListField(const zelq_fields::Field& inner) : Field(zelq_fields::FieldKind::List) {
  // The inner field is copied into shared storage, so the caller's object may go away afterwards.
  inner_ = std::make_shared<const zelq_fields::Field>(inner);
}

EmbeddedDocumentField::EmbeddedDocumentField(const ClassInfo& document_type)
    : Field(zelq_fields::FieldKind::EmbeddedDocument) {
  // Only the address is kept, so the descriptor must outlive this field; descriptors from build()
  // do.
  document_type_ = &document_type;
}

std::string ClassInfo::repr() const {
  return "<class '" + name_ + "'>";
}

// A class counts as a subclass of itself. Classes are compared by address, so two with equal names
// stay distinct.
bool ClassInfo::is_subclass_of(const ClassInfo& other) const {
  for (const ClassInfo* c = this; c != nullptr; c = c->base_) {
    if (c == &other) return true;
  }
  return false;
}

const zelq_fields::Field* ClassInfo::field(std::string_view name) const {
  int i = field_index(name);
  return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)];
}

int ClassInfo::field_index(std::string_view name) const {
  auto it = field_index_.find(name);
  return it == field_index_.end() ? -1 : it->second;
}

// Finds the topmost class with a type field, whose registry serves the whole family. The walk
// cannot stop at the first match, because derived classes copy type_field_ from their base. With
// Document <- A (type field "kind") <- B, both B and A match and A is returned. With no type field
// in the chain, the class is its own root.
const ClassInfo& ClassInfo::family_root() const {
  const ClassInfo* root = this;
  for (const ClassInfo* c = this; c != nullptr; c = c->base_) {
    if (!c->type_field_.empty()) root = c;
  }
  return *root;
}

// Picks the class registered for a type value, falling back to this class when there is no type
// field, no text or no usable entry.
const ClassInfo& ClassInfo::choose(const value::Value& type_value) const {
  if (type_field_.empty() || !type_value.is_text()) return *this;
  const ClassInfo* chosen = nullptr;
  {
    std::lock_guard lock(declarations());
    const auto& registry = family_root().registry_;
    auto it = registry.find(type_value.as_text());
    if (it != registry.end()) chosen = it->second;
  }
  // The registry spans the family, so a hit may be a sibling or a base. If B and C both derive
  // from A, A.choose("c") can give C, but B.choose("c") gives B.
  if (chosen == nullptr || !chosen->is_subclass_of(*this)) return *this;
  return *chosen;
}

bool ClassInfo::has_setting(std::string_view name) const {
  for (const ClassInfo* c = this; c != nullptr; c = c->base_) {
    if (c->settings_.find(name) != c->settings_.end()) return true;
  }
  return false;
}

// The nearest class in the chain wins. The reference may belong to an ancestor's entry, and
// writing through it then changes the value for every class that inherits it.
value::Value& ClassInfo::setting_ref(std::string_view name) const {
  for (const ClassInfo* c = this; c != nullptr; c = c->base_) {
    auto it = c->settings_.find(name);
    if (it != c->settings_.end()) return it->second;
  }
  throw attribute_error("type object '" + name_ + "' has no attribute '" + std::string(name) + "'");
}

const value::Value& ClassInfo::setting(std::string_view name) const {
  return setting_ref(name);
}

void ClassInfo::set_setting(const std::string& name, value::Value v) const {
  if (name == kKeyFieldsSetting) {
    // Stored rows are keyed by the declared fields; a new list would orphan them.
    throw value::InvalidValue("_key_fields of " + name_ +
                              " is part of its declaration and cannot be assigned");
  }
  // Writes to this class's own map, so an inherited value is shadowed here and the base keeps its
  // own.
  settings_[name] = std::move(v);
}

value::Value ClassInfo::as_value() const {
  // shared_from_this() needs a shared_ptr owner, which the roots and ClassBuilder both provide.
  // The const is cast away because Value is built from a pointer to a non-const Object.
  return value::Value(std::const_pointer_cast<value::Object>(
      std::static_pointer_cast<const value::Object>(shared_from_this())));
}

const ClassInfo* ClassInfo::from_value(const value::Value& v) {
  return v.object_as<ClassInfo>().get();
}

const ClassInfo& ClassInfo::document_root() {
  static const std::shared_ptr<ClassInfo> root = [] {
    std::shared_ptr<ClassInfo> c(new ClassInfo);
    c->name_ = "Document";
    c->document_ = true;
    return c;
  }();
  return *root;
}

const ClassInfo& ClassInfo::embedded_root() {
  static const std::shared_ptr<ClassInfo> root = [] {
    std::shared_ptr<ClassInfo> c(new ClassInfo);
    c->name_ = "EmbeddedDocument";
    return c;
  }();
  return *root;
}

// Starts from a snapshot of the base, so lookups of fields need no walk up the chain. Settings are
// not copied, since they are found through base_, and neither is the type value, which each class
// declares for itself.
ClassBuilder::ClassBuilder(const ClassInfo& base, std::string name, Factory factory)
    : info_(new ClassInfo) {
  if (!is_identifier(name)) {
    throw value::InvalidValue("record class name '" + name + "' is not an identifier");
  }
  ClassInfo& c = *info_;
  c.name_ = std::move(name);
  c.base_ = &base;
  c.document_ = base.document_;
  c.fields_ = base.fields_;
  c.field_index_ = base.field_index_;
  c.key_fields_ = base.key_fields_;
  c.type_field_ = base.type_field_;
  c.indexes_ = base.indexes_;
  c.dynamic_ = base.dynamic_;
  c.factory_ = std::move(factory);
  // A derived document class does not take over its base's collection; it gets one named after
  // itself unless collection() says otherwise.
  if (c.document_) c.collection_ = c.name_;
}

ClassBuilder& ClassBuilder::doc(std::string text) {
  info_->doc_ = std::move(text);
  return *this;
}

ClassBuilder& ClassBuilder::field(std::string name, const zelq_fields::Field& f) {
  if (!is_identifier(name)) {
    throw value::InvalidValue("field name '" + name + "' of " + info_->name_ +
                              " is not an identifier");
  }
  if (name.find("__") != std::string::npos) {
    throw value::InvalidValue("field name '" + name + "' of " + info_->name_ +
                              " holds '__', which queries reserve");
  }
  zelq_fields::Field copy = f;
  copy.name_ = name;
  int i = info_->field_index(name);
  if (i >= 0) {
    // Redeclaring a field replaces it in its slot, so inherited positions hold: with a at 0 and b
    // at 1, a new a stays at 0, while an added c gets 2.
    info_->fields_[static_cast<size_t>(i)] = std::move(copy);
  } else {
    // The size is read before the push, so it is the position the new field will take.
    info_->field_index_[name] = static_cast<int>(info_->fields_.size());
    info_->fields_.push_back(std::move(copy));
  }
  return *this;
}

ClassBuilder& ClassBuilder::key_fields(std::vector<std::string> names) {
  // Replaces the inherited list as a whole. The names are checked only in build(), so they may be
  // given before their fields are declared.
  info_->key_fields_ = std::move(names);
  return *this;
}

ClassBuilder& ClassBuilder::type_field(std::string name) {
  info_->type_field_ = std::move(name);
  return *this;
}

ClassBuilder& ClassBuilder::type_value(std::string v) {
  info_->type_value_ = std::move(v);
  return *this;
}

ClassBuilder& ClassBuilder::collection(std::string name) {
  if (!info_->document_) {
    throw value::InvalidValue("embedded record class " + info_->name_ + " has no collection");
  }
  // SQLite reserves names beginning with "sqlite_" for its own tables; rfind at position 0 tests
  // just that prefix.
  if (!is_identifier(name) || name.rfind("sqlite_", 0) == 0) {
    throw value::InvalidValue("collection name '" + name + "' is not a plain identifier");
  }
  info_->collection_ = std::move(name);
  return *this;
}

ClassBuilder& ClassBuilder::index(std::vector<std::string> field_names) {
  // Adds to the indexes inherited from the base, unlike key_fields(), which replaces.
  info_->indexes_.push_back(std::move(field_names));
  return *this;
}

ClassBuilder& ClassBuilder::dynamic(bool on) {
  info_->dynamic_ = on;
  return *this;
}

ClassBuilder& ClassBuilder::setting(std::string name, value::Value v) {
  info_->settings_[std::move(name)] = std::move(v);
  return *this;
}

// Validates the declaration, then registers it. A failed check throws before info_ is moved, so
// nothing has been registered by then.
const ClassInfo& ClassBuilder::build() {
  if (!info_) throw value::RunTimeError("a class declaration was built twice");
  ClassInfo& c = *info_;
  auto check_fields = [&](const std::vector<std::string>& names, const char* what) {
    for (const auto& n : names) {
      if (c.field_index(n) < 0) {
        throw value::InvalidValue(std::string(what) + " '" + n + "' of " + c.name_ +
                                  " is not a field of the class");
      }
    }
  };
  check_fields(c.key_fields_, "key field");
  if (!c.key_fields_.empty()) {
    value::List keys;
    for (const auto& k : c.key_fields_) keys.push_back(value::Value(k));
    c.settings_[std::string(kKeyFieldsSetting)] = value::Value(std::move(keys));
  }
  for (const auto& ix : c.indexes_) check_fields(ix, "index field");
  // A dynamic class may name a type field that it does not declare.
  if (!c.type_field_.empty() && !c.dynamic_ && c.field_index(c.type_field_) < 0) {
    throw value::InvalidValue("type field '" + c.type_field_ + "' of " + c.name_ +
                              " is not a field of the class");
  }
  if (c.type_value_ && c.type_field_.empty()) {
    throw value::InvalidValue("class " + c.name_ + " has a type value but no type field");
  }
  // Moving info_ out leaves it null, which is how a second build() is detected.
  std::shared_ptr<ClassInfo> done = std::move(info_);
  std::lock_guard lock(declarations());
  // The entry goes to the family root, where choose() looks. A type value declared again replaces
  // the earlier class.
  if (done->type_value_) done->family_root().registry_[*done->type_value_] = done.get();
  // Descriptors live as long as the program: records and settings point at them.
  static std::vector<std::shared_ptr<ClassInfo>>* keep =
      new std::vector<std::shared_ptr<ClassInfo>>;
  // This list owns what the registries hold as bare pointers. It is never deleted, so descriptors
  // remain usable even by destructors that run at exit.
  keep->push_back(done);
  return *done;
}

}  // namespace zelq_engine
