#include "value/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include "value/detail/unicode_props.hpp"
#include "value/testing/golden_rows.hpp"

namespace value {
namespace {

using testing::read_golden_rows;
using testing::Row;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

double double_from_bits(const std::string& hex) {
  const uint64_t bits = std::stoull(hex, nullptr, 16);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string bits_of(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

// Rebuilds a value from the oracle's prefix form (see tools/oracle/gen_value_repr.py); sets and
// dicts are built by inserting in the written order, so the dedupe rules are exercised.
Value decode(const std::vector<std::string>& toks, size_t& i) {
  const std::string& t = toks.at(i++);
  const std::string rest = t.substr(1);
  switch (t[0]) {
    case 'N':
      return Value();
    case 'B':
      return Value(rest == "1");
    case 'I':
      return Value(Int::parse(rest, 16));
    case 'D':
      return Value(double_from_bits(rest));
    case 'S':
      return Value(unhex(rest));
    case 'Y':
      return Value::bytes(unhex(rest));
    case 'L':
    case 'U': {
      List items;
      for (int n = std::stoi(rest); n > 0; --n) items.push_back(decode(toks, i));
      return t[0] == 'L' ? Value(std::move(items)) : Value::tuple(std::move(items));
    }
    case 'E': {
      Set s;
      for (int n = std::stoi(rest); n > 0; --n) s.insert(decode(toks, i));
      return Value(std::move(s));
    }
    case 'M': {
      Dict d;
      for (int n = std::stoi(rest); n > 0; --n) {
        Value k = decode(toks, i);
        d.set(std::move(k), decode(toks, i));
      }
      return Value(std::move(d));
    }
    default:
      throw std::runtime_error("bad token " + t);
  }
}

Value decode(const std::string& encoded) {
  std::vector<std::string> toks;
  size_t start = 0;
  while (start <= encoded.size()) {
    const size_t sp = encoded.find(' ', start);
    toks.push_back(encoded.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  size_t i = 0;
  Value v = decode(toks, i);
  EXPECT_EQ(i, toks.size()) << encoded;
  return v;
}

template <class F>
std::string outcome(F f) {
  try {
    return f();
  } catch (const Error& e) {
    return "!" + e.python_name();
  }
}

// Runs every row and reports the first mismatches, rather than thousands.
template <class F>
void check_rows(const std::string& file, F run) {
  const auto rows = read_golden_rows(file);
  ASSERT_FALSE(rows.empty());
  int failures = 0;
  for (const Row& row : rows) {
    const std::string got = run(row);
    const std::string& want = row.back();
    if (got != want && ++failures <= 15) {
      ADD_FAILURE() << file << ": " << ::testing::PrintToString(row) << "\n  got  " << got;
    }
  }
  EXPECT_EQ(failures, 0) << file << ": " << failures << " of " << rows.size() << " rows differ";
}

TEST(ValueGolden, ReprAndStrAsPython) {
  const auto rows = read_golden_rows("repr.json");
  int failures = 0;
  for (const Row& row : rows) {
    const Value v = decode(row[0]);
    const std::string r = outcome([&] { return v.repr(); });
    const std::string s = outcome([&] { return v.str(); });
    if ((r != row[1] || s != row[2]) && ++failures <= 15) {
      ADD_FAILURE() << row[0] << "\n  want " << row[1] << " / " << row[2] << "\n  got  " << r
                    << " / " << s;
    }
  }
  EXPECT_EQ(failures, 0) << failures << " of " << rows.size() << " rows differ";
}

TEST(ValueGolden, PrintableTableAsPython) {
  std::vector<bool> want(0x110000, false);
  for (const Row& range : read_golden_rows("repr_printable.json")) {
    for (unsigned long cp = std::stoul(range[0]); cp <= std::stoul(range[1]); ++cp) want[cp] = true;
  }
  int failures = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (detail::printable(cp) != want[cp] && ++failures <= 15) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " printable should be "
                    << want[cp];
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(ValueGolden, IntegerOperationsAsPython) {
  using Binary = Int (*)(const Int&, const Int&);
  static const std::map<std::string, Binary> binary = {
      {"add", [](const Int& a, const Int& b) { return a + b; }},
      {"sub", [](const Int& a, const Int& b) { return a - b; }},
      {"mul", [](const Int& a, const Int& b) { return a * b; }},
      {"floordiv", Int::floordiv},
      {"mod", Int::mod},
      {"and", [](const Int& a, const Int& b) { return a & b; }},
      {"or", [](const Int& a, const Int& b) { return a | b; }},
      {"xor", [](const Int& a, const Int& b) { return a ^ b; }},
      {"shl", Int::shift_left},
      {"shr", Int::shift_right},
      {"pow", Int::pow},
      {"cmp", [](const Int& a, const Int& b) { return Int((a > b) - (a < b)); }},
  };
  check_rows("int_ops.json", [](const Row& row) {
    const std::string& op = row[0];
    return outcome([&]() -> std::string {
      if (op == "from_double") return Int::from_double(double_from_bits(row[1])).to_string();
      if (op == "parse") return Int::parse(row[1], std::stoi(row[2])).to_string();
      const Int a = Int::parse(row[1]);
      if (auto it = binary.find(op); it != binary.end()) {
        return it->second(a, Int::parse(row[2])).to_string();
      }
      if (op == "neg") return (-a).to_string();
      if (op == "abs") return a.abs().to_string();
      if (op == "invert") return (~a).to_string();
      if (op == "bit_length") return std::to_string(a.bit_length());
      if (op == "to_double") return bits_of(a.to_double());
      if (op == "to_string") return a.to_string(std::stoi(row[2]));
      if (op == "cmp_double") {
        const auto c = a.compare(double_from_bits(row[2]));
        return c < 0 ? "<" : c > 0 ? ">" : c == 0 ? "=" : "?";
      }
      return "unknown op " + op;
    });
  });
}

TEST(ValueGolden, EqualityHashingEmptinessAsPython) {
  check_rows("equality.json", [](const Row& row) {
    const Value a = decode(row[1]);
    if (row[0] == "eq") {
      const Value b = decode(row[2]);
      const bool eq = a == b;
      if (eq != (b == a)) return std::string("asymmetric");
      if (eq && a.hashable() && b.hashable() && a.hash() != b.hash()) {
        return std::string("equal values with different hashes");
      }
      return std::string(eq ? "True" : "False");
    }
    if (row[0] == "hashable") {
      return outcome([&] {
        const size_t h = a.hash();  // throws TypeError when unhashable
        return std::string(a.hashable() && h == a.hash() ? "True" : "inconsistent");
      });
    }
    if (row[0] == "empty") return std::string(a.is_empty() ? "True" : "False");
    return a.type_name();
  });
}

TEST(ValueCopy, CopiesAreIndependentAfterAWrite) {
  Value a = Value::list({1, "x", Value(Dict{{"k", 2}}), Value(Set{1})});
  Value b = a;
  EXPECT_EQ(&a.as_list(), &b.as_list());  // shared until written
  b.mut_list().push_back(3);
  b.mut_list()[2].mut_dict().set("k", 9);
  b.mut_list()[3].mut_set().insert(2);
  EXPECT_EQ(a.as_list().size(), 4u);
  EXPECT_EQ(*a.as_list()[2].as_dict().find("k"), Value(2));
  EXPECT_EQ(*b.as_list()[2].as_dict().find("k"), Value(9));
  EXPECT_EQ(a.as_list()[3].as_set().size(), 1u);
  EXPECT_EQ(b.as_list()[3].as_set().size(), 2u);
}

// Assigning a value from inside itself must not read the part it has just released.
TEST(ValueCopy, AssignFromOwnMember) {
  Value v = Value::list({Value::list({"inner", 1})});
  v = std::move(v.mut_list()[0]);
  EXPECT_EQ(v, Value::list({"inner", 1}));
  Value w = Value::list({Value(Dict{{"k", "v"}})});
  w = w.as_list()[0];
  EXPECT_EQ(*w.as_dict().find("k"), Value("v"));
}

TEST(ValueLayout, SmallAndSharingBigIntegers) {
  EXPECT_LE(sizeof(Value), 24u);
  Value v = Int::parse("123456789012345678901234567890");
  Value w = v;
  EXPECT_EQ(w.as_int().big(), v.as_int().big());
  EXPECT_FALSE(w.as_int().fits_int64());
  // results that fit go back to the fast path, so equal numbers have one form
  EXPECT_TRUE((v.as_int() - v.as_int() + Int(5)).fits_int64());
  EXPECT_EQ(Int(uint64_t{1} << 63) - Int(1), Int(INT64_MAX));
}

// Lookups, replacement and erasure agree between the small (scanned) and the indexed forms.
TEST(ValueDict, LookupsSurviveGrowthAndErasure) {
  Dict d;
  std::vector<Value> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(i % 3 == 0   ? Value(i)
                   : i % 3 == 1 ? Value(std::to_string(i) + "k")
                                : Value::tuple({i, "t"}));
  }
  for (size_t i = 0; i < keys.size(); ++i) d.set(keys[i], static_cast<int>(i));
  for (size_t i = 0; i < keys.size(); i += 2) d.set(keys[i], -1);  // replaced in place
  ASSERT_EQ(d.size(), keys.size());
  for (size_t i = 0; i < keys.size(); i += 3) EXPECT_TRUE(d.erase(keys[i]));
  EXPECT_FALSE(d.erase(keys[0]));
  size_t pos = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Value* found = d.find(keys[i]);
    if (i % 3 == 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr) << keys[i].repr();
    EXPECT_EQ(*found, Value(i % 2 == 0 ? -1 : static_cast<int>(i)));
    EXPECT_EQ(d.entries()[pos++].first, keys[i]);  // order of the rest kept
    if (keys[i].is_text()) {
      EXPECT_EQ(d.find(keys[i].as_text()), found);
    }
  }
  EXPECT_EQ(d.find(std::string_view("absent")), nullptr);
  // Short text keys added after the erasures go at the end, and are found where they went.
  const size_t before = d.size();
  for (int i = 0; i < 40; ++i) d.set(Value("new_" + std::to_string(i)), i);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(d.entries()[before + i].first, Value("new_" + std::to_string(i)));
    EXPECT_EQ(*d.find("new_" + std::to_string(i)), Value(i));
  }
  for (int i = 0; i < 40; ++i) d.erase(Value("new_" + std::to_string(i)));
  Value& fresh = d[Value(1.5)];
  EXPECT_TRUE(fresh.is_null());
  EXPECT_EQ(d.entries().back().first, Value(1.5));
  // erase down to the small form and keep working
  while (d.size() > 3) d.erase(Value(d.entries().front().first));
  EXPECT_EQ(d.get(Value(1.5), "none"), Value());
  EXPECT_EQ(d.get(Value("zz"), "none"), Value("none"));
  EXPECT_EQ(Dict(d), d);
}

// A table's slot keeps a position in 32 bits: a table for more keys is refused, not built with
// positions cut short.
TEST(ValueDict, TableOfTooManyPositionsIsRefused) {
  EXPECT_THROW(detail::HashIndex::make(size_t{1} << 31), ResultTooLarge);
}

// The readers build dicts with from_entries, which must give what setting the entries one by one
// gives (a repeated key keeps its first place and key object, and takes the last value): small
// and indexed sizes, short and long text keys, equal numbers, with and without repeats.
TEST(ValueDict, FromEntriesAsSettingInTurn) {
  const std::string long_key(Value::kInlineText + 5, 'k');
  std::vector<std::vector<Value>> cases = {
      {},
      {"a", "b", "c"},
      {"a", "b", "a"},
      {1, 1.0, true, "1"},
      {long_key, "x", Value(long_key)},
      {Value::tuple({1, "t"}), Value::tuple({1, "t"}), "z"},
  };
  for (int n : {9, 40}) {
    std::vector<Value> distinct, repeated;
    for (int i = 0; i < n; ++i) {
      distinct.emplace_back("key_" + std::to_string(i));
      repeated.emplace_back(i % 7 == 6 ? Value("key_" + std::to_string(i / 2))
                                       : Value("key_" + std::to_string(i)));
    }
    repeated.emplace_back(long_key);
    repeated.emplace_back(long_key);
    // Another kind of key among short texts, and equal numbers of two kinds.
    std::vector<Value> mixed = distinct;
    mixed[n / 2] = Value(1);
    mixed.emplace_back(1.0);
    cases.push_back(distinct);
    cases.push_back(repeated);
    cases.push_back(mixed);
  }
  for (const auto& keys : cases) {
    std::vector<Dict::Entry> entries;
    Dict expected;
    for (size_t i = 0; i < keys.size(); ++i) {
      entries.emplace_back(keys[i], static_cast<int>(i));
      expected.set(keys[i], static_cast<int>(i));
    }
    const Dict d = Dict::from_entries(entries.data(), entries.data() + entries.size());
    ASSERT_EQ(d.size(), expected.size()) << Value(keys).repr();
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d.entries()[i].first.repr(), expected.entries()[i].first.repr());
      EXPECT_EQ(d.entries()[i].second, expected.entries()[i].second);
    }
    for (const Value& k : keys) EXPECT_EQ(*d.find(k), *expected.find(k)) << k.repr();
    // Set on afterwards, the dict keeps adding at the end.
    Dict more = d;
    more.set("added", -1);
    ASSERT_EQ(more.size(), d.size() + 1);
    EXPECT_EQ(more.entries().back().first, Value("added"));
    EXPECT_EQ(*more.find("added"), Value(-1));
  }
}

// Texts up to kInlineText bytes live in the value, longer ones in a box: every way of making a
// text, every length on both sides of the limit and a NUL inside must give one text, one hash
// and one key; bytes values (0xff in them) likewise, and never equal to texts.
TEST(ValueText, ShortAndLongFormsAgree) {
  std::vector<std::string> texts;
  for (size_t n = 0; n <= Value::kInlineText + 12; ++n) {
    std::string t;
    const char pattern[] = {'a', '\0', '~', '7'};
    for (size_t i = 0; i < n; ++i) t.push_back(pattern[i % 4]);
    texts.push_back(t);
    if (n > 0) texts.push_back(t.substr(0, n - 1) + "b");  // differs in the last byte only
  }
  Dict by_text;
  Dict by_bytes;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    std::string moved = t;
    const Value forms[] = {Value(t), Value(std::move(moved)), Value(std::string_view(t)),
                           detail::text_with_hash(t, detail::text_hash(t))};
    for (const Value& v : forms) {
      ASSERT_TRUE(v.is_text());
      EXPECT_EQ(v.as_text(), t);
      EXPECT_EQ(v.as_text().size(), t.size());
      EXPECT_EQ(v.as_text().c_str()[t.size()], '\0');
      EXPECT_EQ(v, forms[0]);
      EXPECT_EQ(v.hash(), forms[0].hash());
      EXPECT_EQ(detail::cached_text_hash(v), detail::text_hash(t));
      EXPECT_EQ(v.is_empty(), t.empty());
      EXPECT_EQ(v.repr(), text_repr(t));
      Value copy = v;
      Value moved_to = std::move(copy);
      EXPECT_EQ(moved_to, v);
      EXPECT_TRUE(copy.is_null());
    }
    EXPECT_NE(Value::bytes(t), forms[0]);
    std::string raw = t;
    std::replace(raw.begin(), raw.end(), '~', '\xff');
    const Value b = Value::bytes(raw);
    EXPECT_EQ(b.as_bytes(), raw);
    EXPECT_EQ(b.hash(), Value::bytes(std::string(raw)).hash());
    by_text.set(forms[i % 4], static_cast<int>(i));
    by_bytes.set(b, static_cast<int>(i));
  }
  ASSERT_EQ(by_text.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const Value* found = by_text.find(std::string_view(texts[i]));
    ASSERT_NE(found, nullptr) << text_repr(texts[i]);
    EXPECT_EQ(*found, Value(static_cast<int>(i)));
    EXPECT_EQ(by_text.find(Value(texts[i])), found);
    EXPECT_EQ(by_text.find(Value::bytes(texts[i])), nullptr);
    std::string raw = texts[i];
    std::replace(raw.begin(), raw.end(), '~', '\xff');
    EXPECT_EQ(*by_bytes.find(Value::bytes(raw)), Value(static_cast<int>(i)));
  }
  // Down to the scanned form (no index) and every remaining key still found both ways.
  for (size_t i = 0; i + 5 < texts.size(); ++i) EXPECT_TRUE(by_text.erase(Value(texts[i])));
  for (size_t i = texts.size() - 5; i < texts.size(); ++i) {
    EXPECT_EQ(*by_text.find(std::string_view(texts[i])), Value(static_cast<int>(i)));
  }
}

// as_text() reads as the std::string it used to return.
TEST(ValueText, TextViewWorksWhereAStringDid) {
  const Value shortv("ab");
  const Value longv(std::string(40, 'x'));
  const std::string joined = shortv.as_text() + "-" + longv.as_text().substr(0, 2) + '!' +
                             std::string("s") + shortv.as_text();
  EXPECT_EQ(joined, "ab-xx!sab");
  EXPECT_EQ("<" + shortv.as_text(), "<ab");
  const std::string& bound = shortv.as_text();  // a copy, as from any conversion
  EXPECT_EQ(bound, "ab");
  std::string assigned;
  assigned = longv.as_text();
  EXPECT_EQ(assigned.size(), 40u);
  EXPECT_TRUE(std::string("ab") == shortv.as_text());
  EXPECT_TRUE(shortv.as_text() < longv.as_text());
  const bool flag = true;
  EXPECT_EQ(std::string(flag ? "lit" : shortv.as_text()), "lit");
  // Of a temporary value, an owning copy: a view would go with the value.
  static_assert(std::is_same_v<decltype(Value("x").as_text()), std::string>);
  static_assert(std::is_same_v<decltype(shortv.as_text()), TextView>);
  EXPECT_EQ(Value(std::string(30, 'y')).as_text(), std::string(30, 'y'));
}

// Values shared by threads (as a compiled template's constants are) are copied and dropped by
// all of them at once; the boxes' counts must hold, and short texts are plain copies.
TEST(ValueThreads, SharedValuesCopiedConcurrently) {
  const Value shared = Value::list({Value("short"), Value(std::string(100, 'L')),
                                    Value(Dict{{"k", Value::list({1, "v"})}}),
                                    Value(Int::parse("123456789012345678901234567890"))});
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Value copy = shared;
        List items = copy.as_list();
        items.push_back(items[1]);
        EXPECT_EQ(items[0].as_text(), "short");
        EXPECT_EQ(items[4].as_text().size(), 100u);
        copy.mut_list().pop_back();  // unshares the copy, never the original
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(shared.as_list().size(), 4u);
}

TEST(ValueSet, MembershipSurvivesGrowthAndErasure) {
  Set s;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(s.insert(Value(i)));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(s.insert(Value(static_cast<double>(i))));
  for (int i = 0; i < 100; i += 2) EXPECT_TRUE(s.erase(Value(static_cast<double>(i))));
  EXPECT_EQ(s.size(), 50u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(s.contains(Value(i)), i % 2 == 1);
  EXPECT_EQ(s.items().front(), Value(1));
  EXPECT_TRUE(s.items().front().is_int());  // the first member object stays
}

// Short keys that differ only where two parts of the value's words could cancel out must still
// spread over the table: the same 7 bytes twice ("PPPPPP" + x + "Z" + x) once all hashed alike,
// and so would bytes whose bytes 6 to 13 zero a factor of the hash's first product (differing in
// their first six bytes only); a dict of such keys from outside input took quadratic time.
TEST(ValueHash, ShortKeysOfCancellingPartsSpread) {
  const std::string zeroing("\xdb\x28\xb4\xa0\xd1\x7e\x03\xe7", 8);
  const int n = 2000;
  std::set<uint32_t> texts, bytes;
  for (int i = 0; i < n; ++i) {
    char part[8];
    std::snprintf(part, sizeof part, "%07d", i);
    for (const std::string& k : {"PPPPPP" + std::string(part) + "Z" + part,
                                 "PPPPPP" + std::string(part) + "Z" + std::string(part, 6)}) {
      const Value v(k);
      texts.insert(detail::short_text_hash(detail::words_of(&v)));
    }
    const Value b = Value::bytes(std::string(part + 1, 6) + zeroing);
    bytes.insert(detail::short_text_hash(detail::words_of(&b)));
  }
  EXPECT_GT(texts.size(), static_cast<size_t>(2 * n - 8));
  EXPECT_GT(bytes.size(), static_cast<size_t>(n - 4));
}

TEST(ValueHash, UnhashableKindsAreTypeErrors) {
  Dict d;
  for (const Value& key :
       {Value::list({1}), Value::tuple({1, Value::list({})}), Value(Dict{}), Value(Set{})}) {
    try {
      d.set(key, 1);
      FAIL() << "accepted " << key.repr();
    } catch (const TypeError& e) {
      const std::string inner = key.is_tuple() ? "list" : key.type_name();
      EXPECT_EQ(std::string(e.what()), "unhashable type: '" + inner + "'");
    }
    EXPECT_THROW(d.find(key), TypeError);
    EXPECT_THROW(Set{}.contains(key), TypeError);
  }
}

struct Thing : Object {
  std::string type_name() const override { return "Thing"; }
};
struct Unhashable : Thing {
  bool hashable() const override { return false; }
};

TEST(ValueObject, IdentityDefaults) {
  auto a = std::make_shared<Thing>();
  const Value va(a);
  const Value vb(std::make_shared<Thing>());
  EXPECT_EQ(va, Value(a));
  EXPECT_NE(va, vb);
  EXPECT_EQ(va.type_name(), "Thing");
  EXPECT_FALSE(va.is_empty());
  EXPECT_EQ(va.object_as<Thing>(), a);
  const std::string r = va.repr();
  EXPECT_EQ(r.rfind("<Thing object at 0x", 0), 0u) << r;
  EXPECT_EQ(r.back(), '>');
  Dict d;
  d.set(va, 1);
  EXPECT_EQ(*d.find(Value(a)), Value(1));
  EXPECT_EQ(d.find(vb), nullptr);
  EXPECT_THROW(d.set(Value(std::make_shared<Unhashable>()), 1), TypeError);
  EXPECT_TRUE(Value(std::shared_ptr<Object>()).is_null());
}

TEST(ValueAccess, WrongKindIsATypeError) {
  EXPECT_THROW(Value("1").as_int(), TypeError);
  EXPECT_THROW(Value(true).as_int(), TypeError);  // bool is its own kind here
  EXPECT_THROW(Value(1).as_text(), TypeError);
  EXPECT_THROW(Value::bytes("x").as_text(), TypeError);
  EXPECT_THROW(Value("x").mut_list(), TypeError);
  EXPECT_THROW(Value("x").to_double(), TypeError);
  EXPECT_EQ(Value::tuple({1}).as_list().size(), 1u);
  EXPECT_EQ(Value(true).to_double(), 1.0);
}

TEST(ValueDepth, DeepNestingIsADepthError) {
  Value v = Value::list({});
  Value w = Value::list({});
  for (int i = 0; i < kMaxDepth + 5; ++i) {
    v = Value::list({v});
    w = Value::list({w});
  }
  EXPECT_THROW(v.repr(), DepthError);
  EXPECT_THROW((void)(v == w), DepthError);
  Value t = Value::tuple({});
  for (int i = 0; i < kMaxDepth + 5; ++i) t = Value::tuple({t});
  EXPECT_THROW(t.hash(), DepthError);
  EXPECT_THROW(t.hashable(), DepthError);
}

// A value nested far past any recursion limit (built by code, not read) is freed in a loop: the
// old recursive freeing ran out of stack here. Parts still shared elsewhere survive, and a host
// object that drops containers while it is being freed has them freed too.
TEST(ValueDepth, FreeingDeepValuesNeedsNoDeepStack) {
  struct Holder : Object {
    explicit Holder(Value held, int* freed) : held(std::move(held)), freed(freed) {}
    ~Holder() override { ++*freed; }
    std::string type_name() const override { return "Holder"; }
    Value held;
    int* freed;
  };
  constexpr int kDeep = 200000;
  int freed = 0;
  Value kept;
  {
    Value v = Value::list({"leaf"});
    for (int i = 0; i < kDeep; ++i) {
      switch (i % 4) {
        case 0:
          v = Value(Dict{{"child", v}, {"level", i}});
          break;
        case 1:
          v = Value::tuple({v, 1.5});
          break;
        case 2:
          v = Value(List{v, Value(Set{i})});
          break;
        default:
          v = Value(List{Value(std::make_shared<Holder>(Value::list({v, "x"}), &freed))});
          break;
      }
      if (i == kDeep / 2) kept = v;
    }
  }
  EXPECT_EQ(freed, kDeep / 4 - kDeep / 8);  // the holders above the kept part
  // The kept part is whole: walk it down to the leaf.
  const Value* at = &kept;
  int levels = 0;
  while (!at->is_text()) {
    if (at->is_dict()) {
      at = at->as_dict().find("child");
    } else if (at->is_object()) {
      at = &at->object_as<Holder>()->held.as_list()[0];
    } else {
      at = &at->as_list()[0];
    }
    ++levels;
  }
  EXPECT_EQ(*at, Value("leaf"));
  // A container per level, one more step through each holder, and the leaf's list.
  EXPECT_EQ(levels, (kDeep / 2 + 1) + kDeep / 8 + 1);
  kept = Value();
  EXPECT_EQ(freed, kDeep / 4);
}

}  // namespace
}  // namespace value
