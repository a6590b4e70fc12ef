// Test helper: reads the golden files of the value module's oracle, which are JSON arrays of
// rows, each row an array of strings or integers (kept as their text).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "value/testing/golden.hpp"
#include "value/utf8.hpp"

namespace value::testing {

using Row = std::vector<std::string>;

// One forward pass with the cursor i, which the lambdas below share. It takes just the shape the
// oracle writes and is no general JSON reader; a character other than the bracket that expect
// wants throws std::runtime_error.
inline std::vector<Row> read_golden_rows(const std::string& name) {
  const std::string s = read_source("value/golden/" + name);
  size_t i = 0;
  // Commas count as blanks, so the loops below need no separate step between items or rows.
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == ',')) ++i;
  };
  auto expect = [&](char c) {
    skip();
    if (i >= s.size() || s[i] != c) throw std::runtime_error("golden file " + name + " malformed");
    ++i;
  };
  auto hex4 = [&] {
    const unsigned v = static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16));
    i += 4;
    return v;
  };
  std::vector<Row> rows;
  expect('[');
  for (skip(); s[i] != ']'; skip()) {
    expect('[');
    Row row;
    for (skip(); s[i] != ']'; skip()) {
      std::string item;
      // A bare item is copied as written up to the comma or bracket, so -12 becomes the text
      // "-12".
      if (s[i] != '"') {
        while (s[i] != ',' && s[i] != ']') item.push_back(s[i++]);
        row.push_back(item);
        continue;
      }
      ++i;
      while (s[i] != '"') {
        if (s[i] != '\\') {
          item.push_back(s[i++]);
          continue;
        }
        const char e = s[i + 1];
        // Past the backslash and the letter, so that hex4 starts at the first digit.
        i += 2;
        switch (e) {
          case 'n':
            item.push_back('\n');
            break;
          case 'r':
            item.push_back('\r');
            break;
          case 't':
            item.push_back('\t');
            break;
          case 'b':
            item.push_back('\b');
            break;
          case 'f':
            item.push_back('\f');
            break;
          case 'u': {
            char32_t cp = hex4();
            // Code points above U+FFFF come as two escapes: D83D then DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
              i += 2;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
            }
            utf8::append(item, cp);
            break;
          }
          default:
            // A quote, backslash or slash stands for itself.
            item.push_back(e);
            break;
        }
      }
      ++i;
      row.push_back(item);
    }
    ++i;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace value::testing
