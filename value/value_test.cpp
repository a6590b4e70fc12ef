#include "value/value.hpp"

#include <gtest/gtest.h>

namespace value {
namespace {

TEST(ValueCopy, CopiesAreIndependentAfterAWrite) {
  Value a = Value::list({1, "x", Value(Dict{{"k", 2}})});
  Value b = a;
  EXPECT_EQ(&a.as_list(), &b.as_list());  // shared until written
  b.mut_list().push_back(3);
  b.mut_list()[2].mut_dict().set("k", 9);
  EXPECT_EQ(a.as_list().size(), 3u);
  EXPECT_EQ(*a.as_list()[2].as_dict().find("k"), Value(2));
  EXPECT_EQ(*b.as_list()[2].as_dict().find("k"), Value(9));
}

TEST(ValueLayout, SmallAndAllocationFree) {
  EXPECT_LE(sizeof(Value), 24u);
  Value v = Int::parse("123456789012345678901234567890");
  Value w = v;
  EXPECT_EQ(w.as_int(), v.as_int());
  EXPECT_FALSE(w.as_int().fits_int64());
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

TEST(ValueDepth, DeepNestingIsADepthError) {
  Value v = Value::list({});
  for (int i = 0; i < kMaxDepth + 5; ++i) v = Value::list({v});
  EXPECT_THROW(v.repr(), DepthError);
  EXPECT_THROW((void)(v == v.as_list()[0]), DepthError);
  Value t = Value::tuple({});
  for (int i = 0; i < kMaxDepth + 5; ++i) t = Value::tuple({t});
  EXPECT_THROW(t.hash(), DepthError);
}

}  // namespace
}  // namespace value
