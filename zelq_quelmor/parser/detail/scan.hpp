// Linear scans that give exactly what the answer patterns give under Python's `re` (search
// semantics, lazy "*?", "\s" as the white-space set of value::text::is_space), without
// backtracking. Positions are byte offsets into UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelq_quelmor::scan {

struct Span {
  size_t begin = 0;
  size_t end = 0;  // one past the last byte
  std::string_view of(std::string_view s) const { return s.substr(begin, end - begin); }
};

// s.find(needle, from), skipping to candidates with memchr.
size_t find(std::string_view s, std::string_view needle, size_t from = 0);
// The last `c` at or before `at`, by memrchr (string_view::rfind steps byte by byte).
size_t rfind(std::string_view s, char c, size_t at = std::string_view::npos);

// "```.*?\s+(.*?)```" (dot matching line breaks) on a text that begins with "```": the end of
// the whole match, which always starts at 0.
std::optional<size_t> fenced_block_end(std::string_view text);

// "```" + literal(code_type) + ".*?\s+(.*?)```" (dot matching line breaks): group 1.
std::optional<Span> code_body(std::string_view text, std::string_view code_type);

// "\s*(.*=.*)?(\[.*\])" (dot matching line breaks): group 2. A match ends at the last "]";
// it begins at the last "[" before that "]" when an "=" stands before that "[", and at the
// first "[" otherwise.
std::optional<Span> list_capture(std::string_view text);

// The first "[" to the last "]" after it.
std::optional<Span> outer_brackets(std::string_view text);

// What Python's
//   for piece in text.split("##"):
//       lines = piece.strip().split("\n")
//       if wanted in lines[0].strip().lower(): return "\n".join(lines[1:]).strip()
// returns, `wanted` being lower case already: the body of the first piece whose heading holds
// it (empty for a piece of one line), or none.
std::optional<std::string_view> section_body(std::string_view text, std::string_view wanted);

// "!\[Image\]\((.*?)\)" (dot stopping at "\n" only, as Python's does): group 1.
std::optional<Span> image_link(std::string_view text);

}  // namespace zelq_quelmor::scan
