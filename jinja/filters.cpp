// The built-in filters, with the arguments, defaults, results and errors of Jinja2 3.1's
// filters under an environment with autoescape off, and the table of their names at the end.
// striptags, urlize and wordwrap are in filters_text.cpp, pprint in pprint.cpp.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>

#include "jinja/detail/filters.hpp"
#include "value/codec.hpp"
#include "value/json.hpp"
#include "value/number.hpp"
#include "value/ops.hpp"
#include "value/text.hpp"
#include "value/utf8.hpp"

namespace jinja {

namespace {

using lib::flag;
using lib::html_escape;
using lib::index_arg;
using lib::is_word_cp;
using lib::or_none;

std::string str(const Value& v) {
  return to_text(v);
}

// is_undefined and check_defined for the hot loops: only an object can be an Undefined, so the
// common values skip the call.
bool undefined(const Value& v) {
  return v.is_object() && is_undefined(v);
}
void require_defined(const Value& v) {
  if (v.is_object()) check_defined(v);
}
// str(v) appended to out, without a copy when v is already a text.
void append_str(std::string& out, const Value& v) {
  if (v.is_text()) {
    out += v.as_text();
  } else {
    out += to_text(v);
  }
}

// Python's float(v); ValueError / TypeError as Python raises them.
double to_float(const Value& v) {
  check_defined(v);
  if (v.is_float()) return v.as_float();
  if (v.is_int() || v.is_bool()) return v.to_double();
  if (v.is_text()) return value::float_from_text(v.as_text());
  throw value::TypeError("float() argument must be a string or a real number, not '" +
                         v.type_name() + "'");
}

// The items of v as iterate() gives them; a list or tuple is read in place rather than copied
// when `in_place`, for loops that call nothing able to change v (lookups, not filters or tests).
class ItemsOf {
 public:
  explicit ItemsOf(const Value& v, bool in_place = true) {
    if (in_place && v.is_sequence()) {
      items_ = &v.as_list();
    } else {
      owned_ = iterate(v);
      items_ = &*owned_;
    }
  }
  List::const_iterator begin() const { return items_->begin(); }
  List::const_iterator end() const { return items_->end(); }
  size_t size() const { return items_->size(); }

 private:
  std::optional<List> owned_;  // engaged only for a copy: no destructor call for the rest
  const List* items_ = nullptr;
};

// --- attribute paths ("a.b.0") -----------------------------------------------------------

// The parts of an attribute path; the common path of one name held without an allocation.
class PathParts {
 public:
  size_t size() const { return many_.empty() ? static_cast<size_t>(has_one_) : many_.size(); }
  bool empty() const { return size() == 0; }
  const Value& operator[](size_t i) const { return many_.empty() ? one_ : many_[i]; }
  void push_back(Value part) {
    if (!has_one_) {
      one_ = std::move(part);
      has_one_ = true;
      return;
    }
    if (many_.empty()) many_.push_back(one_);
    many_.push_back(std::move(part));
  }

 private:
  Value one_;
  bool has_one_ = false;
  std::vector<Value> many_;
};

PathParts attribute_parts(const Value& attribute) {
  PathParts parts;
  if (attribute.is_null()) return parts;
  if (!attribute.is_text()) {
    parts.push_back(attribute);
    return parts;
  }
  auto part = [](std::string_view p, const Value& piece) {
    bool digits =
        !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? Value(Int::parse(p)) : piece;
  };
  const std::string_view text = attribute.as_text();
  if (text.find('.') == std::string_view::npos) {  // the common path of one name
    parts.push_back(part(text, attribute));
    return parts;
  }
  for (const Value& piece : lib::split(text, Value("."), -1, false)) {
    parts.push_back(part(piece.as_text(), piece));
  }
  return parts;
}

// --- case mapping of texts -----------------------------------------------------------------

// The bytes of a text of at most 16 bytes as two little-endian words, zeros after its end.
struct TextWords {
  uint64_t lo, hi;
};
TextWords text_words(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n <= 8) return {value::detail::load_upto8(p, n), 0};
  return {value::detail::load64(p), value::detail::load64(p + n - 8) >> (8 * (16 - n))};
}

// Value(s), a text of up to 16 bytes built from its two words without a call.
Value text_value(std::string_view s) {
  if (s.size() > 16) return Value(s);
  const TextWords w = text_words(s);
  return value::detail::short_text(w.lo, w.hi, s.size());
}

// A text of n bytes that write(out) fills: a short one in a buffer on the stack, from which
// it goes straight into its Value, with no std::string made. write may store up to kSlack
// bytes past the n (put_text does).
constexpr size_t kSlack = 8;
template <class Write>
Value text_of(size_t n, Write&& write) {
  if (n <= Value::kInlineText) {
    char buf[Value::kInlineText + kSlack];
    write(buf);
    return text_value(std::string_view(buf, n));
  }
  std::string s(n + kSlack, '\0');
  write(s.data());
  s.resize(n);
  return Value(std::move(s));
}

// Writes s at out and returns its end, for text_of's writers: a piece of up to 8 bytes as one
// word store (into the slack past the end), without a call to memcpy.
char* put_text(char* out, std::string_view s) {
  if (s.size() <= 8) {
    const uint64_t w = value::detail::load_upto8(s.data(), s.size());
    std::memcpy(out, &w, 8);
  } else {
    std::memcpy(out, s.data(), s.size());
  }
  return out + s.size();
}

// ASCII case mapping a word at a time, for words whose bytes are all below 0x80: a byte plus
// 0x80 - lo has its high bit set from lo up, a byte plus 0x7f - hi above hi, and no sum carries
// into the next byte. ascii_range marks the bytes from lo to hi by their high bits; the letters
// found get their 0x20 bit set (lower) or cleared (upper).
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t bytes_of(unsigned char c) {
  return 0x0101010101010101ULL * c;
}
template <char Lo, char Hi>
uint64_t ascii_range(uint64_t w) {
  return (w + bytes_of(0x80 - Lo)) & ~(w + bytes_of(0x7f - Hi)) & kHighBits;
}
uint64_t ascii_lower_word(uint64_t w) {
  return w | ascii_range<'A', 'Z'>(w) >> 2;
}
uint64_t ascii_upper_word(uint64_t w) {
  return w & ~(ascii_range<'a', 'z'>(w) >> 2);
}

// str.lower() and str.upper(): an ASCII text maps byte for byte, the rest as Unicode says. A
// text of up to 16 bytes maps as two words, straight into its value; a longer ASCII one through
// the text rules' own ASCII branch, into the value's room.
template <void (*Ascii)(const char*, size_t, char*), uint64_t (*AsciiWord)(uint64_t),
          std::string (*Unicode)(std::string_view)>
[[gnu::noinline]] Value map_case_rest(std::string_view s) {
  if (s.size() <= 16) {
    const TextWords w = text_words(s);
    if (((w.lo | w.hi) & kHighBits) == 0) {
      return value::detail::short_text(AsciiWord(w.lo), AsciiWord(w.hi), s.size());
    }
    return Value(Unicode(s));
  }
  if (!value::text::is_ascii(s)) return Value(Unicode(s));
  return text_of(s.size(), [s](char* out) { Ascii(s.data(), s.size(), out); });
}
// The short ASCII texts most calls have, one word, inline in the filters; the rest out of line.
template <void (*Ascii)(const char*, size_t, char*), uint64_t (*AsciiWord)(uint64_t),
          std::string (*Unicode)(std::string_view)>
[[gnu::always_inline]] inline Value map_case(std::string_view s) {
  if (s.size() <= 8) {
    const uint64_t w = value::detail::load_upto8(s.data(), s.size());
    if ((w & kHighBits) == 0) return value::detail::short_text(AsciiWord(w), 0, s.size());
  }
  return map_case_rest<Ascii, AsciiWord, Unicode>(s);
}
Value lower_text(std::string_view s) {
  return map_case<value::text::ascii_lower_into, ascii_lower_word, value::text::lower>(s);
}
Value upper_text(std::string_view s) {
  return map_case<value::text::ascii_upper_into, ascii_upper_word, value::text::upper>(s);
}

Value lower_if_text(const Value& v) {
  return v.is_text() ? lower_text(v.as_text()) : v;
}

struct AttrGetter {
  PathParts parts;
  bool ignore_case = false;
  const Value* fallback = nullptr;  // `default` of map/groupby, used in place of Undefined

  // Where each of the first parts was in the last dict looked at: the items a filter walks
  // are mostly records of one shape, which keep a key at one place.
  static constexpr size_t kSlots = 4;
  mutable uint32_t slots[kSlots] = {};

  // The common call, one name of a record, found where it was in the last record: inline.
  [[gnu::always_inline]] Value operator()(Runtime& rt, const Value& item) const {
    if (parts.size() == 1 && item.is_dict() && parts[0].is_text()) {
      const auto& entries = item.as_dict().entries();
      const size_t slot = slots[0];
      if (slot < entries.size() && entries[slot].first.is_text() &&
          value::detail::same_chars(entries[slot].first, parts[0])) {
        const Value& found = entries[slot].second;
        if (fallback == nullptr || fallback->is_null() || !is_undefined(found)) {
          return ignore_case ? lower_if_text(found) : found;
        }
      }
    }
    return walk(rt, item);
  }

  [[gnu::noinline]] Value walk(Runtime& rt, const Value& item) const {
    // `at` walks the path without copying: into a dict that `item` or `held` keeps alive, or
    // at `held`, the last value the runtime's lookup made.
    const Value* at = &item;
    Value held;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Value& part = parts[i];
      // A text key of a dict, found, is what the lookup would give; the rest go through it.
      const Value* found = nullptr;
      if (at->is_dict() && part.is_text()) {
        const auto& entries = at->as_dict().entries();
        const size_t slot = i < kSlots ? slots[i] : entries.size();
        if (slot < entries.size() && entries[slot].first.is_text() &&
            value::detail::same_chars(entries[slot].first, part)) {
          found = &entries[slot].second;
        } else {
          found = at->as_dict().find(std::string_view(part.as_text()));
          for (size_t k = 0; found != nullptr && i < kSlots && k < entries.size(); ++k) {
            if (&entries[k].second == found) {
              slots[i] = static_cast<uint32_t>(k);
              break;
            }
          }
        }
      }
      if (found != nullptr) {
        at = found;
      } else {
        Value next = rt.getitem(*at, part);
        held = std::move(next);
        at = &held;
      }
      if (fallback != nullptr && !fallback->is_null() && is_undefined(*at)) at = fallback;
    }
    return ignore_case ? lower_if_text(*at) : *at;
  }
};

// Python's < of two key lists of one length (sort's keys): the first items that differ decide.
// Two Undefined are equal (Undefined.__eq__); an Undefined against anything else raises its
// UndefinedError, as its __lt__ and __gt__ do.
bool key_list_less(const Value& a, const Value& b) {
  const List& x = a.as_list();
  const List& y = b.as_list();
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool ux = is_undefined(x[i]), uy = is_undefined(y[i]);
    if (ux && uy) continue;
    if (ux || uy) check_defined(ux ? x[i] : y[i]);
    if (x[i] == y[i]) continue;
    return value::ops::lt(x[i], y[i]);
  }
  return x.size() < y.size();
}

// A stable sort of the positions in `order`: insertion for the short lists templates sort (no
// buffer, as Python's own sort below 64 items), else std::stable_sort. Each new item goes after
// the last one not above it, which keeps equal items in their order; found by binary search,
// or by stepping back when a comparison costs a few instructions (`Cheap`), which beats the
// search's calls and its memmove.
template <bool Cheap = false, class Less>
void stable_sort_positions(std::span<size_t> order, Less less) {
  if (order.size() > 32) {
    std::stable_sort(order.begin(), order.end(), less);
    return;
  }
  for (size_t i = 1; i < order.size(); ++i) {
    const size_t x = order[i];
    if constexpr (Cheap) {
      size_t j = i;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    } else {
      const auto at =
          std::upper_bound(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), x, less);
      std::move_backward(at, order.begin() + static_cast<std::ptrdiff_t>(i),
                         order.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      *at = x;
    }
  }
}

// The first eight bytes of a text as a big-endian number, zeros after its end: two texts whose
// prefixes differ compare as their prefixes do.
uint64_t text_prefix(std::string_view t) {
  return __builtin_bswap64(t.size() >= 8 ? value::detail::load64(t.data())
                                         : value::detail::load_upto8(t.data(), t.size()));
}

// Puts items[k] (and keys[k], when given) where order says: item k of the result is the one at
// order[k]. Done in place along the permutation's cycles; order is used up.
void apply_order(List& items, std::vector<Value>* keys, std::span<size_t> order) {
  const size_t done = order.size();
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i || order[i] == done) continue;
    Value item = std::move(items[i]), key = keys ? std::move((*keys)[i]) : Value();
    size_t j = i;
    for (;;) {
      const size_t from = order[j];
      order[j] = done;
      if (from == i) break;
      items[j] = std::move(items[from]);
      if (keys) (*keys)[j] = std::move((*keys)[from]);
      j = from;
    }
    items[j] = std::move(item);
    if (keys) (*keys)[j] = std::move(key);
  }
}

// sorted(): stable, by Python's <; reverse keeps equal items in their order. `key_lists`: the
// keys are sort's lists of attribute values. The keys are put in the items' order too when
// `keys_too` (groupby's), else left as they were.
void sort_by_keys(List& items, std::vector<Value>& keys, bool reverse, bool key_lists = false,
                  bool keys_too = false) {
  // Comparing an Undefined raises its UndefinedError, as Jinja2's Undefined.__lt__ does.
  if (keys.size() > 1) {
    for (const Value& k : keys) require_defined(k);
  }
  // The short lists templates sort keep their positions and text keys on the stack.
  constexpr size_t kShort = 32;
  const size_t n = items.size();
  size_t short_order[kShort];
  std::vector<size_t> long_order;
  if (n > kShort) long_order.resize(n);
  const std::span<size_t> order(n > kShort ? long_order.data() : short_order, n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Texts, alone or as one-item key lists (sort's keys), compare as their bytes: UTF-8 byte
  // order is code point order, and this skips the general comparison.
  // The views point into keys, which stay in place while order is sorted.
  auto text_key = [](const Value& k) -> const Value* {
    if (k.is_text()) return &k;
    if (k.is_list() && k.as_list().size() == 1 && k.as_list()[0].is_text()) {
      return &k.as_list()[0];
    }
    return nullptr;
  };
  struct TextKey {
    uint64_t prefix;
    std::string_view text;
  };
  TextKey short_texts[kShort];
  std::vector<TextKey> long_texts;
  if (n > kShort) long_texts.resize(n);
  TextKey* const texts = n > kShort ? long_texts.data() : short_texts;
  bool all_text = true;
  for (size_t i = 0; i < n && all_text; ++i) {
    const Value* t = text_key(keys[i]);
    all_text = t != nullptr;
    if (all_text) {
      const std::string_view text = t->as_text();
      texts[i] = {text_prefix(text), text};
    }
  }
  if (all_text) {
    auto less = [](const TextKey& x, const TextKey& y) {
      if (x.prefix != y.prefix) return x.prefix < y.prefix;
      // Equal prefixes that hold both texts whole: the shorter one is the start of the other.
      if (x.text.size() <= 8 && y.text.size() <= 8) return x.text.size() < y.text.size();
      return x.text < y.text;
    };
    if (reverse) {
      stable_sort_positions<true>(order,
                                  [=](size_t a, size_t b) { return less(texts[b], texts[a]); });
    } else {
      stable_sort_positions<true>(order,
                                  [=](size_t a, size_t b) { return less(texts[a], texts[b]); });
    }
  } else if (key_lists) {
    stable_sort_positions(order, [&](size_t a, size_t b) {
      return reverse ? key_list_less(keys[b], keys[a]) : key_list_less(keys[a], keys[b]);
    });
  } else {
    stable_sort_positions(order, [&](size_t a, size_t b) {
      return reverse ? value::ops::lt(keys[b], keys[a]) : value::ops::lt(keys[a], keys[b]);
    });
  }
  apply_order(items, keys_too ? &keys : nullptr, order);
}

// --- groupby's result item: a (grouper, list) tuple with named fields ----------------------

class GroupTuple : public Object {
 public:
  GroupTuple(Value grouper, List list) : grouper_(std::move(grouper)), list_(std::move(list)) {}
  // The list is held as a value: every `list` and every unpacking shares it, uncopied.
  std::string type_name() const override { return "_GroupTuple"; }
  std::string repr() const override { return as_tuple().repr(); }
  std::string str() const override { return as_tuple().str(); }
  bool equals(const value::Object& other) const override {
    auto* o = dynamic_cast<const GroupTuple*>(&other);
    return o != nullptr && o->as_tuple() == as_tuple();
  }
  bool hashable() const override { return false; }
  std::optional<Value> getattr(std::string_view name) const override {
    if (name == "grouper") return grouper_;
    if (name == "list") return list_;
    return std::nullopt;
  }
  std::optional<Value> getitem(const Value& key) const override {
    try {
      return value::ops::getitem(as_tuple(), key);
    } catch (const value::IndexError&) {
    } catch (const value::TypeError&) {
    }
    return std::nullopt;
  }
  std::optional<List> iterate() const override { return List{grouper_, list_}; }
  std::optional<size_t> length() const override { return 2; }

 private:
  Value as_tuple() const { return Value::tuple({grouper_, list_}); }
  Value grouper_;
  Value list_;
};

// Python's `k, v = pair`.
List unpack_pair(const Value& pair) {
  List kv;
  try {
    kv = iterate(pair);
  } catch (const value::TypeError&) {
    throw value::TypeError("cannot unpack non-iterable " + pair.type_name() + " object");
  }
  if (kv.size() < 2) {
    throw value::InvalidValue("not enough values to unpack (expected 2, got " +
                              std::to_string(kv.size()) + ")");
  }
  if (kv.size() > 2) throw value::InvalidValue("too many values to unpack (expected 2)");
  return kv;
}

// --- url quoting ---------------------------------------------------------------------------

std::string url_quote(const Value& v, bool for_qs) {
  std::string raw = v.is_bytes() ? v.as_bytes() : str(v);
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : raw) {
    // ASCII letters and digits only: <cctype> would take high bytes for letters in some locales.
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '_' || c == '.' || c == '-' || c == '~' || (!for_qs && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (for_qs) out = lib::replace(out, "%20", "+", -1);
  return out;
}

// --- round ---------------------------------------------------------------------------------

// round(x, n) for a float: the exact decimal value rounded half to even at n digits, as
// Python's correctly rounded algorithm does.
double round_float(double x, long long n) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (n > 400) return x;
  if (n < -400) return std::copysign(0.0, x);
  if (n >= 0) {
    // The rounded digits as an integer below 2^53 and the power of ten exactly representable:
    // one correctly rounded division gives the double nearest the decimal, as reading it would.
    uint64_t digits;
    if (n < 20 && value::fixed_digits(x, static_cast<int>(n), digits) &&
        digits < (uint64_t{1} << 53)) {
      return std::copysign(static_cast<double>(digits) / value::detail::kPow10Double[n], x);
    }
    // Fixed notation rounds the exact binary value half to even, which is Python's rule; printing
    // only the digits kept is far cheaper than printing all of them.
    char buf[1200];
    auto printed =
        std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::fixed, static_cast<int>(n));
    double r =
        value::decimal_to_double(std::string_view(buf, static_cast<size_t>(printed.ptr - buf)));
    if (std::isinf(r)) throw value::NumberOverflow("rounded value too large to represent");
    return r;
  }
  // Every digit of the exact value (printf's "%.1100f", without the host's decimal comma).
  std::string s(1500, '\0');
  s.resize(static_cast<size_t>(
      std::to_chars(s.data(), s.data() + s.size(), std::fabs(x), std::chars_format::fixed, 1100)
          .ptr -
      s.data()));
  size_t dot = s.find('.');
  std::string digits = s.substr(0, dot) + s.substr(dot + 1);
  long long point = static_cast<long long>(dot);  // digits before the decimal point
  long long keep = point + n;                     // digits kept
  std::string kept;
  bool round_up = false;
  if (keep < 0) {
    kept = "0";
    keep = 0;
  } else if (keep >= static_cast<long long>(digits.size())) {
    return x;
  } else {
    kept = digits.substr(0, static_cast<size_t>(keep));
    char next = digits[static_cast<size_t>(keep)];
    bool rest_zero =
        digits.find_first_not_of('0', static_cast<size_t>(keep) + 1) == std::string::npos;
    int last = kept.empty() ? 0 : kept.back() - '0';
    round_up = next > '5' || (next == '5' && (!rest_zero || last % 2 == 1));
    if (kept.empty()) kept = "0";
  }
  if (round_up) {
    int k = static_cast<int>(kept.size()) - 1;
    while (k >= 0 && kept[static_cast<size_t>(k)] == '9') kept[static_cast<size_t>(k--)] = '0';
    if (k < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[static_cast<size_t>(k)];
    }
  }
  std::string text = kept + "e" + std::to_string(-n);
  double r = value::decimal_to_double(text);
  if (std::isinf(r)) throw value::NumberOverflow("rounded value too large to represent");
  return std::copysign(r, x);
}

// Whether n is an int beyond 64 bits, and of which sign: float.__round__ clamps such an
// ndigits (to the value itself or a zero), int.__round__ returns the int for a positive one.
int huge_ndigits(const Value& n) {
  if (!n.is_int() || n.as_int().as_int64()) return 0;
  return n.as_int().sign();
}

Value round_value(const Value& v, const Value* ndigits) {
  check_defined(v);
  if (ndigits != nullptr && (v.is_float() || v.is_int() || v.is_bool())) {
    check_defined(*ndigits);
    if (const int huge = huge_ndigits(*ndigits); huge > 0 || (huge < 0 && v.is_float())) {
      if (v.is_float()) return Value(huge > 0 ? v.as_float() : std::copysign(0.0, v.as_float()));
      return Value(v.is_bool() ? Int(v.as_bool() ? 1 : 0) : v.as_int());
    }
  }
  if (v.is_float()) {
    if (ndigits == nullptr || ndigits->is_null()) {
      double x = v.as_float();
      if (std::isnan(x)) throw value::InvalidValue("cannot convert float NaN to integer");
      if (std::isinf(x)) {
        throw value::NumberOverflow("cannot convert float infinity to integer");
      }
      return Value(Int::from_double(std::nearbyint(x)));
    }
    return Value(round_float(v.as_float(), index_arg(*ndigits)));
  }
  if (v.is_int() || v.is_bool()) {
    Int i = v.is_bool() ? Int(v.as_bool() ? 1 : 0) : v.as_int();
    if (ndigits == nullptr || ndigits->is_null() || index_arg(*ndigits) >= 0) return Value(i);
    Int p = Int::pow(Int(10), Int(-index_arg(*ndigits)));
    Int q = Int::floordiv(i, p), r = Int::mod(i, p);
    Int twice = r + r;
    if (twice > p || (twice == p && Int::mod(q, Int(2)).sign() != 0)) q = q + Int(1);
    return Value(q * p);
  }
  throw value::TypeError("type " + v.type_name() + " doesn't define __round__ method");
}

// A filter that is a C function of one argument in Python (len, abs, markupsafe's escape).
void one_argument(const Args& a, const char* fn) {
  if (!a.keywords.empty())
    throw value::TypeError(std::string(fn) + "() takes no keyword arguments");
  if (!a.positional.empty()) {
    throw value::TypeError(std::string(fn) + "() takes exactly one argument (" +
                           std::to_string(a.positional.size() + 1) + " given)");
  }
}

// --- the filters ---------------------------------------------------------------------------

Value f_abs(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "abs");
  check_defined(v);
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_int()) return Value(v.as_int().abs());
  if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
  throw value::TypeError("bad operand type for abs(): '" + v.type_name() + "'");
}

Value f_attr(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_attr", Params<1>{"name"}, 1, 2);
  if (!p[0]->is_text()) {
    throw value::TypeError("attribute name must be string, not '" + p[0]->type_name() + "'");
  }
  std::string name = str(*p[0]);
  if (auto o = v.object_as<Object>()) {
    if (is_undefined(v)) check_defined(v);
    if (auto r = o->getattr(name)) return *r;
    return make_undefined(v, Value(name));
  }
  if (python_attribute(rt, v, name)) return rt.getattr(v, name);
  return make_undefined(v, Value(name));
}

Value f_batch(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_batch", Params<2>{"linecount", "fill_with"}, 1, 1);
  // len(tmp) == linecount with Python's ==, so any linecount is accepted as Jinja2 accepts it.
  const Value& n = *p[0];
  check_defined(n);
  bool fill = p[1] && !p[1]->is_null();
  List out, tmp;
  for (const Value& item : iterate(v)) {
    if (Value(static_cast<long long>(tmp.size())) == n) {
      out.emplace_back(std::move(tmp));
      tmp = List{};
    }
    tmp.push_back(item);
  }
  if (!tmp.empty()) {
    Value have(static_cast<long long>(tmp.size()));
    if (fill && value::ops::lt(have, n)) {
      Value missing = value::ops::sub(n, have);
      if (missing.is_int()) lib::check_build_size(missing.as_int().to_int64());
      Value pad = value::ops::mul(Value::list({*p[1]}), missing);
      for (const Value& x : pad.as_list()) tmp.push_back(x);
    }
    out.emplace_back(std::move(tmp));
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_capitalize(Runtime&, const Value& v, const Args& a) {
  a.bind("do_capitalize", Params<0>{}, 0, 1);
  const std::string held = v.is_text() ? std::string() : str(v);
  const std::string_view s = v.is_text() ? std::string_view(v.as_text()) : held;
  if (!value::text::is_ascii(s)) return Value(value::text::capitalize(s));
  return text_of(s.size(),
                 [s](char* out) { value::text::ascii_capitalize_into(s.data(), s.size(), out); });
}

Value f_center(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_center", Params<1>{"width"}, 0, 1);
  return Value(lib::center(str(v), p[0] ? index_arg(*p[0]) : 80));
}

Value f_length(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "len");
  if (v.is_sequence()) return Value(static_cast<long long>(v.as_list().size()));  // no calls
  return Value(static_cast<long long>(length(v)));
}

Value f_default(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_default", Params<2>{"default_value", "boolean"}, 0, 1);
  if (undefined(v) || (flag(p[1]) && !truthy(v))) return p[0] ? *p[0] : Value("");
  return v;
}

Value f_dictsort(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_dictsort", Params<3>{"case_sensitive", "by", "reverse"}, 0, 1);
  Value by = p[1] ? *p[1] : Value("key");
  size_t pos;
  if (by == Value("key")) {
    pos = 0;
  } else if (by == Value("value")) {
    pos = 1;
  } else {
    throw FilterArgumentError("You can only sort by either \"key\" or \"value\"");
  }
  check_defined(v);
  if (!v.is_dict()) {
    lib::no_attribute(v, "items");
  }
  List items;
  std::vector<Value> keys;
  for (const auto& [k, x] : v.as_dict()) {
    items.push_back(Value::tuple({k, x}));
    const Value& key = pos == 0 ? k : x;
    keys.push_back(flag(p[0]) ? key : lower_if_text(key));
  }
  sort_by_keys(items, keys, flag(p[2]));
  return Value(std::move(items));
}

Value f_escape(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "markupsafe._speedups.escape");
  return Value(html_escape(str(v)));
}

Value f_forceescape(Runtime&, const Value& v, const Args& a) {
  a.bind("do_forceescape", Params<0>{}, 0, 1);
  return Value(html_escape(str(v)));
}

Value f_filesizeformat(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_filesizeformat", Params<1>{"binary"}, 0, 1);
  bool binary = flag(p[0]);
  double bytes = to_float(v);
  double base = binary ? 1024 : 1000;
  static const char* kDec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* kBin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  if (bytes < base) {
    return Value(value::ops::int_decimal(Int::from_double(bytes)) + " Bytes");
  }
  double unit = 0;
  const char* prefix = "";
  for (int i = 0; i < 8; ++i) {
    unit = std::pow(base, i + 2);
    prefix = binary ? kBin[i] : kDec[i];
    if (bytes < unit) break;
  }
  return Value(value::ops::format_value(Value(base * bytes / unit), ".1f") + " " + prefix);
}

Value f_first(Runtime&, const Value& v, const Args& a) {
  a.bind("sync_do_first", Params<0>{}, 0, 2);
  List items = iterate(v);
  if (items.empty()) return make_undefined_hint("No first item, sequence was empty.");
  return items.front();
}

Value f_float(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_float", Params<1>{"default"}, 0, 1);
  try {
    return Value(to_float(v));
  } catch (const value::TypeError&) {
  } catch (const value::InvalidValue&) {
  }
  return p[0] ? *p[0] : Value(0.0);
}

Value f_format(Runtime&, const Value& v, const Args& a) {
  // One float into a plain fixed-notation format: straight into the result, short ones inline.
  if (v.is_text() && a.keywords.empty() && a.positional.size() == 1 && a.positional[0].is_float()) {
    char buf[64];
    if (const size_t n =
            value::ops::percent_fixed(v.as_text(), a.positional[0].as_float(), buf, sizeof buf)) {
      return text_value(std::string_view(buf, n));
    }
  }
  if (!a.positional.empty() && !a.keywords.empty()) {
    throw FilterArgumentError("can't handle positional and keyword arguments at the same time");
  }
  if (!a.keywords.empty()) {
    Dict d;
    for (const Keyword& k : a.keywords) d.set(Value(k.name), k.value);
    return Value(value::ops::percent_format(str(v), Value(std::move(d))));
  }
  // One number or text is the same argument alone as in a one-item tuple, without building
  // the tuple (a list, dict or object alone would be a mapping, a tuple its items).
  const std::string held = v.is_text() ? std::string() : str(v);
  const std::string_view format = v.is_text() ? std::string_view(v.as_text()) : held;
  if (a.positional.size() == 1) {
    const Value& x = a.positional[0];
    if (x.is_number() || x.is_text()) return Value(value::ops::percent_format(format, x));
  }
  return Value(value::ops::percent_format(
      format, Value::tuple(List(a.positional.begin(), a.positional.end()))));
}

Value f_groupby(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_groupby", Params<3>{"attribute", "default", "case_sensitive"}, 1, 2);
  bool cs = flag(p[2]);
  AttrGetter key{attribute_parts(*p[0]), !cs, p[1]};
  const AttrGetter out_key{key.parts, false, p[1]};
  List items = iterate(v);
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (const Value& item : items) keys.push_back(key(rt, item));
  sort_by_keys(items, keys, false, false, true);
  List groups;
  size_t i = 0;
  while (i < items.size()) {
    size_t j = i + 1;
    auto same_key = [&keys](size_t x, size_t y) {
      // texts, the common keys, without the general comparison
      if (keys[x].is_text() && keys[y].is_text()) {
        return value::detail::same_chars(keys[x], keys[y]);
      }
      return keys[x] == keys[y];
    };
    while (j < items.size() && same_key(j, i)) ++j;
    // The items are this filter's own copy: they move into their group.
    List members(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(i)),
                 std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(j)));
    Value grouper = cs ? std::move(keys[i]) : out_key(rt, members.front());
    groups.emplace_back(std::make_shared<GroupTuple>(std::move(grouper), std::move(members)));
    i = j;
  }
  return Value(std::move(groups));
}

Value f_indent(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_indent", Params<3>{"width", "first", "blank"}, 0, 1);
  long long width = p[0] && !p[0]->is_text() ? index_arg(*p[0]) : 4;
  lib::check_build_size(width);
  std::string indention = p[0] && p[0]->is_text()
                              ? p[0]->as_text()
                              : std::string(static_cast<size_t>(std::max(0LL, width)), ' ');
  // Jinja2 appends a newline to the input itself: only texts get through.
  check_defined(v);
  if (v.is_list()) {
    lib::no_attribute(v, "splitlines");
  }
  if (!v.is_text()) {
    try {
      value::ops::add(v, Value("\n"));
    } catch (const value::TypeError& e) {
      throw value::TypeError(lib::replace(e.what(), "for +:", "for +=:", 1));
    }
  }
  std::string s = str(v) + "\n";
  auto lines = value::text::split_lines(s);
  std::string rv;
  if (flag(p[2])) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    rv = std::string(lines.empty() ? std::string_view() : lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
      rv += "\n";
      if (!lines[i].empty()) rv += indention;
      rv += lines[i];
    }
  }
  if (flag(p[1])) rv = indention + rv;
  return Value(std::move(rv));
}

Value f_int(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_int", Params<2>{"default", "base"}, 0, 1);
  Value fallback = p[0] ? *p[0] : Value(0);
  check_defined(v);
  try {
    if (v.is_text()) {
      return Value(value::int_from_text(v.as_text(), p[1] ? index_arg(*p[1]) : 10));
    } else {
      // Jinja2 passes the base only with a text.
      if (v.is_int()) return v;
      if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
      if (v.is_float()) return Value(Int::from_double(v.as_float()));
    }
  } catch (const value::TypeError&) {
  } catch (const value::InvalidValue&) {
  }
  try {
    return Value(Int::from_double(to_float(v)));
  } catch (const value::TypeError&) {
  } catch (const value::InvalidValue&) {
  }
  return fallback;
}

Value f_items(Runtime&, const Value& v, const Args& a) {
  a.bind("do_items", Params<0>{}, 0, 1);
  if (is_undefined(v)) return lib::make_generator("generator", {});
  if (!v.is_dict()) throw value::TypeError("Can only get item pairs from a mapping.");
  List out;
  for (const auto& [k, x] : v.as_dict()) out.push_back(Value::tuple({k, x}));
  return lib::make_generator("generator", std::move(out));
}

Value f_join(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_join", Params<2>{"d", "attribute"}, 0, 2);
  std::optional<std::string> held;  // the separator's text when it is not one already
  if (p[0] && !p[0]->is_text()) held = str(*p[0]);
  const std::string_view sep = held                      ? std::string_view(*held)
                               : p[0] && p[0]->is_text() ? std::string_view(p[0]->as_text())
                                                         : std::string_view();
  const ItemsOf items(v);
  if (p[1] == nullptr || p[1]->is_null()) {
    // Texts only: the result's size is known, and a short one is built in place.
    size_t size = 0;
    bool texts = true;
    for (const Value& item : items) {
      texts = texts && item.is_text();
      if (texts) size += item.as_text().size() + sep.size();
    }
    if (texts) {
      if (size > 0) size -= sep.size();
      return text_of(size, [&](char* out) {
        bool first = true;
        for (const Value& item : items) {
          if (!first) out = put_text(out, sep);
          first = false;
          out = put_text(out, item.as_text());
        }
      });
    }
  }
  AttrGetter get{attribute_parts(or_none(p[1]))};
  std::string out;
  bool first = true;
  for (const Value& item : items) {
    if (!first) out += sep;
    first = false;
    if (get.parts.empty()) {
      append_str(out, item);
    } else {
      append_str(out, get(rt, item));
    }
  }
  return Value(std::move(out));
}

// reversed(v): sequences, texts, dicts and ranges; TypeError for the rest.
List reversed_items(const Value& v) {
  check_defined(v);
  if (v.is_set() || v.is_number() || v.is_null() ||
      (v.is_object() && !v.object_as<lib::Range>() && !is_undefined(v))) {
    throw value::TypeError("'" + v.type_name() + "' object is not reversible");
  }
  List items = iterate(v);
  std::reverse(items.begin(), items.end());
  return items;
}

Value f_last(Runtime&, const Value& v, const Args& a) {
  a.bind("do_last", Params<0>{}, 0, 2);
  List items = reversed_items(v);
  if (items.empty()) return make_undefined_hint("No last item, sequence was empty.");
  return items.front();
}

Value f_list(Runtime&, const Value& v, const Args& a) {
  a.bind("sync_do_list", Params<0>{}, 0, 1);
  return Value(iterate(v));
}

Value f_lower(Runtime&, const Value& v, const Args& a) {
  a.bind("do_lower", Params<0>{}, 0, 1);
  return v.is_text() ? lower_text(v.as_text()) : lower_text(str(v));
}

Value f_map(Runtime& rt, const Value& v, const Args& a) {
  if (!truthy(v)) return lib::make_generator("generator", {});
  List out;
  // The keywords in one pass: attribute, default and the first other one.
  const Value* attribute = nullptr;
  const Value* fallback = nullptr;
  const Keyword* other = nullptr;
  for (const Keyword& k : a.keywords) {
    if (k.name == "attribute") {
      if (attribute == nullptr) attribute = &k.value;
    } else if (k.name == "default") {
      if (fallback == nullptr) fallback = &k.value;
    } else if (other == nullptr) {
      other = &k;
    }
  }
  if (a.positional.empty() && attribute != nullptr) {
    if (other != nullptr) {
      throw FilterArgumentError("Unexpected keyword argument '" + std::string(other->name) + "'");
    }
    AttrGetter get{attribute_parts(*attribute), false, fallback};
    const ItemsOf items(v);
    out.resize(items.size());
    size_t i = 0;
    for (const Value& item : items) out[i++] = get(rt, item);
    return lib::make_generator("generator", std::move(out));
  }
  if (a.positional.empty()) throw FilterArgumentError("map requires a filter argument");
  std::string name = str(a.positional[0]);
  Args rest{a.positional.subspan(1), a.keywords};
  for (const Value& item : iterate(v)) out.push_back(rt.call_filter(name, item, rest));
  return lib::make_generator("generator", std::move(out));
}

Value min_or_max(Runtime& rt, const Value& v, const Args& a, bool want_max, const char* fn) {
  auto p = a.bind(fn, Params<2>{"case_sensitive", "attribute"}, 0, 2);
  List items = iterate(v);
  if (items.empty()) return make_undefined_hint("No aggregated item, sequence was empty.");
  AttrGetter get{attribute_parts(or_none(p[1])), !flag(p[0])};
  size_t best = 0;
  Value best_key = get(rt, items[0]);
  if (items.size() > 1) check_defined(best_key);
  for (size_t i = 1; i < items.size(); ++i) {
    Value k = get(rt, items[i]);
    check_defined(k);
    if (want_max ? value::ops::gt(k, best_key) : value::ops::lt(k, best_key)) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}

Value f_random(Runtime&, const Value& v, const Args& a) {
  a.bind("do_random", Params<0>{}, 0, 2);
  // random.choice: len(seq), then seq[i] (a dict is indexed by the number, as Python does).
  size_t n = length(v);
  if (n == 0) return make_undefined_hint("No random item, sequence was empty.");
  const int64_t i = value::random_int(int64_t{0}, static_cast<int64_t>(n) - 1);
  if (v.is_object()) return iterate(v)[static_cast<size_t>(i)];
  return value::ops::getitem(v, Value(Int(i)));
}

Value select_or_reject(Runtime& rt, const Value& v, const Args& a, bool select, bool attr) {
  if (!truthy(v)) return lib::make_generator("generator", {});
  size_t off = 0;
  AttrGetter get;
  if (attr) {
    if (a.positional.empty()) throw FilterArgumentError("Missing parameter for attribute name");
    get.parts = attribute_parts(a.positional[0]);
    off = 1;
  }
  std::optional<std::string> test;
  Args rest{};
  if (a.positional.size() > off) {
    test = str(a.positional[off]);
    rest = Args{a.positional.subspan(off + 1), a.keywords};
  }
  const ItemsOf items(v, !test);
  List out;
  out.reserve(items.size());
  for (const Value& item : items) {
    Value x = attr ? get(rt, item) : item;
    bool ok = test ? rt.call_test(*test, x, rest) : truthy(x);
    if (ok == select) out.push_back(item);
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_replace(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_replace", Params<3>{"old", "new", "count"}, 2, 2);
  long long count = p[2] && !p[2]->is_null() ? index_arg(*p[2]) : -1;
  if (v.is_text() && p[0]->is_text() && p[1]->is_text()) {
    const std::string_view s = v.as_text(), old = p[0]->as_text();
    const std::string_view repl = p[1]->as_text();
    if (!old.empty()) {
      // The occurrences first, then the result of known size, a short one built in place.
      // The first few are noted on the stack.
      constexpr size_t kNoted = 16;
      size_t noted[kNoted];
      size_t found = 0;
      size_t f = s.find(old);
      for (; f != std::string_view::npos && found < kNoted &&
             (count < 0 || static_cast<long long>(found) < count);
           f = s.find(old, f + old.size())) {
        noted[found++] = f;
      }
      if (found == 0) return v;
      if (found == kNoted && f != std::string_view::npos) {
        return Value(lib::replace(s, old, repl, count));
      }
      return text_of(s.size() - found * old.size() + found * repl.size(), [&](char* out) {
        size_t from = 0;
        for (size_t k = 0; k < found; ++k) {
          out = put_text(out, std::string_view(s.data() + from, noted[k] - from));
          out = put_text(out, repl);
          from = noted[k] + old.size();
        }
        put_text(out, std::string_view(s.data() + from, s.size() - from));
      });
    }
    return Value(lib::replace(s, old, repl, count));
  }
  return Value(lib::replace(str(v), str(*p[0]), str(*p[1]), count));
}

Value f_reverse(Runtime&, const Value& v, const Args& a) {
  a.bind("do_reverse", Params<0>{}, 0, 1);
  if (v.is_text()) return value::ops::slice(v, Value(), Value(), Value(-1));
  if (v.is_set()) {
    List items = iterate(v);
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
  }
  try {
    return lib::make_generator(v.is_list() ? "list_reverseiterator" : "reversed",
                               reversed_items(v));
  } catch (const value::TypeError&) {
    try {
      List items = iterate(v);
      std::reverse(items.begin(), items.end());
      return Value(std::move(items));
    } catch (const value::TypeError&) {
      throw FilterArgumentError("argument must be iterable");
    }
  }
}

Value f_round(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_round", Params<2>{"precision", "method"}, 0, 1);
  // A float to a small number of places, the common call, straight to round_float.
  if (p[1] == nullptr && v.is_float() && (p[0] == nullptr || p[0]->is_int())) {
    const std::optional<int64_t> n = p[0] ? p[0]->as_int().as_int64() : 0;
    if (n && *n >= 0 && *n < 20) return Value(round_float(v.as_float(), *n));
  }
  std::string_view method = "common";
  if (p[1]) method = p[1]->is_text() ? std::string_view(p[1]->as_text()) : std::string_view();
  if (method != "common" && method != "ceil" && method != "floor") {
    throw FilterArgumentError("method must be common, ceil or floor");
  }
  Value precision = p[0] ? *p[0] : Value(0);
  if (method == "common") return round_value(v, &precision);
  Value scale = value::ops::pow(Value(10), precision);
  Value scaled = value::ops::mul(v, scale);
  Value whole;
  if (scaled.is_float()) {
    double d = method == "ceil" ? std::ceil(scaled.as_float()) : std::floor(scaled.as_float());
    whole = Value(Int::from_double(d));
  } else {
    whole = value::ops::pos(scaled);
  }
  return value::ops::truediv(whole, scale);
}

Value f_safe(Runtime&, const Value& v, const Args& a) {
  a.bind("do_mark_safe", Params<0>{}, 0, 1);
  return v.is_text() ? v : Value(str(v));
}

Value f_slice(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_slice", Params<2>{"slices", "fill_with"}, 1, 1);
  List seq = iterate(v);
  long long slices = index_arg(*p[0]);
  lib::check_build_size(slices);
  long long len = static_cast<long long>(seq.size());
  if (slices == 0) throw value::DivisionByZero("integer division or modulo by zero");
  Value per = value::ops::floordiv(Value(len), Value(slices));
  Value extra = value::ops::mod(Value(len), Value(slices));
  long long items_per_slice = per.as_int().to_int64();
  long long with_extra = extra.as_int().to_int64();
  long long offset = 0;
  List out;
  for (long long n = 0; n < slices; ++n) {
    long long start = offset + n * items_per_slice;
    if (n < with_extra) ++offset;
    long long end = offset + (n + 1) * items_per_slice;
    Value part = value::ops::slice(Value(seq), Value(start), Value(end), Value());
    List tmp = part.as_list();
    if (p[1] && !p[1]->is_null() && n >= with_extra) tmp.push_back(*p[1]);
    out.emplace_back(std::move(tmp));
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_sort(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_sort", Params<3>{"reverse", "case_sensitive", "attribute"}, 0, 2);
  List items = iterate(v);
  bool cs = flag(p[1]);
  const Value& attr = or_none(p[2]);
  std::vector<Value> keys;
  keys.reserve(items.size());
  bool key_lists = true;
  if (!attr.is_text() || attr.as_text().find(',') == std::string_view::npos) {
    // One attribute: Jinja2's keys are lists of one; texts sort the same alone, without a
    // list each.
    const AttrGetter get{attribute_parts(attr), !cs};
    for (const Value& item : items) keys.push_back(get(rt, item));
    key_lists = !std::all_of(keys.begin(), keys.end(), [](const Value& k) { return k.is_text(); });
    if (key_lists) {
      for (Value& k : keys) k = Value(List{std::move(k)});
    }
  } else {
    std::vector<AttrGetter> parts;
    for (const Value& piece : lib::split(attr.as_text(), Value(","), -1, false)) {
      parts.push_back(AttrGetter{attribute_parts(piece), !cs});
    }
    for (const Value& item : items) {
      List k;
      for (const AttrGetter& g : parts) k.push_back(g(rt, item));
      keys.emplace_back(std::move(k));
    }
  }
  sort_by_keys(items, keys, flag(p[0]), key_lists);
  return Value(std::move(items));
}

Value f_string(Runtime&, const Value& v, const Args& a) {
  one_argument(a, "markupsafe._speedups.soft_str");
  return Value(str(v));
}

Value f_sum(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("sync_do_sum", Params<2>{"attribute", "start"}, 0, 2);
  Value total = p[1] ? *p[1] : Value(0);
  if (total.is_text()) throw value::TypeError("sum() can't sum strings [use ''.join(seq) instead]");
  AttrGetter get{attribute_parts(or_none(p[0]))};
  for (const Value& item : ItemsOf(v)) {
    Value x = get.parts.empty() ? item : get(rt, item);
    if (total.is_float() && x.is_float()) {  // Python's float + float, without the operator
      total = Value(total.as_float() + x.as_float());
      continue;
    }
    require_defined(x);
    total = value::ops::add(total, x);
  }
  return total;
}

// The separators of Jinja2's word split for title, [-\s({\[<], among the ASCII characters.
constexpr std::array<bool, 128> kTitleSeparator = [] {
  std::array<bool, 128> t{};
  for (char c : std::string_view("-({[<")) t[static_cast<unsigned char>(c)] = true;
  for (size_t c = 0; c < 128; ++c) {
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) t[c] = true;  // \s
  }
  return t;
}();

// The separators of that split in a word of ASCII bytes, by their high bits. A byte plus
// 0x80 - c is at least 0x80 from c up; less one, below it from c + 1 up. '[' and '{' differ
// in their 0x20 bit only.
template <unsigned char C>
uint64_t ascii_byte(uint64_t w) {
  const uint64_t t = w + bytes_of(0x80 - C);
  return t & ~(t - bytes_of(1));
}
uint64_t title_separators(uint64_t w) {
  return (ascii_range<0x09, 0x0D>(w) | ascii_range<0x1C, 0x20>(w) | ascii_byte<'-'>(w) |
          ascii_byte<'('>(w) | ascii_byte<'<'>(w) | ascii_byte<'{'>(w | bytes_of(0x20))) &
         kHighBits;
}

// title of an ASCII text of up to 16 bytes, in its two words: lower-cased, then the first byte
// of each run of separators or of other bytes upper-cased. The zeros after the text are neither
// separators nor letters, so they stay zeros.
// One word of it: `sep` the separator marks of the word, `before` those of the byte before it.
uint64_t title_word(uint64_t w, uint64_t sep, uint64_t before) {
  const uint64_t first = sep ^ (sep << 8 | before >> 56);
  const uint64_t lower = ascii_lower_word(w);
  return lower & ~((ascii_range<'a', 'z'>(lower) & first) >> 2);
}
Value title_short(TextWords w, size_t n) {
  // The text's first byte starts a run: as if a separator were before a non-separator and
  // the other way round.
  const uint64_t sep_lo = title_separators(w.lo);
  const uint64_t before = (~sep_lo & 0x80) << 56;
  const uint64_t lo = title_word(w.lo, sep_lo, before);
  if (n <= 8) return value::detail::short_text(lo, 0, n);
  return value::detail::short_text(lo, title_word(w.hi, title_separators(w.hi), sep_lo), n);
}

[[gnu::noinline]] Value title_text(const Value& v) {
  const std::string held = v.is_text() ? std::string() : str(v);
  const std::string_view in = v.is_text() ? std::string_view(v.as_text()) : held;
  if (value::text::is_ascii(in)) {
    // ASCII: the case mappings stay within ASCII, so the text maps byte for byte.
    return text_of(in.size(), [in](char* out) {
      bool prev_sep = false;
      for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const bool s = kTitleSeparator[static_cast<unsigned char>(c)];
        const bool first = i == 0 || s != prev_sep;
        prev_sep = s;
        out[i] = first ? value::text::ascii_upper(c) : value::text::ascii_lower(c);
      }
    });
  }
  const std::string text(in);
  std::u32string t = value::utf8::decode(text);
  auto sep = [](char32_t c) {
    return c == U'-' || c == U'(' || c == U'{' || c == U'[' || c == U'<' ||
           value::text::is_space(c);
  };
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = i;
    bool s = sep(t[i]);
    while (j < t.size() && sep(t[j]) == s) ++j;
    std::u32string_view item(t.data() + i, j - i);
    out += value::text::upper(value::utf8::encode(item.substr(0, 1)));
    out += value::text::lower(value::utf8::encode(item.substr(1)));
    i = j;
  }
  return Value(std::move(out));
}

Value f_title(Runtime&, const Value& v, const Args& a) {
  a.bind("do_title", Params<0>{}, 0, 1);
  if (v.is_text() && v.as_text().size() <= 16) {
    const TextWords w = text_words(v.as_text());
    if (((w.lo | w.hi) & kHighBits) == 0) return title_short(w, v.as_text().size());
  }
  return title_text(v);
}

Value f_tojson(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_tojson", Params<1>{"indent"}, 0, 2);
  value::json::DumpOptions o;
  o.sort_keys = true;
  // json.dumps: an int indent is that many spaces, a text indent is used as it is.
  if (p[0] && !p[0]->is_null()) {
    o.indent =
        p[0]->is_text()
            ? p[0]->as_text()
            : std::string(static_cast<size_t>(std::clamp(index_arg(*p[0]), 0LL, 1000LL)), ' ');
  }
  std::string dumped = value::json::dump(v, o);
  // Made HTML-safe afterwards over the whole text, the indent included, as Jinja2 does.
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        out += c;
    }
  }
  return Value(std::move(out));
}

Value f_trim(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_trim", Params<1>{"chars"}, 0, 1);
  return Value(lib::strip(str(v), or_none(p[0]), true, true));
}

Value f_truncate(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_truncate", Params<4>{"length", "killwords", "end", "leeway"}, 0, 2);
  // The common case, a text already short enough, without the general operators.
  auto small_int = [](const Value* x, long long fallback) -> std::optional<long long> {
    if (x == nullptr || x->is_null()) return fallback;
    if (x->is_int()) return x->as_int().as_int64();
    return std::nullopt;
  };
  auto code_points = [](std::string_view t) {
    long long n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  if (v.is_text() && (p[2] == nullptr || p[2]->is_text()) &&
      (p[0] == nullptr || !p[0]->is_null())) {
    auto len = small_int(p[0], 255), leeway = small_int(p[3], 5);
    long long end_len = p[2] ? code_points(p[2]->as_text()) : 3;
    if (len && leeway && *len >= end_len && *leeway >= 0 && *len < (1LL << 40) &&
        *leeway < (1LL << 40)) {
      const std::string_view text = v.as_text();
      // No more bytes than the limit: no more code points either.
      const auto limit = static_cast<size_t>(*len + *leeway);
      if (text.size() <= limit || code_points(text) <= *len + *leeway) return v;
      // s[:length - len(end)], then without its last word unless killwords, then end.
      size_t cut = 0;
      for (long long k = *len - end_len; cut < text.size(); ++cut) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80 && k-- == 0) break;
      }
      std::string_view head = text.substr(0, cut);
      if (!flag(p[1])) {
        const size_t sp = head.rfind(' ');
        if (sp != std::string_view::npos) head = head.substr(0, sp);
      }
      std::string out(head);
      out += p[2] ? std::string_view(p[2]->as_text()) : std::string_view("...");
      return Value(std::move(out));
    }
  }
  // Jinja2 works on the value as given: len(), slicing and + of whatever it is.
  Value len = p[0] ? *p[0] : Value(255);
  bool killwords = flag(p[1]);
  Value end = p[2] ? *p[2] : Value("...");
  Value leeway = p[3] && !p[3]->is_null() ? *p[3] : Value(5);
  check_defined(len);
  check_defined(leeway);
  Value end_len(static_cast<long long>(length(end)));
  if (!value::ops::ge(len, end_len)) {
    throw value::AssertionFailure("expected length >= " + end_len.str() + ", got " + len.str());
  }
  if (!value::ops::ge(leeway, Value(0))) {
    throw value::AssertionFailure("expected leeway >= 0, got " + leeway.str());
  }
  if (value::ops::le(Value(static_cast<long long>(length(v))), value::ops::add(len, leeway))) {
    return v;
  }
  check_defined(v);
  Value head = value::ops::slice(v, Value(), value::ops::sub(len, end_len), Value());
  if (killwords || !head.is_text()) return value::ops::add(head, end);
  const std::string_view h = head.as_text();
  size_t sp = h.rfind(' ');
  return value::ops::add(Value(sp == std::string::npos ? h : h.substr(0, sp)), end);
}

Value f_unique(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_unique", Params<2>{"case_sensitive", "attribute"}, 0, 2);
  AttrGetter get{attribute_parts(or_none(p[1])), !flag(p[0])};
  value::Set seen;
  List out;
  for (const Value& item : iterate(v)) {
    if (seen.insert(get(rt, item))) out.push_back(item);
  }
  return lib::make_generator("generator", std::move(out));
}

Value f_upper(Runtime&, const Value& v, const Args& a) {
  a.bind("do_upper", Params<0>{}, 0, 1);
  return v.is_text() ? upper_text(v.as_text()) : upper_text(str(v));
}

Value f_urlencode(Runtime&, const Value& v, const Args& a) {
  a.bind("do_urlencode", Params<0>{}, 0, 1);
  if (v.is_text() || v.is_number() || v.is_null() || is_undefined(v))
    return Value(url_quote(v, false));
  List pairs;
  if (v.is_dict()) {
    for (const auto& [k, x] : v.as_dict()) pairs.push_back(Value::tuple({k, x}));
  } else {
    pairs = iterate(v);
  }
  std::string out;
  for (const Value& pair : pairs) {
    List kv = unpack_pair(pair);
    if (!out.empty()) out += "&";
    out += url_quote(kv[0], true) + "=" + url_quote(kv[1], true);
  }
  return Value(std::move(out));
}

Value f_wordcount(Runtime&, const Value& v, const Args& a) {
  a.bind("do_wordcount", Params<0>{}, 0, 1);
  long long n = 0;
  bool in_word = false;
  const std::string held = v.is_text() ? std::string() : str(v);
  const std::string_view text = v.is_text() ? std::string_view(v.as_text()) : held;
  // ASCII, eight bytes at a time: Python's \w there is letters, digits and '_'; a word starts
  // at a word byte after a non-word one. The count is kept only when no byte was above 0x7f
  // (the masks are meaningless for those).
  uint64_t any_high = 0, before = 0;
  auto count_word = [&](uint64_t w) {
    any_high |= w;
    const uint64_t word = ascii_range<'0', '9'>(w) | ascii_range<'A', 'Z'>(w) |
                          ascii_range<'a', 'z'>(w) | ascii_byte<'_'>(w);
    const uint64_t starts = word & ~(word << 8 | before >> 56) & kHighBits;
    n += static_cast<long long>(((starts >> 7) * 0x0101010101010101ULL) >> 56);
    before = word;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) count_word(value::detail::load64(text.data() + i));
  if (i < text.size()) count_word(value::detail::load_upto8(text.data() + i, text.size() - i));
  if ((any_high & kHighBits) == 0) return Value(n);
  n = 0;
  for (char32_t c : value::utf8::decode(text)) {
    bool w = is_word_cp(c);
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

Value f_xmlattr(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_xmlattr", Params<1>{"autospace"}, 0, 2);
  check_defined(v);
  if (!v.is_dict()) {
    lib::no_attribute(v, "items");
  }
  std::string rv;
  for (const auto& [k, x] : v.as_dict()) {
    if (x.is_null() || is_undefined(x)) continue;
    std::string key = str(k);
    for (char32_t c : value::utf8::decode(key)) {
      if (c == U'/' || c == U'>' || c == U'=' || (c < 128 && value::text::is_space(c))) {
        throw value::InvalidValue("Invalid character in attribute name: " + Value(key).repr());
      }
    }
    if (!rv.empty()) rv += " ";
    rv += html_escape(key) + "=\"" + html_escape(str(x)) + "\"";
  }
  if (flag(p[0], true) && !rv.empty()) rv = " " + rv;
  return Value(std::move(rv));
}

}  // namespace

const std::unordered_map<std::string, Filter>& builtin_filters() {
  static const std::unordered_map<std::string, Filter> filters = {
      {"abs", f_abs},
      {"attr", f_attr},
      {"batch", f_batch},
      {"capitalize", f_capitalize},
      {"center", f_center},
      {"count", f_length},
      {"d", f_default},
      {"default", f_default},
      {"dictsort", f_dictsort},
      {"e", f_escape},
      {"escape", f_escape},
      {"filesizeformat", f_filesizeformat},
      {"first", f_first},
      {"float", f_float},
      {"forceescape", f_forceescape},
      {"format", f_format},
      {"groupby", f_groupby},
      {"indent", f_indent},
      {"int", f_int},
      {"items", f_items},
      {"join", f_join},
      {"last", f_last},
      {"length", f_length},
      {"list", f_list},
      {"lower", f_lower},
      {"map", f_map},
      {"max", [](Runtime& rt, const Value& v,
                 const Args& a) { return min_or_max(rt, v, a, true, "do_max"); }},
      {"min", [](Runtime& rt, const Value& v,
                 const Args& a) { return min_or_max(rt, v, a, false, "do_min"); }},
      {"pprint", lib::f_pprint},
      {"random", f_random},
      {"reject", [](Runtime& rt, const Value& v,
                    const Args& a) { return select_or_reject(rt, v, a, false, false); }},
      {"rejectattr", [](Runtime& rt, const Value& v,
                        const Args& a) { return select_or_reject(rt, v, a, false, true); }},
      {"replace", f_replace},
      {"reverse", f_reverse},
      {"round", f_round},
      {"safe", f_safe},
      {"select", [](Runtime& rt, const Value& v,
                    const Args& a) { return select_or_reject(rt, v, a, true, false); }},
      {"selectattr", [](Runtime& rt, const Value& v,
                        const Args& a) { return select_or_reject(rt, v, a, true, true); }},
      {"slice", f_slice},
      {"sort", f_sort},
      {"string", f_string},
      {"striptags", lib::f_striptags},
      {"sum", f_sum},
      {"title", f_title},
      {"tojson", f_tojson},
      {"trim", f_trim},
      {"truncate", f_truncate},
      {"unique", f_unique},
      {"upper", f_upper},
      {"urlencode", f_urlencode},
      {"urlize", lib::f_urlize},
      {"wordcount", f_wordcount},
      {"wordwrap", lib::f_wordwrap},
      {"xmlattr", f_xmlattr},
  };
  return filters;
}

}  // namespace jinja
