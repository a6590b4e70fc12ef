// Values and containers whose allocations fail part way through a change or a build: the change
// is refused with std::bad_alloc, what was there stays as it was and what was half built is freed.
// This program replaces the global allocation functions (a pass-through to malloc until a test
// arms a failure), so it runs on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "value/json.hpp"
#include "value/value.hpp"

namespace {
// Allocations left before the one that fails; negative: none fails.
thread_local long t_fail_after = -1;

void* allocate(size_t n) {
  if (t_fail_after == 0) {
    t_fail_after = -1;
    throw std::bad_alloc();
  }
  if (t_fail_after > 0) --t_fail_after;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) {
  return allocate(n);
}
void* operator new[](size_t n) {
  return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace value {
namespace {

Value key(int i) {
  return Value("k" + std::to_string(i));
}

// Keys 0..n-1 with values 0..n-1, in order, each found.
void expect_keys(const Dict& d, int n) {
  ASSERT_EQ(d.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(d.entries()[static_cast<size_t>(i)].first, key(i));
    const Value* v = d.find(key(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, Value(i));
  }
}

// 31 keys fill the table built past the linear limit, with room in the entries for a 32nd:
// adding it allocates only the grown table. Erasing one allocates only the table rebuilt.
TEST(AllocFail, DictUnchangedWhenItsTableCannotBeMade) {
  Dict d;
  for (int i = 0; i < 31; ++i) d.set(key(i), i);
  ASSERT_GT(d.entries().capacity(), d.size());
  t_fail_after = 0;
  EXPECT_THROW(d.set(key(31), 31), std::bad_alloc);
  expect_keys(d, 31);
  t_fail_after = 0;
  EXPECT_THROW(d[key(31)], std::bad_alloc);
  expect_keys(d, 31);
  t_fail_after = 0;
  EXPECT_THROW(d.erase(key(3)), std::bad_alloc);
  expect_keys(d, 31);
  // It goes on as usual afterwards.
  for (int i = 31; i < 100; ++i) d.set(key(i), i);
  expect_keys(d, 100);
  EXPECT_TRUE(d.erase(key(99)));
  expect_keys(d, 99);
}

TEST(AllocFail, SetUnchangedWhenItsTableCannotBeMade) {
  Set s;
  for (int i = 0; i < 31; ++i) s.insert(key(i));
  ASSERT_GT(s.items().capacity(), s.size());
  t_fail_after = 0;
  EXPECT_THROW(s.insert(key(31)), std::bad_alloc);
  t_fail_after = 0;
  EXPECT_THROW(s.erase(key(3)), std::bad_alloc);
  ASSERT_EQ(s.size(), 31u);
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(s.items()[static_cast<size_t>(i)], key(i));
    EXPECT_TRUE(s.contains(key(i))) << i;
  }
  EXPECT_FALSE(s.contains(key(31)));
  for (int i = 31; i < 100; ++i) EXPECT_TRUE(s.insert(key(i)));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(s.contains(key(i))) << i;
}

// Reading documents with each allocation failing in turn: the read is refused with bad_alloc and
// frees what it had built (containers half gathered, boxes being made), or reads the whole
// document; a read after it reads as usual.
TEST(AllocFail, JsonReadFailingAtEachAllocation) {
  std::string members;
  for (int i = 0; i < 12; ++i) {
    members += (i > 0 ? ", " : "") + std::string("\"k") + std::to_string(i) + "\": [" +
               std::to_string(i) + ", \"" + std::string(static_cast<size_t>(3 * i), 'x') +
               "\", {\"a\": 1, \"a_name_longer_than_short_" + std::to_string(i) + "\": []}]";
  }
  for (const std::string& doc :
       {"{" + members + "}", "{" + members + ", \"k3\": 0}",
        std::string("[[[1, {\"a\": [2]}], \"") + std::string(40, 'y') + "\"], {\"b\": {}}]"}) {
    const std::string want = json::dump(json::parse(doc));
    bool whole = false;
    for (long k = 0; !whole && k < 10000; ++k) {
      t_fail_after = k;
      try {
        const Value v = json::parse(doc);
        whole = true;
        EXPECT_EQ(json::dump(v), want);
      } catch (const std::bad_alloc&) {
      }
      t_fail_after = -1;
      EXPECT_EQ(json::dump(json::parse(doc)), want) << k;
    }
    EXPECT_TRUE(whole);
  }
}

}  // namespace
}  // namespace value
