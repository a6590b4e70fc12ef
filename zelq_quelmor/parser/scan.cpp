#include "zelq_quelmor/parser/detail/scan.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "value/text.hpp"
#include "value/utf8.hpp"

namespace zelq_quelmor::scan {
namespace {

constexpr std::string_view kFence = "```";

// The ASCII part of the white-space set, looked up once; other characters are decoded.
const std::array<bool, 128>& ascii_space() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = value::text::is_space(c);
    return t;
  }();
  return table;
}

// Advances i past the character at s[i]; true when it is white space.
bool step_is_space(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return ascii_space()[b];
  }
  return value::text::is_space(value::utf8::next(s, i));
}

// The first white-space character at or after `from`, as [begin, end of the whole run).
std::optional<Span> space_run(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    size_t at = i;
    if (step_is_space(s, i)) {
      size_t end = i;
      while (end < s.size()) {
        size_t next = end;
        if (!step_is_space(s, next)) break;
        end = next;
      }
      return Span{at, end};
    }
  }
  return std::nullopt;
}

}  // namespace

// memchr to each candidate first byte, then a compare: string_view::find steps byte by byte.
// Linear for the short fixed needles used here.
size_t find(std::string_view s, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
  while (from < s.size() && needle.size() <= s.size() - from) {
    const void* hit = std::memchr(s.data() + from, needle[0], s.size() - from - needle.size() + 1);
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (std::memcmp(s.data() + at + 1, needle.data() + 1, needle.size() - 1) == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// memrchr: string_view::rfind steps byte by byte.
size_t rfind(std::string_view s, char c, size_t at) {
  if (s.empty()) return std::string_view::npos;
  size_t n = std::min(at, s.size() - 1) + 1;
  const void* hit = ::memrchr(s.data(), c, n);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data())
             : std::string_view::npos;
}

// The lazy ".*?" stops at the first white space after the opening; the lazy "(.*?)" then ends
// at the first fence after it. Backtracking could only pick a later white space, whose fence
// search is a suffix of this one, so no other start can succeed where this one fails.
std::optional<size_t> fenced_block_end(std::string_view text) {
  auto ws = space_run(text, kFence.size());
  if (!ws) return std::nullopt;
  size_t close = find(text, kFence, ws->end);
  if (close == std::string_view::npos) return std::nullopt;
  return close + kFence.size();
}

// Only the first opening needs trying: a later opening has its white space and its closing
// fence no earlier than the first one's, so it fails whenever the first fails.
std::optional<Span> code_body(std::string_view text, std::string_view code_type) {
  size_t open = 0;
  for (;; ++open) {
    open = find(text, kFence, open);
    if (open == std::string_view::npos) return std::nullopt;
    if (text.substr(open + kFence.size()).starts_with(code_type)) break;
  }
  auto ws = space_run(text, open + kFence.size() + code_type.size());
  if (!ws) return std::nullopt;
  size_t close = find(text, kFence, ws->end);
  if (close == std::string_view::npos) return std::nullopt;
  return Span{ws->end, close};
}

// Greedy ".*" runs make the group end at the last "]" and, with the assignment group taken,
// begin at the last "[" before it; the group is taken whenever some "=" precedes that "[".
// Without it the list must begin the match, which the search first finds at the first "[".
std::optional<Span> list_capture(std::string_view text) {
  size_t last_close = rfind(text, ']');
  if (last_close == std::string_view::npos || last_close == 0) return std::nullopt;
  size_t last_open = rfind(text, '[', last_close - 1);
  if (last_open == std::string_view::npos) return std::nullopt;
  size_t eq = text.find('=');
  size_t begin = eq < last_open ? last_open : text.find('[');
  return Span{begin, last_close + 1};
}

std::optional<Span> outer_brackets(std::string_view text) {
  size_t open = text.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = rfind(text, ']');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return Span{open, close + 1};
}

// A link that meets "\n" before ")" fails, and so does every later one before that "\n":
// the search resumes after it.
std::optional<Span> image_link(std::string_view text) {
  constexpr std::string_view kOpen = "![Image](";
  size_t from = 0;
  for (;;) {
    size_t open = find(text, kOpen, from);
    if (open == std::string_view::npos) return std::nullopt;
    size_t begin = open + kOpen.size();
    // A plain loop: find_first_of calls memchr once per character.
    size_t stop = begin;
    while (stop < text.size() && text[stop] != ')' && text[stop] != '\n') ++stop;
    if (stop == text.size()) return std::nullopt;
    if (text[stop] == ')') return Span{begin, stop};
    from = stop + 1;
  }
}

}  // namespace zelq_quelmor::scan
