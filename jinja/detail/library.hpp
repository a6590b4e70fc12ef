// Internal to the built-in library (filters, tests, methods, globals): the argument and error
// helpers its sources share, the Python str methods the filters reuse, and the few run-time
// objects the library hands to templates.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/builtins.hpp"
#include "jinja/runtime.hpp"
#include "value/value.hpp"

namespace jinja {

// The library's sources use the value types unqualified.
using value::Dict;
using value::Int;
using value::List;
using value::Value;

// A function's parameter names, as Args::bind takes them.
template <size_t N>
using Params = std::array<std::string_view, N>;

}  // namespace jinja

namespace jinja::lib {

// Texts and lists a filter or method builds are refused beyond this size (MemoryError), so that
// one expression such as 'x'|center(10**12) cannot exhaust the host.
inline constexpr long long kMaxBuild = 1LL << 26;
void check_build_size(long long n);

// Python's AttributeError for obj.name: "'list' object has no attribute 'splitlines'".
[[noreturn]] void no_attribute(const value::Value& obj, std::string_view name);

// An index-sized int argument, as CPython converts one to ssize_t: a bool is 0 or 1, another
// kind TypeError "'float' object cannot be interpreted as an integer", an int beyond 64 bits
// OverflowError. Not given (nullptr), or None when `none_ok` (a start or end), is `fallback`.
long long int_arg(const value::Value* v, long long fallback, const char* what = "integer",
                  bool none_ok = false);

// Python's str methods, on code points. `chars` null means white space.
std::string center(std::string_view s, long long width, char32_t fill = U' ');
std::string ljust(std::string_view s, long long width, char32_t fill = U' ');
std::string rjust(std::string_view s, long long width, char32_t fill = U' ');
std::string strip(std::string_view s, const value::Value& chars, bool left, bool right);
// str.split / str.rsplit; sep null splits on runs of white space.
value::List split(std::string_view s, const value::Value& sep, long long maxsplit, bool from_right);
std::string replace(std::string_view s, std::string_view old, std::string_view repl,
                    long long count);
// str.join: TypeError "sequence item 0: expected str instance, int found".
std::string join(std::string_view sep, const value::List& items);
// str.format(*args, **kwargs): the whole replacement-field and format-spec language; with a
// mapping, str.format_map(mapping).
std::string str_format(Runtime& rt, std::string_view format, const Args& args,
                       const value::Value* mapping = nullptr);

// Python's str.isupper(), str.islower(), str.istitle() (titlecase letters count as cased but
// neither upper nor lower).
bool is_upper_text(std::string_view s);
bool is_lower_text(std::string_view s);
bool is_title_text(std::string_view s);

// dict.update(src) / dict(src): a mapping's items or an iterable of pairs, with Python's errors
// ("dictionary update sequence element #0 has length 1; 2 is required").
void dict_update(value::Dict& d, const value::Value& src);

// What map(), select(), reverse() and friends return: a one-shot iterator. True even when
// empty, walked once (a second walk finds nothing), no len(), as Python's generators.
class Generator : public Object {
 public:
  // type_name: a name with static storage ("generator", "reversed").
  Generator(const char* type_name, value::List items)
      : type_name_(type_name), items_(std::move(items)) {}
  std::string type_name() const override { return type_name_; }
  std::optional<value::List> iterate() const override {
    value::List out;
    out.swap(items_);
    return out;
  }

 private:
  const char* type_name_;
  mutable value::List items_;
};

value::Value make_generator(const char* type_name, value::List items);

// range(start, stop, step): prints as "range(0, 3)", iterates lazily up to a size limit.
class Range : public Object {
 public:
  Range(value::Int start, value::Int stop, value::Int step);
  std::string type_name() const override { return "range"; }
  std::string repr() const override;
  std::string str() const override { return repr(); }
  bool truthy() const override { return size_.sign() > 0; }
  bool equals(const value::Object& other) const override;
  size_t hash() const override;
  std::optional<value::List> iterate() const override;
  std::optional<size_t> length() const override;
  std::optional<value::Value> getitem(const value::Value& key) const override;
  std::optional<value::Value> getattr(std::string_view name) const override;
  // range(10)[2:8:2] is range(2, 8, 2), as Python slices ranges.
  std::optional<value::Value> slice(const value::Value& start, const value::Value& stop,
                                    const value::Value& step) const override;

 private:
  value::Int start_, stop_, step_, size_;
};

}  // namespace jinja::lib
