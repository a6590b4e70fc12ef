// JSON with the exact behaviour of Python's json module: the writer produces json.dumps' bytes,
// the reader accepts, rejects and reports positions as json.loads does.
#include "value/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "value/number.hpp"
#include "value/utf8.hpp"

namespace value::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The powers of ten that a double holds exactly, up to those a 15-digit fraction needs.
constexpr double kExactPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// ---------------------------------------------------------------------------------------------
// Writer

// Per byte: 0 copies as is, 1 needs an escape. One table per ensure_ascii setting.
struct EscapeTables {
  bool ascii[256];
  bool unicode[256];
  EscapeTables() {
    for (int c = 0; c < 256; ++c) {
      bool special = c < 0x20 || c == '"' || c == '\\';
      unicode[c] = special;
      ascii[c] = special || c >= 0x7f;
    }
  }
};
const EscapeTables kEscapes;

void append_u_escape(std::string& out, unsigned unit) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(unit >> 12) & 0xF],
                 kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, 6);
}

void append_int(std::string& out, const Int& i) {
  if (auto small = i.as_int64()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *small);
    out.append(buf, r.ptr);
    return;
  }
  out += i.to_string();  // Python's digit limit is its error
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    out += float_repr(d);
  }
}

// Python's < between two dictionary keys, for sort_keys (Python sorts before converting keys).
bool key_less(const Value& a, const Value& b);

[[noreturn]] void not_orderable(const Value& a, const Value& b) {
  throw TypeError("'<' not supported between instances of '" + a.type_name() + "' and '" +
                  b.type_name() + "'");
}

bool numeric(const Value& v) {
  return v.is_bool() || v.is_int() || v.is_float();
}

Int as_exact(const Value& v) {
  return v.is_bool() ? Int(v.as_bool() ? 1 : 0) : v.as_int();
}

bool key_less(const Value& a, const Value& b) {
  if (numeric(a) && numeric(b)) {
    if (a.is_float() && b.is_float()) return a.as_float() < b.as_float();
    if (a.is_float()) return as_exact(b).compare(a.as_float()) == std::partial_ordering::greater;
    if (b.is_float()) return as_exact(a).compare(b.as_float()) == std::partial_ordering::less;
    return as_exact(a) < as_exact(b);
  }
  if (a.is_text() && b.is_text()) return a.as_text() < b.as_text();
  if (a.is_bytes() && b.is_bytes()) return a.as_bytes() < b.as_bytes();
  if (a.is_tuple() && b.is_tuple()) {
    const List& x = a.as_list();
    const List& y = b.as_list();
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    if (i == x.size() || i == y.size()) return x.size() < y.size();
    return key_less(x[i], y[i]);
  }
  not_orderable(a, b);
}

// Python's list.sort compares in a particular order, and with keys of mixed types the first
// failing comparison names the types in the error. For the short lists it sorts by binary
// insertion after finding the first run; that is reproduced so the message matches.
void sort_entries(std::vector<const Dict::Entry*>& items) {
  auto lt = [](const Dict::Entry* a, const Dict::Entry* b) { return key_less(a->first, b->first); };
  const size_t n = items.size();
  if (n < 2) return;
  if (n >= 64) {
    std::stable_sort(items.begin(), items.end(), lt);
    return;
  }
  size_t run = 2;
  if (lt(items[1], items[0])) {
    while (run < n && lt(items[run], items[run - 1])) ++run;
    std::reverse(items.begin(), items.begin() + static_cast<ptrdiff_t>(run));
  } else {
    while (run < n && !lt(items[run], items[run - 1])) ++run;
  }
  for (size_t start = run; start < n; ++start) {
    const Dict::Entry* pivot = items[start];
    size_t l = 0;
    size_t r = start;
    do {
      size_t p = l + ((r - l) >> 1);
      if (lt(pivot, items[p])) {
        r = p;
      } else {
        l = p + 1;
      }
    } while (l < r);
    std::move_backward(items.begin() + static_cast<ptrdiff_t>(l),
                       items.begin() + static_cast<ptrdiff_t>(start),
                       items.begin() + static_cast<ptrdiff_t>(start) + 1);
    items[l] = pivot;
  }
}

// Whether any of the eight bytes at p needs an escape (a control character, '"', '\\', and in
// ASCII mode DEL and every byte >= 0x80): eight bytes per step in the common case.
bool word_needs_escape(const char* p, bool ascii) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t hit = has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
                 ((w - kOnes * 0x20) & ~w & kHigh);
  if (ascii) hit |= (w & kHigh) | has_zero(w ^ (kOnes * 0x7F));
  return hit != 0;
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& o)
      : out_(out),
        escape_(o.style == Style::Indent2Unicode ? kEscapes.unicode : kEscapes.ascii),
        ascii_(o.style != Style::Indent2Unicode),
        indent_(o.indent || o.style != Style::Compact),
        indent_text_(o.indent ? *o.indent : std::string(2, ' ')),
        spaces_(indent_text_.find_first_not_of(' ') == std::string::npos),
        sort_(o.sort_keys) {}

  void value(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out_ += "null";
        return;
      case Value::Kind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        return;
      case Value::Kind::Int:
        append_int(out_, v.as_int());
        return;
      case Value::Kind::Float:
        append_float(out_, v.as_float());
        return;
      case Value::Kind::Text:
        text(v.as_text());
        return;
      case Value::Kind::List:
      case Value::Kind::Tuple:
        array(v.as_list(), depth + 1);
        return;
      case Value::Kind::Dict:
        object(v.as_dict(), depth + 1);
        return;
      case Value::Kind::Bytes:
      case Value::Kind::Set:
      case Value::Kind::Object:
        break;
    }
    throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
  }

 private:
  void enter(int depth) {
    if (depth > kMaxDepth) {
      throw DepthError("maximum recursion depth exceeded while encoding a JSON object");
    }
  }

  void newline(int level) {
    out_.push_back('\n');
    if (spaces_) {
      out_.append(static_cast<size_t>(level) * indent_text_.size(), ' ');
    } else {
      for (int i = 0; i < level; ++i) out_ += indent_text_;
    }
  }

  void array(const List& items, int depth) {
    enter(depth);
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Value& item : items) {
      if (!first) out_ += indent_ ? "," : ", ";
      first = false;
      if (indent_) newline(depth);
      value(item, depth);
    }
    if (indent_) newline(depth - 1);
    out_.push_back(']');
  }

  void object(const Dict& d, int depth) {
    enter(depth);
    if (d.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    auto member = [&](const Dict::Entry& e) {
      if (!first) out_ += indent_ ? "," : ", ";
      first = false;
      if (indent_) newline(depth);
      key(e.first);
      out_ += ": ";
      value(e.second, depth);
    };
    if (sort_) {
      std::vector<const Dict::Entry*> items;
      items.reserve(d.size());
      for (const Dict::Entry& e : d) items.push_back(&e);
      sort_entries(items);
      for (const Dict::Entry* e : items) member(*e);
    } else {
      for (const Dict::Entry& e : d) member(e);
    }
    if (indent_) newline(depth - 1);
    out_.push_back('}');
  }

  // Keys become text the way Python converts them; True must not pass as the integer 1.
  void key(const Value& k) {
    switch (k.kind()) {
      case Value::Kind::Text:
        text(k.as_text());
        return;
      case Value::Kind::Float:
        out_.push_back('"');
        append_float(out_, k.as_float());
        out_.push_back('"');
        return;
      case Value::Kind::Bool:
        out_ += k.as_bool() ? "\"true\"" : "\"false\"";
        return;
      case Value::Kind::Null:
        out_ += "\"null\"";
        return;
      case Value::Kind::Int:
        out_.push_back('"');
        append_int(out_, k.as_int());
        out_.push_back('"');
        return;
      default:
        throw TypeError("keys must be str, int, float, bool or None, not " + k.type_name());
    }
  }

  void text(std::string_view s) {
    // Locals, so the scan loop keeps them in registers instead of reloading through this.
    std::string& out = out_;
    const bool* escape = escape_;
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;  // start of the bytes not yet copied
    out.push_back('"');
    for (;;) {
      while (end - p >= 8 && !word_needs_escape(p, ascii_)) p += 8;
      while (p != end && !escape[static_cast<unsigned char>(*p)]) ++p;
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      out.append(run, static_cast<size_t>(p - run));
      if (c >= 0x80) {
        size_t i = static_cast<size_t>(p - s.data());
        char32_t cp = utf8::next(s, i);
        p = s.data() + i;
        if (cp >= 0x10000) {
          cp -= 0x10000;
          append_u_escape(out, 0xD800 + (static_cast<unsigned>(cp) >> 10));
          append_u_escape(out, 0xDC00 + (static_cast<unsigned>(cp) & 0x3FF));
        } else {
          append_u_escape(out, static_cast<unsigned>(cp));
        }
      } else {
        ++p;
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            append_u_escape(out, c);
            break;
        }
      }
      run = p;
    }
    out.append(run, static_cast<size_t>(end - run));
    out.push_back('"');
    // Kept texts are copied byte for byte; make sure they were UTF-8 at all.
    if (!ascii_ && !utf8::valid(s)) utf8::check(s);
  }

  std::string& out_;
  const bool* escape_;
  bool ascii_;
  bool indent_;
  std::string indent_text_;
  bool spaces_;  // indent_text_ is all spaces: a level is one append
  bool sort_;
};

// ---------------------------------------------------------------------------------------------
// Reader

// The length of the UTF-8 sequence starting at p (a byte >= 0x80), or 0 when it is invalid:
// overlong forms, surrogates and code points beyond U+10FFFF are invalid.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](size_t k) { return p + k < end && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p, or -1.
int hex4(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Byte classes inside a string: 0 plain, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
struct StringClasses {
  unsigned char of[256];
  StringClasses() {
    for (int c = 0; c < 256; ++c) of[c] = c < 0x20 ? 3 : c >= 0x80 ? 4 : 0;
    of[static_cast<unsigned char>('"')] = 1;
    of[static_cast<unsigned char>('\\')] = 2;
  }
};
const StringClasses kString;

// The bytes of the word w that end plain string content, as the top bit of each: '"', '\\',
// control characters and non-ASCII bytes. A match only ever adds false ones above it, so the
// lowest bit set marks the first such byte exactly.
uint64_t special_bytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
}

constexpr size_t kNotShort = static_cast<size_t>(-1);

// The length of the string whose contents start at p when its closing quote is among the next
// sixteen bytes and nothing before it needs work (most keys, many short values), with its bytes
// in *lo and *hi (zeros after them); else kNotShort. The bytes are then in registers already.
[[gnu::always_inline]] inline size_t short_string(const char* p, const char* end, uint64_t* lo,
                                                  uint64_t* hi) {
  if (end - p < 16) return kNotShort;
  const uint64_t w0 = detail::load64(p);
  const uint64_t hit0 = special_bytes(w0);
  if (hit0 != 0) [[likely]] {
    const size_t n = static_cast<size_t>(std::countr_zero(hit0)) / 8;
    if (p[n] != '"') return kNotShort;
    *lo = n == 0 ? 0 : w0 & (~uint64_t{0} >> (64 - 8 * n));
    *hi = 0;
    return n;
  }
  const uint64_t w1 = detail::load64(p + 8);
  const uint64_t hit1 = special_bytes(w1);
  if (hit1 == 0) return kNotShort;
  const size_t k = static_cast<size_t>(std::countr_zero(hit1)) / 8;
  if (p[8 + k] != '"') return kNotShort;
  *lo = w0;
  *hi = k == 0 ? 0 : w1 & (~uint64_t{0} >> (64 - 8 * k));
  return 8 + k;
}

// The first byte from u on that is not plain string content (or end), eight bytes a step.
const unsigned char* skip_plain(const unsigned char* u, const unsigned char* end) {
  for (; end - u >= 8; u += 8) {
    uint64_t w;
    std::memcpy(&w, u, 8);
    if (const uint64_t hit = special_bytes(w)) return u + std::countr_zero(hit) / 8;
  }
  while (u != end && kString.of[*u] == 0) ++u;
  return u;
}

// A stack whose next slot is handed out raw, so that a value is read straight into it, with no
// temporary to move from: it counts once built (push()), and a read that throws leaves nothing
// half built on the stack.
template <class T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    std::destroy(begin_, end_);
    ::operator delete(begin_);
  }
  void swap(Stack& o) noexcept {
    std::swap(begin_, o.begin_);
    std::swap(end_, o.end_);
    std::swap(cap_, o.cap_);
  }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  size_t capacity() const { return static_cast<size_t>(cap_ - begin_); }
  T* data() { return begin_; }
  T* end() { return end_; }
  T& back() { return end_[-1]; }
  // The storage of the next item, for the caller to build in; then push() counts it.
  [[gnu::always_inline]] T* slot() {
    if (end_ == cap_) [[unlikely]]
      grow();
    return end_;
  }
  void push() { ++end_; }
  void push(T&& v) {
    new (slot()) T(std::move(v));
    push();
  }
  void truncate(size_t n) {
    T* to = begin_ + n;
    std::destroy(to, end_);
    end_ = to;
  }
  void clear() { truncate(0); }

 private:
  [[gnu::noinline]] void grow() {
    const size_t n = size();
    const size_t room = n == 0 ? 16 : 2 * n;
    T* fresh = static_cast<T*>(::operator new(room * sizeof(T)));
    std::uninitialized_move(begin_, end_, fresh);
    std::destroy(begin_, end_);
    ::operator delete(begin_);
    begin_ = fresh;
    end_ = fresh + n;
    cap_ = fresh + room;
  }
  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* cap_ = nullptr;
};

// The stacks of the containers being read, kept by a thread between documents so that the next
// one starts with them grown (up to a limit). Once they are destroyed at thread exit, readers
// use their own.
struct SpareStacks {
  Stack<Value> items;
  Stack<Dict::Entry> members;
  std::vector<size_t> open;
  ~SpareStacks();
};
constexpr size_t kSpareStack = 4096;  // the largest stack kept, in items or members
[[gnu::tls_model("initial-exec")]] thread_local bool t_spare_gone = false;
thread_local SpareStacks t_spare;
SpareStacks::~SpareStacks() {
  t_spare_gone = true;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : text_(text), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    if (!t_spare_gone) {
      pending_items_.swap(t_spare.items);
      pending_.swap(t_spare.members);
      open_.swap(t_spare.open);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (t_spare_gone) return;
    pending_items_.clear();
    pending_.clear();
    if (pending_items_.capacity() <= kSpareStack) pending_items_.swap(t_spare.items);
    if (pending_.capacity() <= kSpareStack) pending_.swap(t_spare.members);
    open_.clear();
    if (open_.capacity() <= kSpareStack) open_.swap(t_spare.open);
  }

  Value document() {
    if (text_.size() >= 3 && std::memcmp(begin_, "\xEF\xBB\xBF", 3) == 0) {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", begin_);
    }
    skip_ws();
    Value v = value();
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    if (surrogate_at_) {
      throw UnicodeError("JSON text holds a lone surrogate \\u" + surrogate_ + " at " +
                         where(surrogate_at_) +
                         ": a text is UTF-8 here and cannot hold a lone surrogate");
    }
    return v;
  }

 private:
  // Most calls find no white space or one space (json.dumps writes ", " and ": "): one test
  // tells a byte above ' ' from white space.
  [[gnu::always_inline]] void skip_ws() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && is_ws(*p_)) ++p_;
  }
  // After a ',' or a ':', where json.dumps writes one space: passed before the loop.
  [[gnu::always_inline]] void skip_ws_after_separator() {
    if (p_ != end_ && *p_ == ' ') ++p_;
    skip_ws();
  }

  // "line L column C (char N)" with Python's counting: characters, not bytes.
  std::string where(const char* at) const {
    size_t chars = 0;
    size_t line = 1;
    size_t column_start = 0;  // char index just after the last line feed
    for (const char* q = begin_; q < at; ++q) {
      if ((static_cast<unsigned char>(*q) & 0xC0) == 0x80) continue;
      ++chars;
      if (*q == '\n') {
        ++line;
        column_start = chars;
      }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(chars - column_start + 1) +
           " (char " + std::to_string(chars) + ")";
  }

  [[noreturn]] void fail(const char* message, const char* at) const {
    // Input that is not UTF-8 at all is reported as such, wherever the syntax fails.
    utf8::check(text_);
    throw InvalidValue(std::string(message) + ": " + where(at), "JSONDecodeError");
  }

  // Before a container opens: its depth is one more than the containers open.
  void enter(char bracket) const {
    if (open_.size() + 1 > static_cast<size_t>(kMaxDepth)) {
      throw DepthError(bracket == '['
                           ? "maximum recursion depth exceeded while decoding a JSON array from "
                             "a unicode string"
                           : "maximum recursion depth exceeded while decoding a JSON object "
                             "from a unicode string");
    }
  }

  bool word(const char* w, size_t n) const {
    return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, w, n) == 0;
  }

  // A literal word or a number at p_ (not a string, not a container).
  Value scalar() {
    switch (*p_) {
      case 'n':
        if (word("null", 4)) {
          p_ += 4;
          return Value();
        }
        break;
      case 't':
        if (word("true", 4)) {
          p_ += 4;
          return Value(true);
        }
        break;
      case 'f':
        if (word("false", 5)) {
          p_ += 5;
          return Value(false);
        }
        break;
      case 'N':
        if (word("NaN", 3)) {
          p_ += 3;
          return Value(std::nan(""));
        }
        break;
      case 'I':
        if (word("Infinity", 8)) {
          p_ += 8;
          return Value(HUGE_VAL);
        }
        break;
      case '-':
        if (word("-Infinity", 9)) {
          p_ += 9;
          return Value(-HUGE_VAL);
        }
        break;
      default:
        break;
    }
    return number();
  }

  // The value at p_ with everything inside it. Containers are read in a loop over an explicit
  // stack of the open ones rather than by recursion: a deep document would otherwise run
  // through a deep call chain, whose returns the processor mispredicts once they outnumber its
  // return stack, and whose frames crowd the data out of the cache. Each open container has its
  // items (or members) on a stack shared by all of them, so that it is built once, at its final
  // size, when it closes.
  Value value() {
    Value v;
  next_value:
    // A value starts at p_.
    if (p_ == end_) fail("Expecting value", p_);
    switch (*p_) {
      case '"':
        ++p_;
        put(v, string_value());
        break;
      case '{':
        if (opens_empty('{', '}')) {
          put(v, Value(Dict()));
          break;
        }
        open_.push_back(pending_.size() << 1 | 1);
        goto member;
      case '[':
        if (opens_empty('[', ']')) {
          put(v, Value(List()));
          break;
        }
        open_.push_back(pending_items_.size() << 1);
        goto item;
      default:
        put(v, scalar());
        break;
    }
  have_value:
    // v is complete: it goes into the innermost open container, which may close with it (and
    // then that container is the value that goes on). The items that are strings or unsigned
    // numbers, the common ones, are read on the spot.
    if (open_.empty()) return v;
    if ((open_.back() & 1) == 0) {
      pending_items_.push(std::move(v));
      for (;;) {
        if (closes(']')) {
          const size_t base = open_.back() >> 1;
          open_.pop_back();
          put(v, Value::list_from(pending_items_.data() + base, pending_items_.end()));
          pending_items_.truncate(base);
          goto have_value;
        }
      item:
        if (p_ != end_ && *p_ == '"') {
          ++p_;
          new (pending_items_.slot()) Value(string_value());
          pending_items_.push();
        } else if (p_ != end_ && is_digit(*p_)) {
          const Digits d = leading_digits();
          new (pending_items_.slot())
              Value(is_small_integer(d) ? small_integer(d) : longer_number(d));
          pending_items_.push();
        } else {
          goto next_value;
        }
      }
    }
    put(pending_.back().second, std::move(v));
    for (;;) {
      if (closes('}')) {
        const size_t base = open_.back() >> 1;
        open_.pop_back();
        put(v, Value::dict_from(pending_.data() + base, pending_.end()));
        pending_.truncate(base);
        goto have_value;
      }
    member:
      member_name();
      if (p_ != end_ && *p_ == '"') {
        ++p_;
        string_into(pending_.back().second);
      } else if (p_ != end_ && is_digit(*p_)) {
        // Over the null of the member's value, as string_into() does.
        if (const Digits d = leading_digits(); is_small_integer(d)) {
          new (&pending_.back().second) Value(small_integer(d));
        } else {
          put(pending_.back().second, longer_number(d));
        }
      } else {
        goto next_value;
      }
    }
  }

  // At a container's opening bracket: passes it and the white space after it; true when the
  // container is empty, its closing bracket passed too.
  [[gnu::always_inline]] bool opens_empty(char bracket, char close) {
    enter(bracket);
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    return false;
  }

  // After an item or member: true at the container's closing bracket, false at a ','; p_ ends
  // past either (and past the white space after a ',').
  [[gnu::always_inline]] bool closes(char bracket) {
    skip_ws();
    if (p_ != end_ && *p_ == bracket) {
      ++p_;
      return true;
    }
    if (p_ == end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
    ++p_;
    skip_ws_after_separator();
    return false;
  }

  // Puts a value where a null one is (a null owns nothing, so nothing is lost), with one move
  // where an assignment makes two.
  [[gnu::always_inline]] static void put(Value& to, Value&& from) {
    to.~Value();
    new (&to) Value(std::move(from));
  }

  // A member's name and its ':' (p_ at the opening quote), pushed with a null value that the
  // member's value replaces; p_ ends at that value.
  [[gnu::always_inline]] void member_name() {
    if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
    ++p_;
    // The name is read into its slot: a null the moment before, and none of the stack's until
    // it is whole.
    Dict::Entry* e = new (pending_.slot()) Dict::Entry();
    new (&e->first) Value(object_key());
    pending_.push();
    skip_ws();
    if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
    ++p_;
    skip_ws_after_separator();
  }

  // The integer digits at p_ (a digit), summed: up to 18 of them, where the sum is exact, and
  // one only when it is a 0.
  struct Digits {
    const char* end;
    uint64_t sum;
  };
  [[gnu::always_inline]] Digits leading_digits() const {
    const char* q = p_;
    uint64_t m = static_cast<uint64_t>(*q - '0');
    ++q;
    if (m != 0) {
      while (q != end_ && is_digit(*q) && q - p_ < 18) {
        m = m * 10 + static_cast<uint64_t>(*q - '0');
        ++q;
      }
    }
    return {q, m};
  }
  // Whether the number is those digits: a small integer, the common number, made at once.
  [[gnu::always_inline]] bool is_small_integer(const Digits& d) const {
    return d.end == end_ || !(is_digit(*d.end) || *d.end == '.' || (*d.end | 0x20) == 'e');
  }
  [[gnu::always_inline]] Value small_integer(const Digits& d) {
    p_ = d.end;
    return Value(static_cast<int64_t>(d.sum));
  }
  // The number when it goes on past those digits: the rest is read from where they stop (a 0
  // followed by a digit is a 0, as number() reads it); past 18 digits, from the start.
  Value longer_number(const Digits& d) {
    if (is_digit(*d.end) && *p_ != '0') return number();
    return number_after_digits(p_, d.end, d.sum);
  }

  Value number() {
    const char* start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) {
      ++q;
      if (q == end_) fail("Expecting value", start);
    }
    // The digits are summed as they are passed; the sum is used only while it is exact.
    uint64_t m = 0;
    if (*q >= '1' && *q <= '9') {
      do {
        m = m * 10 + static_cast<uint64_t>(*q - '0');
        ++q;
      } while (q != end_ && is_digit(*q));
    } else if (*q == '0') {
      ++q;
    } else {
      fail("Expecting value", start);
    }
    return number_after_digits(start, q, m);
  }
  // The number at start (its sign included) whose integer digits end at int_end, summing to m:
  // its fraction and exponent, if any, and its value.
  Value number_after_digits(const char* start, const char* int_end, uint64_t m) {
    const bool negative = *start == '-';
    const char* q = int_end;
    bool is_float = false;
    if (end_ - q > 1 && *q == '.' && is_digit(q[1])) {
      is_float = true;
      ++q;
      do {
        m = m * 10 + static_cast<uint64_t>(*q - '0');
        ++q;
      } while (q != end_ && is_digit(*q));
    }
    const char* fraction_end = q;
    // An exponent without digits is not part of the number (it is then extra data).
    if (end_ - q > 1 && (*q == 'e' || *q == 'E')) {
      const char* e = q++;
      if (end_ - q > 1 && (*q == '-' || *q == '+')) ++q;
      while (q != end_ && is_digit(*q)) ++q;
      if (is_digit(q[-1])) {
        is_float = true;
      } else {
        q = e;
      }
    }
    p_ = q;
    const char* digits = start + negative;
    if (is_float) {
      // At most 15 digits and no exponent: the number is the quotient of two doubles that hold
      // their integers exactly, and the one division rounds it correctly.
      if (fraction_end == q && fraction_end - digits <= 16) {
        const double x = static_cast<double>(m) / kExactPowers[fraction_end - int_end - 1];
        return Value(negative ? -x : x);
      }
      return Value(decimal_to_double(std::string_view(start, static_cast<size_t>(q - start))));
    }
    if (int_end - digits <= 18) {
      const auto v = static_cast<int64_t>(m);
      return Value(negative ? -v : v);
    }
    // Python's digit limit is the parser's error.
    return Value(Int::parse(std::string_view(start, static_cast<size_t>(int_end - start))));
  }

  // A string as a value; p_ as for string(). The common string has no escape: it becomes a
  // value straight from the input. A short one is made where it is read.
  [[gnu::always_inline]] Value string_value() {
    uint64_t lo, hi;
    if (const size_t n = short_string(p_, end_, &lo, &hi); n != kNotShort) {
      p_ += n + 1;
      return detail::short_text(lo, hi, n);
    }
    return longer_string_value();
  }
  // The same into `to`, a null: a short one is built there, with no temporary to move from
  // (nothing can throw before it is whole, and a null owns nothing to release).
  [[gnu::always_inline]] void string_into(Value& to) {
    uint64_t lo, hi;
    if (const size_t n = short_string(p_, end_, &lo, &hi); n != kNotShort) {
      p_ += n + 1;
      new (&to) Value(detail::short_text(lo, hi, n));
      return;
    }
    put(to, longer_string_value());
  }
  [[gnu::noinline]] Value longer_string_value() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const auto* uend = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
      u = skip_plain(u, uend);
      if (u == uend || kString.of[*u] != 4) break;
      const size_t n = utf8_sequence(u, uend);
      if (n == 0) break;  // string() reports it
      u += n;
    }
    if (u == uend || *u != '"') return Value(string());  // escapes and errors
    const std::string_view s(p_, static_cast<size_t>(reinterpret_cast<const char*>(u) - p_));
    p_ = reinterpret_cast<const char*>(u) + 1;
    return Value(s);
  }

  // A string's contents; p_ is just after the opening quote and ends just after the closing one.
  std::string string() {
    const char* quote = p_ - 1;
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const auto* uend = reinterpret_cast<const unsigned char*>(end_);
    std::string out;
    const unsigned char* run = u;
    for (;;) {
      // Plain bytes need no work; the common string is one run and one copy.
      u = skip_plain(u, uend);
      if (u == uend) fail("Unterminated string starting at", quote);
      switch (kString.of[*u]) {
        case 1:
          out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(u - run));
          p_ = reinterpret_cast<const char*>(u + 1);
          return out;
        case 3:
          fail("Invalid control character at", reinterpret_cast<const char*>(u));
        case 4: {
          size_t n = utf8_sequence(u, uend);
          if (n == 0) utf8::check(text_);
          u += n;
          continue;
        }
        default:
          break;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(u - run));
      u = reinterpret_cast<const unsigned char*>(
          escape(reinterpret_cast<const char*>(u), out, quote));
      run = u;
    }
  }

  // The backslash escape at `at`, appended to out; returns the position after it. The
  // positions in the errors are Python's.
  const char* escape(const char* at, std::string& out, const char* quote) {
    if (end_ - at == 1) fail("Unterminated string starting at", quote);
    char c = at[1];
    if (c != 'u') {
      switch (c) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          fail("Invalid \\escape", at);
      }
      return at + 2;
    }
    // Python wants a character after the four digits (the closing quote at least).
    if (end_ - at <= 6) fail("Invalid \\uXXXX escape", at + 1);
    int cp = hex4(at + 2);
    if (cp < 0) fail("Invalid \\uXXXX escape", at + 1);
    const char* next = at + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && end_ - next > 6 && next[0] == '\\' && next[1] == 'u') {
      int low = hex4(next + 2);
      if (low < 0) fail("Invalid \\uXXXX escape", next + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        next += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Python would keep the lone surrogate; a UTF-8 text cannot. The error waits for the end
      // of the document so that a syntax error later on is reported as Python reports it.
      if (!surrogate_at_) {
        surrogate_at_ = at;
        surrogate_.assign(at + 2, 4);
      }
      cp = 0xFFFD;
    }
    utf8::append(out, static_cast<char32_t>(cp));
    return next;
  }

  std::string_view text_;
  const char* begin_;
  const char* p_;
  const char* end_;
  const char* surrogate_at_ = nullptr;  // the first lone surrogate escape, reported at the end
  std::string surrogate_;

  Stack<Value> pending_items_;  // items of the arrays being read, innermost last

  Stack<Dict::Entry> pending_;  // members of the objects being read, innermost last
  // The containers being read, innermost last: where its items start on pending_items_ (an
  // array) or its members on pending_ (an object), shifted left by one, the low bit 1 for an
  // object.
  std::vector<size_t> open_;

  // A member name; p_ is just after its opening quote. Names recur (every object of a list
  // has the same ones), so recent plain long ones are kept and shared with their hash, as
  // Python's reader does; a short one is as quick to make again.
  [[gnu::always_inline]] Value object_key() {
    uint64_t lo, hi;
    if (const size_t n = short_string(p_, end_, &lo, &hi); n != kNotShort) {
      p_ += n + 1;
      return detail::short_text(lo, hi, n);
    }
    return longer_object_key();
  }
  [[gnu::noinline]] Value longer_object_key() {
    const auto* u = skip_plain(reinterpret_cast<const unsigned char*>(p_),
                               reinterpret_cast<const unsigned char*>(end_));
    const char* q = reinterpret_cast<const char*>(u);
    if (q == end_ || *q != '"') return Value(string());  // escapes, non-ASCII, errors
    const std::string_view s(p_, static_cast<size_t>(q - p_));
    if (s.size() <= Value::kInlineText) {
      p_ = q + 1;
      return Value(s);
    }
    const uint32_t h = detail::text_hash(s);
    Value& slot = key_memo_[h % kKeyMemo];
    if (!slot.is_text() || slot.as_text() != s) slot = detail::text_with_hash(std::string(s), h);
    p_ = q + 1;
    return slot;
  }
  static constexpr size_t kKeyMemo = 64;
  Value key_memo_[kKeyMemo];
};

}  // namespace

std::string dump(const Value& v, Style style) {
  DumpOptions o;
  o.style = style;
  return dump(v, o);
}

std::string dump(const Value& v, const DumpOptions& options) {
  std::string out;
  out.reserve(256);
  Writer(out, options).value(v, 0);
  return out;
}

Value parse(std::string_view text) {
  return Reader(text).document();
}

}  // namespace value::json
