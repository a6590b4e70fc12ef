// The document library: record classes, construction from keyword values, storage.
//
// Every record class has one descriptor (ClassInfo), declared once and returned by the class's
// static info(). It is the single source of construction, storage and export.
//
// ---- Declaring record classes -----------------------------------------------------------
//
//   // turn.hpp
//   class Turn : public zelq_engine::Document {
//    public:
//     ZQ_RECORD_CONSTRUCTOR(Turn, Document);  // Turn(kw, cls = info()), see below
//     static const zelq_engine::ClassInfo& info();
//     const value::Value& body() const { return get("body"); }  // typed access where wanted
//   };
//
//   // turn.cpp
//   const zelq_engine::ClassInfo& Turn::info() {
//     using namespace zelq_fields;
//     static const zelq_engine::ClassInfo& cls =
//         zelq_engine::declare<Turn, Document>("Turn")  // class, its base class; class name
//             .doc("A turn is simply a record of a dialog")
//             .key_fields({"target", "mission", "dialog_id", "turn_id"})
//             .field("target", StringField().description("Target name of ..."))
//             .field("turn_id", IntField().description("Turn ID"))
//             .field("turn_type", StringField().description("Turn Type")
//                                     .choices({"question", "proposal", "answer"}))
//             .field("valid", BooleanField().description("Response format is valid")
//                                 .default_value(true))
//             .field("body", StringField().description("What is said").default_value("")
//                                .required())
//             .index({"target", "mission", "dialog_id", "turn_type"})  // a query it serves
//             .build();
//     return cls;
//   }
//
//   ZQ_RECORD_CONSTRUCTOR(T, Base) is the keyword constructor every record class has:
//   `explicit T(const Kwargs& kw, const ClassInfo& cls = info()) : Base(kw, cls) {}`, where `cls`
//   lets a derived class pass its own descriptor, as Python passes type(self). A class whose
//   construction does more writes it itself. info() is always written out, declared in the
//   class and defined in the .cpp, or defined in the class. declare<T, Base>() does not compile
//   unless T derives from Base, nor the macro's constructor unless Base is T's direct base:
//   naming the same Base in both keeps the chain of descriptors on the chain of C++ classes.
//
//   A class family (the type field chooses the class):
//     Task::info():      declare<Task, EmbeddedDocument>("Task")
//                            .key_fields({"name", "sub_name"}).type_field("task_type")
//                            .field(...)...build();
//     Generator::info(): declare<Generator, Task>("Generator").type_value("Generator")
//                            .build();   // inherits fields, keys, type field, settings
//     with   class Generator : public Task {
//             public:
//              ZQ_RECORD_CONSTRUCTOR(Generator, Task);
//              static const zelq_engine::ClassInfo& info();
//            };
//   A subclass joins its family's registry when its info() first runs; a module makes sure of
//   that at load time with   ZQ_REGISTER_CLASS(Generator);   in its .cpp.
//   Task::info().from_display({{"task_type", "Generator"}, ...}) then builds a Generator; an
//   unknown or null type builds the class it was asked of (Task). Stored items of
//   ListField(EmbeddedDocumentField(Task::info())) come back the same way.
//
//   Embedded records and lists:
//     .field("tasks", ListField(EmbeddedDocumentField(Task::info()))
//                         .description("Tasks of the given mission").default_value(value::List{})
//                         .factory_field("task_type").factory_setting(value::Dict{}))
//     .field("pattern", EmbeddedDocumentField(Pattern::info()).description("Pattern to apply"))
//   Construction accepts records or plain stored data (dicts) for these fields; after
//   construction they hold records.
//
//   Key fields are part of the declaration: save() stores their values as the row's key (unique
//   within the collection) and load() finds a row by them, so they cannot change once a class
//   has stored rows. The class-level setting "_key_fields" reads them as a list; assigning it
//   is refused (InvalidValue).
//
//   Class-level settings (never fields, never stored) are looked up through the class chain at
//   the time of use, so a derived class overrides them and an assignment on a base class is seen
//   by derived classes that don't:
//     .setting("_dialog_class", Dialog::info().as_value())
//     .setting("_task_type_dict", value::Dict{})
//     Mission::info().setting("_dialog_class")           // read (through the chain)
//     Mission::info().set_setting("mission_prompt", "...")  // assign on Mission
//     Mission::info().setting_ref("_task_type_dict")             // change in place
//         .mut_dict().set("Gen", Generator::info().as_value());
//     auto* dialog_cls = ClassInfo::from_value(mission->cls().setting("_dialog_class"));
//   Settings are read by any number of threads at once; a host assigns or changes them before
//   its threads start using the classes (assignments are not guarded, so that reads cost no
//   lock).
//
// ---- Using records ----------------------------------------------------------------------
//
//   auto turn = zelq_engine::make<Turn>({{"target", "p"}, {"mission", "m"},
//                                        {"dialog_id", id}, {"turn_id", value::Int(1)}});
//   turn->get("cost");                 // a declared field: its value; unset reads as null
//   turn->set("body", "hello");        // assigns (no store)
//   turn->mut("tags").mut_list().push_back("x");  // change a list or dict in place
//   turn->save();                      // stores every field; replaces the same key values
//   turn->update({{"valid", false}, {"error_msg", "..."}});  // assigns and stores, one store
//   turn->delete_();                   // removes the stored record
//   auto t = zelq_engine::load<Turn>({{"target", "p"}, {"mission", "m"},
//                                     {"dialog_id", id}, {"turn_id", value::Int(1)}});  // or null
//   for (auto& t : zelq_engine::objects<Turn>({{"target", "p"}, {"turn_type", "answer"}})) ...
//   KnowledgeNode::objects({{"target", "p"}, {"version", "v"}, {"key__like__", "code/%"}});
//   auto task = zelq_engine::from_display<Task>(kwargs_from_template);
//   value::Value v = zelq_engine::to_value(turn);  // records are value::Objects; always truthy
//   auto back = zelq_engine::as<Turn>(v);
//   Generic forms through a descriptor held in a setting: cls.create(kw), cls.from_display(kw),
//   cls.load(keys), cls.objects(filters), each giving RecordPtr; as<T>() casts.
//
// Semantics:
// - Construction: each given key sets its field (a given null is set to null); every other
//   field takes a copy of its default, or stays unset (reads as null, not stored). Keys that are
//   not fields become attributes of the object, readable with get() and never stored. A class
//   with a type value whose type field is not given gets its type value there, so it comes back
//   as its own class. Construction stores nothing.
// - from_display: the class chosen by the type field within the family of the class asked,
//   built through its construction with the given keys that are fields (others are ignored).
// - load: exactly the key fields by name (a key field not given counts as null); the stored
//   record or null. objects: equality filters by field name (Python ==; null matches unset),
//   all of which must hold, plus `<field>__like__` with "%" as the only wildcard, compared by
//   case; results in creation order, taken whole before they are returned.
// - save: checks every set field (value::TypeError naming class, field and value), stores them
//   all, embedded records included; a stored record with the same key values is replaced and
//   keeps its place in creation order; returns the record itself.
// - update: assigns the named fields on the object, checks them and stores them into the stored
//   record with the record's key values (the record is stored whole when there is none, never
//   stored or deleted meanwhile). New key values that another stored record holds are refused
//   with value::InvalidValue, whether or not the record has a stored row; when anything fails,
//   the object keeps its old values and nothing is stored.
// - Rebuilding from storage runs the class's construction with every stored field as a key.
// - Threads: every operation may be called from any thread (database.hpp says how the threads
//   share the database); a class's first info() may run on any of them. A record object is
//   like a standard container: several threads may read, save or delete it at once, but while
//   one changes it (set, mut, update, construction) no other thread may use it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "value/value.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_engine/kwargs.hpp"
#include "zelq_fields/fields.hpp"

namespace zelq_engine {

class Record;
class ClassInfo;
using RecordPtr = std::shared_ptr<Record>;
using Factory = std::function<RecordPtr(const Kwargs&)>;

// A list field; its item field comes first. Items are stored and come back in order.
struct ListField : zelq_fields::Field {
  explicit ListField(const zelq_fields::Field& inner);
};

// One embedded record of `document_type` (or a class of its family).
struct EmbeddedDocumentField : zelq_fields::Field {
  explicit EmbeddedDocumentField(const ClassInfo& document_type);
};

// The descriptor of a record class. Held as a value::Object so that class-level settings can
// hold classes.
class ClassInfo : public value::Object, public std::enable_shared_from_this<ClassInfo> {
 public:
  std::string type_name() const override { return "type"; }
  std::string repr() const override;  // <class 'Turn'>

  const std::string& name() const { return name_; }
  const ClassInfo* base() const { return base_; }
  bool is_document() const { return document_; }      // stored by itself (has a collection)
  bool is_subclass_of(const ClassInfo& other) const;  // true for the class itself
  const std::string& doc() const { return doc_; }
  // Fields in declaration order, the inherited ones first.
  const std::vector<zelq_fields::Field>& fields() const { return fields_; }
  const zelq_fields::Field* field(std::string_view name) const;
  int field_index(std::string_view name) const;  // -1 when not a field
  const std::vector<std::string>& key_fields() const { return key_fields_; }
  const std::string& type_field() const { return type_field_; }  // "" when none
  const std::optional<std::string>& type_value() const { return type_value_; }
  const std::string& collection() const { return collection_; }  // "" for embedded classes
  const std::vector<std::vector<std::string>>& indexes() const { return indexes_; }
  bool dynamic() const { return dynamic_; }  // members that are not fields are stored too

  // The class of this class's family whose type value equals `type_value`, or this class.
  const ClassInfo& choose(const value::Value& type_value) const;

  RecordPtr create(const Kwargs& kw) const;        // this class's own construction
  RecordPtr from_display(const Kwargs& kw) const;  // see the header comment
  RecordPtr load(const Kwargs& keys) const;        // Documents only
  std::vector<RecordPtr> objects(const Kwargs& filters = {}) const;

  // Class-level settings. setting(): AttributeError when no class of the chain has it.
  bool has_setting(std::string_view name) const;
  const value::Value& setting(std::string_view name) const;
  void set_setting(const std::string& name, value::Value v) const;  // on this class
  value::Value& setting_ref(std::string_view name) const;           // on the class holding it

  std::shared_ptr<const ClassInfo> ptr() const { return shared_from_this(); }
  value::Value as_value() const;
  // The class a Value holds (as_value()), or null.
  static const ClassInfo* from_value(const value::Value& v);

  // Root descriptors of the two record bases.
  static const ClassInfo& document_root();
  static const ClassInfo& embedded_root();

 private:
  friend class ClassBuilder;
  ClassInfo() = default;
  const ClassInfo& family_root() const;

  std::string name_;
  const ClassInfo* base_ = nullptr;
  bool document_ = false;
  std::string doc_;
  std::vector<zelq_fields::Field> fields_;
  std::map<std::string, int, std::less<>> field_index_;
  std::vector<std::string> key_fields_;
  std::string type_field_;
  std::optional<std::string> type_value_;
  std::string collection_;
  std::vector<std::vector<std::string>> indexes_;
  bool dynamic_ = false;
  Factory factory_;
  mutable std::map<std::string, const ClassInfo*, std::less<>> registry_;  // on a family root
  mutable std::map<std::string, value::Value, std::less<>> settings_;
};

// Declares a record class on a base class; build() checks the declaration (field names are
// identifiers, key and index fields exist) and registers the class in its family.
class ClassBuilder {
 public:
  ClassBuilder(const ClassInfo& base, std::string name, Factory factory);
  ClassBuilder& doc(std::string text);
  ClassBuilder& field(std::string name, const zelq_fields::Field& f);  // same name: replaces
  ClassBuilder& key_fields(std::vector<std::string> names);
  ClassBuilder& type_field(std::string name);
  ClassBuilder& type_value(std::string value);
  ClassBuilder& collection(std::string name);  // default: the class name
  ClassBuilder& index(std::vector<std::string> field_names);
  ClassBuilder& dynamic(bool on = true);
  ClassBuilder& setting(std::string name, value::Value v);
  const ClassInfo& build();

 private:
  std::shared_ptr<ClassInfo> info_;
};

// Declares record class T on Base, the class T derives from.
template <class T, class Base>
ClassBuilder declare(std::string name) {
  static_assert(std::is_base_of_v<Base, T> && !std::is_same_v<Base, T>,
                "a record class is declared on a class it derives from");
  return ClassBuilder(Base::info(), std::move(name),
                      [](const Kwargs& kw) -> RecordPtr { return std::make_shared<T>(kw); });
}

// The keyword constructor of record class T, whose direct base is Base (see the header
// comment); under `public:`.
#define ZQ_RECORD_CONSTRUCTOR(T, Base)                                                      \
  explicit T(const ::zelq_engine::Kwargs& kw, const ::zelq_engine::ClassInfo& cls = info()) \
      : Base(kw, cls) {}

// Makes sure a class has joined its family's registry when its module loads.
#define ZQ_REGISTER_CLASS(T) \
  [[maybe_unused]] static const bool zq_registered_##T = (T::info(), true)

class Record : public value::Object, public std::enable_shared_from_this<Record> {
 public:
  const ClassInfo& cls() const { return *cls_; }
  std::string type_name() const override { return cls_->name(); }

  // A field's value (null when unset), or an attribute given at construction. A name that is
  // neither: AttributeError (a dynamic class reads it as null).
  const value::Value& get(std::string_view name) const;
  // For changing a list or dict in place; the field counts as set from then on.
  value::Value& mut(std::string_view name);
  // Assigns a field (embedded data becomes records) or, for another name, an attribute.
  void set(std::string_view name, value::Value v);
  bool is_set(std::string_view name) const;
  bool has_field(std::string_view name) const;

  // The stored form: every set field in declaration order (then a dynamic class's members),
  // embedded records as dicts. Checks kinds and choices like save.
  value::Dict to_dict() const;

 protected:
  Record(const ClassInfo& cls, const Kwargs& kw);
  // Leaves every field unset, for constructors that prepare their keyword values first; they
  // then call construct().
  explicit Record(const ClassInfo& cls);
  void construct(const Kwargs& kw);

 private:
  friend class ClassInfo;
  friend class Document;
  friend class EmbeddedDocument;
  const ClassInfo* cls_;
  std::vector<value::Value> values_;
  std::vector<bool> set_;
  Kwargs extra_;  // attributes, or the stored members of a dynamic class
};

// Base of stored records.
class Document : public Record {
 public:
  static const ClassInfo& info() { return ClassInfo::document_root(); }
  std::shared_ptr<Document> save();
  void update(const Kwargs& kw);
  void delete_();  // `delete` in the record protocol; a C++ keyword

 protected:
  Document(const Kwargs& kw, const ClassInfo& cls) : Record(cls, kw) {}
  explicit Document(const ClassInfo& cls) : Record(cls) {}
};

// Base of records kept inside a field of a parent. Two embedded records are equal when they are
// of the same class with equal fields.
class EmbeddedDocument : public Record {
 public:
  static const ClassInfo& info() { return ClassInfo::embedded_root(); }
  bool equals(const value::Object& other) const override;
  bool hashable() const override { return false; }

 protected:
  EmbeddedDocument(const Kwargs& kw, const ClassInfo& cls) : Record(cls, kw) {}
  explicit EmbeddedDocument(const ClassInfo& cls) : Record(cls) {}
};

// ---- typed helpers ----
// TypeError when the record is not a T.
template <class T>
std::shared_ptr<T> as(const RecordPtr& r) {
  if (!r) return nullptr;
  auto t = std::dynamic_pointer_cast<T>(r);
  if (!t)
    throw value::TypeError("record of class " + r->cls().name() + " is not of the class asked");
  return t;
}
template <class T>
std::shared_ptr<T> as(const value::Value& v) {
  return as<T>(v.object_as<Record>());
}
inline value::Value to_value(const RecordPtr& r) {
  return value::Value(std::static_pointer_cast<value::Object>(r));
}

template <class T>
std::shared_ptr<T> make(const Kwargs& kw = {}) {
  return as<T>(T::info().create(kw));
}
template <class T>
std::shared_ptr<T> from_display(const Kwargs& kw) {
  return as<T>(T::info().from_display(kw));
}
template <class T>
std::shared_ptr<T> load(const Kwargs& keys) {
  return as<T>(T::info().load(keys));
}
template <class T>
std::vector<std::shared_ptr<T>> objects(const Kwargs& filters = {}) {
  std::vector<std::shared_ptr<T>> out;
  for (auto& r : T::info().objects(filters)) out.push_back(as<T>(r));
  return out;
}

}  // namespace zelq_engine
