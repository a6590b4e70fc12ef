// Filters, tests and globals: the signature of a filter or test (what Environment::add_filter
// and add_test take), and the built-in ones, which every environment has before any addition.
//
//   env.add_filter("shout", [](jinja::Runtime&, const value::Value& in, const jinja::Args& a) {
//     a.bind("shout", std::array<std::string_view, 0>{});  // no arguments, Python's TypeError
//     return value::Value(jinja::to_text(in) + "!");
//   });
//   // {{ name|shout }}; a name given again replaces the built-in one
//
// The built-ins follow Jinja2 3.1 with autoescape off: the same arguments, defaults, results and
// error wording. Where each is defined:
//   filters.cpp         abs attr batch capitalize center count d default dictsort e escape
//                       filesizeformat first float forceescape format groupby indent int items
//                       join last length list lower map max min random reject rejectattr replace
//                       reverse round safe select selectattr slice sort string sum title tojson
//                       trim truncate unique upper urlencode wordcount xmlattr
//   filters_text.cpp    striptags urlize wordwrap
//   pprint.cpp          pprint
//   tests.cpp           boolean callable defined divisibleby escaped even false filter float in
//                       integer iterable lower mapping none number odd sameas sequence string
//                       test true undefined upper; == eq equalto != ne > gt greaterthan >= ge
//                       < lt lessthan <= le
//   globals.cpp         range dict lipsum cycler joiner namespace
//   methods.cpp         the str, list and dict methods of plain values ("a b".split(), d.items())
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jinja/runtime.hpp"
#include "value/value.hpp"

namespace jinja {

// input is the value left of "|" (or of "is"); args are the call's arguments after it.
using Filter = std::function<value::Value(Runtime&, const value::Value& input, const Args& args)>;
using Test = std::function<bool(Runtime&, const value::Value& input, const Args& args)>;

const std::unordered_map<std::string, Filter>& builtin_filters();
const std::unordered_map<std::string, Test>& builtin_tests();
const std::unordered_map<std::string, value::Value>& builtin_globals();

// The Python attribute `name` of a plain (non-Object) value: usually a bound method Object
// ("abc".upper, d.items, l.append, ...). nullopt when Python has no such attribute, so the
// lookup falls back to items as Jinja2's does.
std::optional<value::Value> python_attribute(Runtime& rt, const value::Value& obj,
                                             std::string_view name);

}  // namespace jinja
