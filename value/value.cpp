#include "value/value.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "value/detail/mix64.hpp"
#include "value/detail/unicode_props.hpp"
#include "value/number.hpp"
#include "value/utf8.hpp"

namespace value {

using detail::mix64;

// ---- Object ----------------------------------------------------------------------------------

std::string Object::repr() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  std::string r = "<";  // built by appending: GCC 12 misreads "<" + std::string (-Wrestrict)
  r += type_name();
  r += " object at ";
  r += buf;
  r += '>';
  return r;
}

size_t Object::hash() const {
  return std::hash<const void*>{}(this);
}

// ---- hashing and equality --------------------------------------------------------------------

namespace {

constexpr size_t kNoEntry = detail::kNoEntry;
// Below this size a linear scan beats hashing.
constexpr size_t kLinearLimit = 8;

[[noreturn]] void too_deep(const char* what) {
  throw DepthError(std::string("maximum recursion depth exceeded while ") + what);
}

using detail::load32;
using detail::load64;

// A word at a time: texts here are mostly short keys, where std::hash's setup dominates. The
// last partial word is read with at most three loads, never past the text. Never 0, which marks
// a box whose hash is not known yet.
uint32_t hash_bytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  const bool long_text = n >= 8;
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load64(p)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  // The n < 8 bytes left as a little-endian word, zero-extended.
  uint64_t tail = 0;
  if (n != 0) {
    if (long_text) {
      tail = load64(p + n - 8) >> (8 * (8 - n));
    } else if (n >= 4) {
      tail = load32(p) | load32(p + n - 4) << (8 * (n - 4));
    } else {
      auto byte = [&](size_t k) { return uint64_t{static_cast<unsigned char>(p[k])} << (8 * k); };
      tail = byte(0) | byte(n / 2) | byte(n - 1);
    }
  }
  h = mix64(h ^ tail);
  const auto r = static_cast<uint32_t>(h ^ (h >> 32));
  return r != 0 ? r : 1;
}

static_assert(std::endian::native == std::endian::little, "a short text's words are laid out so");

using detail::short_words;
using detail::Words;

using detail::same_words;
using detail::short_text_hash;
using detail::words_of;

size_t float_hash(double d) {
  // Integral floats hash as the equal integer, so that 1.0 and 1 are one key.
  if (std::isfinite(d) && d == std::trunc(d)) {
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return mix64(static_cast<uint64_t>(static_cast<int64_t>(d)));
    }
    return Int::from_double(d).hash();
  }
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return mix64(bits ^ 0x9e3779b97f4a7c15ULL);
}

// The value whose type makes v unhashable (v itself or a tuple member), or null.
const Value* unhashable_part(const Value& v, int depth) {
  if (depth > kMaxDepth) too_deep("hashing a value");
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Set:
    case Value::Kind::Dict:
      return &v;
    case Value::Kind::Tuple:
      for (const Value& item : v.as_list()) {
        if (const Value* bad = unhashable_part(item, depth + 1)) return bad;
      }
      return nullptr;
    case Value::Kind::Object:
      return v.as_object()->hashable() ? nullptr : &v;
    default:
      return nullptr;
  }
}

[[noreturn]] void unhashable(const Value& part) {
  throw TypeError("unhashable type: '" + part.type_name() + "'");
}

void require_hashable(const Value& v) {
  if (v.kind() < Value::Kind::List) return;
  if (const Value* bad = unhashable_part(v, 0)) unhashable(*bad);
}

size_t hash_of(const Value& v, int depth) {
  if (depth > kMaxDepth) too_deep("hashing a value");
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0x6e6f6e65;
    case Value::Kind::Bool:
      return mix64(v.as_bool() ? 1 : 0);
    case Value::Kind::Int:
      return v.as_int().hash();
    case Value::Kind::Float:
      return float_hash(v.as_float());
    case Value::Kind::Text:
      return detail::cached_text_hash(v);
    case Value::Kind::Bytes:
      return detail::cached_text_hash(v) ^ 0x62797465;
    case Value::Kind::Tuple: {
      size_t h = 0x345678 + v.as_list().size();
      for (const Value& item : v.as_list()) h = mix64(h ^ hash_of(item, depth + 1));
      return h;
    }
    case Value::Kind::Object:
      if (!v.as_object()->hashable()) unhashable(v);
      return v.as_object()->hash();
    default:
      unhashable(v);
  }
}

bool equal(const Value& a, const Value& b, int depth);

}  // namespace

namespace {
[[noreturn, gnu::noinline, gnu::cold]] void too_many_entries() {
  throw ResultTooLarge("too many entries for one table");
}
}  // namespace

detail::HashIndex* detail::HashIndex::make(size_t room) {
  // A slot holds a position in 32 bits (a dict that big would take some 200 GB anyway).
  if (room >= (size_t{1} << 31)) [[unlikely]]
    too_many_entries();
  size_t cap = 16;
  while (!holds(cap, room)) cap *= 2;
  auto* ix = static_cast<HashIndex*>(::operator new(sizeof(HashIndex) + cap * sizeof(uint64_t)));
  ix->mask = cap - 1;
  ix->most = (cap - 2) / 2;
  ix->count = 0;
  std::memset(ix->slots(), 0, cap * sizeof(uint64_t));
  return ix;
}

void detail::HashIndex::drop(HashIndex* ix) noexcept {
  if (ix != nullptr) ::operator delete(ix);
}

template <class Items>
void detail::HashIndex::take_table(Items& items, HashIndex*& index, Items& from,
                                   HashIndex*& from_index) {
  items = std::move(from);
  from.clear();
  drop(index);
  index = std::exchange(from_index, nullptr);
}

detail::HashIndex* detail::HashIndex::clone(const HashIndex* ix) {
  if (ix == nullptr) return nullptr;
  const size_t bytes = sizeof(HashIndex) + ix->capacity() * sizeof(uint64_t);
  auto* copy = static_cast<HashIndex*>(::operator new(bytes));
  std::memcpy(static_cast<void*>(copy), ix, bytes);
  return copy;
}

template <class KeyAt>
detail::HashIndex* detail::HashIndex::build(size_t n, size_t room, KeyAt key_at) {
  HashIndex* ix = make(std::max(n, room));
  for (size_t i = 0; i < n; ++i) ix->place(static_cast<uint32_t>(hash_of(key_at(i), 0)), i);
  return ix;
}

detail::HashIndex* detail::HashIndex::rebuilt(HashIndex* old, size_t room, size_t erased) {
  HashIndex* ix = make(room);
  const uint64_t* s = old->slots();
  if (erased == kNoEntry) {
    // Growing: every slot moves as it is, hash and position.
    uint64_t* to = ix->slots();
    const uint64_t mask = ix->mask;
    for (size_t k = 0; k < old->capacity(); ++k) {
      if (s[k] == 0) continue;
      size_t j = s[k] & mask;
      while (to[j] != 0) j = (j + 1) & mask;
      to[j] = s[k];
    }
    ix->count = old->count;
    drop(old);
    return ix;
  }
  for (size_t k = 0; k < old->capacity(); ++k) {
    if (s[k] == 0) continue;
    size_t i = position(s[k]);
    if (i == erased) continue;
    if (i > erased) --i;
    ix->place(static_cast<uint32_t>(s[k]), i);
  }
  drop(old);
  return ix;
}

void detail::HashIndex::place(uint32_t h, size_t i) {
  uint64_t* s = slots();
  size_t k = h & mask;
  while (s[k] != 0) k = (k + 1) & mask;
  fill(k, h, i);
}

namespace {

// Where a key that was not found goes: its hash and free slot, when there is an index.
struct Spot {
  uint32_t hash = 0;
  size_t slot = kNoEntry;
};

}  // namespace

// ---- boxes -----------------------------------------------------------------------------------

namespace {

// Every box fits this size; bigger requests (none today) go to the global allocator.
constexpr size_t kBoxBlock = 40;
static_assert(sizeof(detail::Boxed<std::string>) <= kBoxBlock &&
              sizeof(detail::Boxed<List>) <= kBoxBlock &&
              sizeof(detail::Boxed<Dict>) <= kBoxBlock && sizeof(detail::Boxed<Set>) <= kBoxBlock);
// The free blocks a thread keeps at most (a few hundred KiB).
constexpr uint32_t kPoolKeep = 8192;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // the sanitizer must see every box freed
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// The entry arrays of dicts of up to this many entries are pooled too, one list per size: a
// document's small dicts are built and dropped by the thousand, more than the allocator's own
// per-thread cache holds.
constexpr size_t kPooledEntries = 8;
// The bytes of entry arrays a thread keeps at most, per size.
constexpr size_t kEntryPoolBytes = 64 * 1024;

constexpr uint32_t entries_keep(size_t n) {
  return static_cast<uint32_t>(kEntryPoolBytes / (n * sizeof(Dict::Entry)));
}

struct FreeBlock {
  FreeBlock* next;
};
struct FreeList {
  FreeBlock* head;
  uint32_t count;
};
struct Pool {
  FreeList boxes;
  FreeList entries[kPooledEntries];  // arrays of 1 to kPooledEntries entries
  bool cleanup_registered;
};
// Plain data, so that reaching it costs no guard; the lists are given back at thread exit.
[[gnu::tls_model("initial-exec")]] thread_local Pool pool{};

struct PoolCleanup {
  static void drain(FreeList& l, uint32_t keep) {
    while (l.head != nullptr) {
      FreeBlock* b = l.head;
      l.head = b->next;
      ::operator delete(b);
    }
    // Blocks freed later in this thread's exit (by thread-local objects destroyed after this
    // one) go straight back to the allocator instead of into a list nobody drains.
    l.count = keep;
  }
  ~PoolCleanup() {
    drain(pool.boxes, kPoolKeep);
    for (size_t n = 1; n <= kPooledEntries; ++n) drain(pool.entries[n - 1], entries_keep(n));
  }
};

void* take_block(FreeList& l, size_t bytes) {
  if (FreeBlock* b = l.head) {
    l.head = b->next;
    --l.count;
    return b;
  }
  return ::operator new(bytes);
}

void keep_block(FreeList& l, void* p, uint32_t keep) noexcept {
  if (l.count >= keep) {
    ::operator delete(p);
    return;
  }
  if (!pool.cleanup_registered) {
    pool.cleanup_registered = true;
    static thread_local PoolCleanup cleanup;
    (void)cleanup;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head;
  l.head = b;
  ++l.count;
}

}  // namespace

void* detail::Box::operator new(size_t n) {
  if (!kPooled || n > kBoxBlock) return ::operator new(n);
  return take_block(pool.boxes, kBoxBlock);
}

void detail::Box::operator delete(void* p, size_t n) noexcept {
  if (!kPooled || n > kBoxBlock) {
    ::operator delete(p);
    return;
  }
  keep_block(pool.boxes, p, kPoolKeep);
}

void* detail::new_entries(size_t n) {
  if (!kPooled || n > kPooledEntries) return ::operator new(n * sizeof(Dict::Entry));
  return take_block(pool.entries[n - 1], n * sizeof(Dict::Entry));
}

void detail::delete_entries(void* p, size_t n) noexcept {
  if (!kPooled || n > kPooledEntries) {
    ::operator delete(p);
    return;
  }
  keep_block(pool.entries[n - 1], p, entries_keep(n));
}

// The layout of a Value, for the hashing and comparing here.
struct detail::Rep {
  static bool is_short(const Value& v) { return v.owner() == Value::kOwnsNothing; }

  static uint32_t text_hash(const Value& v) {
    if (is_short(v)) return short_text_hash(words_of(&v));
    const Box* box = v.u_.box;
    uint32_t h = box->hash.load(std::memory_order_relaxed);
    if (h == 0) {
      h = hash_bytes(static_cast<const Boxed<std::string>*>(box)->v);
      box->hash.store(h, std::memory_order_relaxed);  // racing threads store the same number
    }
    return h;
  }

  // Of two texts, or two bytes values. Short ones are never boxed, so a short one and a boxed
  // one differ, and two short ones are equal exactly when their words are (the bytes after a
  // short text are zeros).
  static bool same_chars(const Value& a, const Value& b) {
    if (is_short(a) && is_short(b)) return same_words(words_of(&a), words_of(&b));
    if (a.owner() != b.owner()) return false;
    return a.u_.box == b.u_.box || a.chars() == b.chars();
  }

  // Sets the words of v, which owns nothing, to those of a value that owns nothing either.
  static void set_words(Value& v, const Words& w) { v.store_words(w.w0, w.w1, w.w2); }

  static Value with_hash(std::string s, uint32_t h) {
    Value v(std::move(s));
    if (!is_short(v)) v.u_.box->hash.store(h, std::memory_order_relaxed);
    return v;
  }
};

uint32_t detail::text_hash(std::string_view s) {
  if (s.size() <= Value::kInlineText) return Rep::text_hash(Value(s));
  return hash_bytes(s);
}

Value detail::text_with_hash(std::string s, uint32_t h) {
  return Rep::with_hash(std::move(s), h);
}

uint32_t detail::cached_text_hash(const Value& v) {
  return Rep::text_hash(v);
}

bool detail::same_long_chars(const Value& a, const Value& b) {
  return Rep::same_chars(a, b);
}

// ---- Dict ------------------------------------------------------------------------------------

Dict::Dict() = default;
Dict::Dict(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) set(e.first, e.second);
}
Dict::Dict(const Dict& o) : entries_(o.entries_), index_(detail::HashIndex::clone(o.index_)) {}
Dict::Dict(Dict&& o) noexcept : entries_(std::move(o.entries_)), index_(o.index_) {
  o.entries_.clear();
  o.index_ = nullptr;
}
Dict& Dict::operator=(const Dict& o) {
  if (this != &o) {
    Dict tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Dict& Dict::operator=(Dict&& o) noexcept {
  if (this != &o) detail::HashIndex::take_table(entries_, index_, o.entries_, o.index_);
  return *this;
}

namespace {

// Function objects, not function pointers, so that the searches inline them.
constexpr auto entry_key = [](const Dict::Entry& e) -> const Value& { return e.first; };
constexpr auto member_key = [](const Value& v) -> const Value& { return v; };

// Room for n items in all: the items' array, and the index once past the linear limit.
template <class Items, class KeyOf>
void reserve_items(Items& items, detail::HashIndex*& index, size_t n, KeyOf key_of) {
  items.reserve(n);
  if (n <= kLinearLimit) return;
  if (index == nullptr) {
    index = detail::HashIndex::build(items.size(), n,
                                     [&](size_t i) -> const Value& { return key_of(items[i]); });
  } else if (!index->holds(n)) {
    index = detail::HashIndex::rebuilt(index, n);
  }
}

// The position of a short text key, given as the words of its value, or kNoEntry; *spot (when
// given) as for detail::locate_short.
template <class Items, class KeyOf>
[[gnu::always_inline]] inline size_t locate_short(const Items& items,
                                                  const detail::HashIndex* index, const Words& key,
                                                  KeyOf key_of, Spot* spot) {
  if (spot == nullptr) return detail::locate_short(items, index, key, key_of);
  return detail::locate_short(items, index, key, key_of, &spot->hash, &spot->slot);
}

// The same for a text longer than a short one, whose hash is h.
template <class Items, class KeyOf>
[[gnu::always_inline]] inline size_t locate_long(const Items& items, const detail::HashIndex* index,
                                                 std::string_view key, uint32_t h, KeyOf key_of,
                                                 Spot* spot) {
  auto match = [&](size_t i) {
    const Value& k = key_of(items[i]);
    return k.is_text() && !detail::Rep::is_short(k) && k.as_text() == key;
  };
  if (index == nullptr) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (match(i)) return i;
    }
    return kNoEntry;
  }
  if (spot != nullptr) spot->hash = h;
  return index->find(h, match, spot != nullptr ? &spot->slot : nullptr);
}

// The position of key, or kNoEntry; *spot as for locate_short.
template <class Items, class KeyOf>
[[gnu::always_inline]] inline size_t locate(const Items& items, const detail::HashIndex* index,
                                            const Value& key, KeyOf key_of, Spot* spot = nullptr) {
  if (key.is_text()) {
    if (detail::Rep::is_short(key)) {
      return locate_short(items, index, words_of(&key), key_of, spot);
    }
    const uint32_t h = index != nullptr ? detail::Rep::text_hash(key) : 0;
    return locate_long(items, index, key.as_text(), h, key_of, spot);
  }
  size_t* empty_slot = spot != nullptr ? &spot->slot : nullptr;
  if (index == nullptr) {
    require_hashable(key);
    for (size_t i = 0; i < items.size(); ++i) {
      if (key_of(items[i]) == key) return i;
    }
    return kNoEntry;
  }
  const auto h = static_cast<uint32_t>(hash_of(key, 0));  // TypeError for an unhashable key
  if (spot != nullptr) spot->hash = h;
  return index->find(
      h, [&](size_t i) { return key_of(items[i]) == key; }, empty_slot);
}

// Appends an item whose key is new, found missing at spot, keeping the index in step (built
// once past the linear limit).
template <class Items, class KeyOf, class... Args>
void append_new(Items& items, detail::HashIndex*& index, KeyOf key_of, const Spot& spot,
                Args&&... args) {
  if (items.capacity() == 0) items.reserve(4);  // small dicts are the common ones
  // A table too small grows first, so that should growing fail, no item is left in without a
  // slot (and the table's count short of the items).
  const bool grown = index != nullptr && !index->holds(items.size() + 1);
  if (grown) index = detail::HashIndex::rebuilt(index, (items.size() + 1) * 2);
  items.emplace_back(std::forward<Args>(args)...);
  const size_t i = items.size() - 1;
  if (index != nullptr) {
    if (grown) {
      index->place(spot.hash, i);
    } else {
      index->fill(spot.slot, spot.hash, i);
    }
  } else if (items.size() > kLinearLimit) {
    index = detail::HashIndex::build(items.size(), items.size() * 2,
                                     [&](size_t j) -> const Value& { return key_of(items[j]); });
  }
}

template <class Items>
void erase_at(Items& items, detail::HashIndex*& index, size_t i) {
  // The table first: should its rebuilding fail, the items are as they were, which it holds.
  const size_t left = items.size() - 1;
  if (index != nullptr && left > kLinearLimit) index = detail::HashIndex::rebuilt(index, left, i);
  items.erase(items.begin() + static_cast<ptrdiff_t>(i));
  if (index != nullptr && left <= kLinearLimit) {
    detail::HashIndex::drop(index);
    index = nullptr;
  }
}

}  // namespace

void Dict::reserve(size_t n) {
  reserve_items(entries_, index_, n, entry_key);
}

Value& Dict::value_at(size_t i) {
  if (i >= entries_.size()) throw IndexError("dict entry index out of range");
  return entries_[i].second;
}

const Value* Dict::find(const Value& key) const {
  const size_t i = locate(entries_, index_, key, entry_key);
  return i == kNoEntry ? nullptr : &entries_[i].second;
}

Value* Dict::find(const Value& key) {
  const size_t i = locate(entries_, index_, key, entry_key);
  return i == kNoEntry ? nullptr : &entries_[i].second;
}

const Value* Dict::find_long_text(std::string_view text_key) const {
  const uint32_t h = index_ != nullptr ? hash_bytes(text_key) : 0;
  const size_t i = locate_long(entries_, index_, text_key, h, entry_key, nullptr);
  return i == kNoEntry ? nullptr : &entries_[i].second;
}

Value Dict::get(const Value& key, const Value& fallback) const {
  const Value* v = find(key);
  return v != nullptr ? *v : fallback;
}

void Dict::set(Value key, Value v) {
  put(std::move(key), std::move(v));
}

namespace {
// Whether the words are those of a short text: its kind with no owner, so plain words to compare
// and to move.
[[gnu::always_inline]] inline bool is_short_text(const Words& w) {
  return (w.w0 & 0xffff) == static_cast<uint64_t>(Value::Kind::Text);
}
}  // namespace

[[gnu::flatten]] void Dict::put(Value&& key, Value&& v) {
  // The common insertion first, on its own so that it keeps to a few registers: a short text
  // key, a table, and room for one more entry in both. Anything else takes the general way.
  const Words w = words_of(&key);
  detail::HashIndex* ix = index_;
  if (is_short_text(w) && ix != nullptr) [[likely]] {
    uint32_t h;
    size_t k;
    const size_t i = detail::locate_short(entries_, ix, w, entry_key, &h, &k);
    if (i != kNoEntry) {
      entries_[i].second = std::move(v);
      return;
    }
    const size_t n = ix->count;  // the entries' count, known without a division
    assert(n == entries_.size());
    if (entries_.size() != entries_.capacity() && ix->holds(n + 1)) {
      // Within capacity: nothing throws. The key owns nothing: its words, in registers
      // already, are the new key, with no test for what a moved value owns.
      entries_.emplace_back(std::piecewise_construct, std::tuple<>(),
                            std::forward_as_tuple(std::move(v)));
      detail::Rep::set_words(entries_.back().first, w);
      ix->fill(k, h, n);
      return;
    }
  }
  put_slow(std::move(key), std::move(v));
}

void Dict::put_slow(Value&& key, Value&& v) {
  Spot spot;
  const size_t i = locate(entries_, index_, key, entry_key, &spot);
  if (i != kNoEntry) {
    entries_[i].second = std::move(v);
    return;
  }
  append_new(entries_, index_, entry_key, spot, std::move(key), std::move(v));
}

namespace {
// Whether the keys of n <= kLinearLimit entries are distinct short texts, the common small dict:
// told apart by their words, its entries are then moved in at once. Keys mostly differ in their
// first word (their first six bytes), which is tested first.
[[gnu::always_inline]] inline bool distinct_short_texts(const Dict::Entry* first, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Words w = words_of(&first[i].first);
    if (!is_short_text(w)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (load64(reinterpret_cast<const char*>(&first[j].first)) == w.w0 &&
          same_words(words_of(&first[j].first), w)) {
        return false;
      }
    }
  }
  return true;
}
// Not inlined into from_entries: there it costs the table loop a register, and a spill each key.
[[gnu::noinline]] bool small_distinct_short_texts(const Dict::Entry* first, size_t n) {
  return distinct_short_texts(first, n);
}
}  // namespace

Dict Dict::from_entries(Entry* first, Entry* last) {
  const size_t n = static_cast<size_t>(last - first);
  Dict d;
  if (n <= kLinearLimit && small_distinct_short_texts(first, n)) {
    d.entries_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    return d;
  }
  d.entries_.reserve(n);
  if (n > kLinearLimit) {
    // Distinct short text keys again: the table is built over the entries where they are, from
    // their words, then they are moved in at once. Any other key goes the general way below.
    detail::HashIndex* ix = d.index_ = detail::HashIndex::make(n);
    auto index_plain = [&] {
      uint64_t* s = ix->slots();
      const uint64_t mask = ix->mask;
      // The position half of the entry's slot counts the entries, stepped rather than shifted
      // each time.
      const uint64_t step = detail::HashIndex::slot(0, 1) - detail::HashIndex::slot(0, 0);
      const uint64_t end = detail::HashIndex::slot(0, n);
      const Entry* e = first;
      for (uint64_t at = detail::HashIndex::slot(0, 0); at != end; at += step, ++e) {
        const Words w = words_of(&e->first);
        if (!is_short_text(w)) return false;
        const uint32_t h = short_text_hash(w);
        size_t k = h & mask;
        for (; s[k] != 0; k = (k + 1) & mask) {
          if (static_cast<uint32_t>(s[k]) == h &&
              same_words(words_of(&first[detail::HashIndex::position(s[k])].first), w)) {
            return false;
          }
        }
        s[k] = at | h;
      }
      ix->count = n;
      return true;
    };
    if (index_plain()) {
      // Within the room reserved: nothing is allocated, nothing throws.
      d.entries_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      return d;
    }
    std::memset(ix->slots(), 0, ix->capacity() * sizeof(uint64_t));
  }
  for (; first != last; ++first) {
    Spot spot;
    if (locate(d.entries_, d.index_, first->first, entry_key, &spot) != kNoEntry) [[unlikely]] {
      // A repeated key: it and the rest go through put(), which keeps the first place.
      for (; first != last; ++first) d.put(std::move(first->first), std::move(first->second));
      return d;
    }
    d.entries_.emplace_back(std::move(first->first), std::move(first->second));
    if (d.index_ != nullptr) {
      d.index_->fill(spot.slot, spot.hash, d.entries_.size() - 1);
    }
  }
  return d;
}

Value& Dict::operator[](const Value& key) {
  Spot spot;
  const size_t i = locate(entries_, index_, key, entry_key, &spot);
  if (i != kNoEntry) return entries_[i].second;
  append_new(entries_, index_, entry_key, spot, key, Value());
  return entries_.back().second;
}

bool Dict::erase(const Value& key) {
  const size_t i = locate(entries_, index_, key, entry_key);
  if (i == kNoEntry) return false;
  erase_at(entries_, index_, i);
  return true;
}

void Dict::clear() {
  entries_.clear();
  detail::HashIndex::drop(index_);
  index_ = nullptr;
}

namespace {
bool dicts_equal(const Dict& a, const Dict& b, int depth) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* other = b.find(k);
    if (other == nullptr || !equal(v, *other, depth + 1)) return false;
  }
  return true;
}

bool sets_equal(const Set& a, const Set& b) {
  if (a.size() != b.size()) return false;
  for (const Value& v : a) {
    if (!b.contains(v)) return false;
  }
  return true;
}
}  // namespace

bool operator==(const Dict& a, const Dict& b) {
  return dicts_equal(a, b, 0);
}

// ---- Set -------------------------------------------------------------------------------------

Set::Set() = default;
Set::Set(std::initializer_list<Value> items) {
  for (const Value& v : items) insert(v);
}
Set::Set(const Set& o) : items_(o.items_), index_(detail::HashIndex::clone(o.index_)) {}
Set::Set(Set&& o) noexcept : items_(std::move(o.items_)), index_(o.index_) {
  o.items_.clear();
  o.index_ = nullptr;
}
Set& Set::operator=(const Set& o) {
  if (this != &o) {
    Set tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Set& Set::operator=(Set&& o) noexcept {
  if (this != &o) detail::HashIndex::take_table(items_, index_, o.items_, o.index_);
  return *this;
}

bool Set::contains(const Value& v) const {
  return locate(items_, index_, v, member_key) != kNoEntry;
}

bool Set::insert(Value v) {
  Spot spot;
  if (locate(items_, index_, v, member_key, &spot) != kNoEntry) return false;
  append_new(items_, index_, member_key, spot, std::move(v));
  return true;
}

bool Set::erase(const Value& v) {
  const size_t i = locate(items_, index_, v, member_key);
  if (i == kNoEntry) return false;
  erase_at(items_, index_, i);
  return true;
}

void Set::clear() {
  items_.clear();
  detail::HashIndex::drop(index_);
  index_ = nullptr;
}

bool operator==(const Set& a, const Set& b) {
  return sets_equal(a, b);
}

// ---- Value -----------------------------------------------------------------------------------

Value::Value(std::string&& s) : u_(Payload::Unset{}) {
  if (s.size() <= kInlineText) {
    set_short(s, Kind::Text);
  } else {
    box_text(std::move(s));
  }
}
void Value::box_text(std::string s) {
  head_ = head(Kind::Text, kOwnsBox);
  u_.box = new detail::Boxed<std::string>(std::move(s));
  u_.raw[1] = 0;
}
Value::Value(List items) : Value() {
  u_.box = new detail::Boxed<List>(std::move(items));
  head_ = head(Kind::List, kOwnsBox);
}
Value::Value(Dict d) : Value() {
  u_.box = new detail::Boxed<Dict>(std::move(d));
  head_ = head(Kind::Dict, kOwnsBox);
}
Value Value::list_from(Value* first, Value* last) {
  Value v;
  v.u_.box = new detail::Boxed<List>(std::make_move_iterator(first), std::make_move_iterator(last));
  v.head_ = head(Kind::List, kOwnsBox);
  return v;
}
Value Value::dict_from(Dict::Entry* first, Dict::Entry* last) {
  const size_t n = static_cast<size_t>(last - first);
  Value v;
  if (n > kLinearLimit || !distinct_short_texts(first, n)) {
    v = Value(Dict::from_entries(first, last));
    return v;
  }
  // The entries are built in the new box's vector, over the empty one, which owns nothing to
  // free: a vector built apart costs its move and its own destruction. Should building fail,
  // an empty one is put back for the box's destruction.
  auto* box = new detail::Boxed<Dict>();
  try {
    new (&box->v.entries_)
        Dict::Entries(std::make_move_iterator(first), std::make_move_iterator(last));
  } catch (...) {
    new (&box->v.entries_) Dict::Entries();
    delete box;
    throw;
  }
  v.u_.box = box;
  v.head_ = head(Kind::Dict, kOwnsBox);
  return v;
}
Value::Value(Set s) : Value() {
  u_.box = new detail::Boxed<Set>(std::move(s));
  head_ = head(Kind::Set, kOwnsBox);
}
Value::Value(std::shared_ptr<Object> o) : Value() {
  if (o) {
    head_ = head(Kind::Object, kOwnsObject);
    new (&u_.obj) std::shared_ptr<Object>(std::move(o));
  }
}

Value Value::bytes(std::string raw) {
  Value v(std::move(raw));
  v.head_ = (v.head_ & ~uint64_t{0xff}) | static_cast<uint64_t>(Kind::Bytes);
  return v;
}

Value Value::tuple(List items) {
  Value v(std::move(items));
  v.head_ = (v.head_ & ~uint64_t{0xff}) | static_cast<uint64_t>(Kind::Tuple);
  return v;
}

void Value::wrong_kind(const char* wanted) const {
  throw TypeError(std::string("expected ") + wanted + ", got " + type_name());
}

void Value::share_rest(const Value& o) noexcept {
  if (owner() == kOwnsBig) {
    new (&u_.i) Int(o.u_.i);
  } else {
    new (&u_.obj) std::shared_ptr<Object>(o.u_.obj);
  }
}

void Value::release() noexcept {
  switch (owner()) {
    case kOwnsBox:
      // The sole owner frees without the atomic decrement: nobody else can be copying it.
      if (u_.box->refs.load(std::memory_order_acquire) == 1 ||
          u_.box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free_box(kind(), u_.box);
      }
      return;
    case kOwnsBig:
      u_.i.~Int();
      return;
    default:
      u_.obj.~shared_ptr();
      return;
  }
}

namespace {

// The containers whose freeing waits, threaded through their boxes (whose counts are dead by
// then): the first word of each holds the next one's address with its kind in the low bits.
struct FreeQueue {
  uintptr_t head;
  bool draining;
};
[[gnu::tls_model("initial-exec")]] thread_local FreeQueue t_free_queue{};

constexpr Value::Kind kQueuedKinds[] = {Value::Kind::List, Value::Kind::Tuple, Value::Kind::Set,
                                        Value::Kind::Dict};
constexpr uintptr_t queued_code(Value::Kind kind) {
  return kind == Value::Kind::List    ? 0
         : kind == Value::Kind::Tuple ? 1
         : kind == Value::Kind::Set   ? 2
                                      : 3;
}
static_assert(alignof(std::max_align_t) >= 4 && alignof(detail::Box) >= 4,
              "two low bits of a box's address are free");
static_assert(sizeof(detail::Box) == sizeof(uintptr_t), "a box's counts hold the queue's link");

void free_container(Value::Kind kind, detail::Box* box) noexcept {
  switch (kind) {
    case Value::Kind::List:
    case Value::Kind::Tuple:
      delete static_cast<detail::Boxed<List>*>(box);
      return;
    case Value::Kind::Set:
      delete static_cast<detail::Boxed<Set>*>(box);
      return;
    default:
      delete static_cast<detail::Boxed<Dict>*>(box);
      return;
  }
}

}  // namespace

void Value::free_box(Kind kind, detail::Box* box) noexcept {
  switch (kind) {
    case Kind::Text:
    case Kind::Bytes:
      delete static_cast<detail::Boxed<std::string>*>(box);
      return;
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set:
    case Kind::Dict:
      break;
    default:
      return;
  }
  // Freeing a container frees what it holds, containers among them. Those wait in a queue
  // instead of being freed by recursion, so that a deeply nested value is freed in a loop: a
  // deep call chain is slow (its returns are mispredicted past the processor's return stack)
  // and could run out of stack.
  FreeQueue& q = t_free_queue;
  if (q.draining) {
    std::memcpy(static_cast<void*>(box), &q.head, sizeof q.head);
    q.head = reinterpret_cast<uintptr_t>(box) | queued_code(kind);
    return;
  }
  q.draining = true;
  free_container(kind, box);
  while (q.head != 0) {
    auto* next = reinterpret_cast<detail::Box*>(q.head & ~uintptr_t{3});
    const Kind next_kind = kQueuedKinds[q.head & 3];
    std::memcpy(&q.head, static_cast<const void*>(next), sizeof q.head);
    free_container(next_kind, next);
  }
  q.draining = false;
}

template <class T>
T& Value::unshare() {
  auto* cur = static_cast<detail::Boxed<T>*>(u_.box);
  if (cur->refs.load(std::memory_order_acquire) != 1) {
    auto* fresh = new detail::Boxed<T>(cur->v);
    u_.box = fresh;
    if (cur->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_box(kind(), cur);
    return fresh->v;
  }
  return cur->v;
}

List& Value::mut_list() {
  if (kind() != Kind::List && kind() != Kind::Tuple) wrong_kind("list or tuple");
  return unshare<List>();
}
Dict& Value::mut_dict() {
  if (kind() != Kind::Dict) wrong_kind("dict");
  return unshare<Dict>();
}
Set& Value::mut_set() {
  if (kind() != Kind::Set) wrong_kind("set");
  return unshare<Set>();
}

double Value::to_double() const {
  switch (kind()) {
    case Kind::Bool:
      return u_.b ? 1.0 : 0.0;
    case Kind::Int:
      return u_.i.to_double();
    case Kind::Float:
      return u_.f;
    default:
      throw TypeError("must be real number, not " + type_name());
  }
}

bool Value::is_empty() const {
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !u_.b;
    case Kind::Int:
      return u_.i.sign() == 0;
    case Kind::Float:
      return u_.f == 0.0;
    case Kind::Text:
    case Kind::Bytes:
      return chars().empty();
    case Kind::List:
    case Kind::Tuple:
      return as_list().empty();
    case Kind::Set:
      return as_set().empty();
    case Kind::Dict:
      return as_dict().empty();
    case Kind::Object:
      return !u_.obj->truthy();
  }
  return false;
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::Null:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Text:
      return "str";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "list";
    case Kind::Tuple:
      return "tuple";
    case Kind::Set:
      return "set";
    case Kind::Dict:
      return "dict";
    case Kind::Object:
      return u_.obj->type_name();
  }
  return "object";
}

bool Value::hashable() const {
  return unhashable_part(*this, 0) == nullptr;
}

size_t Value::hash() const {
  return hash_of(*this, 0);
}

namespace {

// Numbers compare by value across bool, int and float.
bool numbers_equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() == K::Float) {
    if (b.kind() == K::Float) return a.as_float() == b.as_float();
    if (b.kind() == K::Bool) return a.as_float() == (b.as_bool() ? 1.0 : 0.0);
    return b.as_int().compare(a.as_float()) == 0;
  }
  if (b.kind() == K::Float) return numbers_equal(b, a);
  if (a.kind() == K::Bool) {
    if (b.kind() == K::Bool) return a.as_bool() == b.as_bool();
    return b.as_int() == Int(a.as_bool() ? 1 : 0);
  }
  if (b.kind() == K::Bool) return numbers_equal(b, a);
  return a.as_int() == b.as_int();
}

bool equal(const Value& a, const Value& b, int depth) {
  if (depth > kMaxDepth) too_deep("comparing values");
  using K = Value::Kind;
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null:
      return true;
    case K::Text:
    case K::Bytes:
      return detail::Rep::same_chars(a, b);
    case K::List:
    case K::Tuple: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!equal(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case K::Set:
      return &a.as_set() == &b.as_set() || sets_equal(a.as_set(), b.as_set());
    case K::Dict:
      return &a.as_dict() == &b.as_dict() || dicts_equal(a.as_dict(), b.as_dict(), depth);
    case K::Object:
      return a.as_object()->equals(*b.as_object());
    default:
      return false;
  }
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  return equal(a, b, 0);
}

// ---- printing --------------------------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t cp, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(cp >> shift) & 0xF]);
}

void append_escaped_byte(std::string& out, unsigned char c) {
  out += "\\x";
  append_hex(out, c, 2);
}

// The escapes texts and bytes share; false when c needs no escape.
bool append_ascii_escape(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    default:
      if (c == static_cast<unsigned char>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
        return true;
      }
      if (c < 0x20 || c == 0x7f) {
        append_escaped_byte(out, c);
        return true;
      }
      return false;
  }
}

char choose_quote(std::string_view s) {
  return s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"'
                                                                                         : '\'';
}

void text_repr_into(std::string& out, std::string_view s) {
  const char quote = choose_quote(s);
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!append_ascii_escape(out, c, quote)) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t cp = utf8::next(s, i);
    if (detail::printable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xff) {
      append_escaped_byte(out, static_cast<unsigned char>(cp));
    } else if (cp <= 0xffff) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out.push_back(quote);
}

void bytes_repr_into(std::string& out, std::string_view s) {
  const char quote = choose_quote(s);
  out.push_back('b');
  out.push_back(quote);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      append_escaped_byte(out, c);
    } else if (!append_ascii_escape(out, c, quote)) {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
}

// float_repr_into for the floats short_float_repr leaves: NaN, infinities, long digits, the
// exponent layout.
void long_float_repr_into(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  // The shortest digits that read back as d, then Python's layout: positional when the decimal
  // exponent is in [-4, 16), exponent form otherwise.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  // buf holds "D[.DDD]e[+-]XX[X]".
  char digits[24];  // at most 17 significant digits
  int n = 0;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  const bool negative_exp = p[1] == '-';
  int exp10 = 0;
  for (p += 2; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (negative_exp) exp10 = -exp10;
  const int decpt = exp10 + 1;  // digits[0] sits just before this position
  char text[48];
  char* t = text;
  auto put = [&](const char* from, int count) {
    std::memcpy(t, from, static_cast<size_t>(count));
    t += count;
  };
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      put("0.000", 2 - decpt);
      put(digits, n);
    } else if (decpt >= n) {
      put(digits, n);
      for (int k = n; k < decpt; ++k) *t++ = '0';
      put(".0", 2);
    } else {
      put(digits, decpt);
      *t++ = '.';
      put(digits + decpt, n - decpt);
    }
  } else {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      put(digits + 1, n - 1);
    }
    // Python writes at least two exponent digits, with a sign.
    *t++ = 'e';
    *t++ = exp10 < 0 ? '-' : '+';
    const int mag = exp10 < 0 ? -exp10 : exp10;
    if (mag >= 100) *t++ = static_cast<char>('0' + mag / 100);
    *t++ = static_cast<char>('0' + mag / 10 % 10);
    *t++ = static_cast<char>('0' + mag % 10);
  }
  out.append(text, static_cast<size_t>(t - text));
}

void float_repr_into(std::string& out, double d) {
  char quick[32];
  if (const char* end = short_float_repr(d, quick)) {
    out.append(quick, static_cast<size_t>(end - quick));
    return;
  }
  long_float_repr_into(out, d);
}

void repr_into(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) too_deep("getting the repr of an object");
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null:
      out += "None";
      return;
    case K::Bool:
      out += v.as_bool() ? "True" : "False";
      return;
    case K::Int:
      out += v.as_int().to_string();
      return;
    case K::Float:
      float_repr_into(out, v.as_float());
      return;
    case K::Text:
      text_repr_into(out, v.as_text());
      return;
    case K::Bytes:
      bytes_repr_into(out, v.as_bytes());
      return;
    case K::List:
    case K::Tuple: {
      const List& items = v.as_list();
      const bool tuple = v.is_tuple();
      out.push_back(tuple ? '(' : '[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        repr_into(out, items[i], depth + 1);
      }
      if (tuple && items.size() == 1) out.push_back(',');
      out.push_back(tuple ? ')' : ']');
      return;
    }
    case K::Set: {
      const Set& s = v.as_set();
      if (s.empty()) {
        out += "set()";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Value& item : s) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, item, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case K::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, k, depth + 1);
        out += ": ";
        repr_into(out, val, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case K::Object:
      out += v.as_object()->repr();
      return;
  }
}

}  // namespace

std::string Value::repr() const {
  std::string out;
  repr_into(out, *this, 0);
  return out;
}

std::string Value::str() const {
  switch (kind()) {
    case Kind::Text:
      return std::string(chars());
    case Kind::Object:
      return u_.obj->str();
    default:
      return repr();
  }
}

std::string float_repr(double d) {
  char quick[32];
  // The common short floats built straight from their text, not appended to an empty one.
  if (const char* end = short_float_repr(d, quick)) {
    return std::string(quick, static_cast<size_t>(end - quick));
  }
  std::string out;
  long_float_repr_into(out, d);
  return out;
}

std::string text_repr(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  text_repr_into(out, utf8);
  return out;
}

std::string bytes_repr(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 3);
  bytes_repr_into(out, raw);
  return out;
}

}  // namespace value
