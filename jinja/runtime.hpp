// The run-time interface of the template engine: what filters, tests, globals and Python
// methods see while a template renders. The core (render, environment) implements Runtime;
// the built-in library is written against this header and jinja/builtins.hpp (the filter and
// test signatures, the built-ins by name) only.
//
// Values are value::Value. Things that are not plain data (Undefined, callables, macros, the
// loop object, namespaces, cyclers, bound methods, ...) are jinja::Object subclasses held in a
// Value of kind Object.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/errors.hpp"
#include "value/value.hpp"

namespace jinja {

class Runtime;

// The Environment options that change what filters produce.
struct Options {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
  bool autoescape = false;  // only off is supported; kept so filters can ask as Jinja2's do
  std::string newline_sequence = "\n";
};

// ---------------------------------------------------------------------------------------------
// Call arguments: views over storage the caller owns for the duration of the call.

struct Keyword {
  std::string_view name;
  value::Value value;
};

struct Args {
  std::span<const value::Value> positional;
  std::span<const Keyword> keywords;

  bool empty() const { return positional.empty() && keywords.empty(); }
  // The keyword argument of that name, or nullptr.
  const value::Value* keyword(std::string_view name) const;

  // Binds the arguments to the parameters `params` as Python binds a call: positional ones in
  // order, then keywords by name. out[i] points at the value given for params[i], or is nullptr
  // when not given. The first `required` parameters must be given. Raises TypeError with
  // Python's wording ("f() got an unexpected keyword argument 'x'", "f() missing 1 required
  // positional argument: 'x'", "f() takes from 1 to 2 positional arguments but 3 were given",
  // "f() got multiple values for argument 'x'"). `offset` is added to the positional counts in
  // those messages (1 for a filter, whose input is the first Python parameter).
  void bind(std::string_view function, std::span<const std::string_view> params, size_t required,
            std::span<const value::Value*> out, size_t offset = 0) const;

  template <size_t N>
  std::array<const value::Value*, N> bind(std::string_view function,
                                          const std::array<std::string_view, N>& params,
                                          size_t required = 0, size_t offset = 0) const {
    std::array<const value::Value*, N> out{};
    const size_t given = positional.size();
    if (keywords.empty() && given <= N && given >= std::min(required, N)) {
      // the common call, positional arguments the parameters allow, bound here inline
      for (size_t i = 0; i < given; ++i) out[i] = &positional[i];
      return out;
    }
    bind(function, std::span<const std::string_view>(params.data(), N), required,
         std::span<const value::Value*>(out.data(), N), offset);
    return out;
  }
};

// An owning argument list for code that builds a call itself (e.g. map() calling a filter).
struct ArgList {
  std::vector<value::Value> positional;
  std::vector<Keyword> keywords;                                // names must outlive the call
  operator Args() const { return Args{positional, keywords}; }  // NOLINT
};

// ---------------------------------------------------------------------------------------------
// Objects

// A template-visible object. Every hook has Python's "not supported" as its default.
class Object : public value::Object {
 public:
  // The class name Jinja2's messages print for the object ("jinja2.runtime.Macro").
  virtual std::string qualified_name() const { return type_name(); }
  // An attribute (obj.name); nullopt stands for Python's AttributeError.
  virtual std::optional<value::Value> getattr(std::string_view name) const {
    (void)name;
    return std::nullopt;
  }
  // An item (obj[key]); nullopt stands for Python's LookupError/TypeError.
  virtual std::optional<value::Value> getitem(const value::Value& key) const {
    (void)key;
    return std::nullopt;
  }
  virtual bool callable() const { return false; }
  // Raises TypeError "'<type_name>' object is not callable" unless overridden.
  virtual value::Value call(Runtime& rt, const Args& args);
  // The items a for-loop walks; nullopt: TypeError "'<type_name>' object is not iterable".
  virtual std::optional<value::List> iterate() const { return std::nullopt; }
  // len(obj); nullopt: TypeError "object of type '<type_name>' has no len()".
  virtual std::optional<size_t> length() const { return std::nullopt; }
  // obj[start:stop:step] (each bound null when absent); nullopt: the object has no slicing.
  virtual std::optional<value::Value> slice(const value::Value& start, const value::Value& stop,
                                            const value::Value& step) const {
    (void)start;
    (void)stop;
    (void)step;
    return std::nullopt;
  }
};

// A native function visible to templates (globals, bound methods, user functions).
class Callable : public Object {
 public:
  bool callable() const override { return true; }
  value::Value call(Runtime& rt, const Args& args) override = 0;
};

using NativeFunction = std::function<value::Value(Runtime&, const Args&)>;
// A Callable around a function; type_name() is "function", repr "<function NAME>".
value::Value make_function(std::string name, NativeFunction fn);

// Jinja2's default Undefined: prints as "", is false, iterates as empty, has length 0, equals
// only another Undefined. Any other use (attribute or item access, calling, arithmetic,
// comparison by order) raises UndefinedError with Jinja2's message:
//   "'x' is undefined"                              (a missing variable)
//   "'dict object' has no attribute 'y'"           (a missing attribute, or item with text key)
//   "list object has no element 3"                 (a missing item with a non-text key)
//   the hint itself                                 (when one is given)
class Undefined : public Object {
 public:
  // name: the missing name or key (null when unknown); owner: the object it was looked up on
  // (nullopt when it was a plain variable); hint: a complete message overriding the above.
  // Only descriptions of name and owner are kept: an Undefined stored inside its owner (as in
  // {% set ns.a = ns.missing %}) must not keep the owner alive in a reference cycle.
  Undefined(const value::Value& name, const std::optional<value::Value>& owner,
            std::string hint = {});

  std::string type_name() const override { return "Undefined"; }
  std::string repr() const override { return "Undefined"; }
  std::string str() const override { return ""; }
  bool truthy() const override { return false; }
  bool equals(const value::Object& other) const override {
    return dynamic_cast<const Undefined*>(&other) != nullptr;
  }
  size_t hash() const override { return 0x5bd1e995u; }
  std::optional<value::List> iterate() const override { return value::List{}; }
  std::optional<size_t> length() const override { return 0; }
  std::optional<value::Value> getattr(std::string_view) const override { fail(); }
  std::optional<value::Value> getitem(const value::Value&) const override { fail(); }
  bool callable() const override { return true; }  // calling raises, as in Jinja2
  value::Value call(Runtime&, const Args&) override { fail(); }

  std::string message() const;
  [[noreturn]] void fail() const { throw UndefinedError(message()); }

 private:
  bool name_is_text_ = false;
  std::string name_;                  // the text of a text name, else its repr
  std::optional<std::string> owner_;  // "dict object", "None", ... when looked up on an owner
  std::string hint_;
};

value::Value make_undefined(std::string_view name);  // a missing variable
value::Value make_undefined(const value::Value& owner, const value::Value& key);  // missing member
value::Value make_undefined_hint(std::string hint);
bool is_undefined(const value::Value& v);
// Raises the UndefinedError of v when v is Undefined.
void check_defined(const value::Value& v);

// Jinja2's namespace(): attributes assignable with {% set ns.attr = ... %}. Created by the
// `namespace` global (keyword arguments and an optional dict become the attributes).
class Namespace : public Object {
 public:
  explicit Namespace(value::Dict attrs = {}) : attrs_(std::move(attrs)) {}
  std::string type_name() const override { return "Namespace"; }
  std::string repr() const override;  // "<Namespace {'a': 1}>"
  std::string str() const override { return repr(); }
  std::optional<value::Value> getattr(std::string_view name) const override;
  std::optional<value::Value> getitem(const value::Value& key) const override;
  void set(std::string_view name, value::Value v) {
    // an attribute assigned again (a running total) keeps its key: no key made
    if (value::Value* slot = attrs_.find(name)) {
      *slot = std::move(v);
      return;
    }
    attrs_.set(value::Value(name), std::move(v));
  }
  void clear() { attrs_.clear(); }
  const value::Dict& attrs() const { return attrs_; }

 private:
  value::Dict attrs_;
};

// Python truthiness including Objects (Undefined is false).
[[gnu::always_inline]] inline bool truthy(const value::Value& v) {
  return v.truthy();
}
// What {{ v }} prints: Python's str(v); "" for Undefined.
std::string to_text(const value::Value& v);
// The items a for-loop walks over v: ops::iterate for plain values, Object::iterate for objects
// (Undefined is empty). TypeError "'int' object is not iterable".
value::List iterate(const value::Value& v);
// len(v) including Objects.
size_t length(const value::Value& v);

// ---------------------------------------------------------------------------------------------
// The render-time context handed to filters, tests, globals and methods.

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual const Options& options() const = 0;

  // {{ obj.name }}: Jinja2's attribute-first lookup. A Python attribute or method (methods come
  // from python_attribute() for plain values, Object::getattr for objects), else obj[name],
  // else an Undefined naming obj and name. UndefinedError when obj is Undefined.
  virtual value::Value getattr(const value::Value& obj, std::string_view name) = 0;
  // {{ obj[key] }}: item first (index, key, slice errors of the Lookup/Type kinds fall through),
  // then for a text key the attribute, else an Undefined. UndefinedError when obj is Undefined.
  virtual value::Value getitem(const value::Value& obj, const value::Value& key) = 0;

  // Calls a callable value (macro, global, bound method, Object). TypeError
  // "'int' object is not callable"; UndefinedError for an Undefined.
  virtual value::Value call(const value::Value& callee, const Args& args) = 0;

  // Filters and tests by name, as the environment has them (built-in plus user-added).
  // TemplateRuntimeError "No filter named 'x'." / "No test named 'x'.".
  virtual value::Value call_filter(std::string_view name, const value::Value& input,
                                   const Args& args) = 0;
  virtual bool call_test(std::string_view name, const value::Value& input, const Args& args) = 0;
  virtual bool has_filter(std::string_view name) const = 0;
  virtual bool has_test(std::string_view name) const = 0;
};

}  // namespace jinja
