#include "zelq_quelmor/parser/detail/scan.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "value/text.hpp"
#include "value/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where "##" starts among the 64 positions from p (bit i: p[i]), which reads p[64] too.
uint64_t cut_bits(const char* p) {
  uint64_t hash = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi8('#');
  for (int k = 0; k < 4; ++k) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    hash |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, v)))} << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) hash |= uint64_t{p[i] == '#'} << i;
#endif
  return hash & (hash >> 1 | uint64_t{p[64] == '#'} << 63);
}

// The cut bits of the 64 positions of s from `base`; the last ones are read from a copy padded
// with NUL, which starts no cut.
uint64_t cut_bits_at(std::string_view s, size_t base) {
  if (base + 65 <= s.size()) return cut_bits(s.data() + base);
  char padded[65] = {};
  std::memcpy(padded, s.data() + base, s.size() - base);
  return cut_bits(padded);
}

// The first line feed in s[from, end), or end. A heading line is short: one look at the 16
// bytes from `from` finds the end of most.
size_t line_end(std::string_view s, size_t from, size_t end) {
  if (from >= end) return end;
#if defined(__SSE2__)
  if (from + 16 <= s.size()) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const auto lf =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_set1_epi8('\n'))));
    if (lf != 0) return std::min(from + static_cast<size_t>(__builtin_ctz(lf)), end);
    if (end - from <= 16) return end;
    from += 16;
  }
#endif
  const void* hit = std::memchr(s.data() + from, '\n', end - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : end;
}

// s without its trailing white space; ASCII bytes are looked up, the rest left to text::rstrip.
std::string_view rstrip_fast(std::string_view s, const std::array<bool, 128>& space) {
  size_t n = s.size();
  while (n > 0) {
    const auto b = static_cast<unsigned char>(s[n - 1]);
    if (b >= 0x80) return value::text::rstrip(s.substr(0, n));
    if (!space[b]) break;
    --n;
  }
  return s.substr(0, n);
}

// Whether a heading, once lowered, holds `wanted` (lower case). A short ASCII heading is
// compared in place (it lowers byte by byte, into ASCII, which cannot hold a non-ASCII
// `wanted`); any other is lowered and searched by memmem, which stays linear on long ones.
// Byte containment is character containment in UTF-8.
class HeadingMatch {
 public:
  static constexpr size_t kShort = 64;

  explicit HeadingMatch(std::string_view wanted)
      : wanted_(wanted), ascii_(value::text::is_ascii(wanted)) {}

  bool operator()(std::string_view heading) const {
    if (wanted_.empty()) return true;
    if (heading.size() > kShort || !value::text::is_ascii(heading)) return lowered_holds(heading);
    return short_ascii(heading);
  }

  // For a heading known to be ASCII and at most kShort bytes long.
  bool short_ascii(std::string_view heading) const {
    const size_t m = wanted_.size();
    if (m == 0) return true;
    if (!ascii_ || heading.size() < m) return false;
    const char first = wanted_[0];
    for (size_t i = 0; i + m <= heading.size(); ++i) {
      if (value::text::ascii_lower(heading[i]) != first) continue;
      size_t k = 1;
      while (k < m && value::text::ascii_lower(heading[i + k]) == wanted_[k]) ++k;
      if (k == m) return true;
    }
    return false;
  }

 private:
  [[gnu::noinline]] bool lowered_holds(std::string_view heading) const {
    const std::string lowered = value::text::lower(heading);
    return ::memmem(lowered.data(), lowered.size(), wanted_.data(), wanted_.size()) != nullptr;
  }

  std::string_view wanted_;
  bool ascii_;
};

// The heading of the piece [from, end) when its line is ASCII and ends within the 16 bytes
// from `from`, as most do: its stripped [begin, stop) and the end of its line, from one look at
// those bytes (white space, line feeds and non-ASCII bytes as bit masks). False otherwise.
[[gnu::always_inline]] inline bool heading_in_block(std::string_view text, size_t from, size_t end,
                                                    size_t& begin, size_t& stop, size_t& eol) {
#if defined(__SSE2__)
  if (from + 16 > text.size() || from >= end) return false;
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
  // 0x09-0x0D and 0x1C-0x20, as ascii_space(): the byte less lo (wrapping), less span
  // (stopping at zero), is zero just for the bytes from lo to lo + span.
  const __m128i zero = _mm_setzero_si128();
  auto within = [&](char lo, char span) {
    return _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(a, _mm_set1_epi8(lo)), _mm_set1_epi8(span)),
                          zero);
  };
  const auto space =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(within(0x09, 4), within(0x1C, 4))));
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(a));
  const auto lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_set1_epi8('\n'))));
  const size_t room = std::min<size_t>(16, end - from);
  const unsigned in = (1u << room) - 1;
  const unsigned solid = ~space & in;
  if (solid == 0) return false;
  const auto first = static_cast<unsigned>(__builtin_ctz(solid));
  const unsigned lf_after = lf & in & (~0u << first);
  if (lf_after == 0 && end - from > 16) return false;
  const auto line_end =
      lf_after ? static_cast<unsigned>(__builtin_ctz(lf_after)) : static_cast<unsigned>(room);
  const unsigned line = (1u << line_end) - 1;
  if ((high & line) != 0) return false;
  begin = from + first;
  stop = from + static_cast<size_t>(32 - __builtin_clz(solid & line));
  eol = from + line_end;
  return true;
#else
  (void)text, (void)from, (void)end, (void)begin, (void)stop, (void)eol;
  return false;
#endif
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

// Each piece is looked at where it starts, never copied: its heading is the first line of its
// stripped form, whose start is already stripped, and its body is stripped once found.
std::optional<std::string_view> section_body(std::string_view text, std::string_view wanted) {
  const auto& space = ascii_space();
  const HeadingMatch matches(wanted);
  const size_t n = text.size();
  std::optional<std::string_view> body;
  // Positions here are in range: no substr and its check.
  auto part = [&](size_t from, size_t to) {
    return std::string_view(text.data() + from, to - from);
  };
  // Whether the piece [from, end) is the one wanted, its body then in `body`.
  auto found = [&](size_t from, size_t end) __attribute__((always_inline)) {
    size_t begin, stop, eol;
    if (heading_in_block(text, from, end, begin, stop, eol)) {
      if (!matches.short_ascii(part(begin, stop))) return false;
    } else {
      // A cut ("#") stops the white space, so the piece's end needs no test.
      begin = from;
      while (begin < n && static_cast<unsigned char>(text[begin]) < 0x80 &&
             space[static_cast<unsigned char>(text[begin])]) {
        ++begin;
      }
      if (begin < end && static_cast<unsigned char>(text[begin]) >= 0x80) {
        begin = end - value::text::lstrip(part(begin, end)).size();
      }
      eol = line_end(text, begin, end);
      if (!matches(rstrip_fast(part(begin, eol), space))) return false;
    }
    body = eol == end ? std::string_view() : value::text::strip(part(eol + 1, end));
    return true;
  };
  // The cuts of 64 positions at a time, taken in order; one that starts inside the cut before
  // it ("###") is none, as the split resumes after a cut.
  size_t from = 0;
  for (size_t base = 0; base < n; base += 64) {
    for (uint64_t bits = cut_bits_at(text, base); bits != 0; bits &= bits - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctzll(bits));
      if (at < from) continue;
      if (found(from, at)) return body;
      from = at + 2;
    }
  }
  if (found(from, n)) return body;
  return std::nullopt;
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
