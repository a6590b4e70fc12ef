// UTF-8 decoding and encoding. Texts are UTF-8 std::strings; lengths and slices count code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace value::utf8 {

// Decodes the code point at s[i] and advances i. Invalid input throws UnicodeError.
char32_t next(std::string_view s, size_t& i);
// As next(), for text nobody has checked: a byte that starts no valid sequence reads as the
// code point of its own value, one byte long.
char32_t next_lenient(std::string_view s, size_t& i);
void append(std::string& out, char32_t cp);  // UnicodeError for a surrogate or > U+10FFFF
bool valid(std::string_view s);
void check(std::string_view s);     // throws UnicodeError naming the byte offset
size_t length(std::string_view s);  // in code points
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);

}  // namespace value::utf8
