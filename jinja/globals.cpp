// The default globals of every environment: range, dict, lipsum, cycler, joiner, namespace.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "jinja/detail/library.hpp"
#include "value/codec.hpp"
#include "value/ops.hpp"

namespace jinja {

namespace lib {

// A range walked into a list beyond this size is refused: a template must not exhaust the host
// with {% for i in range(10**12) %}.
constexpr size_t kMaxRangeItems = 10'000'000;

// The items are already computed when they arrive, and the list is moved into the Generator rather
// than copied. Nothing is produced lazily.
Value make_generator(const char* type_name, List items) {
  return Value(std::make_shared<Generator>(type_name, std::move(items)));
}

// Counts the items once, so that length, indexing and membership need no walk. Taking 1 off the
// distance before the floor division makes the count round up: range(0, 10, 3) gives floordiv(9,
// 3) + 1 = 4 items, namely 0, 3, 6 and 9. A falling range mirrors this with both signs turned. If
// the step points away from stop, neither branch runs and size_ keeps its initial value.
Range::Range(Int start, Int stop, Int step)
    : start_(std::move(start)), stop_(std::move(stop)), step_(std::move(step)) {
  Int zero(0);
  if (step_ > zero && start_ < stop_) {
    size_ = Int::floordiv(stop_ - start_ - Int(1), step_) + Int(1);
  } else if (step_ < zero && start_ > stop_) {
    size_ = Int::floordiv(start_ - stop_ - Int(1), -step_) + Int(1);
  }
}

// Start is printed even when the template gave only stop, while a step of 1 is left out: range(5)
// reads "range(0, 5)".
std::string Range::repr() const {
  std::string out =
      "range(" + value::ops::int_decimal(start_) + ", " + value::ops::int_decimal(stop_);
  if (step_ != Int(1)) out += ", " + value::ops::int_decimal(step_);
  return out + ")";
}

// Ranges are equal when they yield the same items, whatever bounds they were built from. range(0,
// 3, 2) equals range(0, 4, 2), since both hold 0 and 2. Empty ranges are all equal, and with a
// single item the step has no effect and is not compared.
bool Range::equals(const value::Object& other) const {
  auto* o = dynamic_cast<const Range*>(&other);
  if (o == nullptr) return false;
  if (size_ != o->size_) return false;
  if (size_.sign() == 0) return true;
  if (start_ != o->start_) return false;
  return size_ == Int(1) || step_ == o->step_;
}

size_t Range::hash() const {
  return size_.hash() ^ (start_.hash() * 31) ^ (step_.hash() * 7);
}

// Builds the whole list in memory, so the size is checked before anything is reserved. A count
// that does not fit in 64 bits is refused together with one above the limit; exactly
// kMaxRangeItems items still pass.
std::optional<List> Range::iterate() const {
  auto n = size_.as_int64();
  if (!n || static_cast<uint64_t>(*n) > kMaxRangeItems) {
    throw value::ResultTooLarge("range too large to walk: " + repr());
  }
  List out;
  out.reserve(static_cast<size_t>(*n));
  // Each item comes from adding the step to the one before, in Int arithmetic, so values beyond 64
  // bits stay exact even though the loop counter is an int64_t.
  Int v = start_;
  for (int64_t i = 0; i < *n; ++i) {
    out.emplace_back(v);
    v = v + step_;
  }
  return out;
}

// The walking limit does not apply here, because nothing is built: range(10**12) has a length
// although iterate() refuses it. Only a count beyond 64 bits throws.
std::optional<size_t> Range::length() const {
  auto n = size_.as_int64();
  if (!n) {
    throw value::NumberOverflow("Python int too large to convert to C ssize_t");
  }
  return static_cast<size_t>(*n);
}

std::optional<Value> Range::getitem(const Value& key) const {
  if (!key.is_int() && !key.is_bool()) return std::nullopt;
  // True and False index as 1 and 0. A negative index counts from the end: for range(0, 10, 3),
  // which has 4 items, -1 becomes 3 and yields 0 + 3 * 3 = 9. An index still negative after this
  // was too far back and is rejected below.
  Int i = key.is_bool() ? Int(key.as_bool() ? 1 : 0) : key.as_int();
  if (i.sign() < 0) i = i + size_;
  if (i.sign() < 0 || !(i < size_)) return std::nullopt;  // IndexError: Jinja2's Undefined
  return Value(start_ + i * step_);
}

std::optional<Value> Range::getattr(std::string_view name) const {
  if (name == "start") return Value(start_);
  if (name == "stop") return Value(stop_);
  if (name == "step") return Value(step_);
  if (name == "count" || name == "index") {
    // The returned function may be called after this object is gone, so it owns a Range of its own
    // instead of capturing this.
    auto self = std::make_shared<Range>(start_, stop_, step_);
    bool count = name == "count";
    return make_function(std::string(name), [self, count](Runtime&, const Args& a) {
      auto p = a.bind(count ? "count" : "index", std::array<std::string_view, 1>{"value"}, 1);
      const Value& v = *p[0];
      // Membership by arithmetic: an int (or bool) on the range's grid.
      bool found = false;
      Int pos(0);
      if (v.is_int() || v.is_bool()) {
        Int x = v.is_bool() ? Int(v.as_bool() ? 1 : 0) : v.as_int();
        // The distance from start must be a whole number of steps, and that number must lie in [0,
        // size). For range(10, 0, -3) the value 4 is -6 away, so mod is 0 and the position is 2.
        // The value 12 in range(0, 10, 3) is on the grid at position 4, but the size is 4, so it
        // is not found. The step must not be zero here, which range_global ensures.
        Int off = x - self->start_;
        if (Int::mod(off, self->step_).sign() == 0) {
          pos = Int::floordiv(off, self->step_);
          found = pos.sign() >= 0 && pos < self->size_;
        }
      } else {
        // Values of other types, such as floats, are compared item by item with ==. This goes
        // through iterate(), so an oversized range throws ResultTooLarge here, while an integer is
        // answered at any size.
        const List items = *self->iterate();  // kept alive for the loop
        for (const Value& item : items) {
          if (item == v) {
            found = true;
            break;
          }
          pos = pos + Int(1);
        }
      }
      // The step is never zero, so no item occurs twice and the count can only be 0 or 1.
      if (count) return Value(found ? 1 : 0);
      if (!found) throw value::InvalidValue(v.repr() + " is not in range");
      return Value(pos);
    });
  }
  return std::nullopt;
}

// Slicing yields another Range without walking this one. The bounds are first turned into
// positions and then mapped onto values. For range(0, 10, 3)[1:3] the positions 1 and 3 give
// range(3, 9, 3), which holds 3 and 6. The new stop may differ from the old one: a full slice of
// the same range gives range(0, 12, 3), with the same four items.
std::optional<Value> Range::slice(const Value& start, const Value& stop, const Value& step) const {
  auto bound = [](const Value& v) -> std::optional<Int> {
    if (v.is_null()) return std::nullopt;
    if (v.is_bool()) return Int(v.as_bool() ? 1 : 0);
    if (!v.is_int()) {
      throw value::TypeError("slice indices must be integers or None or have an __index__ method");
    }
    return v.as_int();
  };
  Int st = bound(step).value_or(Int(1));
  if (st.sign() == 0) throw value::InvalidValue("slice step cannot be zero");
  const Int& n = size_;
  Int zero(0), minus_one(-1);
  // slice.indices(len): Python's clamping, exact at any size.
  auto adjust = [&](std::optional<Int> i, bool is_start) {
    if (!i) {
      // A backward slice runs from the last position down to and including 0, so its open end is
      // -1, one before the first. For range(10)[::-1] this gives range(9, -1, -1). This -1 is a
      // plain position and must not be passed through the negative-index handling below, which
      // would turn it into the last item.
      if (st.sign() < 0) return is_start ? n - Int(1) : minus_one;
      return is_start ? zero : n;
    }
    Int x = *i;
    // A negative bound counts from the end. If it is still out of reach it is clamped rather than
    // refused: to the first position going forward, or to the one before it going backward.
    if (x.sign() < 0) {
      x = x + n;
      if (x.sign() < 0) x = st.sign() < 0 ? minus_one : zero;
    } else if (!(x < n)) {
      x = st.sign() < 0 ? n - Int(1) : n;
    }
    return x;
  };
  Int b = adjust(bound(start), true), e = adjust(bound(stop), false);
  return Value(std::make_shared<Range>(start_ + b * step_, start_ + e * step_, step_ * st));
}

namespace {

// Booleans are accepted as 0 and 1. Floats are refused even when they hold a whole number.
Int int_param(const Value& v) {
  if (v.is_bool()) return Int(v.as_bool() ? 1 : 0);
  if (!v.is_int()) {
    throw value::TypeError("'" + v.type_name() + "' object cannot be interpreted as an integer");
  }
  return v.as_int();
}

Value range_global(Runtime&, const Args& args) {
  if (!args.keywords.empty()) throw value::TypeError("range() takes no keyword arguments");
  const auto& p = args.positional;
  if (p.empty()) throw value::TypeError("range expected at least 1 argument, got 0");
  if (p.size() > 3) {
    throw value::TypeError("range expected at most 3 arguments, got " + std::to_string(p.size()));
  }
  Int start(0), stop(0), step(1);
  // A single argument is the stop, not the start, so the meaning of the first position depends on
  // how many arguments there are.
  if (p.size() == 1) {
    stop = int_param(p[0]);
  } else {
    start = int_param(p[0]);
    stop = int_param(p[1]);
    if (p.size() == 3) step = int_param(p[2]);
  }
  // Must come before the Range is built: its constructor does not reject a zero step, and count
  // and index divide by it.
  if (step.sign() == 0) throw value::InvalidValue("range() arg 3 must not be zero");
  return Value(std::make_shared<Range>(start, stop, step));
}

}  // namespace

// Merges src into d, taking a dict, a namespace or an iterable of pairs. Entries are written
// straight into d as they are read, so when a later pair is malformed the earlier ones stay in d;
// dict_of is unaffected, as it discards its local dict when this throws.
void dict_update(Dict& d, const Value& src) {
  if (src.is_dict()) {
    for (const auto& [k, v] : src.as_dict()) d.set(k, v);
    return;
  }
  if (auto ns = src.object_as<Namespace>()) {
    for (const auto& [k, v] : ns->attrs()) d.set(k, v);
    return;
  }
  // Counts the pairs from 0, only for the error messages.
  size_t i = 0;
  for (const Value& pair : iterate(src)) {
    List kv;
    // Only the failure to iterate over the element is reworded. A TypeError from src itself comes
    // from outside this try and passes unchanged.
    try {
      kv = iterate(pair);
    } catch (const value::TypeError&) {
      throw value::TypeError("cannot convert dictionary update sequence element #" +
                             std::to_string(i) + " to a sequence");
    }
    if (kv.size() != 2) {
      throw value::InvalidValue("dictionary update sequence element #" + std::to_string(i) +
                                " has length " + std::to_string(kv.size()) + "; 2 is required");
    }
    d.set(kv[0], kv[1]);
    ++i;
  }
}

namespace {

Dict dict_of(const Args& args, const char* fn) {
  if (args.positional.size() > 1) {
    throw value::TypeError(std::string(fn) + " expected at most 1 argument, got " +
                           std::to_string(args.positional.size()));
  }
  Dict d;
  if (!args.positional.empty()) dict_update(d, args.positional[0]);
  // Keywords are set after the positional source, so they win when both give the same key:
  // dict({'a': 1}, a=2) ends with 2.
  for (const Keyword& k : args.keywords) d.set(Value(k.name), k.value);
  return d;
}

// Holds a position in a fixed list that wraps round at the end. The list must not be empty, since
// both reading and advancing depend on it. The object must be owned by a shared_ptr, because
// getattr calls shared_from_this for the bound methods. All functions taken from one cycler share
// its position.
class Cycler : public Object, public std::enable_shared_from_this<Cycler> {
 public:
  explicit Cycler(List items) : items_(std::move(items)) {}
  std::string type_name() const override { return "Cycler"; }
  std::optional<Value> getattr(std::string_view name) const override {
    // This is the item that the coming call of next will return, not the one returned last.
    if (name == "current") return items_[pos_];
    if (name == "items") return Value::tuple(items_);
    // The bound methods keep the cycler alive: `{% set n = cycler(1, 2).next %}` outlives it.
    auto self = std::const_pointer_cast<Cycler>(shared_from_this());
    if (name == "next") {
      return make_function("next", [self](Runtime&, const Args& a) {
        a.bind("next", std::array<std::string_view, 0>{});
        // The item is read before the position moves. With cycler(1, 2) the calls give 1, 2, 1,
        // and pos_ goes 0, 1, 0, 1.
        Value v = self->items_[self->pos_];
        self->pos_ = (self->pos_ + 1) % self->items_.size();
        return v;
      });
    }
    if (name == "reset") {
      return make_function("reset", [self](Runtime&, const Args& a) {
        a.bind("reset", std::array<std::string_view, 0>{});
        self->pos_ = 0;
        return Value();
      });
    }
    return std::nullopt;
  }

 private:
  List items_;
  mutable size_t pos_ = 0;
};

// Returns an empty string on its first call and the separator on later ones, so a loop can call it
// before each item and get no leading separator. The arguments are checked first, so a call that
// bind rejects does not use up the empty first result.
class Joiner : public Callable {
 public:
  explicit Joiner(std::string sep) : sep_(std::move(sep)) {}
  std::string type_name() const override { return "Joiner"; }
  Value call(Runtime&, const Args& args) override {
    args.bind("__call__", std::array<std::string_view, 0>{});
    if (!used_) {
      used_ = true;
      return Value("");
    }
    return Value(sep_);
  }

 private:
  std::string sep_;
  bool used_ = false;
};

// The words must be separated by single spaces, with none at either end, because the splitter in
// lipsum_global would make an empty word of an extra one. Each must begin with a lower-case ASCII
// letter for the capitalising step to work.
constexpr const char* kLoremWords =
    "a ac accumsan ad adipiscing aenean aliquam aliquet amet ante aptent arcu at auctor augue "
    "bibendum blandit class commodo condimentum congue consectetuer consequat conubia convallis "
    "cras cubilia cum curabitur curae cursus dapibus diam dictum dictumst dignissim dis dolor "
    "donec dui duis egestas eget eleifend elementum elit enim erat eros est et etiam eu euismod "
    "facilisi facilisis fames faucibus felis fermentum feugiat fringilla fusce gravida habitant "
    "habitasse hac hendrerit hymenaeos iaculis id imperdiet in inceptos integer interdum ipsum "
    "justo lacinia lacus laoreet lectus leo libero ligula litora lobortis lorem luctus maecenas "
    "magna magnis malesuada massa mattis mauris metus mi molestie mollis montes morbi mus nam "
    "nascetur natoque nec neque netus nibh nisi nisl non nonummy nostra nulla nullam nunc odio "
    "orci ornare parturient pede pellentesque penatibus per pharetra phasellus placerat platea "
    "porta porttitor posuere potenti praesent pretium primis proin pulvinar purus quam quis "
    "quisque rhoncus ridiculus risus rutrum sagittis sapien scelerisque sed sem semper senectus "
    "sit sociis sociosqu sodales sollicitudin suscipit suspendisse taciti tellus tempor tempus "
    "tincidunt torquent tortor tristique turpis ullamcorper ultrices ultricies urna ut varius "
    "vehicula vel velit venenatis vestibulum vitae vivamus viverra volutpat vulputate";

// The upper bound is exclusive here but inclusive in random_int, hence hi - 1. The check before it
// also keeps that subtraction from overflowing, since hi is then greater than lo.
long long randrange(long long lo, long long hi) {  // [lo, hi)
  if (hi <= lo) throw value::InvalidValue("empty range for randrange()");
  return value::random_int(static_cast<int64_t>(lo), static_cast<int64_t>(hi - 1));
}

// Defaults are 5 paragraphs of HTML with 20 to 99 words each, as max is exclusive. With n at 0 or
// below the result is empty and min and max are never compared; otherwise min must be below max or
// randrange throws.
Value lipsum_global(Runtime&, const Args& args) {
  auto p =
      args.bind("generate_lorem_ipsum", std::array<std::string_view, 4>{"n", "html", "min", "max"});
  auto int_or = [](const Value* v, long long d) { return v ? int_param(*v).to_int64() : d; };
  long long n = int_or(p[0], 5);
  bool html = p[1] ? truthy(*p[1]) : true;
  long long lo = int_or(p[2], 20), hi = int_or(p[3], 100);
  if (n > 10000 || hi > 100000) throw value::ResultTooLarge("lipsum too large");
  // Split once, on the first call. The views point into the string literal, which lives as long as
  // the program. At the last word find returns npos, which min turns into the end of the text.
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w;
    const std::string_view all = kLoremWords;
    for (size_t at = 0; at < all.size();) {
      const size_t end = std::min(all.find(' ', at), all.size());
      w.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return w;
  }();
  // The paragraphs go straight into the result, each word as it is drawn, into room for
  // words of eight bytes (the longest is 12, most are shorter). n and hi are bounded above but
  // may be hugely negative (no paragraph, or no word, then): no room, and no product that
  // overflows.
  std::string out;
  // The defaults reserve (5 * 100 + 5) * 8 = 4040 bytes. The cap of 64 KiB keeps a large request
  // from claiming memory in advance for words that may not be drawn.
  if (n > 0 && hi > 0) out.reserve(static_cast<size_t>(std::min((n * hi + n) * 8, 1LL << 16)));
  for (long long k = 0; k < n; ++k) {
    if (k > 0) out += html ? "\n" : "\n\n";
    if (html) out += "<p>";
    // Taken after the opening tag, so the full-stop check at the end can tell an empty paragraph
    // from one with words.
    const size_t start = out.size();
    bool next_capitalized = true;
    long long last_comma = 0, last_fullstop = 0;
    // Empty at the start of each paragraph, so the first word always differs from it.
    std::string_view last;
    long long count = randrange(lo, hi);
    for (long long idx = 0; idx < count; ++idx) {
      // The three draws of a word (choice(words), randrange(3, 8), randrange(10, 20)) as the
      // digits of one uniform draw: independent and uniform all the same, at a third of the
      // cost. A repeated word discards all three, which leaves the other two as they were.
      const auto n_words = static_cast<long long>(words.size());
      std::string_view word;
      long long draw;
      do {
        draw = randrange(0, n_words * 5 * 10);
        word = words[static_cast<size_t>(draw % n_words)];
      } while (word == last);
      // With a list of 100 words, a draw of 1234 would give word 34, then 1234 / 100 % 5 = 2 for a
      // comma draw of 5, and 1234 / 500 = 2 for a stop draw of 12. The ranges are 3 to 7 and 10 to
      // 19.
      const long long comma_draw = 3 + draw / n_words % 5;
      const long long stop_draw = 10 + draw / (n_words * 5);
      last = word;
      if (idx > 0) out += ' ';
      out += word;
      if (next_capitalized) {
        // Finds the first byte of the word by counting back from the end, so this must run before
        // any punctuation is added.
        char& first = out[out.size() - word.size()];
        first = static_cast<char>(first - 'a' + 'A');
        next_capitalized = false;
      }
      // The first comma can follow the word at index 4 at the earliest (4 - 3 > 0) and comes by
      // index 8 at the latest, if the paragraph is that long. Each comma moves last_fullstop on by
      // 2, which delays the end of the sentence.
      if (idx - comma_draw > last_comma) {
        last_comma = idx;
        last_fullstop += 2;
        out += ',';
      }
      if (idx - stop_draw > last_fullstop) {
        last_comma = last_fullstop = idx;
        out += '.';
        next_capitalized = true;
      }
    }
    // The paragraph ends with a full stop.
    if (out.size() > start && out.back() == ',') {
      out.back() = '.';
    } else if (out.size() == start || out.back() != '.') {
      out += '.';
    }
    if (html) out += "</p>";
  }
  return Value(std::move(out));
}

}  // namespace
}  // namespace lib

// The map is built on the first call and then shared by all callers through the reference. The
// keys are the names templates use, while the name given to make_function can differ, as for
// lipsum. The cycler, joiner and namespace functions create a new object on each call, so the
// shared map holds no state of theirs.
const std::unordered_map<std::string, Value>& builtin_globals() {
  static const std::unordered_map<std::string, Value> globals = {
      {"range", make_function("range", lib::range_global)},
      {"dict", make_function(
                   "dict", [](Runtime&, const Args& a) { return Value(lib::dict_of(a, "dict")); })},
      {"lipsum", make_function("generate_lorem_ipsum", lib::lipsum_global)},
      {"cycler", make_function("Cycler",
                               [](Runtime&, const Args& a) {
                                 if (!a.keywords.empty()) {
                                   throw value::TypeError(
                                       "Cycler.__init__() got an unexpected keyword argument '" +
                                       std::string(a.keywords[0].name) + "'");
                                 }
                                 // Cycler relies on this check: with no items it would index an
                                 // empty list and take a remainder by zero.
                                 if (a.positional.empty()) {
                                   throw value::RunTimeError(
                                       "at least one item has to be provided");
                                 }
                                 return Value(std::make_shared<lib::Cycler>(
                                     List(a.positional.begin(), a.positional.end())));
                               })},
      {"joiner", make_function("Joiner",
                               [](Runtime&, const Args& a) {
                                 // An omitted sep leaves p[0] null and selects ", ". A given value
                                 // of another type is turned into text once, here.
                                 auto p = a.bind("Joiner.__init__",
                                                 std::array<std::string_view, 1>{"sep"});
                                 return Value(std::make_shared<lib::Joiner>(
                                     p[0] ? to_text(*p[0]) : std::string(", ")));
                               })},
      {"namespace", make_function("Namespace",
                                  [](Runtime&, const Args& a) {
                                    return Value(
                                        std::make_shared<Namespace>(lib::dict_of(a, "Namespace")));
                                  })},
  };
  return globals;
}

}  // namespace jinja
