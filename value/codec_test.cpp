#include "value/codec.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <set>

namespace value {
namespace {

// The test vectors of RFC 4648, section 10.
TEST(Base64, StandardVectorsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text), raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string text = base64_encode(all);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64_decode(text), all);
}

TEST(Base64, MalformedInputIsInvalid) {
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm=v", "Zm9v\n", "====", "Zg-_"}) {
    EXPECT_THROW(base64_decode(bad), InvalidValue) << bad;
  }
}

TEST(Uuid4, RandomVersion4TextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-');
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[k])) && !std::isupper(u[k])) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomInt, StaysInTheInclusiveRangeAndReachesBothEnds) {
  struct Case {
    Int lo, hi;
  };
  const Int two63 = Int::shift_left(Int(1), Int(63));
  const Int two100 = Int::shift_left(Int(1), Int(100));
  const Case cases[] = {{Int(5), Int(5)},         {Int(-3), Int(3)}, {Int(1), two63},
                        {-two63, two63 - Int(1)}, {Int(0), two100},  {-two100, -two100 + Int(1)}};
  for (const auto& c : cases) {
    for (int i = 0; i < 500; ++i) {
      const Int r = random_int(c.lo, c.hi);
      ASSERT_TRUE(c.lo <= r && r <= c.hi) << r.to_string();
    }
  }
  std::set<int64_t> small;
  for (int i = 0; i < 500; ++i) small.insert(random_int(Int(-3), Int(3)).to_int64());
  EXPECT_EQ(small.size(), 7u);  // each of the 7 values has (6/7)^500 odds of never showing
  EXPECT_EQ(random_int(Int(7), Int(7)), Int(7));
  EXPECT_THROW(random_int(Int(2), Int(1)), InvalidValue);
}

// The 64-bit form: its span is taken as an unsigned word, so the widest range (whose span does
// not fit a signed one) and ranges across zero are where a wrong sum or span would show.
TEST(RandomInt, SixtyFourBitBoundsStayInRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t lo, hi;
  };
  const Case cases[] = {{5, 5},           {-3, 3},    {kMin, kMax}, {kMin, kMin + 1},
                        {kMax - 1, kMax}, {kMin, -1}, {0, kMax}};
  for (const auto& c : cases) {
    for (int i = 0; i < 500; ++i) {
      const int64_t r = random_int(c.lo, c.hi);
      ASSERT_TRUE(c.lo <= r && r <= c.hi) << r;
    }
  }
  std::set<int64_t> small;
  int negative = 0;
  for (int i = 0; i < 500; ++i) {
    small.insert(random_int(int64_t{-3}, int64_t{3}));
    negative += random_int(kMin, kMax) < 0;
  }
  EXPECT_EQ(small.size(), 7u);
  EXPECT_NEAR(negative, 250, 80);  // over 7 standard deviations
  EXPECT_THROW(random_int(int64_t{2}, int64_t{1}), InvalidValue);
}

// Half of [1, 2**63] lies above 2**62, and a quarter of [0, 2**100] above 3 * 2**98: a draw that
// lost bits or favoured small values shows here.
TEST(RandomInt, UniformOverWideRanges) {
  const Int two62 = Int::shift_left(Int(1), Int(62));
  const Int two63 = Int::shift_left(Int(1), Int(63));
  const Int two100 = Int::shift_left(Int(1), Int(100));
  const Int three98 = Int(3) * Int::shift_left(Int(1), Int(98));
  int high63 = 0;
  int high100 = 0;
  bool odd = false;
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    high63 += random_int(Int(1), two63) > two62;
    const Int r = random_int(Int(0), two100);
    high100 += r > three98;
    odd = odd || (r & Int(1)) == Int(1);
  }
  EXPECT_NEAR(high63, n / 2, 200);  // more than 6 standard deviations
  EXPECT_NEAR(high100, n / 4, 200);
  EXPECT_TRUE(odd);
}

}  // namespace
}  // namespace value
