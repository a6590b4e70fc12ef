// Shared by the sources of the built-in filters: filters.cpp (most filters and the table of
// names), filters_text.cpp (striptags, urlize, wordwrap) and pprint.cpp (pprint).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "jinja/detail/library.hpp"

namespace jinja::lib {

inline const value::Value kNone;

// An optional argument as given, or None.
inline const value::Value& or_none(const value::Value* v) {
  return v ? *v : kNone;
}
// An optional flag's truth; `fallback` when not given.
inline bool flag(const value::Value* v, bool fallback = false) {
  return v ? truthy(*v) : fallback;
}
// An index-sized int argument of a filter (a width, a count): UndefinedError for an Undefined,
// else as int_arg.
inline long long index_arg(const value::Value& v) {
  check_defined(v);
  return int_arg(&v, 0);
}

// markupsafe's escape: & < > " ' as HTML entities.
std::string html_escape(std::string_view s);
// A code point Python's \w matches: a letter or digit (str.isalnum) or '_'.
bool is_word_cp(char32_t c);

// The filters defined outside filters.cpp.
value::Value f_pprint(Runtime& rt, const value::Value& v, const Args& a);
value::Value f_striptags(Runtime& rt, const value::Value& v, const Args& a);
value::Value f_urlize(Runtime& rt, const value::Value& v, const Args& a);
value::Value f_wordwrap(Runtime& rt, const value::Value& v, const Args& a);

}  // namespace jinja::lib
