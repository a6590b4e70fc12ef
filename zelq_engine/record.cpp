// Records: construction from keyword values, the stored form with its checks, and the record
// operations on top of the store.
#include <algorithm>
#include <cmath>
#include <optional>

#include "value/json.hpp"
#include "zelq_engine/detail/store.hpp"
#include "zelq_engine/document.hpp"

namespace zelq_engine {

using value::Value;
using zelq_fields::Field;
using zelq_fields::FieldKind;

namespace {

// Handed out by reference where a name has no value, by Record::get() and by the lookups in stored
// dicts, so it has to outlive those calls and stay null.
const Value kNull;

// Records nest through embedded fields; each level costs several frames (construction runs
// through the class factories), so the limit is well below the one for plain values.
constexpr int kMaxRecordDepth = 200;
// One counter per thread, shared by construct(), to_dict() and equals(), so their nested calls
// count toward the same limit.
thread_local int record_depth = 0;

value::MissingAttribute attribute_error(const ClassInfo& cls, std::string_view name) {
  return value::MissingAttribute("'" + cls.name() + "' object has no attribute '" +
                                 std::string(name) + "'");
}

std::string short_repr(const Value& v) {
  std::string r;
  // repr() can itself throw for some values; the type name then stands in, so the error being
  // reported is not replaced by another one.
  try {
    r = v.repr();
  } catch (const value::Error&) {
    r = "<" + v.type_name() + ">";
  }
  if (r.size() > 200) r = r.substr(0, 197) + "...";
  return r;
}

[[noreturn]] void field_error(const ClassInfo& owner, const std::string& label, const Value& v,
                              const std::string& why) {
  throw value::TypeError("field '" + label + "' of " + owner.name() + ": value " + short_repr(v) +
                         " " + why);
}

// Whether a value survives a JSON round trip unchanged in kind: dict keys must be texts.
bool json_ok(const Value& v, int depth) {
  // Too deep a value throws instead of returning false, so the caller's "is not a JSON value"
  // message is kept for values of the wrong kind.
  if (depth > value::kMaxDepth) {
    throw value::DepthError("value nested more than " + std::to_string(value::kMaxDepth) +
                            " levels deep");
  }
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Text:
      return true;
    case Value::Kind::List:
    case Value::Kind::Tuple:
      return std::all_of(v.as_list().begin(), v.as_list().end(),
                         [&](const Value& x) { return json_ok(x, depth + 1); });
    case Value::Kind::Dict:
      for (const auto& [k, x] : v.as_dict()) {
        if (!k.is_text() || !json_ok(x, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Python's float() of an integer; none when it is past the range of a float (NumberOverflow).
std::optional<double> float_of(const value::Int& i) {
  try {
    return i.to_double();
  } catch (const value::NumberOverflow&) {
    return std::nullopt;
  }
}

void check_choices(const ClassInfo& owner, const std::string& label, const Field& f,
                   const Value& v) {
  // No choices means no restriction. With choices, a value that is not a text is refused too; null
  // never gets here, because stored_value() returns it first.
  if (f.choices().empty()) return;
  for (const auto& c : f.choices()) {
    if (v.is_text() && v.as_text() == c) return;
  }
  field_error(owner, label, v, "is not one of the choices of the field");
}

// Checks a value against its field and gives the form stored: records become dicts. `label`
// names the declared field (list items report their list).
Value stored_value(const ClassInfo& owner, const std::string& label, const Field& f,
                   const Value& v) {
  // Null fits every kind of field and skips the choices as well.
  if (v.is_null()) return v;
  switch (f.kind()) {
    case FieldKind::String:
      if (!v.is_text()) field_error(owner, label, v, "is not a text");
      break;
    case FieldKind::Int:
      if (!v.is_int()) field_error(owner, label, v, "is not an integer");
      break;
    case FieldKind::Float:
      // Needed although convert() already turns integers into floats: mut() hands out the slot
      // itself, and convert() leaves an integer past the float range in place.
      if (v.is_int()) {
        auto d = float_of(v.as_int());
        if (!d) field_error(owner, label, v, "is too large to be converted to a float");
        return Value(*d);
      }
      if (!v.is_float()) field_error(owner, label, v, "is not a number");
      break;
    case FieldKind::Boolean:
      if (!v.is_bool()) field_error(owner, label, v, "is not a truth value");
      break;
    case FieldKind::Json:
      if (!json_ok(v, 0)) field_error(owner, label, v, "is not a JSON value");
      break;
    case FieldKind::Dict:
      if (!v.is_dict() || !json_ok(v, 0)) {
        field_error(owner, label, v, "is not a dictionary of JSON values");
      }
      break;
    // Builds a new list, item by item, because embedded records among the items have to become
    // dicts. Choices are checked on the inner field for each item, as this case returns before the
    // check at the end.
    case FieldKind::List: {
      if (!v.is_sequence()) field_error(owner, label, v, "is not a list");
      value::List out;
      out.reserve(v.as_list().size());
      for (const auto& item : v.as_list()) {
        if (f.inner() != nullptr) {
          out.push_back(stored_value(owner, label, *f.inner(), item));
        } else if (json_ok(item, 1)) {
          out.push_back(item);
        } else {
          field_error(owner, label, item, "is not a JSON value");
        }
      }
      return Value(std::move(out));
    }
    case FieldKind::EmbeddedDocument: {
      // The nested record runs its own checks in to_dict(), so an error inside it names the nested
      // class and field, not this owner.
      auto rec = v.object_as<Record>();
      const ClassInfo* type = f.document_type();
      if (!rec || (type != nullptr && !rec->cls().is_subclass_of(*type))) {
        field_error(owner, label, v,
                    "is not a record of " +
                        (type != nullptr ? type->name() : std::string("a record class")));
      }
      return Value(rec->to_dict());
    }
  }
  check_choices(owner, label, f, v);
  return v;
}

// Drops the names that a class without dynamic members does not declare. Without this, construct()
// would keep them as extra members of the new record. The order of the remaining names is kept.
Kwargs fields_only(const ClassInfo& cls, const Kwargs& kw) {
  if (cls.dynamic() || std::all_of(kw.begin(), kw.end(), [&](const Kwargs::Entry& e) {
        return cls.field_index(e.first) >= 0;
      })) {
    return kw;
  }
  Kwargs out;
  for (const auto& [name, v] : kw) {
    if (cls.field_index(name) >= 0) out.set(name, v);
  }
  return out;
}

RecordPtr build_embedded(const ClassInfo& type, const std::string& factory_field,
                         const value::Dict& data) {
  Kwargs kw = Kwargs::from_dict(data);
  // The factory field named by the containing field wins over the type field of the embedded
  // class; with neither, the declared type itself is built. The chooser is read from the full
  // data, before fields_only() can drop it, and a missing one reaches choose() as null.
  const std::string& chooser = factory_field.empty() ? type.type_field() : factory_field;
  const ClassInfo& chosen = chooser.empty() ? type : type.choose(kw.get(chooser));
  return chosen.create(fields_only(chosen, kw));
}

// Construction's view of a value: plain data for embedded records becomes records, an integer
// for a float field its float (one past the range of a float stays, and saving refuses it).
Value convert(const Field& f, const Value& v, const std::string& factory_field) {
  // Values that do not fit their field pass through unchanged here; stored_value() refuses them
  // when the record is turned into a dict. Records already built pass through as well.
  if (f.kind() == FieldKind::EmbeddedDocument && v.is_dict() && f.document_type() != nullptr) {
    return Value(std::static_pointer_cast<value::Object>(
        build_embedded(*f.document_type(), factory_field, v.as_dict())));
  }
  if (f.kind() == FieldKind::Float && v.is_int()) {
    auto d = float_of(v.as_int());
    return d ? Value(*d) : v;
  }
  if (f.kind() == FieldKind::List && v.is_sequence() && f.inner() != nullptr) {
    const Field& inner = *f.inner();
    // A cheap test whether an item might change. It may say yes for an item that convert() then
    // returns as it is, which costs a copy of the list but nothing else.
    auto converts = [&](const Value& x) {
      switch (inner.kind()) {
        case FieldKind::EmbeddedDocument:
        case FieldKind::List:
          return x.is_dict() || x.is_sequence();
        case FieldKind::Float:
          return x.is_int();
        default:
          return false;
      }
    };
    // With nothing to convert, the value itself is returned and no new list is built. For a float
    // list, [2.5, 7] is rebuilt as [2.5, 7.0], while [2.5, 7.5] takes this exit.
    if (std::none_of(v.as_list().begin(), v.as_list().end(), converts)) return v;
    value::List out;
    out.reserve(v.as_list().size());
    for (const auto& item : v.as_list())
      out.push_back(convert(*f.inner(), item, f.factory_field()));
    return Value(std::move(out));
  }
  return v;
}

// Key values compare as Python compares them: an integral float finds an IntField key and an
// integer a FloatField key.
Value key_part(const Field& f, const Value& v) {
  // Unlike float_of(), this lets NumberOverflow out, so an integer key past the range of a float
  // ends the operation with that error.
  if (f.kind() == FieldKind::Float && v.is_int()) return Value(v.as_int().to_double());
  if (f.kind() == FieldKind::Int && v.is_float()) {
    double d = v.as_float();
    // Infinity equals its own floor, so the finite test must come first. 3.0 becomes the integer
    // 3; 3.5 stays a float and so matches no integer key.
    if (std::isfinite(d) && std::floor(d) == d) return Value(value::Int::from_double(d));
  }
  return v;
}

// The text under which a row is stored and found: the key values in the order of key_fields(), as
// a JSON array. The array keeps the parts apart, so ("a", "bc") and ("ab", "c") give different
// keys. Saving, updating, deleting and loading all have to build their keys here, or they would
// miss each other's rows.
template <class Lookup>
std::string key_text(const ClassInfo& cls, Lookup lookup) {
  value::List parts;
  for (const auto& name : cls.key_fields())
    parts.push_back(key_part(*cls.field(name), lookup(name)));
  return value::json::dump(Value(std::move(parts)));
}

// An unset key field is absent from the stored dict and counts as null, which is also what
// Record::get() reports for it, so both ways of building the key agree.
std::string stored_key(const ClassInfo& cls, const value::Dict& stored) {
  return key_text(cls, [&](const std::string& n) {
    const Value* v = stored.find(std::string_view(n));
    return v != nullptr ? *v : kNull;
  });
}

RecordPtr rebuild(const ClassInfo& cls, const value::Dict& stored) {
  Kwargs kw = Kwargs::from_dict(stored);
  const ClassInfo* chosen = &cls;
  if (!cls.type_field().empty()) {
    const ClassInfo& c = cls.choose(kw.get(cls.type_field()));
    // A class chosen by the type field is used only when it shares this collection; otherwise the
    // row is built as the class that was asked for.
    if (c.collection() == cls.collection()) chosen = &c;
  }
  return chosen->create(fields_only(*chosen, kw));
}

value::Dict parse_doc(const ClassInfo& cls, const std::string& doc) {
  Value v = value::json::parse(doc);
  if (!v.is_dict()) throw value::RunTimeError("a stored " + cls.name() + " is not a JSON object");
  return v.as_dict();
}

// '%' matches any run of bytes, an empty one included; every other byte, '_' too, matches only
// itself. On a mismatch the search returns to the last '%' and lets it swallow one more byte. For
// "abcbd" and "a%bd", the first "b" fails at "c", mark moves from 1 to 3, and "bd" then matches at
// the end.
bool like_match(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

// The smallest text above every text that starts with `prefix`, if any.
std::optional<std::string> prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  // Nothing is left when the prefix was empty or held only 0xff bytes; the range then has no upper
  // end.
  if (prefix.empty()) return std::nullopt;
  // Raising the last byte gives the bound: "ab" ends at "ac", and "a" followed by 0xff, which was
  // dropped above, ends at "b".
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

}  // namespace

// ---- Record ----

Record::Record(const ClassInfo& cls)
    : cls_(&cls), values_(cls.fields().size()), set_(cls.fields().size(), false) {}

// The record keeps only the address of cls, so the descriptor must outlive it.
Record::Record(const ClassInfo& cls, const Kwargs& kw) : Record(cls) {
  construct(kw);
}

// Starts from a blank state, then fills the declared fields, the extra members and last the type
// field. It recurses through convert() when a field holds plain data for an embedded record, which
// is what the depth guard counts.
void Record::construct(const Kwargs& kw) {
  value::DepthGuard guard(record_depth, kMaxRecordDepth, "records");
  const auto& fields = cls_->fields();
  values_.assign(fields.size(), Value());
  set_.assign(fields.size(), false);
  extra_ = Kwargs();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    // A field given as null stays null and does not fall back to its default.
    if (const Value* v = kw.find(f.name())) {
      values_[i] = convert(f, *v, f.factory_field());
      set_[i] = true;
    } else if (f.default_value()) {
      values_[i] = convert(f, *f.default_value(), f.factory_field());
      set_[i] = true;
    }
  }
  // Unknown names are kept even when the class is not dynamic, but to_dict() writes them only for
  // a dynamic one.
  for (const auto& [name, v] : kw) {
    if (cls_->field_index(name) < 0) extra_.set(name, v);
  }
  const std::string& tf = cls_->type_field();
  // Runs after the defaults so that the class's own type value replaces a default of the type
  // field. A type given by the caller, even null, is left alone.
  if (cls_->type_value() && !tf.empty() && !kw.has(tf)) {
    int i = cls_->field_index(tf);
    if (i >= 0) {
      values_[static_cast<size_t>(i)] = Value(*cls_->type_value());
      set_[static_cast<size_t>(i)] = true;
    } else {
      extra_.set(tf, Value(*cls_->type_value()));
    }
  }
}

const Value& Record::get(std::string_view name) const {
  int i = cls_->field_index(name);
  if (i >= 0) return values_[static_cast<size_t>(i)];
  if (const Value* v = extra_.find(name)) return *v;
  // Reading an unknown member of a dynamic record gives null without adding it; mut() is the one
  // that adds it.
  if (cls_->dynamic()) return kNull;
  throw attribute_error(*cls_, name);
}

Value& Record::mut(std::string_view name) {
  int i = cls_->field_index(name);
  if (i >= 0) {
    // Marked as set before the caller writes anything, so merely asking for the reference makes an
    // unset field count as a set null. What is written through it bypasses convert() and is first
    // checked by to_dict().
    set_[static_cast<size_t>(i)] = true;
    return values_[static_cast<size_t>(i)];
  }
  if (Value* v = extra_.find(name)) return *v;
  if (!cls_->dynamic()) throw attribute_error(*cls_, name);
  extra_.set(std::string(name), Value());
  // Looked up again because set() returns no reference. A later new member can move the entries,
  // so the reference should not be held across one.
  return *extra_.find(name);
}

void Record::set(std::string_view name, Value v) {
  int i = cls_->field_index(name);
  if (i >= 0) {
    const Field& f = cls_->fields()[static_cast<size_t>(i)];
    values_[static_cast<size_t>(i)] = convert(f, v, f.factory_field());
    set_[static_cast<size_t>(i)] = true;
    return;
  }
  // No check for a dynamic class here: on other classes the member stays in memory only. update()
  // refuses such names before it calls this.
  extra_.set(std::string(name), std::move(v));
}

bool Record::is_set(std::string_view name) const {
  int i = cls_->field_index(name);
  if (i >= 0) return set_[static_cast<size_t>(i)];
  return extra_.has(name);
}

bool Record::has_field(std::string_view name) const {
  return cls_->field_index(name) >= 0;
}

value::Dict Record::to_dict() const {
  // Embedded records come back here through stored_value(), so a record that contains itself hits
  // the limit instead of recursing without end.
  value::DepthGuard guard(record_depth, kMaxRecordDepth, "records");
  value::Dict d;
  const auto& fields = cls_->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    // Unset fields are left out rather than stored as null, so a default declared for them later
    // applies when the row is loaded.
    if (set_[i])
      d.set(Value(fields[i].name()), stored_value(*cls_, fields[i].name(), fields[i], values_[i]));
  }
  if (cls_->dynamic()) {
    for (const auto& [name, v] : extra_) {
      if (!json_ok(v, 0)) {
        throw value::TypeError("member '" + name + "' of " + cls_->name() + ": value " +
                               short_repr(v) + " is not a JSON value");
      }
      d.set(Value(name), v);
    }
  }
  return d;
}

bool EmbeddedDocument::equals(const value::Object& other) const {
  const auto* o = dynamic_cast<const Record*>(&other);
  // The descriptors must be the same object; a record of a subclass is never equal to one of its
  // base.
  if (o == nullptr || &o->cls() != &cls()) return false;
  if (o == this) return true;
  value::DepthGuard guard(record_depth, kMaxRecordDepth, "records");
  for (const auto& f : cls().fields()) {
    if (!(get(f.name()) == o->get(f.name()))) return false;
  }
  if (cls().dynamic()) {
    // The first loop covers the members of this record, the second those found only in the other.
    // A missing member equals a null one, so {a: 1, b: null} equals {a: 1} in either direction.
    for (const auto& [name, v] : extra_) {
      if (!(v == o->get(name))) return false;
    }
    for (const auto& [name, v] : o->extra_) {
      if (!extra_.has(name) && !v.is_null()) return false;
    }
  }
  return true;
}

// ---- Document ----

std::shared_ptr<Document> Document::save() {
  auto self = std::dynamic_pointer_cast<Document>(weak_from_this().lock());
  if (!self) {
    throw value::RunTimeError("a " + cls().name() +
                              " must be held by std::shared_ptr to be saved (zelq_engine::make)");
  }
  // All checks run before the transaction exists, so a bad value never reaches the store.
  value::Dict stored = to_dict();
  std::string key = stored_key(cls(), stored);
  std::string doc = value::json::dump(Value(stored));
  Transaction tx;
  // As the first step of an outermost transaction this only notes the addresses of key, doc and
  // stored; commit() stores the row through them, possibly on another thread. The three must stay
  // alive and unchanged until then.
  detail::upsert(cls(), key, doc, stored);
  tx.commit();
  return self;
}

void Document::update(const Kwargs& kw) {
  const ClassInfo& c = cls();
  // Every name is checked before the first assignment, so an unknown one leaves the record
  // untouched.
  for (const auto& [name, v] : kw) {
    if (c.field_index(name) < 0 && !c.dynamic()) {
      throw value::TypeError("update() of " + c.name() + ": '" + name + "' is not a field");
    }
  }
  // Taken before the assignments: when the update changes a key field, the row still has to be
  // found under the old key.
  std::string old_key = key_text(c, [&](const std::string& n) { return get(n); });
  // Assign first so that the checks see converted values; undo when anything fails.
  struct Saved {
    std::string name;
    Value value;
    bool was_set;
  };
  std::vector<Saved> saved;
  for (const auto& [name, v] : kw) {
    // An unset name is remembered as such, so undoing can clear a field's flag or remove an added
    // member again.
    saved.push_back({name, is_set(name) ? get(name) : Value(), is_set(name)});
  }
  try {
    for (const auto& [name, v] : kw) set(name, v);
    std::vector<std::pair<std::string, Value>> parts;
    for (const auto& [name, v] : kw) {
      int i = c.field_index(name);
      if (i >= 0) {
        parts.emplace_back(name,
                           stored_value(c, name, c.fields()[static_cast<size_t>(i)], get(name)));
      } else {
        if (!json_ok(get(name), 0)) {
          throw value::TypeError("member '" + name + "' of " + c.name() + ": value " +
                                 short_repr(get(name)) + " is not a JSON value");
        }
        parts.emplace_back(name, get(name));
      }
    }
    Transaction tx;
    // Finding and writing share one transaction, so no other writer can move or delete the row in
    // between.
    if (auto row = detail::find(c, old_key)) {
      value::Dict stored = parse_doc(c, row->doc);
      // Only the names passed in are merged into the stored document. Other changes made to this
      // record in memory stay unsaved, whereas the branch for a missing row writes the whole
      // record.
      for (auto& [name, v] : parts) stored.set(Value(name), std::move(v));
      detail::rewrite(c, row->seq, stored_key(c, stored), value::json::dump(Value(stored)), stored);
    } else {
      // No stored row under the old key values (never stored, or deleted meanwhile): a new row,
      // refused like a rewrite when another record holds the new ones, never replacing it.
      value::Dict stored = to_dict();
      detail::insert(c, stored_key(c, stored), value::json::dump(Value(stored)), stored,
                     "updating a " + c.name());
    }
    tx.commit();
  } catch (...) {
    // The transaction was already rolled back when its scope was left, so this brings the memory
    // back in line with the store.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      int i = c.field_index(it->name);
      if (i >= 0) {
        values_[static_cast<size_t>(i)] = it->value;
        set_[static_cast<size_t>(i)] = it->was_set;
      } else if (it->was_set) {
        extra_.set(it->name, it->value);
      } else {
        extra_.erase(it->name);
      }
    }
    throw;
  }
}

void Document::delete_() {
  // The key comes from the values held now, not from those last stored. A missing row is not an
  // error, and the record in memory stays as it is.
  std::string key = key_text(cls(), [&](const std::string& n) { return get(n); });
  Transaction tx;
  detail::erase(cls(), key);
  tx.commit();
}

// ---- class operations ----

RecordPtr ClassInfo::create(const Kwargs& kw) const {
  if (!factory_) throw value::TypeError("the record base " + name_ + " cannot be built");
  RecordPtr r = factory_(kw);
  // Compared by address. A constructor that passes its parent's descriptor would otherwise yield
  // records stored and checked as the parent class.
  if (&r->cls() != this) {
    throw value::RunTimeError("the constructor of " + name_ + " built a record of " +
                              r->cls().name() + ": it must pass its own descriptor to its base");
  }
  return r;
}

RecordPtr ClassInfo::from_display(const Kwargs& kw) const {
  // Unlike rebuild(), this accepts the chosen class whatever its collection, since no stored row
  // is involved.
  const ClassInfo& chosen = type_field_.empty() ? *this : choose(kw.get(type_field_));
  return chosen.create(fields_only(chosen, kw));
}

RecordPtr ClassInfo::load(const Kwargs& keys) const {
  for (const auto& [name, v] : keys) {
    if (std::find(key_fields_.begin(), key_fields_.end(), name) == key_fields_.end()) {
      throw value::TypeError("load() of " + name_ + " takes its key fields; '" + name +
                             "' is not one of them");
    }
  }
  // A key field the caller leaves out counts as null.
  std::string key = key_text(*this, [&](const std::string& n) { return keys.get(n); });
  auto row = detail::find(*this, key);
  if (!row) return nullptr;
  return rebuild(*this, parse_doc(*this, row->doc));
}

namespace {

// equal and likes are the exact conditions, tested on each row that objects() gets. narrowing only
// spares reading rows in SQL, so it may let too many through but must never exclude a match.
struct Query {
  struct Like {
    std::string field, pattern;
  };
  std::vector<std::pair<std::string, Value>> equal;
  std::vector<Like> likes;
  detail::Narrowing narrowing;
};

Query parse_query(const ClassInfo& cls, const Kwargs& filters) {
  static constexpr std::string_view kLike = "__like__";
  Query q;
  for (const auto& [name, v] : filters) {
    // The name must be longer than the suffix: "title__like__" is a pattern for title, while a
    // bare "__like__" is taken as a member name.
    bool like = name.size() > kLike.size() &&
                name.compare(name.size() - kLike.size(), kLike.size(), kLike) == 0;
    std::string field = like ? name.substr(0, name.size() - kLike.size()) : name;
    if (cls.field_index(field) < 0 && !cls.dynamic()) {
      throw value::TypeError("objects() of " + cls.name() + ": '" + field + "' is not a field");
    }
    if (!like) {
      // Side columns hold texts or NULL, so only a text can narrow; other values are compared in
      // objects().
      if (v.is_text()) q.narrowing.equal.emplace_back(field, v.as_text());
      q.equal.emplace_back(field, v);
      continue;
    }
    if (!v.is_text()) {
      throw value::TypeError("objects() of " + cls.name() + ": the pattern of " + name +
                             " is not a text");
    }
    const value::TextView p = v.as_text();
    // Without '%' the pattern is a plain equality. "ab%cd" narrows to texts from "ab" up to but
    // excluding "ac", and like_match() tests the rest. A leading '%' gives no prefix, so nothing
    // narrows.
    size_t pct = p.find('%');
    if (pct == std::string::npos) {
      q.narrowing.equal.emplace_back(field, p);
    } else if (pct > 0) {
      q.narrowing.ranges.push_back({field, p.substr(0, pct), prefix_end(p.substr(0, pct))});
    }
    q.likes.push_back({field, p});
  }
  return q;
}

}  // namespace

std::vector<RecordPtr> ClassInfo::objects(const Kwargs& filters) const {
  Query q = parse_query(*this, filters);
  std::vector<detail::Row> rows = detail::select(*this, q.narrowing);
  std::vector<RecordPtr> out;
  for (const auto& row : rows) {
    value::Dict stored = parse_doc(*this, row.doc);
    auto member = [&](const std::string& f) -> const Value& {
      const Value* v = stored.find(std::string_view(f));
      // A filter for null therefore also finds rows that never stored the member.
      return v != nullptr ? *v : kNull;
    };
    bool ok = std::all_of(q.equal.begin(), q.equal.end(),
                          [&](const auto& e) { return member(e.first) == e.second; }) &&
              std::all_of(q.likes.begin(), q.likes.end(), [&](const Query::Like& l) {
                const Value& v = member(l.field);
                // A null or missing member matches no pattern, not even "%".
                return v.is_text() && like_match(v.as_text(), l.pattern);
              });
    // Conditions are tested on the stored data, so records are built only for rows that match, in
    // the order select() returned them.
    if (ok) out.push_back(rebuild(*this, stored));
  }
  return out;
}

std::string detail::objects_plan(const ClassInfo& cls, const Kwargs& filters) {
  // Uses the same parse_query() as objects(), so the plan belongs to the narrowing that objects()
  // would run.
  return query_plan(cls, parse_query(cls, filters).narrowing);
}

}  // namespace zelq_engine
