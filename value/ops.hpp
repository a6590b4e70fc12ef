// Python's operators on Values: arithmetic, comparison, membership, indexing and slicing.
// The template engine evaluates expressions with these; nothing else re-implements them.
#pragma once

#include <compare>
#include <optional>

#include "value/value.hpp"

namespace value::ops {

// + - * / // % ** with Python's rules: bool counts as int, int/int true division, floor
// division and modulo rounding toward minus infinity, ** of exact integers (a negative exponent
// gives a float), text and list concatenation and repetition, DivisionByZero,
// NumberOverflow, ResultTooLarge for a result past the size limit, and TypeError "unsupported
// operand type(s) for +: 'int' and 'str'".
Value add(const Value& a, const Value& b);
Value sub(const Value& a, const Value& b);
Value mul(const Value& a, const Value& b);
Value truediv(const Value& a, const Value& b);
Value floordiv(const Value& a, const Value& b);
Value mod(const Value& a, const Value& b);  // on a text: printf-style formatting
Value pow(const Value& a, const Value& b);
Value neg(const Value& a);
Value pos(const Value& a);

// Python's < <= > >=; TypeError "'<' not supported between instances of 'int' and 'str'".
bool lt(const Value& a, const Value& b);
bool le(const Value& a, const Value& b);
bool gt(const Value& a, const Value& b);
bool ge(const Value& a, const Value& b);
// a in b (texts: substring; dicts: keys; sets, lists, tuples: members).
bool contains(const Value& container, const Value& item);

// Python's len(); TypeError "object of type 'int' has no len()".
size_t len(const Value& v);
// v[i] on texts, bytes, lists, tuples (negative indices count from the end) and dicts;
// IndexError / MissingKey / TypeError as Python raises them.
Value getitem(const Value& v, const Value& key);
// v[start:stop:step], each bound optional (null means absent).
Value slice(const Value& v, const Value& start, const Value& stop, const Value& step);
// The items a for-loop walks: list and tuple members, text code points, dict keys, set members.
List iterate(const Value& v);

// Python's str % args: every conversion, flag, width, precision, `*` and `%(key)s`, with
// Python's messages (TypeError, InvalidValue, MissingKey, NumberOverflow).
std::string percent_format(std::string_view format, const Value& args);
// str % x for one float x and a format of literal text around one "%[-][width][.prec]f" (or
// %F): the most common use of the operator, without its general machinery. The result goes to
// buf (cap bytes) and its length is returned; 0 when the format, the number (NaN, infinite,
// 2**63 or more) or the result's size is outside that form, for percent_format to handle.
size_t percent_fixed(std::string_view format, double x, char* buf, size_t cap);

// Python's format(v, spec): the format mini-language of str, int (and bool) and float; other
// kinds take only an empty spec ("unsupported format string passed to list.__format__").
std::string format_value(const Value& v, std::string_view spec);

// Python's ascii(v): repr with every non-ASCII code point escaped.
std::string ascii_repr(const Value& v);

// str() of an int as Python 3.11 prints it: ValueError past 4300 decimal digits.
std::string int_decimal(const Int& i);

}  // namespace value::ops
