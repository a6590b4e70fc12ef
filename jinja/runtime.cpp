/*
 * Gives template-visible objects their shared behaviour and binds call arguments to parameters the
 * way Python does. A failed lookup is represented by an Undefined that carries the parts of its
 * message, and the error is raised only when something calls fail() on it, as check_defined does.
 * Binding hands out pointers into the caller's storage instead of copies. Iteration and length ask
 * a jinja::Object through its hooks, turn a nullopt answer into a TypeError, and pass plain values
 * on to value::ops.
 */
#include "jinja/runtime.hpp"

#include <algorithm>

#include "value/ops.hpp"

namespace jinja {

namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
  // Python: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds a plain comma, and i = 2, where i + 1 equals the size, adds the
    // comma with "and".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

class FunctionObject : public Callable {
 public:
  FunctionObject(std::string name, NativeFunction fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string type_name() const override { return "function"; }
  std::string repr() const override { return "<function " + name_ + ">"; }
  value::Value call(Runtime& rt, const Args& args) override { return fn_(rt, args); }

 private:
  std::string name_;
  NativeFunction fn_;
};

// Python's object_type_repr as Jinja2 prints owners in Undefined messages.
std::string object_type_repr(const value::Value& v) {
  if (v.is_null()) return "None";
  if (v.is_object()) {
    // An object that is not a jinja::Object has no qualified_name(), so it falls through to
    // type_name().
    if (auto o = v.object_as<Object>()) return o->qualified_name() + " object";
  }
  return v.type_name() + " object";
}

}  // namespace

// The pointer leads into the caller's storage and is good only as long as that is; if a name
// occurs twice, the first one is found.
const value::Value* Args::keyword(std::string_view name) const {
  for (const Keyword& k : keywords) {
    if (k.name == name) return &k.value;
  }
  return nullptr;
}

// out needs a slot for each parameter. Keyword errors are raised first, then too many positional
// arguments, then missing ones, so a call that is wrong in several ways reports the earliest of
// these.
void Args::bind(std::string_view function, std::span<const std::string_view> params,
                size_t required, std::span<const value::Value*> out, size_t offset) const {
  // the name is spelled out only for an error message: a call that binds cleanly never builds it
  auto fn = [&] { return std::string(function); };
  size_t n = params.size();
  const size_t given = positional.size();
  if (keywords.empty() && given <= n && given >= std::min(required, n)) {
    // the common call: positional arguments only, as many as the parameters allow
    for (size_t i = 0; i < given; ++i) out[i] = &positional[i];
    for (size_t i = given; i < n; ++i) out[i] = nullptr;
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Surplus positional arguments are passed over here and reported only after the keywords have
  // been checked.
  for (size_t i = 0; i < positional.size() && i < n; ++i) out[i] = &positional[i];
  for (const Keyword& k : keywords) {
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      if (params[i] == k.name) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      throw value::TypeError(fn() + "() got an unexpected keyword argument '" +
                             std::string(k.name) + "'");
    }
    // The slot may have been filled by a positional argument or by the same keyword given earlier.
    if (out[idx]) {
      throw value::TypeError(fn() + "() got multiple values for argument '" + std::string(k.name) +
                             "'");
    }
    out[idx] = &k.value;
  }
  if (positional.size() > n) {
    // With required 0, one parameter, offset 1 and three positional arguments, lo is 1, hi is 2
    // and given is 4: "takes from 1 to 2 positional arguments but 4 were given".
    size_t lo = required + offset, hi = n + offset, given = positional.size() + offset;
    std::string takes =
        lo == hi ? std::to_string(hi) : "from " + std::to_string(lo) + " to " + std::to_string(hi);
    throw value::TypeError(fn() + "() takes " + takes + " positional argument" +
                           (hi == 1 && lo == hi ? "" : "s") + " but " + std::to_string(given) +
                           (given == 1 ? " was" : " were") + " given");
  }
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < required && i < n; ++i) {
    if (!out[i]) missing.push_back(params[i]);
  }
  if (!missing.empty()) {
    throw value::TypeError(fn() + "() missing " + std::to_string(missing.size()) +
                           " required positional argument" + (missing.size() == 1 ? "" : "s") +
                           ": " + quoted_list(missing));
  }
}

value::Value Object::call(Runtime&, const Args&) {
  throw value::TypeError("'" + type_name() + "' object is not callable");
}

value::Value make_function(std::string name, NativeFunction fn) {
  return value::Value(std::make_shared<FunctionObject>(std::move(name), std::move(fn)));
}

// name_ is declared before hint_, so it is set while hint still holds its text. When there is a
// hint, no repr is built for a non-text name, since message() returns the hint before it looks at
// name_.
Undefined::Undefined(const value::Value& name, const std::optional<value::Value>& owner,
                     std::string hint)
    : name_is_text_(name.is_text()),
      name_(name.is_text() ? name.as_text() : (hint.empty() ? name.repr() : std::string())),
      hint_(std::move(hint)) {
  if (owner && hint_.empty()) owner_ = object_type_repr(*owner);
}

std::string Undefined::message() const {
  if (!hint_.empty()) return hint_;
  std::string name = name_is_text_ ? value::text_repr(name_) : name_;
  if (!owner_) return name + " is undefined";
  if (!name_is_text_) return *owner_ + " has no element " + name;
  return value::text_repr(*owner_) + " has no attribute " + name;
}

value::Value make_undefined(std::string_view name) {
  return value::Value(std::make_shared<Undefined>(value::Value(name), std::nullopt));
}

// The constructor takes the key first and the owner second, the reverse of the order here.
value::Value make_undefined(const value::Value& owner, const value::Value& key) {
  return value::Value(std::make_shared<Undefined>(key, owner));
}

// An empty hint counts as none, and the message is then built from the null name.
value::Value make_undefined_hint(std::string hint) {
  return value::Value(std::make_shared<Undefined>(value::Value(), std::nullopt, std::move(hint)));
}

bool is_undefined(const value::Value& v) {
  return v.is_object() && dynamic_cast<const Undefined*>(v.as_object().get()) != nullptr;
}

void check_defined(const value::Value& v) {
  if (v.is_object()) {
    if (auto* u = dynamic_cast<const Undefined*>(v.as_object().get())) u->fail();
  }
}

std::string Namespace::repr() const {
  return "<Namespace " + value::Value(attrs_).repr() + ">";
}

std::optional<value::Value> Namespace::getattr(std::string_view name) const {
  if (const value::Value* v = attrs_.find(name)) return *v;
  return std::nullopt;
}

std::optional<value::Value> Namespace::getitem(const value::Value&) const {
  return std::nullopt;  // not subscriptable; Jinja2 falls back to the attribute
}

std::string to_text(const value::Value& v) {
  return v.str();
}

value::List iterate(const value::Value& v) {
  if (v.is_object()) {
    if (auto o = v.object_as<Object>()) {
      // An empty list, as Undefined gives, is still an answer; only nullopt leads to the
      // TypeError.
      if (auto items = o->iterate()) return std::move(*items);
    }
    throw value::TypeError("'" + v.type_name() + "' object is not iterable");
  }
  return value::ops::iterate(v);
}

size_t length(const value::Value& v) {
  if (v.is_object()) {
    if (auto o = v.object_as<Object>()) {
      // A length of 0 is an answer too, because the test is on the optional and not on the number.
      if (auto n = o->length()) return *n;
    }
    throw value::TypeError("object of type '" + v.type_name() + "' has no len()");
  }
  return value::ops::len(v);
}

}  // namespace jinja
