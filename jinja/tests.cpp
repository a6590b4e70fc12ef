// The built-in tests of Jinja2 3.1 ({{ x is odd }}, {{ x is divisibleby 3 }}, ...).
#include <algorithm>
#include <array>
#include <cctype>

#include "jinja/detail/library.hpp"
#include "value/ops.hpp"
#include "value/text.hpp"
#include "value/utf8.hpp"

namespace jinja {

namespace {

// The second operand of a comparison test.
// (Python's operator module functions, with their own wording for a wrong call.)
const Value& other(const Args& a, const char* fn) {
  if (!a.keywords.empty()) {
    throw value::TypeError(std::string("_operator.") + fn + "() takes no keyword arguments");
  }
  if (a.positional.size() != 1) {
    throw value::TypeError(std::string(fn) + " expected 2 arguments, got " +
                           std::to_string(a.positional.size() + 1));
  }
  return a.positional[0];
}

Value mod_of(const Value& v, const Value& n) {
  check_defined(v);
  check_defined(n);
  return value::ops::mod(v, n);
}

bool is_int_value(const Value& v) {
  return v.is_int();
}

bool no_args(const Args& a, const char* fn, bool r) {
  a.bind(fn, Params<0>{}, 0, 1);
  return r;
}

// Python's ==, extended to objects (Undefined equals only Undefined).
bool equal(const Value& a, const Value& b) {
  return a == b;
}

bool compare(const Value& a, const Value& b, bool (*op)(const Value&, const Value&)) {
  check_defined(a);
  check_defined(b);
  return op(a, b);
}

}  // namespace

const std::unordered_map<std::string, Test>& builtin_tests() {
  static const std::unordered_map<std::string, Test> tests = [] {
    std::unordered_map<std::string, Test> t;
    t["odd"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_odd", mod_of(v, Value(2)) == Value(1));
    };
    t["even"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_even", mod_of(v, Value(2)) == Value(0));
    };
    t["divisibleby"] = [](Runtime&, const Value& v, const Args& a) {
      auto p = a.bind("test_divisibleby", Params<1>{"num"}, 1, 1);
      return mod_of(v, *p[0]) == Value(0);
    };
    t["defined"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_defined", !is_undefined(v));
    };
    t["undefined"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_undefined", is_undefined(v));
    };
    t["filter"] = [](Runtime& rt, const Value& v, const Args& a) {
      a.bind("test_filter", Params<0>{}, 0, 2);
      return v.is_text() && rt.has_filter(v.as_text());
    };
    t["test"] = [](Runtime& rt, const Value& v, const Args& a) {
      a.bind("test_test", Params<0>{}, 0, 2);
      return v.is_text() && rt.has_test(v.as_text());
    };
    t["none"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_none", v.is_null());
    };
    t["boolean"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_boolean", v.is_bool());
    };
    t["false"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_false", v.is_bool() && !v.as_bool());
    };
    t["true"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_true", v.is_bool() && v.as_bool());
    };
    t["integer"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_integer", is_int_value(v));
    };
    t["float"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_float", v.is_float());
    };
    t["lower"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_lower", lib::is_lower_text(to_text(v)));
    };
    t["upper"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_upper", lib::is_upper_text(to_text(v)));
    };
    t["string"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_string", v.is_text());
    };
    t["mapping"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_mapping", v.is_dict());
    };
    t["number"] = [](Runtime&, const Value& v, const Args& a) {
      return no_args(a, "test_number", v.is_number());
    };
    t["sequence"] = [](Runtime&, const Value& v, const Args& a) {
      // len() and __getitem__: texts, bytes, lists, tuples, dicts, and objects offering both.
      bool r = v.is_text() || v.is_bytes() || v.is_list() || v.is_tuple() || v.is_dict();
      if (auto o = v.object_as<Object>()) {
        try {
          r = !is_undefined(v) && o->length().has_value() &&
              dynamic_cast<const lib::Generator*>(o.get()) == nullptr;
        } catch (const value::Error&) {
          r = false;
        }
      }
      return no_args(a, "test_sequence", r);
    };
    t["iterable"] = [](Runtime&, const Value& v, const Args& a) {
      bool r =
          v.is_text() || v.is_bytes() || v.is_list() || v.is_tuple() || v.is_dict() || v.is_set();
      if (auto o = v.object_as<Object>()) {
        try {
          r = is_undefined(v) || dynamic_cast<const lib::Generator*>(o.get()) != nullptr ||
              o->iterate().has_value();
        } catch (const value::Error&) {
          r = true;  // iterable, but walking it failed (a range too large to list)
        }
      }
      return no_args(a, "test_iterable", r);
    };
    t["callable"] = [](Runtime&, const Value& v, const Args& a) {
      if (!a.keywords.empty()) throw value::TypeError("callable() takes no keyword arguments");
      if (!a.positional.empty()) {
        throw value::TypeError("callable() takes exactly one argument (" +
                               std::to_string(a.positional.size() + 1) + " given)");
      }
      auto o = v.object_as<Object>();
      return o != nullptr && o->callable();
    };
    t["sameas"] = [](Runtime&, const Value& v, const Args& a) {
      auto p = a.bind("test_sameas", Params<1>{"other"}, 1, 1);
      const Value& o = *p[0];
      // Identity: None, True and False are singletons; objects compare by address; other
      // plain values have no identity a template could hold twice, so equal kinds and values
      // of the immutable singletons only.
      if (v.is_null() || o.is_null()) return v.is_null() && o.is_null();
      if (v.is_bool() || o.is_bool())
        return v.is_bool() && o.is_bool() && v.as_bool() == o.as_bool();
      if (v.is_object() && o.is_object()) return v.as_object() == o.as_object();
      // Containers and texts: the same shared storage is the same Python object.
      if (v.kind() != o.kind()) return false;
      if (v.is_int()) {
        // CPython keeps one object per int from -5 to 256; a big int copied from the same value
        // shares its storage.
        if (v.as_int().big() != nullptr) return v.as_int().big() == o.as_int().big();
        auto x = v.as_int().as_int64(), y = o.as_int().as_int64();
        return x && y && *x == *y && *x >= -5 && *x <= 256;
      }
      if (v.is_text() && v.as_text() == o.as_text()) {
        // Equal texts are one object when they share storage, or when CPython interns them
        // (identifier-like constants, single characters). A short text is held inside each
        // copy, so copies cannot be told from equal texts made apart: they count as one, a copy
        // being the usual way one text reaches the test twice.
        const value::TextView t = v.as_text();
        if (t.data() == o.as_text().data() || t.size() <= Value::kInlineText ||
            value::utf8::length(t) <= 1) {
          return true;
        }
        // ASCII only, as CPython's check is (<cctype> would follow the host's locale).
        return std::all_of(t.begin(), t.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '_';
        });
      }
      if (v.is_list() || v.is_tuple()) return &v.as_list() == &o.as_list();
      if (v.is_dict()) return &v.as_dict() == &o.as_dict();
      if (v.is_set()) return &v.as_set() == &o.as_set();
      return false;
    };
    t["escaped"] = [](Runtime&, const Value&, const Args& a) {
      return no_args(a, "test_escaped", false);
    };
    t["in"] = [](Runtime&, const Value& v, const Args& a) {
      auto p = a.bind("test_in", Params<1>{"seq"}, 1, 1);
      const Value& seq = *p[0];
      if (seq.is_object()) {
        value::List items;
        try {
          items = iterate(seq);
        } catch (const value::TypeError&) {
          if (is_undefined(seq)) throw;
          throw value::TypeError("argument of type '" + seq.type_name() + "' is not iterable");
        }
        for (const Value& x : items) {
          if (x == v) return true;
        }
        return false;
      }
      return value::ops::contains(seq, v);
    };
    Test eq = [](Runtime&, const Value& v, const Args& a) { return equal(v, other(a, "eq")); };
    Test ne = [](Runtime&, const Value& v, const Args& a) { return !equal(v, other(a, "ne")); };
    Test gt = [](Runtime&, const Value& v, const Args& a) {
      return compare(v, other(a, "gt"), value::ops::gt);
    };
    Test ge = [](Runtime&, const Value& v, const Args& a) {
      return compare(v, other(a, "ge"), value::ops::ge);
    };
    Test lt = [](Runtime&, const Value& v, const Args& a) {
      return compare(v, other(a, "lt"), value::ops::lt);
    };
    Test le = [](Runtime&, const Value& v, const Args& a) {
      return compare(v, other(a, "le"), value::ops::le);
    };
    for (const char* n : {"==", "eq", "equalto"}) t[n] = eq;
    for (const char* n : {"!=", "ne"}) t[n] = ne;
    for (const char* n : {">", "gt", "greaterthan"}) t[n] = gt;
    for (const char* n : {">=", "ge"}) t[n] = ge;
    for (const char* n : {"<", "lt", "lessthan"}) t[n] = lt;
    for (const char* n : {"<=", "le"}) t[n] = le;
    return t;
  }();
  return tests;
}

}  // namespace jinja
