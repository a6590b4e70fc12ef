#include "value/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "value/error.hpp"
#include "value/testing/golden_rows.hpp"

namespace value {
namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Every row: the decoded code points, or Python's error message for the first fault.
TEST(Utf8Golden, DecodesAndRejectsAsPython) {
  const auto rows = testing::read_golden_rows("utf8_decode.json");
  ASSERT_FALSE(rows.empty());
  int failures = 0;
  for (const auto& row : rows) {
    const std::string bytes = unhex(row[0]);
    std::string got;
    try {
      utf8::check(bytes);
      for (const char32_t cp : utf8::decode(bytes)) {
        char buf[12];
        std::snprintf(buf, sizeof buf, got.empty() ? "%x" : " %x", static_cast<unsigned>(cp));
        got += buf;
      }
      if (!utf8::valid(bytes)) got = "valid() disagrees";
      if (utf8::length(bytes) != utf8::decode(bytes).size()) got = "length() disagrees";
      if (utf8::encode(utf8::decode(bytes)) != bytes) got = "encode() does not round-trip";
    } catch (const UnicodeError& e) {
      got = std::string("!") + e.what();
      if (utf8::valid(bytes)) got = "valid() disagrees";
      try {
        utf8::decode(bytes);
        got = "decode() accepted";
      } catch (const UnicodeError&) {
      }
    }
    if (got != row[1] && ++failures <= 15) {
      ADD_FAILURE() << row[0] << "\n  want " << row[1] << "\n  got  " << got;
    }
  }
  EXPECT_EQ(failures, 0);
}

// The template lexer reads text nobody checked: a bad byte must cost one byte, so that the
// ASCII after it (a closing brace, a quote) is still seen.
TEST(Utf8Lenient, ReadsABadByteAsItselfAndGoesOn) {
  struct Case {
    std::string bytes;
    std::u32string want;
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001f600"},
      {"\xc3}", {0xC3, '}'}},                // truncated two-byte sequence
      {"\xe2\x82'", {0xE2, 0x82, '\''}},     // truncated three-byte sequence
      {"\xff\xc0\x80", {0xFF, 0xC0, 0x80}},  // no start byte, overlong form
      {"\xed\xa0\x80", {0xED, 0xA0, 0x80}},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (size_t i = 0; i < c.bytes.size();) got.push_back(utf8::next_lenient(c.bytes, i));
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Encode, RefusesWhatATextCannotHold) {
  for (const char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    EXPECT_THROW(utf8::append(out, cp), UnicodeError) << std::hex << static_cast<unsigned>(cp);
    EXPECT_TRUE(out.empty());
  }
  std::string out;
  for (const char32_t cp :
       {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
        char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    utf8::append(out, cp);
  }
  EXPECT_EQ(utf8::length(out), 8u);
  EXPECT_EQ(utf8::decode(out),
            std::u32string({0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}));
}

}  // namespace
}  // namespace value
