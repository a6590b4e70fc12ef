// Value: the dynamic value of the system, with Python 3.11's semantics for equality, hashing,
// emptiness and printing. Answers, templates, JSON documents and record fields all hold Values.
//
// Copies are cheap: texts, bytes and containers are shared and copied on first write.
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/error.hpp"
#include "value/int.hpp"

namespace value {

// Nesting limit of every recursion over a value (printing, comparing, hashing, copying).
inline constexpr int kMaxDepth = 1000;

class Value;
using List = std::vector<Value>;

namespace detail {
struct HashIndex;  // the hash table over a Dict's entries or a Set's members
struct Rep;

// The storage of a Dict's entries: arrays of a few entries come from a per-thread pool.
void* new_entries(size_t n);
void delete_entries(void* p, size_t n) noexcept;
template <class T>
struct EntryAllocator {
  using value_type = T;
  EntryAllocator() = default;
  template <class U>
  EntryAllocator(const EntryAllocator<U>&) noexcept {}  // NOLINT: as std::allocator
  T* allocate(size_t n) {
    static_assert(sizeof(T) == 48, "a Dict's entry: two values");
    return static_cast<T*>(new_entries(n));
  }
  void deallocate(T* p, size_t n) noexcept { delete_entries(p, n); }
  friend bool operator==(const EntryAllocator&, const EntryAllocator&) { return true; }
};
}  // namespace detail

// What as_text() and as_bytes() give: the bytes of a text (UTF-8) or of a bytes value. It is a
// std::string_view, so std::string's reading interface works on it, and it also turns into a
// std::string where one is wanted (a copy), joins with +, and has c_str(): a text is always
// followed by a NUL.
//
// Short texts are held inside their Value, so a TextView lasts while that Value stays where it
// is: once the Value is destroyed, moved, or its container grows, the view dangles. Keep the
// Value, or copy the text, to hold it longer.
class TextView : public std::string_view {
 public:
  constexpr TextView() = default;
  constexpr TextView(const char* p, size_t n) : std::string_view(p, n) {}
  constexpr TextView(const char* s) : std::string_view(s) {}            // NOLINT: cond ? "x" : view
  operator std::string() const { return std::string(data(), size()); }  // NOLINT: as before
  const char* c_str() const { return data(); }
  // A copy, as std::string's substr (std::string_view(t).substr gives a view).
  std::string substr(size_t pos = 0, size_t n = npos) const {
    return std::string(std::string_view::substr(pos, n));
  }

  friend std::string operator+(TextView a, TextView b) { return join(a, b); }
  friend std::string operator+(TextView a, const std::string& b) { return join(a, b); }
  friend std::string operator+(const std::string& a, TextView b) { return join(a, b); }
  friend std::string operator+(std::string&& a, TextView b) { return std::move(a.append(b)); }
  friend std::string operator+(TextView a, const char* b) { return join(a, b); }
  friend std::string operator+(const char* a, TextView b) { return join(a, b); }
  friend std::string operator+(TextView a, char b) { return join(a, std::string_view(&b, 1)); }
  friend std::string operator+(char a, TextView b) { return join(std::string_view(&a, 1), b); }

 private:
  static std::string join(std::string_view a, std::string_view b) {
    std::string r;
    r.reserve(a.size() + b.size());
    r.append(a);
    r.append(b);
    return r;
  }
};

// A host object held in a Value: records, template callables, anything not plain data.
// The defaults give Python's object identity semantics.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string type_name() const = 0;
  virtual std::string repr() const;  // "<type_name object at 0x...>"
  virtual std::string str() const { return repr(); }
  virtual bool equals(const Object& other) const { return this == &other; }
  virtual bool hashable() const { return true; }
  virtual size_t hash() const;
  virtual bool truthy() const { return true; }
};

// An insertion-ordered dictionary; equal numbers are one key (1, 1.0 and True). A replaced entry
// keeps its place and its first key object, as in Python.
class Dict {
 public:
  using Entry = std::pair<Value, Value>;
  using Entries = std::vector<Entry, detail::EntryAllocator<Entry>>;
  using const_iterator = Entries::const_iterator;

  Dict();
  Dict(std::initializer_list<Entry> entries);
  Dict(const Dict&);
  Dict(Dict&&) noexcept;
  Dict& operator=(const Dict&);
  Dict& operator=(Dict&&) noexcept;
  ~Dict();

  // Defined after Value: clang needs Value complete for these bodies.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  const Entries& entries() const { return entries_; }
  Value& value_at(size_t i);  // the value of the i-th entry, for changing in place
  void reserve(size_t n);     // room for n entries in all, so that building allocates once
  // A dict of these entries, in order, moved from: a repeated key keeps its first place and
  // takes the last value, as a dict display does. The readers build their dicts this way.
  static Dict from_entries(Entry* first, Entry* last);

  // TypeError "unhashable type: 'list'" for a key that cannot be hashed.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  // Inline: a text key is the common lookup (attributes, fields, variables).
  const Value* find(std::string_view text_key) const;
  Value* find(std::string_view text_key) {
    return const_cast<Value*>(static_cast<const Dict*>(this)->find(text_key));
  }
  const Value* find(const char* text_key) const { return find(std::string_view(text_key)); }
  Value* find(const char* text_key) { return find(std::string_view(text_key)); }
  const Value* find(const std::string& text_key) const { return find(std::string_view(text_key)); }
  Value* find(const std::string& text_key) { return find(std::string_view(text_key)); }
  bool contains(const Value& key) const { return find(key) != nullptr; }
  Value get(const Value& key, const Value& fallback) const;
  void set(Value key, Value v);
  Value& operator[](const Value& key);  // inserts null when absent
  bool erase(const Value& key);         // keeps the order of the others
  void clear();

  friend bool operator==(const Dict& a, const Dict& b);  // order does not count

 private:
  friend class Value;                // Value::dict_from fills a new box's entries
  void put(Value&& key, Value&& v);  // set() without the copies of its parameters
  [[gnu::noinline]] void put_slow(Value&& key, Value&& v);  // put() past its common case
  const Value* find_long_text(std::string_view text_key) const;
  Entries entries_;
  detail::HashIndex* index_ = nullptr;  // built past a few entries; below that a scan is faster
};

// An insertion-ordered set; equal numbers are one member.
class Set {
 public:
  using const_iterator = std::vector<Value>::const_iterator;

  Set();
  Set(std::initializer_list<Value> items);
  Set(const Set&);
  Set(Set&&) noexcept;
  Set& operator=(const Set&);
  Set& operator=(Set&&) noexcept;
  ~Set();

  // Defined after Value: clang needs Value complete for these bodies.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<Value>& items() const { return items_; }

  bool contains(const Value& v) const;  // TypeError for an unhashable value
  bool insert(Value v);                 // false when an equal member is there already
  bool erase(const Value& v);
  void clear();

  friend bool operator==(const Set& a, const Set& b);

 private:
  std::vector<Value> items_;
  detail::HashIndex* index_ = nullptr;
};

namespace detail {
// The shared box of a long text, bytes or container value. The count is atomic because values
// inside compiled templates are copied by several rendering threads at once.
struct Box {
  mutable std::atomic<uint32_t> refs{1};
  mutable std::atomic<uint32_t> hash{0};  // a text's or bytes' hash once computed, else 0
  // Boxes come from a per-thread free list: they are small, many and short-lived.
  static void* operator new(size_t n);
  static void operator delete(void* p, size_t n) noexcept;
};
template <class T>
struct Boxed : Box {
  template <class... A>
  explicit Boxed(A&&... a) : v(std::forward<A>(a)...) {}
  T v;
};
// The hash of a text's or bytes' bytes, and that hash of a text or bytes value (cached in the box
// of a long one, where it is never 0; a short one is quicker to hash again than to look up).
uint32_t text_hash(std::string_view s);
uint32_t cached_text_hash(const Value& v);
// A text whose hash the caller has computed already (h is text_hash(s)).
Value text_with_hash(std::string s, uint32_t h);
// Whether two texts (or two bytes values) hold the same bytes; defined after Value.
[[gnu::always_inline]] inline bool same_chars(const Value& a, const Value& b);
// The text of n <= 16 bytes held in two little-endian words, zeros after them: for a reader that
// has the bytes in registers already. Defined after Value.
Value short_text(uint64_t lo, uint64_t hi, size_t n) noexcept;
bool same_long_chars(const Value& a, const Value& b);

// The layout of a short text's value, built in registers so that it is stored (and read back) a
// whole word at a time: a load that spans several smaller stores waits for them to reach the
// cache.
inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// One word of a value as it is copied or moved: a load the compiler keeps one word wide. It
// would merge two neighbouring loads into one of 16 bytes, and a value just returned from a call
// was stored a word at a time: the wide load cannot take its bytes from those pending stores and
// waits until they reach the cache.
using AliasWord = uint64_t __attribute__((may_alias));
// The sanitizers do not see into asm: their builds take the plain load, which they check.
[[gnu::always_inline]] inline uint64_t load_word(const void* p) {
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  uint64_t w;
  asm("movq %1, %0" : "=r"(w) : "m"(*static_cast<const AliasWord*>(p)));
  return w;
#else
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
#endif
}
inline uint64_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
// The first n <= 8 bytes at p as a little-endian word, zero-extended, reading nothing past them.
inline uint64_t load_upto8(const char* p, size_t n) {
  if (n == 8) return load64(p);
  if (n >= 4) return load32(p) | load32(p + n - 4) << (8 * (n - 4));
  if (n == 0) return 0;
  auto byte = [&](size_t k) { return uint64_t{static_cast<unsigned char>(p[k])} << (8 * k); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}
struct Words {
  uint64_t w0, w1, w2;
};
// The words of a short text's value (s.size() <= 21) whose first word starts with head: the
// text from byte 2, zeros after it, and 21 minus its length in byte 23.
inline Words short_words(std::string_view s, uint64_t head) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t c0;
  uint64_t c1 = 0;
  uint64_t c2 = 0;
  if (n <= 8) {
    // Returned here, not through the common words below: their zero third part costs a move
    // and an or.
    c0 = load_upto8(p, n);
    return {head | c0 << 16, c0 >> 48, uint64_t{21 - n} << 56};
  } else {
    c0 = load64(p);
    if (n <= 16) {
      c1 = load64(p + n - 8) >> (8 * (16 - n));
    } else {
      c1 = load64(p + 8);
      c2 = load64(p + n - 8) >> (8 * (24 - n));
    }
  }
  return {head | c0 << 16, c0 >> 48 | c1 << 16, c1 >> 48 | c2 << 16 | uint64_t{21 - n} << 56};
}
// The three words of a value, loaded whole.
[[gnu::always_inline]] inline Words words_of(const void* value) {
  const auto* p = static_cast<const char*>(value);
  return {load64(p), load64(p + 8), load64(p + 16)};
}
[[gnu::always_inline]] inline bool same_words(const Words& a, const Words& b) {
  return ((a.w0 ^ b.w0) | (a.w1 ^ b.w1) | (a.w2 ^ b.w2)) == 0;
}
// The hash of a short text from the words of its value. Long texts hash by their bytes; a long
// text never equals a short one. One 64x64->128 bit product of the first two words, its high
// and low words folded, then the third word mixed in and the sum through one more such product
// and fold: every input bit reaches the low bits that pick the slot. The third word
// must not meet the second before a product: with w1 ^ w2 as a factor, every text whose bytes 6
// to 12 equal its bytes 14 to 20 ("PPPPPP" + x + "Z" + x) hashed alike, and a dict of such keys
// from outside input took quadratic time. The kind and owner bytes are hashed too (a short
// text's are always the same). The first factor is never 0 (a text's kind byte is not the
// constant's); the second is 0 for one run of bytes 6 to 13 (not UTF-8, but bytes may hold it),
// so the first word is mixed in once more, that such keys still differ by their first bytes.
[[gnu::always_inline]] inline uint32_t short_text_hash(const Words& w) {
  __extension__ typedef unsigned __int128 U128;
  const U128 p = static_cast<U128>(w.w0 ^ 0xa0761d6478bd642fULL) * (w.w1 ^ 0xe7037ed1a0b428dbULL);
  const U128 q =
      static_cast<U128>(static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64) ^ w.w0 ^ w.w2) *
      0x94d049bb133111ebULL;
  // may be 0: only a long text's box caches it
  return static_cast<uint32_t>(static_cast<uint64_t>(q) ^ static_cast<uint64_t>(q >> 64));
}

inline constexpr size_t kNoEntry = static_cast<size_t>(-1);

// Open addressing with linear probing over the positions of the entries. A slot is one word:
// the low half of the key's hash in its low half, so that a probe passes over other keys, and
// the table grows, without reading an entry (the test is one 32-bit compare), and the position
// + 1 in its high half, so that a used slot is never 0 (0: empty). Positions stay below 2^32:
// make() refuses a bigger table.
// The slots follow this header in one allocation. The probe is here, inline, for the lookups
// of text keys; building and growing the table are in value.cpp.
struct HashIndex {
  uint64_t mask;   // the slot count - 1
  uint64_t most;   // the most keys it holds: holds(capacity(), most), kept to save the sum
  uint64_t count;  // the keys it holds, so the next position: no division of the entries' span

  uint64_t* slots() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* slots() const { return reinterpret_cast<const uint64_t*>(this + 1); }
  size_t capacity() const { return mask + 1; }
  // Under half full, so that probes stay short.
  static bool holds(size_t cap, size_t n) { return n * 2 + 2 <= cap; }
  bool holds(size_t n) const { return n <= most; }

  static HashIndex* make(size_t room);
  static void drop(HashIndex* ix) noexcept;
  static HashIndex* clone(const HashIndex* ix);
  // Moves a Dict's or a Set's items and index from `from`, freeing the old index.
  template <class Items>
  static void take_table(Items& items, HashIndex*& index, Items& from, HashIndex*& from_index);
  // A table over the first n keys, with room for `room` of them.
  template <class KeyAt>
  static HashIndex* build(size_t n, size_t room, KeyAt key_at);
  // The same slots in a table with room for `room` keys; erased says which position left (the
  // ones after it move down by one), or is kNoEntry. Frees old.
  static HashIndex* rebuilt(HashIndex* old, size_t room, size_t erased = kNoEntry);
  void place(uint32_t h, size_t i);
  // Fills the empty slot k (where a probe for h ended) with the key at position i.
  void fill(size_t k, uint32_t h, size_t i) {
    slots()[k] = slot(h, i);
    ++count;
  }
  // The slot of the key at position i whose hash is h, and the position a slot holds.
  static uint64_t slot(uint32_t h, size_t i) { return h | uint64_t{i + 1} << 32; }
  static size_t position(uint64_t slot) { return (slot >> 32) - 1; }

  // The position of the key that matches, or kNoEntry, with *empty_slot (when given) set to
  // the slot where the key would go.
  template <class Match>
  [[gnu::always_inline]] size_t find(uint32_t h, Match match, size_t* empty_slot = nullptr) const {
    const uint64_t* s = slots();
    size_t k = h & mask;
    for (; s[k] != 0; k = (k + 1) & mask) {
      if (static_cast<uint32_t>(s[k]) == h && match(position(s[k]))) {
        // A used slot's position is never kNoEntry: said so, the caller's test of the result
        // leaves the hit path.
        if (position(s[k]) == kNoEntry) __builtin_unreachable();
        return position(s[k]);
      }
    }
    if (empty_slot != nullptr) *empty_slot = k;
    return kNoEntry;
  }
};

// The position of a short text key, given as the words of its value, or kNoEntry. A key
// matches when its words are the same, kind and owner bytes included: that says a short text
// too. With an index, *hash and *slot (when given) receive the key's hash and where a new key
// goes, so that a following insertion need not probe again.
template <class Items, class KeyOf>
[[gnu::always_inline]] inline size_t locate_short(const Items& items, const HashIndex* index,
                                                  const Words& key, KeyOf key_of,
                                                  uint32_t* hash = nullptr,
                                                  size_t* slot = nullptr) {
  auto match = [&](size_t i) { return same_words(words_of(&key_of(items[i])), key); };
  if (index == nullptr) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (match(i)) return i;
    }
    return kNoEntry;
  }
  const uint32_t h = short_text_hash(key);
  if (hash != nullptr) *hash = h;
  return index->find(h, match, slot);
}
}  // namespace detail

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Float, Text, Bytes, List, Tuple, Set, Dict, Object };

  // Texts and bytes of up to this many bytes live inside the Value, with no box to allocate,
  // count or free: most keys and most values of records are that short.
  static constexpr size_t kInlineText = 21;

  Value() noexcept : head_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}                            // NOLINT
  Value(bool b) noexcept : head_(head(Kind::Bool)), u_(b ? 1 : 0, 0) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : Value(Int(i)) {}  // NOLINT
  Value(Int i) noexcept                                           // NOLINT
      : head_(head(Kind::Int, i.big() != nullptr ? kOwnsBig : kOwnsNothing)), u_(Payload::Unset{}) {
    new (&u_.i) Int(std::move(i));
  }
  Value(double d) noexcept
      : head_(head(Kind::Float)), u_(std::bit_cast<uint64_t>(d), 0) {}  // NOLINT
  // A text (UTF-8).
  Value(std::string_view s) : u_(Payload::Unset{}) {  // NOLINT
    if (s.size() <= kInlineText) [[likely]] {
      set_short(s, Kind::Text);
    } else {
      box_text(std::string(s));
    }
  }
  Value(const std::string& s) : Value(std::string_view(s)) {}  // NOLINT
  Value(std::string&& s);                                      // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}         // NOLINT
  Value(List items);                                           // NOLINT: a list
  Value(Dict d);                                               // NOLINT
  Value(Set s);                                                // NOLINT
  Value(std::shared_ptr<Object> o);                            // NOLINT; a null pointer gives None

  [[gnu::always_inline]] Value(const Value& o) noexcept : u_(Payload::Unset{}) {
    if (copy_words(o) & 0xff00) [[unlikely]]
      share(o);
  }
  [[gnu::always_inline]] Value(Value&& o) noexcept : u_(Payload::Unset{}) { take(o); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      destroy();
      take(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));  // o may live inside *this (v = std::move(v.mut_list()[0]))
      destroy();
      take(tmp);
    }
    return *this;
  }
  [[gnu::always_inline]] ~Value() { destroy(); }

  static Value bytes(std::string raw);
  static Value tuple(List items);
  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  // A list of these items, and a dict of these entries as Dict::from_entries builds it, moved
  // from and built in their box at once: for the readers, which gather a container's items
  // before it closes.
  static Value list_from(Value* first, Value* last);
  static Value dict_from(Dict::Entry* first, Dict::Entry* last);

  Kind kind() const { return static_cast<Kind>(static_cast<uint8_t>(head_)); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }  // bool is not an int here
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const {
    return kind() == Kind::Int || kind() == Kind::Float || kind() == Kind::Bool;
  }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return kind() == Kind::Tuple; }
  bool is_sequence() const { return kind() == Kind::List || kind() == Kind::Tuple; }
  bool is_set() const { return kind() == Kind::Set; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors throw TypeError when the kind does not match.
  bool as_bool() const {
    if (kind() != Kind::Bool) wrong_kind("bool");
    return u_.b;
  }
  const Int& as_int() const {
    if (kind() != Kind::Int) wrong_kind("int");
    return u_.i;
  }
  double as_float() const {
    if (kind() != Kind::Float) wrong_kind("float");
    return u_.f;
  }
  // A view while the value stays in place; of a temporary value, a copy (a short text lives in
  // the value itself, and would go with it).
  [[gnu::always_inline]] TextView as_text() const& {
    if (kind() != Kind::Text) wrong_kind("str");
    return chars();
  }
  std::string as_text() const&& { return std::string(as_text()); }
  [[gnu::always_inline]] TextView as_bytes() const& {
    if (kind() != Kind::Bytes) wrong_kind("bytes");
    return chars();
  }
  std::string as_bytes() const&& { return std::string(as_bytes()); }
  // Defined after the class: the boxes need Value complete.
  const List& as_list() const;  // a list or a tuple
  const Dict& as_dict() const;
  const Set& as_set() const;
  const std::shared_ptr<Object>& as_object() const {
    if (kind() != Kind::Object) wrong_kind("object");
    return u_.obj;
  }
  template <class T>
  std::shared_ptr<T> object_as() const {
    return kind() == Kind::Object ? std::dynamic_pointer_cast<T>(u_.obj) : nullptr;
  }
  // Mutable access; unshares the container first (copy on write).
  List& mut_list();  // a list or a tuple
  Dict& mut_dict();
  Set& mut_set();

  // A number as a float (bool and int converted, NumberOverflow for a huge int).
  double to_double() const;

  // Emptiness: null, false, zero, an empty text, bytes, list, tuple, set or dict.
  bool is_empty() const;
  // Python's truth; the kinds tests meet most inline, the rest through is_empty.
  [[gnu::always_inline]] bool truthy() const {
    switch (kind()) {
      case Kind::Bool:
        return u_.b;
      case Kind::Null:
        return false;
      case Kind::Text:
        return !chars().empty();
      default:
        return !is_empty();
    }
  }

  std::string repr() const;
  std::string str() const;
  // Python's type name: NoneType, bool, int, float, str, bytes, list, tuple, set, dict.
  std::string type_name() const;

  bool hashable() const;
  size_t hash() const;  // TypeError "unhashable type: 'list'"

  // Python's ==: 1 == 1.0 == True, a list never equals a tuple, dicts and sets ignore order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The layout, 24 bytes: the kind, what the payload owns, then the payload. Null, bool, float,
  // an int of the fast path and a short text own nothing: their 24 bytes are the whole value,
  // copied as words and dropped without a look. A short text's bytes run from byte 2 to 22,
  // zeros after them, and byte 23 holds kInlineText minus the length (so a text of the full
  // length ends in a NUL too). Long texts, bytes and containers are shared boxes, unshared on
  // the first write.
  // What the payload owns. Unscoped on purpose: it is stored as byte 1 of head_.
  enum Owner : uint8_t { kOwnsNothing, kOwnsBox, kOwnsBig, kOwnsObject };
  static constexpr uint64_t head(Kind k, uint8_t owner = kOwnsNothing) {
    return static_cast<uint64_t>(k) | uint64_t{owner} << 8;
  }
  uint8_t owner() const { return static_cast<uint8_t>(head_ >> 8); }

  [[noreturn]] void wrong_kind(const char* wanted) const;  // the accessors' TypeError
  friend struct detail::Rep;  // the layout, for value.cpp's own hashing and comparing
  friend bool detail::same_chars(const Value& a, const Value& b);
  friend Value detail::short_text(uint64_t lo, uint64_t hi, size_t n) noexcept;

  union Payload {
    struct Unset {};
    Payload() : raw{0, 0} {}  // all bytes set, so that no path reads unset ones
    Payload(uint64_t a, uint64_t b) : raw{a, b} {}
    explicit Payload(Unset) {}  // for a payload built next (every byte set)
    ~Payload() {}
    uint64_t raw[2];
    bool b;
    double f;
    Int i;
    detail::Box* box;  // long text and bytes (Boxed<std::string>), List, Set or Dict
    std::shared_ptr<Object> obj;
  };
  static_assert(sizeof(Int) == sizeof(uint64_t[2]) && sizeof(std::shared_ptr<Object>) <= 16);
  static_assert(kInlineText == 21, "the layout of short_words");

  const char* inline_bytes() const { return reinterpret_cast<const char*>(this) + 2; }
  void set_short(std::string_view s, Kind kind) noexcept {  // sets all 24 bytes
    const detail::Words w = detail::short_words(s, head(kind));
    store_words(w.w0, w.w1, w.w2);
  }
  // Three word stores from registers (the empty asm keeps them there: a copy through a temporary
  // would read two of the words back with one wider load, which waits for both stores).
  void store_words(uint64_t w0, uint64_t w1, uint64_t w2) noexcept {
    asm("" : "+r"(w0), "+r"(w1), "+r"(w2));
    auto* to = reinterpret_cast<char*>(this);
    std::memcpy(to, &w0, 8);
    std::memcpy(to + 8, &w1, 8);
    std::memcpy(to + 16, &w2, 8);
  }
  void box_text(std::string s);  // sets all 24 bytes
  // A text's or bytes' characters.
  [[gnu::always_inline]] TextView chars() const {
    if (owner() == kOwnsNothing) {
      return TextView(inline_bytes(),
                      kInlineText - reinterpret_cast<const unsigned char*>(this)[23]);
    }
    const std::string& s = static_cast<const detail::Boxed<std::string>*>(u_.box)->v;
    return TextView(s.data(), s.size());
  }

  // The 24 bytes, as three word loads and stores. A value is often copied or moved right after
  // it is built, and a load wider than the stores that wrote its bytes cannot take them from
  // the store queue: it waits until they reach the cache.
  // It gives the first word, so that the owner is tested in a register: a byte loaded back
  // from a word just stored may wait for the store.
  uint64_t copy_words(const Value& o) noexcept {
    const auto* from = reinterpret_cast<const char*>(&o);
    const uint64_t w0 = detail::load_word(from);
    store_words(w0, detail::load_word(from + 8), detail::load_word(from + 16));
    return w0;
  }
  // After copy_words(o), takes this copy's share of what o owns.
  void share(const Value& o) noexcept {
    if (owner() == kOwnsBox) {
      u_.box->refs.fetch_add(1, std::memory_order_relaxed);
    } else {
      share_rest(o);
    }
  }
  void share_rest(const Value& o) noexcept;
  // Moves o's payload into this Value, whose own payload is gone; o is left null. Every payload
  // but a host object is plain words (a short text, an Int's number and pointer, a box
  // pointer), so a move is a copy of the words.
  [[gnu::always_inline]] void take(Value& o) noexcept {
    const auto* from = reinterpret_cast<const char*>(&o);
    const uint64_t w0 = detail::load_word(from);
    if (static_cast<uint8_t>(w0 >> 8) == kOwnsObject) [[unlikely]] {
      head_ = head(Kind::Object, kOwnsObject);
      new (&u_.obj) std::shared_ptr<Object>(std::move(o.u_.obj));
      o.u_.obj.~shared_ptr();
    } else {
      store_words(w0, detail::load_word(from + 8), detail::load_word(from + 16));
    }
    o.head_ = 0;
  }
  // Inline only the test: most values own nothing, and the rest is worth a call.
  [[gnu::always_inline]] void destroy() noexcept {
    if (owner() != kOwnsNothing) [[unlikely]]
      release();
  }
  void release() noexcept;
  static void free_box(Kind kind, detail::Box* box) noexcept;
  template <class T>
  T& unshare();

  // Byte 0 the kind, byte 1 the owner, then the first bytes of a short text: one word, so that
  // it is written whole.
  uint64_t head_;
  Payload u_;
};
static_assert(sizeof(Value) == 24 && std::endian::native == std::endian::little);

// Two short texts are equal exactly when their words are (the bytes after a short text are
// zeros); a short one never equals a long one.
[[gnu::always_inline]] inline bool detail::same_chars(const Value& a, const Value& b) {
  if (((a.head_ | b.head_) & 0xff00) == 0) {
    return a.head_ == b.head_ && a.u_.raw[0] == b.u_.raw[0] && a.u_.raw[1] == b.u_.raw[1];
  }
  return same_long_chars(a, b);
}

inline Value detail::short_text(uint64_t lo, uint64_t hi, size_t n) noexcept {
  Value v;
  v.store_words(static_cast<uint64_t>(Value::Kind::Text) | lo << 16, lo >> 48 | hi << 16,
                hi >> 48 | uint64_t{Value::kInlineText - n} << 56);
  return v;
}

inline const List& Value::as_list() const {
  if (kind() != Kind::List && kind() != Kind::Tuple) wrong_kind("list or tuple");
  return static_cast<const detail::Boxed<List>*>(u_.box)->v;
}
inline const Dict& Value::as_dict() const {
  if (kind() != Kind::Dict) wrong_kind("dict");
  return static_cast<const detail::Boxed<Dict>*>(u_.box)->v;
}
inline const Set& Value::as_set() const {
  if (kind() != Kind::Set) wrong_kind("set");
  return static_cast<const detail::Boxed<Set>*>(u_.box)->v;
}

inline const Value* Dict::find(std::string_view text_key) const {
  if (text_key.size() > Value::kInlineText) [[unlikely]]
    return find_long_text(text_key);
  // A short key is looked up as the value it would be: three words to hash and to compare.
  const size_t i = detail::locate_short(
      entries_, index_, detail::short_words(text_key, static_cast<uint64_t>(Value::Kind::Text)),
      [](const Entry& e) -> const Value& { return e.first; });
  return i == detail::kNoEntry ? nullptr : &entries_[i].second;
}

// Inline, with the test for a table: most dicts destroyed are moved from, or small.
inline Dict::~Dict() {
  if (index_ != nullptr) detail::HashIndex::drop(index_);
}
inline Set::~Set() {
  if (index_ != nullptr) detail::HashIndex::drop(index_);
}

inline size_t Dict::size() const {
  return entries_.size();
}
inline bool Dict::empty() const {
  return entries_.empty();
}
inline Dict::const_iterator Dict::begin() const {
  return entries_.begin();
}
inline Dict::const_iterator Dict::end() const {
  return entries_.end();
}
inline size_t Set::size() const {
  return items_.size();
}
inline bool Set::empty() const {
  return items_.empty();
}
inline Set::const_iterator Set::begin() const {
  return items_.begin();
}
inline Set::const_iterator Set::end() const {
  return items_.end();
}

// Python's repr of a float: shortest round trip, exponent form below 1e-4 and from 1e16.
std::string float_repr(double d);
// Python's repr of a text and of bytes (quote choice, escapes, printable table).
std::string text_repr(std::string_view utf8);
std::string bytes_repr(std::string_view raw);

}  // namespace value
