// Backslash escapes of Python string literals and Unicode character names, read in one place
// for the literal reader and for the template engine's string literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace value::escape {

enum class Mode : uint8_t {
  // A text literal of Python source, as ast.literal_eval reads it. The backslash before a
  // character that starts no escape stays, and that character is left to the caller (which
  // checks its UTF-8). A \N{...} name ends within 129 characters and on its line: the reader
  // decodes as it scans, before it knows where the literal ends.
  Text,
  // A bytes literal: \x and octal escapes give bytes; \u, \U and \N are no escapes there.
  Bytes,
  // Jinja2's reading of its string literals: the body encoded to ASCII with backslashreplace,
  // then decoded with Python's unicode-escape codec. So a backslash before a non-ASCII
  // character keeps that character spelled out (\xe9, \u20ac, \U0001f600), and a \N{...} name
  // runs to the first '}' of the body.
  UnicodeEscape,
};

struct Decoded {
  size_t end = 0;               // the index after the escape
  const char* fault = nullptr;  // Python's message for a malformed escape ("truncated \xXX escape")
  bool surrogate = false;       // \u or \U named a lone surrogate: UTF-8 cannot hold it, so
                                // nothing was appended
};

Decoded decode_other(std::string_view s, size_t i, std::string& out, Mode mode);

// Decodes the escape whose backslash is at s[i] (some character follows it) and appends the
// character it stands for to out. A backslash before a line feed stands for nothing. The
// common escapes of data are taken inline; decode_other() has the rest.
[[gnu::always_inline]] inline Decoded decode(std::string_view s, size_t i, std::string& out,
                                             Mode mode) {
  const char c = s[i + 1];
  switch (c) {
    case 'n':
      out += '\n';
      return Decoded{i + 2};
    case '\n':
      return Decoded{i + 2};
    case '\\':
    case '\'':
    case '"':
      out += c;
      return Decoded{i + 2};
    default:
      return decode_other(s, i, out, mode);
  }
}

// The code point of \N{name} as Python 3.11 resolves it: names and aliases without regard to
// case, Hangul syllables with upper-case jamo, unified ideographs with four or five upper-case
// hex digits, no named sequences, nothing newer than Unicode 14.0.
std::optional<char32_t> code_point_named(std::string_view name);

}  // namespace value::escape
