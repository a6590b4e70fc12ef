// The Python methods templates call on plain values: str, list and dict methods as bound-method
// objects, and str.format.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "jinja/detail/library.hpp"
#include "value/ops.hpp"
#include "value/text.hpp"
#include "value/utf8.hpp"

namespace jinja {

namespace lib {
namespace {

// Implements attribute lookup on plain text, list, tuple, dict and number values, and the
// Python-like operations behind it. python_attribute picks a method table by the receiver's kind
// and wraps the entry with the receiver in a BoundMethod; calling that object runs check_call
// against the name's Signature and then the table's function. Text is decoded to code points where
// positions or widths must count characters, and handled as UTF-8 bytes elsewhere. str_format is a
// separate path: expand walks the format string, resolve_field finds each value, possibly through
// python_attribute, and format_one prints it.
std::u32string cps(std::string_view s) {
  return value::utf8::decode(s);
}
std::string enc(std::u32string_view s) {
  return value::utf8::encode(s);
}

// The count is in characters, so the fill is encoded once, perhaps to several bytes, and appended
// n times. A zero or negative n skips the loop and gives an empty string, which ljust and rjust
// rely on when the text is already wide enough.
std::string repeat_fill(char32_t fill, long long n) {
  // Tested before anything is built, so a huge width fails at once instead of filling memory.
  check_build_size(n);
  std::string f;
  value::utf8::append(f, fill);
  std::string out;
  for (long long i = 0; i < n; ++i) out += f;
  return out;
}

}  // namespace

// The bound is inclusive: exactly kMaxBuild passes and one more throws. Negative sizes pass too,
// so callers deal with those themselves.
void check_build_size(long long n) {
  if (n > kMaxBuild) throw value::ResultTooLarge("result too large");
}

// Does not return. resolve_field depends on that, because it dereferences the optional right after
// the call.
void no_attribute(const Value& obj, std::string_view name) {
  throw value::MissingAttribute("'" + obj.type_name() + "' object has no attribute '" +
                                std::string(name) + "'");
}

// Turns an optional argument into a long long. A null pointer, meaning the argument was left out,
// gives the fallback; a None value does so only with none_ok and is a TypeError otherwise.
// Booleans count as 1 and 0, and other values that are not ints are refused rather than converted.
long long int_arg(const Value* v, long long fallback, const char* what, bool none_ok) {
  if (v == nullptr || (none_ok && v->is_null())) return fallback;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (!v->is_int()) {
    throw value::TypeError("'" + v->type_name() + "' object cannot be interpreted as an " + what);
  }
  // The integer may need more than 64 bits; as_int64 then comes back empty and the call fails
  // instead of wrapping round.
  auto i = v->as_int().as_int64();
  if (!i) throw value::NumberOverflow("Python int too large to convert to C ssize_t");
  return *i;
}

std::string center(std::string_view s, long long width, char32_t fill) {
  // Width is measured in code points, so "é" fills one column although it takes two bytes.
  long long len = static_cast<long long>(value::utf8::length(s));
  long long marg = width - len;
  if (marg <= 0) return std::string(s);
  // The odd character goes left only when margin and width are both odd. "ab" in width 5 has
  // margin 3, so left is 1 + 1 = 2 and right is 1; "abc" in width 6 also has margin 3, but the
  // even width gives left 1 and right 2.
  long long left = marg / 2 + (marg & width & 1);
  return repeat_fill(fill, left) + std::string(s) + repeat_fill(fill, marg - left);
}

std::string ljust(std::string_view s, long long width, char32_t fill) {
  long long len = static_cast<long long>(value::utf8::length(s));
  return std::string(s) + repeat_fill(fill, width - len);
}

std::string rjust(std::string_view s, long long width, char32_t fill) {
  long long len = static_cast<long long>(value::utf8::length(s));
  return repeat_fill(fill, width - len) + std::string(s);
}

// With None the whitespace helpers do the work. Otherwise chars is a set of characters, not a
// prefix or suffix: stripping "yx" from "xyhixy" leaves "hi". Both texts are decoded because a
// byte comparison could cut through a multi-byte character that shares a byte with one in the set.
std::string strip(std::string_view s, const Value& chars, bool left, bool right) {
  if (chars.is_null()) {
    if (left && right) return std::string(value::text::strip(s));
    return std::string(left ? value::text::lstrip(s) : value::text::rstrip(s));
  }
  if (!chars.is_text()) {
    throw value::TypeError(std::string(left && right ? "strip"
                                       : left        ? "lstrip"
                                                     : "rstrip") +
                           " arg must be None or str");
  }
  std::u32string set = cps(chars.as_text());
  std::u32string t = cps(s);
  // The kept range is [b, e). Both scans stop when b meets e, so a text made up wholly of stripped
  // characters gives length 0 and the subtraction cannot wrap.
  size_t b = 0, e = t.size();
  if (left) {
    while (b < e && set.find(t[b]) != std::u32string::npos) ++b;
  }
  if (right) {
    while (e > b && set.find(t[e - 1]) != std::u32string::npos) --e;
  }
  return enc(std::u32string_view(t).substr(b, e - b));
}

// maxsplit counts cuts, so there are at most maxsplit + 1 pieces. Without a separator a run of
// whitespace is one cut and the ends yield no empty pieces; with a separator each occurrence cuts,
// so "a,,b" gives "a", "" and "b".
List split(std::string_view s, const Value& sep, long long maxsplit, bool from_right) {
  List out;
  // A negative limit means no limit. The largest value stands for it, so the loops need a single
  // test.
  if (maxsplit < 0) maxsplit = LLONG_MAX;
  if (sep.is_null()) {
    std::u32string t = cps(s);
    auto space = [](char32_t c) { return value::text::is_space(c); };
    if (!from_right) {
      size_t i = 0, n = t.size();
      while (i < n) {
        while (i < n && space(t[i])) ++i;
        if (i >= n) break;
        // Tested after the whitespace is skipped and before the next word is read, so the
        // remainder starts at a word but keeps its trailing whitespace: " a b  c " with maxsplit 1
        // gives "a" and "b  c ".
        if (static_cast<long long>(out.size()) == maxsplit) {
          out.emplace_back(enc(std::u32string_view(t).substr(i)));
          break;
        }
        size_t j = i;
        while (j < n && !space(t[j])) ++j;
        out.emplace_back(enc(std::u32string_view(t).substr(i, j - i)));
        i = j;
      }
      return out;
    }
    // Signed, because the backward scan ends at -1.
    long long i = static_cast<long long>(t.size()) - 1;
    while (i >= 0) {
      while (i >= 0 && space(t[static_cast<size_t>(i)])) --i;
      if (i < 0) break;
      // The mirror case: the remainder keeps its leading whitespace, so " a b c" with maxsplit 1
      // gives " a b" and "c".
      if (static_cast<long long>(out.size()) == maxsplit) {
        out.emplace_back(enc(std::u32string_view(t).substr(0, static_cast<size_t>(i) + 1)));
        break;
      }
      long long j = i;
      while (j >= 0 && !space(t[static_cast<size_t>(j)])) --j;
      // j has stopped one place before the word, so the word starts at j + 1 and has i - j
      // characters.
      out.emplace_back(enc(
          std::u32string_view(t).substr(static_cast<size_t>(j + 1), static_cast<size_t>(i - j))));
      i = j;
    }
    // Pieces were collected from the right, so they are put back in reading order.
    std::reverse(out.begin(), out.end());
    return out;
  }
  if (!sep.is_text()) {
    throw value::TypeError("must be str or None, not " + sep.type_name());
  }
  const std::string_view d = sep.as_text();
  // An empty separator would match without moving the search position, and the loops below could
  // then run on without end.
  if (d.empty()) throw value::InvalidValue("empty separator");
  if (!from_right) {
    // Searching bytes is enough here: in valid UTF-8 one character's encoding cannot match inside
    // another's, so cuts fall between characters.
    size_t pos = 0;
    while (static_cast<long long>(out.size()) < maxsplit) {
      size_t f = s.find(d, pos);
      if (f == std::string_view::npos) break;
      out.emplace_back(s.substr(pos, f - pos));
      pos = f + d.size();
    }
    // The rest is added even when it is empty, so a text without the separator gives one piece and
    // "a," gives "a" and "".
    out.emplace_back(s.substr(pos));
    return out;
  }
  size_t end = s.size();
  while (static_cast<long long>(out.size()) < maxsplit) {
    // Keeps the unsigned subtraction on the next line from wrapping.
    if (end < d.size()) break;
    // The second argument is the last start allowed, so a match lies wholly before end and cannot
    // overlap the one used before it. In "a,b,c" the first search starts at 4, finds the comma at
    // 3 and yields "c"; end then becomes 3.
    size_t f = s.rfind(d, end - d.size());
    if (f == std::string_view::npos) break;
    out.emplace_back(s.substr(f + d.size(), end - f - d.size()));
    end = f;
  }
  out.emplace_back(s.substr(0, end));
  std::reverse(out.begin(), out.end());
  return out;
}

// A negative count replaces all matches and a zero count returns the text unchanged.
std::string replace(std::string_view s, std::string_view old, std::string_view repl,
                    long long count) {
  if (count < 0) count = LLONG_MAX;
  std::string out;
  if (old.empty()) {
    // Python inserts the replacement before every code point and at the end.
    size_t i = 0;
    long long done = 0;
    // The loop also runs once with i at the end, for the insertion after the last character: "ab"
    // with "-" becomes "-a-b-", or "-a-b" with count 2. next moves i by a whole code point, so
    // nothing is inserted inside a multi-byte character.
    while (i <= s.size()) {
      if (done < count) {
        out += repl;
        ++done;
      }
      if (i == s.size()) break;
      size_t b = i;
      value::utf8::next(s, i);
      out += s.substr(b, i - b);
    }
    return out;
  }
  size_t pos = 0;
  long long done = 0;
  while (done < count) {
    size_t f = s.find(old, pos);
    if (f == std::string_view::npos) break;
    out += s.substr(pos, f - pos);
    out += repl;
    // The search goes on behind the matched source text, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "a" gives "aa", not "a".
    pos = f + old.size();
    ++done;
  }
  out += s.substr(pos);
  return out;
}

namespace {

// Titlecase is worked out from the case mappings: the character counts as neither upper nor lower,
// yet both mappings change it. U+01C5 is an example, with U+01C4 as its capital and U+01C6 as its
// small form.
bool is_titlecase_cp(char32_t c) {
  if (value::text::is_upper_cased(c) || value::text::is_lower_cased(c)) return false;
  std::string one;
  value::utf8::append(one, c);
  return value::text::upper(one) != one && value::text::lower(one) != one;
}

}  // namespace

// Characters without case are passed over, but at least one uppercase character is needed: "A1"
// passes, while "12" and the empty text do not. A titlecase character fails both this test and
// is_lower_text.
bool is_upper_text(std::string_view s) {
  bool cased = false;
  for (char32_t c : value::utf8::decode(s)) {
    if (value::text::is_lower_cased(c) || is_titlecase_cp(c)) return false;
    cased = cased || value::text::is_upper_cased(c);
  }
  return cased;
}

bool is_lower_text(std::string_view s) {
  bool cased = false;
  for (char32_t c : value::utf8::decode(s)) {
    if (value::text::is_upper_cased(c) || is_titlecase_cp(c)) return false;
    cased = cased || value::text::is_lower_cased(c);
  }
  return cased;
}

// An uppercase or titlecase character may not follow a cased one, and a lowercase character must
// follow one. Anything uncased starts a new word, so "A1B" passes and "AB" fails at the B.
bool is_title_text(std::string_view s) {
  bool cased = false, previous_cased = false;
  for (char32_t c : value::utf8::decode(s)) {
    if (value::text::is_upper_cased(c) || is_titlecase_cp(c)) {
      if (previous_cased) return false;
      previous_cased = cased = true;
    } else if (value::text::is_lower_cased(c)) {
      if (!previous_cased) return false;
      previous_cased = cased = true;
    } else {
      previous_cased = false;
    }
  }
  return cased;
}

// Items are not converted to text: the first one that is not a str raises an error with its index,
// counted from 0. The separator goes before each item but the first, so an empty list gives an
// empty text.
std::string join(std::string_view sep, const List& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_text()) {
      throw value::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                             items[i].type_name() + " found");
    }
    if (i > 0) out += sep;
    out += items[i].as_text();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// str.format

namespace {

// The parser below calls this as a plain statement and relies on it not returning, since later
// lines index what was just checked.
[[noreturn]] void value_error(const std::string& m) {
  throw value::InvalidValue(m);
}

// An Object answers for itself, and its miss is final: there is no fallback to the built-in
// methods. The empty result lets resolve_field word the error.
std::optional<Value> attribute_of(Runtime& rt, const Value& obj, std::string_view name) {
  if (auto o = obj.object_as<Object>()) return o->getattr(name);
  return python_attribute(rt, obj, name);
}

Value item_of(const Value& obj, const Value& key) {
  if (auto o = obj.object_as<Object>()) {
    // An Object signals a missing key with an empty result, which is turned into an error here so
    // that callers always get a value.
    if (auto v = o->getitem(key)) return *v;
    throw value::MissingKey(key.repr());
  }
  return value::ops::getitem(obj, key);
}

// A value's own __format__: the mini-language for numbers and texts; other objects take only
// an empty spec.
std::string format_one(const Value& v, std::string_view spec) {
  if (v.is_object()) {
    if (!spec.empty()) {
      throw value::TypeError("unsupported format string passed to " + v.type_name() +
                             ".__format__");
    }
    return to_text(v);
  }
  return value::ops::format_value(v, spec);
}

// One state serves a whole format call, nested specs included, so numbering runs on through them
// and the ban on mixing styles covers them. auto_index counts the automatic fields taken so far
// and stays 0 in manual mode; the manual flag is what marks that mode. The args and mapping are
// borrowed and must outlive the state.
struct FormatState {
  Runtime& rt;
  const Args& args;
  const Value* mapping;  // format_map's mapping, else null
  int auto_index = 0;    // -1 once manual numbering is used
  bool manual = false;
};

std::string expand(FormatState& st, std::u32string_view fmt, int depth);

// A field is a first part, which may be empty, a number or a name, followed by a chain of
// attribute and item steps. "0.a[b]" takes positional argument 0, then its attribute a, then the
// item "b" of that. obj is replaced at each step.
Value resolve_field(FormatState& st, std::u32string_view field) {
  size_t i = 0;
  while (i < field.size() && field[i] != U'.' && field[i] != U'[') ++i;
  std::u32string_view first = field.substr(0, i);
  Value obj;
  // ASCII digits alone make an index; "-1" counts as a name.
  bool numeric = !first.empty() && std::all_of(first.begin(), first.end(),
                                               [](char32_t c) { return c >= U'0' && c <= U'9'; });
  if (first.empty()) {
    // The two numbering styles exclude each other. The first numbered field sets manual, and an
    // auto_index above 0 shows that an automatic field came earlier. Named fields touch neither,
    // so they mix with both.
    if (st.manual) {
      value_error("cannot switch from manual field specification to automatic field numbering");
    }
    size_t idx = static_cast<size_t>(st.auto_index++);
    if (idx >= st.args.positional.size()) {
      throw value::IndexError("Replacement index " + std::to_string(idx) +
                              " out of range for positional args tuple");
    }
    obj = st.args.positional[idx];
  } else if (numeric) {
    if (st.auto_index > 0) {
      value_error("cannot switch from automatic field numbering to manual field specification");
    }
    st.manual = true;
    std::string digits = enc(first);
    // Eighteen digits fit in 64 bits, whose largest signed value has nineteen, so the conversion
    // below cannot overflow.
    if (digits.size() > 18) value_error("Too many decimal digits in format string");
    size_t idx = static_cast<size_t>(Int::parse(digits).to_int64());
    if (idx >= st.args.positional.size()) {
      throw value::IndexError("Replacement index " + digits +
                              " out of range for positional args tuple");
    }
    obj = st.args.positional[idx];
  } else {
    std::string name = enc(first);
    // With format_map, names are looked up in the mapping; otherwise they must be keyword
    // arguments of the call.
    if (st.mapping != nullptr) {
      obj = item_of(*st.mapping, Value(name));
    } else {
      const Value* v = st.args.keyword(name);
      if (v == nullptr) throw value::MissingKey(Value(name).repr());
      obj = *v;
    }
  }
  while (i < field.size()) {
    if (field[i] == U'.') {
      // Steps over the dot; the name then runs to the next dot, bracket or the end.
      size_t j = ++i;
      while (j < field.size() && field[j] != U'.' && field[j] != U'[') ++j;
      if (j == i) value_error("Empty attribute in format string");
      std::string name = enc(field.substr(i, j - i));
      auto a = attribute_of(st.rt, obj, name);
      if (!a) {
        no_attribute(obj, name);
      }
      obj = *a;
      i = j;
    } else if (field[i] == U'[') {
      // Everything up to the closing bracket belongs to the key, so a key may hold dots and even
      // an opening bracket.
      size_t j = ++i;
      while (j < field.size() && field[j] != U']') ++j;
      if (j >= field.size()) value_error("Missing ']' in format string");
      if (j == i) value_error("Empty attribute in format string");
      std::u32string_view key = field.substr(i, j - i);
      bool digits =
          std::all_of(key.begin(), key.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
      // A key made of digits becomes an integer so that it can index a list. Others stay text,
      // "-1" among them, as in Python: "{0[-1]}" looks up the text "-1" and does not mean the last
      // item.
      Value k = digits && key.size() <= 18 ? Value(Int::parse(enc(key))) : Value(enc(key));
      obj = item_of(obj, k);
      i = j + 1;
      // Another step or the end must follow the bracket, so "0[a]b" is refused here.
      if (i < field.size() && field[i] != U'.' && field[i] != U'[') {
        value_error("Only '.' or '[' may follow ']' in format field specifier");
      }
    } else {
      value_error("Only '.' or '[' may follow ']' in format field specifier");
    }
  }
  return obj;
}

// One pass from left to right: literal text is copied, doubled braces shrink to one, and each
// field is split into name, conversion and spec before its value is fetched and formatted. It
// calls itself for specs that contain fields, with the same state.
std::string expand(FormatState& st, std::u32string_view fmt, int depth) {
  // Python allows a replacement field inside a format spec, but not one level deeper.
  if (depth >= 2) value_error("Max string recursion exceeded");
  std::string out;
  size_t i = 0, n = fmt.size();
  while (i < n) {
    char32_t c = fmt[i];
    // A field consumes its own closing brace, so one met here stands in literal text and must be
    // doubled.
    if (c == U'}') {
      if (i + 1 < n && fmt[i + 1] == U'}') {
        out += '}';
        i += 2;
        continue;
      }
      value_error("Single '}' encountered in format string");
    }
    if (c != U'{') {
      value::utf8::append(out, c);
      ++i;
      continue;
    }
    if (i + 1 < n && fmt[i + 1] == U'{') {
      out += '{';
      i += 2;
      continue;
    }
    if (++i >= n) value_error("Single '{' encountered in format string");
    // The field name runs to '}', ':' or '!'; a '[' key may hold any of them.
    size_t field_start = i;
    // Holds the last character read, which tells after the loop how the name ended. If that is not
    // one of the three terminators, the format string ran out inside the field.
    char32_t term = 0;
    while (i < n) {
      term = fmt[i++];
      if (term == U'{') value_error("unexpected '{' in field name");
      if (term == U'[') {
        while (i < n && fmt[i] != U']') ++i;
        continue;
      }
      if (term == U'}' || term == U':' || term == U'!') break;
    }
    bool terminated = term == U'}' || term == U':' || term == U'!';
    // i is already one past the terminator, hence the subtraction. In "{ab:>4}" the name starts at
    // 1 and i is 4 after the colon, so the length is 4 - 1 - 1 = 2.
    std::u32string_view field = fmt.substr(field_start, i - field_start - (terminated ? 1 : 0));
    char32_t conversion = 0;
    std::u32string_view spec;
    bool spec_needs_expanding = false;
    bool read_spec = term == U':';
    if (term == U'!') {
      if (i >= n) value_error("end of string while looking for conversion specifier");
      conversion = fmt[i++];
      // A conversion is one character, followed by a closing brace or by a colon and a spec. If
      // the text ends right after it, read_spec stays true and the loop below reports the missing
      // brace.
      read_spec = true;
      if (i < n) {
        char32_t next = fmt[i++];
        if (next == U'}') {
          read_spec = false;
        } else if (next != U':') {
          value_error("expected ':' after conversion specifier");
        }
      }
    } else if (!terminated) {
      value_error("expected '}' before end of string");
    }
    if (read_spec) {
      size_t spec_start = i;
      // Starts at 1 for the field's own opening brace, so inner pairs cancel out and the brace
      // that brings it to 0 ends the field. In "{:>{}}" the count goes 2, 1, 0 and the spec is
      // ">{}".
      int count = 1;
      bool closed = false;
      while (i < n) {
        char32_t ch = fmt[i++];
        if (ch == U'{') {
          spec_needs_expanding = true;
          ++count;
        } else if (ch == U'}' && --count == 0) {
          spec = fmt.substr(spec_start, i - 1 - spec_start);
          closed = true;
          break;
        }
      }
      if (!closed) value_error("unmatched '{' in format spec");
    }
    // The value is fetched before the spec is expanded, so automatic numbers are given to the
    // outer field first: "{:{}}" with 7 and 3 takes 7 as the value and 3 as the width.
    Value v = resolve_field(st, field);
    // A conversion replaces the value by a text, so the spec is then applied to a text and no
    // longer to the original kind of value.
    switch (conversion) {
      case 0:
        break;
      case U's':
        v = Value(to_text(v));
        break;
      case U'r':
        v = Value(v.repr());
        break;
      case U'a':
        v = Value(value::ops::ascii_repr(v));
        break;
      default: {
        std::string m = "Unknown conversion specifier ";
        value::utf8::append(m, conversion);
        value_error(m);
      }
    }
    // A spec without inner fields is used as it stands; otherwise its fields are filled in first.
    std::string spec_text = spec_needs_expanding ? expand(st, spec, depth + 1) : enc(spec);
    out += format_one(v, spec_text);
  }
  return out;
}

}  // namespace

// A null mapping means ordinary format. The format is decoded first, so the parser's indices count
// code points, and numbering starts afresh with each call.
std::string str_format(Runtime& rt, std::string_view format, const Args& args,
                       const Value* mapping) {
  FormatState st{rt, args, mapping};
  return expand(st, cps(format), 0);
}

}  // namespace lib

// ---------------------------------------------------------------------------------------------
// Bound methods

namespace {

using lib::int_arg;
using Method = Value (*)(Runtime&, const Value& self, const Args& args);

// Keeps the receiver as a Value beside a plain function pointer, so table entries must be
// functions or lambdas without captures. The name serves for repr and also selects the Signature,
// so it has to equal the table key.
class BoundMethod : public Callable {
 public:
  BoundMethod(Value self, std::string name, Method fn)
      : self_(std::move(self)), name_(std::move(name)), fn_(fn) {}
  std::string type_name() const override { return "builtin_function_or_method"; }
  std::string repr() const override {
    return "<built-in method " + name_ + " of " + self_.type_name() + " object>";
  }
  Value call(Runtime& rt, const Args& args) override;

 private:
  Value self_;
  std::string name_;
  Method fn_;
};

// How CPython parses a builtin method's arguments, which decides the wording of a wrong call.
enum class Style {
  NoArgs,    // METH_NOARGS: "str.upper() takes no arguments (1 given)"
  One,       // METH_O: "str.join() takes exactly one argument (2 given)"
  Clinic,    // positional-only: "strip expected at most 1 argument, got 2"
  Tuple,     // PyArg_ParseTuple: "find() takes at least 1 argument (0 given)"
  Keywords,  // with keywords: "split() takes at most 2 arguments (3 given)"
  Free,      // checked by the method itself
};

// min and max do not count the receiver. For Keywords, max bounds positional and named arguments
// together, and keywords lists the accepted names.
struct Signature {
  Style style;
  size_t min = 0, max = 0;
  std::vector<std::string_view> keywords = {};
};

std::string arguments(size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

// Finds the argument rule by the receiver's kind and the method's name. Names without an entry,
// such as format and update, get Free, so their functions must check the call themselves; a new
// method needs an entry here as well as in its method table if it relies on check_call. Tuples
// share the list table.
const Signature& signature_of(const Value& self, std::string_view name) {
  using S = Style;
  // Built on first use and kept, so the returned references stay valid. The transparent comparison
  // lets a string_view be looked up without building a string.
  static const std::map<std::string, Signature, std::less<>> text = [] {
    std::map<std::string, Signature, std::less<>> m;
    for (const char* n :
         {"upper", "lower", "capitalize", "title", "swapcase", "casefold", "isdigit", "isdecimal",
          "isnumeric", "isalpha", "isalnum", "isspace", "isascii", "isprintable", "islower",
          "isupper", "istitle", "isidentifier"}) {
      m[n] = {S::NoArgs};
    }
    for (const char* n : {"strip", "lstrip", "rstrip"}) m[n] = {S::Clinic, 0, 1};
    m["split"] = m["rsplit"] = {S::Keywords, 0, 2, {"sep", "maxsplit"}};
    m["splitlines"] = {S::Keywords, 0, 1, {"keepends"}};
    m["expandtabs"] = {S::Keywords, 0, 1, {"tabsize"}};
    for (const char* n : {"startswith", "endswith", "find", "rfind", "index", "rindex", "count"}) {
      m[n] = {S::Tuple, 1, 3};
    }
    m["replace"] = {S::Clinic, 2, 3};
    for (const char* n : {"center", "ljust", "rjust"}) m[n] = {S::Clinic, 1, 2};
    for (const char* n : {"zfill", "partition", "rpartition", "removeprefix", "removesuffix",
                          "join", "format_map"}) {
      m[n] = {S::One, 1, 1};
    }
    return m;
  }();
  static const std::map<std::string, Signature, std::less<>> list = {
      {"append", {S::One, 1, 1}},
      {"extend", {S::One, 1, 1}},
      {"insert", {S::Clinic, 2, 2}},
      {"pop", {S::Clinic, 0, 1}},
      {"remove", {S::One, 1, 1}},
      {"clear", {S::NoArgs}},
      {"reverse", {S::NoArgs}},
      {"copy", {S::NoArgs}},
      {"count", {S::One, 1, 1}},
      {"index", {S::Clinic, 1, 3}},
      {"sort", {S::Keywords, 0, 2, {"key", "reverse"}}},
  };
  static const std::map<std::string, Signature, std::less<>> dict = {
      {"items", {S::NoArgs}},     {"keys", {S::NoArgs}},      {"values", {S::NoArgs}},
      {"popitem", {S::NoArgs}},   {"clear", {S::NoArgs}},     {"copy", {S::NoArgs}},
      {"get", {S::Clinic, 1, 2}}, {"pop", {S::Clinic, 1, 2}}, {"setdefault", {S::Clinic, 1, 2}},
  };
  static const Signature free{S::Free};
  const auto& table = self.is_text() ? text : self.is_dict() ? dict : list;
  // Number methods have no table here; they check their arguments through no_args.
  if (self.is_number()) return free;
  auto it = table.find(name);
  return it == table.end() ? free : it->second;
}

// Throws when the call does not fit and returns otherwise. It runs before the method's function,
// which may therefore count on the number of arguments, as the list index entry does when it reads
// the first one directly.
void check_call(const Value& self, std::string_view name, const Args& a) {
  const Signature& sig = signature_of(self, name);
  if (sig.style == Style::Free) return;
  size_t n = a.positional.size();
  // Returns before the message strings below are built. A call with keywords goes on to the
  // switch, even if it is valid.
  if (a.keywords.empty() && n >= sig.min && n <= sig.max) return;  // the common, right call
  const std::string qualified = self.type_name() + "." + std::string(name) + "()";
  const std::string plain = std::string(name) + "()";
  switch (sig.style) {
    case Style::NoArgs:
      if (!a.keywords.empty()) throw value::TypeError(qualified + " takes no keyword arguments");
      if (n != 0) {
        throw value::TypeError(qualified + " takes no arguments (" + std::to_string(n) + " given)");
      }
      return;
    case Style::One:
      if (!a.keywords.empty()) throw value::TypeError(qualified + " takes no keyword arguments");
      if (n != 1) {
        throw value::TypeError(qualified + " takes exactly one argument (" + std::to_string(n) +
                               " given)");
      }
      return;
    case Style::Clinic:
      if (!a.keywords.empty()) throw value::TypeError(qualified + " takes no keyword arguments");
      // A fixed count has its own wording: insert with one argument gives "insert expected 2
      // arguments, got 1". Ranges use "at least" and "at most" below.
      if (sig.min == sig.max && n != sig.min) {
        throw value::TypeError(std::string(name) + " expected " + arguments(sig.min) + ", got " +
                               std::to_string(n));
      }
      if (n < sig.min) {
        throw value::TypeError(std::string(name) + " expected at least " + arguments(sig.min) +
                               ", got " + std::to_string(n));
      }
      if (n > sig.max) {
        throw value::TypeError(std::string(name) + " expected at most " + arguments(sig.max) +
                               ", got " + std::to_string(n));
      }
      return;
    case Style::Tuple:
      if (!a.keywords.empty()) throw value::TypeError(plain + " takes no keyword arguments");
      if (n < sig.min) {
        throw value::TypeError(plain + " takes at least " + arguments(sig.min) + " (" +
                               std::to_string(n) + " given)");
      }
      if (n > sig.max) {
        throw value::TypeError(plain + " takes at most " + arguments(sig.max) + " (" +
                               std::to_string(n) + " given)");
      }
      return;
    case Style::Keywords:
      // Positional and named arguments are added up: two positional ones plus a keyword make 3 and
      // exceed the 2 that split allows. There is no lower test, as the entries with this style all
      // have a minimum of 0.
      if (n + a.keywords.size() > sig.max) {
        throw value::TypeError(plain + " takes at most " + arguments(sig.max) + " (" +
                               std::to_string(n + a.keywords.size()) + " given)");
      }
      for (const Keyword& k : a.keywords) {
        if (std::find(sig.keywords.begin(), sig.keywords.end(), k.name) == sig.keywords.end()) {
          throw value::TypeError("'" + std::string(k.name) +
                                 "' is an invalid keyword argument for " + plain);
        }
      }
      return;
    case Style::Free:
      return;
  }
}

Value BoundMethod::call(Runtime& rt, const Args& args) {
  check_call(self_, name_, args);
  return fn_(rt, self_, args);
}

// A missing argument means a space. The length test counts code points, so a character of several
// bytes is a valid fill.
char32_t fill_arg(const Value* v) {
  if (v == nullptr) return U' ';
  if (!v->is_text()) {
    throw value::TypeError("The fill character must be a unicode character, not " + v->type_name());
  }
  if (value::utf8::length(v->as_text()) != 1) {
    throw value::TypeError("The fill character must be exactly one character long");
  }
  size_t i = 0;
  return value::utf8::next(v->as_text(), i);
}

// A str argument. `position` 0: "must be str, not int" (find, partition); otherwise the
// argument-clinic wording "replace() argument 2 must be str, not None" (position -1: no number).
value::TextView text_arg(const Value* v, const char* fn, int position = 0) {
  if (v == nullptr || !v->is_text()) {
    std::string type = v == nullptr || v->is_null() ? "None" : v->type_name();
    if (position == 0) {
      throw value::TypeError("must be str, not " + (v ? v->type_name() : std::string("NoneType")));
    }
    std::string arg = position > 0 ? "argument " + std::to_string(position) : "argument";
    throw value::TypeError(std::string(fn) + "() " + arg + " must be str, not " + type);
  }
  return v->as_text();
}

// Code-point bounds [start, end) of the optional start/end arguments, clamped as Python's.
std::pair<size_t, size_t> bounds(const std::u32string& t, const Value* start, const Value* end) {
  long long n = static_cast<long long>(t.size());
  // Negative positions count from the end, and the result is held within 0 to n. With n = 5, -2
  // becomes 3, -9 becomes -4 and then 0, and 8 becomes 5.
  auto fix = [n](long long i) {
    if (i < 0) i += n;
    return std::clamp<long long>(i, 0, n);
  };
  auto slice_int = [](const Value* v, long long fallback) {
    if (v == nullptr || v->is_null()) return fallback;
    if (!v->is_int() && !v->is_bool()) {
      throw value::TypeError("slice indices must be integers or None or have an __index__ method");
    }
    return int_arg(v, fallback);
  };
  long long b = fix(slice_int(start, 0));
  long long e = end && !end->is_null() ? fix(slice_int(end, n)) : n;
  // The end is raised to at least the start, so a reversed range turns into an empty one and the
  // callers' e - b cannot wrap.
  return {static_cast<size_t>(b), static_cast<size_t>(std::max(b, e))};
}

// Shared by find, rfind, index and rindex; -1 means no match, which the index entries turn into an
// error. The texts are decoded because the result counts characters: in "éa" the a is at 1, though
// its byte offset is 2.
long long find_in(const Value& self, const Args& args, const char* fn, bool from_right) {
  auto a = args.bind(fn, std::array<std::string_view, 3>{"sub", "start", "end"}, 1);
  const std::string_view sub = text_arg(a[0], fn);
  std::u32string t = value::utf8::decode(self.as_text());
  std::u32string s = value::utf8::decode(sub);
  auto [b, e] = bounds(t, a[1], a[2]);
  if (e - b < s.size()) return -1;
  std::u32string_view hay(t.data() + b, e - b);
  size_t f = from_right ? hay.rfind(s) : hay.find(s);
  // The match position is relative to the searched range, so b is added to get an index into the
  // whole text.
  return f == std::u32string_view::npos ? -1 : static_cast<long long>(f + b);
}

// The range is cut out first and the candidates are compared with its start or end. A tuple
// matches as soon as one member does, and members after that are not looked at, not even for their
// type. An empty tuple gives false.
Value str_affix(const Value& self, const Args& args, const char* fn, bool prefix) {
  auto a = args.bind(fn, std::array<std::string_view, 3>{"prefix", "start", "end"}, 1);
  std::u32string t = value::utf8::decode(self.as_text());
  auto [b, e] = bounds(t, a[1], a[2]);
  std::u32string_view hay(t.data() + b, e - b);
  auto one = [&](const Value& p) {
    if (!p.is_text()) {
      throw value::TypeError(std::string(fn) + " first arg must be str or a tuple of str, not " +
                             p.type_name());
    }
    std::u32string s = value::utf8::decode(p.as_text());
    // Without this test the subtraction below would wrap for a candidate longer than the range.
    if (s.size() > hay.size()) return false;
    return prefix ? hay.substr(0, s.size()) == s : hay.substr(hay.size() - s.size()) == s;
  };
  if (a[0]->is_tuple()) {
    for (const Value& p : a[0]->as_list()) {
      if (one(p)) return Value(true);
    }
    return Value(false);
  }
  return Value(one(*a[0]));
}

// A method without parameters, with CPython's wording for a call that passes some.
Value no_args(const Value& self, const Args& args, const char* fn, Value result) {
  // The caller has computed result before this check runs, so it must have no side effects.
  // Methods that change the receiver pass an empty Value and do their work after this returns.
  std::string name = self.type_name() + "." + fn + "()";
  if (!args.keywords.empty()) throw value::TypeError(name + " takes no keyword arguments");
  if (!args.positional.empty()) {
    throw value::TypeError(name + " takes no arguments (" + std::to_string(args.positional.size()) +
                           " given)");
  }
  return result;
}

// True when the text is not empty and Pred holds for each code point. isascii and isprintable are
// true for an empty text in Python, so their entries deal with that case before coming here.
template <bool (*Pred)(char32_t)>
Value str_is(Runtime&, const Value& self, const Args& args) {
  if (!args.empty()) throw value::TypeError("str.is*() methods take no arguments");
  std::u32string t = value::utf8::decode(self.as_text());
  if (t.empty()) return Value(false);
  for (char32_t c : t) {
    if (!Pred(c)) return Value(false);
  }
  return Value(true);
}

bool is_ascii_cp(char32_t c) {
  return c < 128;
}
bool is_space_cp(char32_t c) {
  return value::text::is_space(c);
}
bool is_printable_cp(char32_t c) {
  return value::text::is_printable(c);
}

// Python's `list` methods change the list in place, and every name bound to that list sees the
// change. The receiver holds the list's shared storage, so the change is made there.
List& shared_list(const Value& self) {
  // The reference points into the receiver's storage, so whatever must outlive a change, such as a
  // popped item, has to be copied out first.
  return const_cast<List&>(self.as_list());
}
Dict& shared_dict(const Value& self) {
  return const_cast<Dict&>(self.as_dict());
}

// dict.keys(), .values(), .items(): views printing as Python's.
class DictView : public Object {
 public:
  // kind is both the ending of the type name and the selector in items(); a kind other than "keys"
  // or "values" yields pairs.
  DictView(std::string kind, Value dict) : kind_(std::move(kind)), dict_(std::move(dict)) {}
  std::string type_name() const override { return "dict_" + kind_; }
  std::string repr() const override { return type_name() + "(" + Value(items()).repr() + ")"; }
  std::string str() const override { return repr(); }
  bool truthy() const override { return !dict_.as_dict().empty(); }
  // Hands out a newly built list, so a loop already running over it is not disturbed when the dict
  // changes.
  std::optional<List> iterate() const override { return items(); }
  std::optional<size_t> length() const override { return dict_.as_dict().size(); }

 private:
  List items() const {
    List out;
    for (const auto& [k, v] : dict_.as_dict()) {
      if (kind_ == "keys") {
        out.push_back(k);
      } else if (kind_ == "values") {
        out.push_back(v);
      } else {
        out.push_back(Value::tuple({k, v}));
      }
    }
    return out;
  }
  std::string kind_;
  Value dict_;
};

// Entries bind their arguments by position or name; an optional argument that was left out comes
// back as a null pointer, which each entry replaces by its default.
const std::map<std::string, Method, std::less<>>& str_methods() {
  static const std::map<std::string, Method, std::less<>> m = {
      {"upper",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "upper", Value(value::text::upper(s.as_text())));
       }},
      {"lower",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "lower", Value(value::text::lower(s.as_text())));
       }},
      {"capitalize",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "capitalize", Value(value::text::capitalize(s.as_text())));
       }},
      {"title",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "title", Value(value::text::title(s.as_text())));
       }},
      {"swapcase",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "swapcase", Value(value::text::swapcase(s.as_text())));
       }},
      {"casefold",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "casefold", Value(value::text::casefold(s.as_text())));
       }},
      {"strip",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("strip", std::array<std::string_view, 1>{"chars"});
         // A missing argument becomes a None value, which strip reads as whitespace.
         return Value(lib::strip(s.as_text(), p[0] ? *p[0] : Value(), true, true));
       }},
      {"lstrip",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("lstrip", std::array<std::string_view, 1>{"chars"});
         return Value(lib::strip(s.as_text(), p[0] ? *p[0] : Value(), true, false));
       }},
      {"rstrip",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("rstrip", std::array<std::string_view, 1>{"chars"});
         return Value(lib::strip(s.as_text(), p[0] ? *p[0] : Value(), false, true));
       }},
      {"split",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("split", std::array<std::string_view, 2>{"sep", "maxsplit"});
         // Without maxsplit the -1 means no limit.
         return Value(lib::split(s.as_text(), p[0] ? *p[0] : Value(), int_arg(p[1], -1), false));
       }},
      {"rsplit",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("rsplit", std::array<std::string_view, 2>{"sep", "maxsplit"});
         return Value(lib::split(s.as_text(), p[0] ? *p[0] : Value(), int_arg(p[1], -1), true));
       }},
      {"splitlines",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("splitlines", std::array<std::string_view, 1>{"keepends"});
         List out;
         // keepends is read as an integer, so a bool or an int is accepted and nonzero keeps the
         // line ends.
         for (auto line : value::text::split_lines(s.as_text(), int_arg(p[0], 0) != 0)) {
           out.emplace_back(line);
         }
         return Value(std::move(out));
       }},
      {"startswith",
       [](Runtime&, const Value& s, const Args& a) { return str_affix(s, a, "startswith", true); }},
      {"endswith",
       [](Runtime&, const Value& s, const Args& a) { return str_affix(s, a, "endswith", false); }},
      {"replace",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("replace", std::array<std::string_view, 3>{"old", "new", "count"}, 2);
         return Value(lib::replace(s.as_text(), text_arg(p[0], "replace", 1),
                                   text_arg(p[1], "replace", 2), int_arg(p[2], -1)));
       }},
      {"format", [](Runtime& rt, const Value& s,
                    const Args& a) { return Value(lib::str_format(rt, s.as_text(), a)); }},
      {"format_map",
       [](Runtime& rt, const Value& s, const Args& a) {
         // The positional arguments are left empty, so "{}" or "{0}" in the text raises the index
         // error in resolve_field.
         auto p = a.bind("format_map", std::array<std::string_view, 1>{"mapping"}, 1);
         // The mapping is only looked into for named fields, as Python does.
         return Value(lib::str_format(rt, s.as_text(), Args{}, p[0]));
       }},
      {"join",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("join", std::array<std::string_view, 1>{"iterable"}, 1);
         List items;
         // A TypeError from a value that cannot be iterated gets Python's wording for join. An
         // undefined value's own error is passed on, and so are other kinds of exception.
         try {
           items = iterate(*p[0]);
         } catch (const value::TypeError&) {
           if (is_undefined(*p[0])) throw;
           throw value::TypeError("can only join an iterable");
         }
         return Value(lib::join(s.as_text(), items));
       }},
      {"find",
       [](Runtime&, const Value& s, const Args& a) { return Value(find_in(s, a, "find", false)); }},
      {"rfind",
       [](Runtime&, const Value& s, const Args& a) { return Value(find_in(s, a, "rfind", true)); }},
      {"index",
       [](Runtime&, const Value& s, const Args& a) {
         long long i = find_in(s, a, "index", false);
         if (i < 0) throw value::InvalidValue("substring not found");
         return Value(i);
       }},
      {"rindex",
       [](Runtime&, const Value& s, const Args& a) {
         long long i = find_in(s, a, "rindex", true);
         if (i < 0) throw value::InvalidValue("substring not found");
         return Value(i);
       }},
      {"count",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("count", std::array<std::string_view, 3>{"sub", "start", "end"}, 1);
         std::u32string t = value::utf8::decode(s.as_text());
         std::u32string sub = value::utf8::decode(text_arg(p[0], "count"));
         auto [b, e] = bounds(t, p[1], p[2]);
         std::u32string_view hay(t.data() + b, e - b);
         // An empty text matches before each character and at the end, so "abc" gives 4. It also
         // must not reach the loop below, which would find it at the same place forever.
         if (sub.empty()) return Value(static_cast<long long>(hay.size() + 1));
         long long n = 0;
         // Each search starts behind the previous match, so overlapping matches are not counted:
         // "aa" occurs twice in "aaaa".
         for (size_t f = hay.find(sub); f != std::u32string_view::npos;
              f = hay.find(sub, f + sub.size())) {
           ++n;
         }
         return Value(n);
       }},
      {"center",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("center", std::array<std::string_view, 2>{"width", "fillchar"}, 1);
         long long width = int_arg(p[0], 0);  // Python reads the width first
         return Value(lib::center(s.as_text(), width, fill_arg(p[1])));
       }},
      {"ljust",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("ljust", std::array<std::string_view, 2>{"width", "fillchar"}, 1);
         long long width = int_arg(p[0], 0);  // Python reads the width first
         return Value(lib::ljust(s.as_text(), width, fill_arg(p[1])));
       }},
      {"rjust",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("rjust", std::array<std::string_view, 2>{"width", "fillchar"}, 1);
         long long width = int_arg(p[0], 0);  // Python reads the width first
         return Value(lib::rjust(s.as_text(), width, fill_arg(p[1])));
       }},
      {"zfill",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("zfill", std::array<std::string_view, 1>{"width"}, 1);
         const value::TextView t = s.as_text();
         long long width = int_arg(p[0], 0);
         long long len = static_cast<long long>(value::utf8::length(t));
         if (len >= width) return s;
         // Here the limit applies to the whole width, not just to the zeros added.
         lib::check_build_size(width);
         std::string zeros(static_cast<size_t>(width - len), '0');
         // A leading sign stays in front of the zeros: "-42" with width 5 gets two zeros and
         // becomes "-0042".
         if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
           return Value(t.substr(0, 1) + zeros + t.substr(1));
         }
         return Value(zeros + t);
       }},
      {"partition",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("partition", std::array<std::string_view, 1>{"sep"}, 1);
         const std::string_view sep = text_arg(p[0], "partition");
         if (sep.empty()) throw value::InvalidValue("empty separator");
         const std::string_view t = s.as_text();
         size_t f = t.find(sep);
         // Without a match the whole text comes first, whereas rpartition puts it last. For
         // "a-b-c" and "-", partition gives "a", "-", "b-c" and rpartition gives "a-b", "-", "c".
         if (f == std::string::npos) return Value::tuple({s, Value(""), Value("")});
         return Value::tuple({Value(t.substr(0, f)), Value(sep), Value(t.substr(f + sep.size()))});
       }},
      {"rpartition",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("rpartition", std::array<std::string_view, 1>{"sep"}, 1);
         const std::string_view sep = text_arg(p[0], "rpartition");
         if (sep.empty()) throw value::InvalidValue("empty separator");
         const std::string_view t = s.as_text();
         size_t f = t.rfind(sep);
         if (f == std::string::npos) return Value::tuple({Value(""), Value(""), s});
         return Value::tuple({Value(t.substr(0, f)), Value(sep), Value(t.substr(f + sep.size()))});
       }},
      {"removeprefix",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("removeprefix", std::array<std::string_view, 1>{"prefix"}, 1);
         const std::string_view x = text_arg(p[0], "removeprefix", -1);
         const std::string_view t = s.as_text();
         // compare shortens its range to the text's end, so a prefix longer than the text is
         // simply unequal.
         return t.compare(0, x.size(), x) == 0 ? Value(t.substr(x.size())) : s;
       }},
      {"removesuffix",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("removesuffix", std::array<std::string_view, 1>{"suffix"}, 1);
         const std::string_view x = text_arg(p[0], "removesuffix", -1);
         const std::string_view t = s.as_text();
         // The size test has to come before the subtraction, which would wrap for a suffix longer
         // than the text.
         if (!x.empty() && t.size() >= x.size() &&
             t.compare(t.size() - x.size(), x.size(), x) == 0) {
           return Value(t.substr(0, t.size() - x.size()));
         }
         return s;
       }},
      {"expandtabs",
       [](Runtime&, const Value& s, const Args& a) {
         auto p = a.bind("expandtabs", std::array<std::string_view, 1>{"tabsize"});
         long long size = int_arg(p[0], 8);
         std::string out;
         // Counts characters since the last line break. A tab fills up to the next multiple of
         // size: in "ab\tc" with size 4, col is 2, so 4 - 2 = 2 spaces follow and c lands in
         // column 4. With a size of 0 or less the tab is dropped.
         long long col = 0;
         for (char32_t c : value::utf8::decode(s.as_text())) {
           if (c == U'\t') {
             if (size > 0) {
               long long n = size - col % size;
               out.append(static_cast<size_t>(n), ' ');
               col += n;
             }
           } else {
             value::utf8::append(out, c);
             col = (c == U'\n' || c == U'\r') ? 0 : col + 1;
           }
         }
         return Value(std::move(out));
       }},
      {"isdigit", str_is<value::text::is_digit>},
      {"isdecimal", str_is<value::text::is_decimal>},
      {"isnumeric", str_is<value::text::is_numeric>},
      {"isalpha", str_is<value::text::is_alpha>},
      {"isalnum", str_is<value::text::is_alnum>},
      {"isspace", str_is<is_space_cp>},
      {"isascii",
       [](Runtime& rt, const Value& s, const Args& a) {
         if (s.as_text().empty()) return no_args(s, a, "isascii", Value(true));
         return str_is<is_ascii_cp>(rt, s, a);
       }},
      {"isprintable",
       [](Runtime& rt, const Value& s, const Args& a) {
         if (s.as_text().empty()) return no_args(s, a, "isprintable", Value(true));
         return str_is<is_printable_cp>(rt, s, a);
       }},
      {"islower",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "islower", Value(lib::is_lower_text(s.as_text())));
       }},
      {"isupper",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "isupper", Value(lib::is_upper_text(s.as_text())));
       }},
      {"istitle",
       [](Runtime&, const Value& s, const Args& a) {
         return no_args(s, a, "istitle", Value(lib::is_title_text(s.as_text())));
       }},
      {"isidentifier",
       [](Runtime&, const Value& s, const Args& a) {
         std::u32string t = value::utf8::decode(s.as_text());
         // The first character has a stricter rule than the rest, so "a1" passes and "1a" does
         // not. An empty text fails before t[0] is read.
         bool ok = !t.empty() && value::text::is_identifier_start(t[0]);
         for (size_t i = 1; ok && i < t.size(); ++i) ok = value::text::is_identifier_continue(t[i]);
         return no_args(s, a, "isidentifier", Value(ok));
       }},
  };
  return m;
}

// Serves lists and, for count and index, tuples. Entries that change the list return None, as in
// Python, except pop, which returns the removed item.
const std::map<std::string, Method, std::less<>>& list_methods() {
  static const std::map<std::string, Method, std::less<>> m = {
      {"append",
       [](Runtime&, const Value& l, const Args& a) {
         auto p = a.bind("append", std::array<std::string_view, 1>{"object"}, 1);
         shared_list(l).push_back(*p[0]);
         return Value();
       }},
      {"extend",
       [](Runtime&, const Value& l, const Args& a) {
         auto p = a.bind("extend", std::array<std::string_view, 1>{"iterable"}, 1);
         // The new items are gathered in a separate list first, so extending a list with itself
         // does not read storage that the insertion is moving.
         List more = iterate(*p[0]);
         List& dst = shared_list(l);
         dst.insert(dst.end(), more.begin(), more.end());
         return Value();
       }},
      {"insert",
       [](Runtime&, const Value& l, const Args& a) {
         auto p = a.bind("insert", std::array<std::string_view, 2>{"index", "object"}, 2);
         List& dst = shared_list(l);
         long long n = static_cast<long long>(dst.size());
         long long i = int_arg(p[0], 0);
         // An index out of range is no error here. In a list of three, -1 becomes 2 and inserts
         // before the last item, while 10 becomes 3 and appends.
         if (i < 0) i += n;
         i = std::clamp<long long>(i, 0, n);
         dst.insert(dst.begin() + i, *p[1]);
         return Value();
       }},
      {"pop",
       [](Runtime&, const Value& l, const Args& a) {
         auto p = a.bind("pop", std::array<std::string_view, 1>{"index"});
         List& dst = shared_list(l);
         if (dst.empty()) throw value::IndexError("pop from empty list");
         long long n = static_cast<long long>(dst.size());
         long long i = int_arg(p[0], -1);
         if (i < 0) i += n;
         // A negative index may reach back to the first item but no further: with three items -3
         // becomes 0, and -4 becomes -1 and fails.
         if (i < 0 || i >= n) throw value::IndexError("pop index out of range");
         // Copied before the erase, which destroys the element.
         Value v = dst[static_cast<size_t>(i)];
         dst.erase(dst.begin() + i);
         return v;
       }},
      {"remove",
       [](Runtime&, const Value& l, const Args& a) {
         auto p = a.bind("remove", std::array<std::string_view, 1>{"value"}, 1);
         List& dst = shared_list(l);
         // Removes the first equal item and leaves later duplicates in place.
         auto it = std::find(dst.begin(), dst.end(), *p[0]);
         if (it == dst.end()) throw value::InvalidValue("list.remove(x): x not in list");
         dst.erase(it);
         return Value();
       }},
      {"clear",
       [](Runtime&, const Value& l, const Args& a) {
         no_args(l, a, "clear", Value());
         shared_list(l).clear();
         return Value();
       }},
      {"reverse",
       [](Runtime&, const Value& l, const Args& a) {
         no_args(l, a, "reverse", Value());
         std::reverse(shared_list(l).begin(), shared_list(l).end());
         return Value();
       }},
      {"sort",
       [](Runtime& rt, const Value& l, const Args& a) {
         // The signature allows up to two arguments, so one positional argument gets past
         // check_call and has to be refused here.
         if (!a.positional.empty()) throw value::TypeError("sort() takes no positional arguments");
         auto p = a.bind("sort", std::array<std::string_view, 2>{"key", "reverse"});
         List& dst = shared_list(l);
         bool rev = p[1] && int_arg(p[1], 0) != 0;
         // Keys are computed once per item and up front, so the key function does not run again
         // for each comparison.
         std::vector<Value> keys;
         for (const Value& item : dst) {
           if (p[0] && !p[0]->is_null()) {
             Value arg[] = {item};
             keys.push_back(rt.call(*p[0], Args{arg, {}}));
           } else {
             keys.push_back(item);
           }
         }
         std::vector<size_t> order(dst.size());
         for (size_t i = 0; i < order.size(); ++i) order[i] = i;
         // Sorts indices, which keeps keys and items matched. For reverse the operands are swapped
         // instead of the result being turned round, so items with equal keys keep their original
         // order in both directions.
         std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
           return rev ? value::ops::lt(keys[y], keys[x]) : value::ops::lt(keys[x], keys[y]);
         });
         // The sorted copy is built aside and swapped in at the end, so an error thrown by a
         // comparison leaves the list in its old order.
         List sorted;
         for (size_t i : order) sorted.push_back(dst[i]);
         dst.swap(sorted);
         return Value();
       }},
      {"copy", [](Runtime&, const Value& l,
                  const Args& a) { return no_args(l, a, "copy", Value(List(l.as_list()))); }},
      {"count",
       [](Runtime&, const Value& l, const Args& a) {
         auto p = a.bind("count", std::array<std::string_view, 1>{"value"}, 1);
         const List& items = l.as_list();
         return Value(static_cast<long long>(std::count(items.begin(), items.end(), *p[0])));
       }},
      {"index",
       [](Runtime&, const Value& l, const Args& a) {
         const List& items = l.as_list();
         long long n = static_cast<long long>(items.size());
         // Start and stop work as in a slice: negative values count from the end and the result is
         // held within the list. The position returned further down still counts from the start of
         // the whole list.
         auto bound = [n](const Value* v, long long fallback) {
           if (v == nullptr) return fallback;
           long long i = int_arg(v, fallback);
           if (i < 0) i += n;
           return std::clamp<long long>(i, 0, n);
         };
         const Value* start = a.positional.size() > 1 ? &a.positional[1] : nullptr;
         const Value* stop = a.positional.size() > 2 ? &a.positional[2] : nullptr;
         long long b = bound(start, 0), e = bound(stop, n);
         for (long long i = b; i < e; ++i) {
           if (items[static_cast<size_t>(i)] == a.positional[0]) return Value(i);
         }
         throw value::InvalidValue(l.is_tuple() ? "tuple.index(x): x not in tuple"
                                                : a.positional[0].repr() + " is not in list");
       }},
  };
  return m;
}

// The three view entries keep the dict itself rather than a copy of its contents; the others read
// it or change it in place, apart from copy, which makes a new dict.
const std::map<std::string, Method, std::less<>>& dict_methods() {
  static const std::map<std::string, Method, std::less<>> m = {
      {"items",
       [](Runtime&, const Value& d, const Args& a) {
         return no_args(d, a, "items", Value(std::make_shared<DictView>("items", d)));
       }},
      {"keys",
       [](Runtime&, const Value& d, const Args& a) {
         return no_args(d, a, "keys", Value(std::make_shared<DictView>("keys", d)));
       }},
      {"values",
       [](Runtime&, const Value& d, const Args& a) {
         return no_args(d, a, "values", Value(std::make_shared<DictView>("values", d)));
       }},
      {"get",
       [](Runtime&, const Value& d, const Args& a) {
         auto p = a.bind("get", std::array<std::string_view, 2>{"key", "default"}, 1);
         const Value* v = d.as_dict().find(*p[0]);
         // A missing key without a default gives None here, whereas pop raises an error.
         return v ? *v : (p[1] ? *p[1] : Value());
       }},
      {"pop",
       [](Runtime&, const Value& d, const Args& a) {
         auto p = a.bind("pop", std::array<std::string_view, 2>{"key", "default"}, 1);
         Dict& dst = shared_dict(d);
         if (const Value* v = dst.find(*p[0])) {
           // v points into the dict, so the value is copied before the erase.
           Value out = *v;
           dst.erase(*p[0]);
           return out;
         }
         // The pointer is tested and not the value, so an explicit default of None still prevents
         // the error.
         if (p[1]) return *p[1];
         throw value::MissingKey(p[0]->repr());
       }},
      {"popitem",
       [](Runtime&, const Value& d, const Args& a) {
         no_args(d, a, "popitem", Value());
         Dict& dst = shared_dict(d);
         // The quotes belong to the text, because MissingKey is given a key's repr elsewhere.
         if (dst.empty()) throw value::MissingKey("'popitem(): dictionary is empty'");
         // Takes a copy of the last entry, since its key is needed for the erase and both halves
         // for the result.
         auto last = dst.entries().back();
         dst.erase(last.first);
         return Value::tuple({last.first, last.second});
       }},
      {"setdefault",
       [](Runtime&, const Value& d, const Args& a) {
         auto p = a.bind("setdefault", std::array<std::string_view, 2>{"key", "default"}, 1);
         Dict& dst = shared_dict(d);
         // A key that is present keeps its value, even None, and the default is ignored.
         if (const Value* v = dst.find(*p[0])) return *v;
         Value v = p[1] ? *p[1] : Value();
         dst.set(*p[0], v);
         return v;
       }},
      {"update",
       [](Runtime&, const Value& d, const Args& a) {
         // update has no entry in signature_of, so it counts its positional arguments itself.
         if (a.positional.size() > 1) {
           throw value::TypeError("update expected at most 1 argument, got " +
                                  std::to_string(a.positional.size()));
         }
         Dict& dst = shared_dict(d);
         // The positional source is merged first, so a keyword with the same key overwrites it.
         if (!a.positional.empty()) lib::dict_update(dst, a.positional[0]);
         for (const Keyword& k : a.keywords) dst.set(Value(k.name), k.value);
         return Value();
       }},
      {"clear",
       [](Runtime&, const Value& d, const Args& a) {
         no_args(d, a, "clear", Value());
         shared_dict(d).clear();
         return Value();
       }},
      {"copy", [](Runtime&, const Value& d,
                  const Args& a) { return no_args(d, a, "copy", Value(Dict(d.as_dict()))); }},
  };
  return m;
}

const std::map<std::string, Method, std::less<>>& number_methods() {
  static const std::map<std::string, Method, std::less<>> m = {
      {"bit_length",
       [](Runtime&, const Value& n, const Args& a) {
         // Booleans are turned into 1 or 0 first. Floats do not get here, because python_attribute
         // hides bit_length from them.
         Int i = n.is_bool() ? Int(n.as_bool() ? 1 : 0) : n.as_int();
         return no_args(n, a, "bit_length", Value(static_cast<long long>(i.bit_length())));
       }},
      {"is_integer",
       [](Runtime&, const Value& n, const Args& a) {
         // The isfinite test is needed because floor leaves infinity unchanged, which would make
         // it look like a whole number.
         bool r = !n.is_float() ||
                  (std::isfinite(n.as_float()) && std::floor(n.as_float()) == n.as_float());
         return no_args(n, a, "is_integer", Value(r));
       }},
      {"conjugate",
       [](Runtime&, const Value& n, const Args& a) {
         return no_args(n, a, "conjugate", n.is_bool() ? Value(n.as_bool() ? 1 : 0) : n);
       }},
  };
  return m;
}

}  // namespace

// Looks up an attribute of a built-in value without calling anything: a method comes back bound to
// obj in a new BoundMethod. An empty result means there is no such attribute, and the caller
// decides what error that is.
std::optional<Value> python_attribute(Runtime& rt, const Value& obj, std::string_view name) {
  (void)rt;
  const std::map<std::string, Method, std::less<>>* table = nullptr;
  if (obj.is_text()) {
    table = &str_methods();
  } else if (obj.is_list()) {
    table = &list_methods();
  } else if (obj.is_tuple()) {
    // Tuples borrow the list table for these two names; letting others through would expose
    // entries that change the receiver.
    if (name != "count" && name != "index") return std::nullopt;
    table = &list_methods();
  } else if (obj.is_dict()) {
    table = &dict_methods();
  } else if (obj.is_number()) {
    // real and imag are plain values and not methods. The real part of a boolean is the integer 1
    // or 0, and imag is a zero of the number's own kind.
    if (name == "real") return obj.is_bool() ? Value(obj.as_bool() ? 1 : 0) : obj;
    if (name == "imag") return obj.is_float() ? Value(0.0) : Value(0);
    // int has bit_length, float has is_integer (Python 3.11); both have conjugate.
    if ((name == "bit_length" && obj.is_float()) || (name == "is_integer" && !obj.is_float())) {
      return std::nullopt;
    }
    table = &number_methods();
  }
  if (table == nullptr) return std::nullopt;
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return Value(std::make_shared<BoundMethod>(obj, std::string(name), it->second));
}

}  // namespace jinja
