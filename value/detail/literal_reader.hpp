// The literal reader's one class, whose work is split by job: literal.cpp holds the entry and
// the errors, literal_fast.cpp the fast path for pure data, literal_lexer.cpp the tokenizer and
// literal_grammar.cpp the expression grammar and the building of values.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "value/error.hpp"
#include "value/escape.hpp"
#include "value/utf8.hpp"
#include "value/value.hpp"

namespace value::detail::literal {

// Python's tokenizer refuses the 201st open bracket.
constexpr int kMaxParens = 200;
// Recursion that brackets do not bound (unary chains, `**` chains, nested lambdas and
// conditionals). Nothing this deep can be a literal; the limit only keeps the stack safe.
constexpr int kMaxRecursion = 2000;

constexpr uint32_t op(const char* s) {
  uint32_t v = 0;
  for (int i = 0; s[i] != 0; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

// Python's keywords, in the order of the tokenizer's table of their spellings.
enum class Kw : uint8_t {
  NotKeyword,
  False,
  None,
  True,
  And,
  As,
  Assert,
  Async,
  Await,
  Break,
  Class,
  Continue,
  Def,
  Del,
  Elif,
  Else,
  Except,
  Finally,
  For,
  From,
  Global,
  If,
  Import,
  In,
  Is,
  Lambda,
  Nonlocal,
  Not,
  Or,
  Pass,
  Raise,
  Return,
  Try,
  While,
  With,
  Yield,
};
inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
inline bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(int c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline bool ident_start(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
inline bool ident_char(int c) {
  return ident_start(c) || is_digit(c);
}
// A syntax error found by the tokenizer (rather than the parser).
class LexFault : public InvalidValue {
 public:
  explicit LexFault(const std::string& m) : InvalidValue(m, "SyntaxError") {}
};

struct Pos {
  size_t off = 0;
  size_t line_start = 0;
  uint32_t line = 1;
};

enum class T : uint8_t { End, Newline, Name, Number, String, Op };

// Number and node flags. Unscoped on purpose: they combine with | and & into a uint16_t.
enum NodeFlag : uint16_t {
  kNum = 1 << 0,        // a number constant: int, float or imaginary (not bool)
  kReal = 1 << 1,       // its value is an int or a float
  kImag = 1 << 2,       // its value is complex
  kSigned = 1 << 3,     // a unary + or - applied to a number constant
  kUnarySign = 1 << 4,  // a unary + or - (its fail, if any, points at the operand)
  kBareName = 1 << 5,   // a plain name, not in parentheses
  kSetName = 1 << 6,    // the name `set`
  kStarred = 1 << 7,
  kTarget = 1 << 8,  // an attribute or subscript: assignable
};

struct Token {
  T type = T::End;
  Pos pos;
  uint32_t op = 0;         // for T::Op
  Kw kw = Kw::NotKeyword;  // for T::Name
  std::string_view name;
  // T::Number
  Value num;
  uint16_t num_flags = 0;
  // T::String
  std::string text;
  bool bytes = false;
  bool fstring = false;
  bool surrogate = false;  // holds a lone surrogate, which UTF-8 cannot
};

enum class Problem : uint8_t { Malformed, Unhashable, Surrogate, Complex, Ellipsis };

struct Issue {
  Problem kind;
  Pos pos;
  bool has_pos = true;
  std::string what;
};

struct Node {
  Value v;
  Pos pos;        // where Python places the node
  Pos start;      // its first token, parentheses included
  int fail = -1;  // first problem Python raises for this subtree
  int cant = -1;  // first value Python holds but we cannot
  uint16_t flags = 0;
  const char* what = "a value";
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s), n_(s.size()) {}

  Value run();

  // Pure data (constants, signed numbers, containers, with white space and comments inside
  // brackets) read straight into values, without parse nodes. On anything else, or any fault,
  // it gives up and the caller reads the text again with the full grammar, which decides.
  bool fast(Value& out);

 private:
  // ---------------------------------------------------------------- the fast path for data

  // Data mostly has one space or none between tokens: that much is taken inline.
  [[gnu::always_inline]] void fast_space(bool in_brackets) {
    int c = cur();
    if (c == ' ') c = at(++p_);
    if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '#') fast_space_rest(in_brackets);
  }

  void fast_space_rest(bool in_brackets);

  // The rest of the text is an optional comment and line feeds.
  bool fast_at_end() const;

  Value give_up() {
    gave_up_ = true;
    return Value();
  }

  // One value of pure data; sets gave_up_ (and returns None) on anything else.
  Value fast_value(int level);

  Value fast_number();

  Value fast_string(size_t quote_at, bool raw, bool bytes, int level);

  // A single-quoted text (p_ at its quote) without escapes or line breaks, the common case in
  // data: its contents straight from the source, p_ after it. False, p_ unmoved, otherwise.
  bool plain_text(std::string_view& out);

  // Whether another string literal follows (p_ just after one); the full grammar joins them.
  bool adjacent_literal(int level);

  // A dict key (or the first member of a set). Keys recur (every dict of a list has the same
  // ones), so recent plain text keys are kept and shared, hash included.
  Value fast_key(int level);
  static constexpr size_t kKeyMemo = 64;
  Value key_memo_[kKeyMemo];
  std::vector<Dict::Entry> pending_;  // entries of the dicts being read, innermost last

  // ---------------------------------------------------------------- errors and positions

  std::string where(const Pos& p) const;

  [[noreturn]] void syntax_error(const Pos& p, const std::string& msg) const;

  [[noreturn]] void raise(const Issue& is) const;

  int issue(Problem k, const Pos& p, std::string what = {}, bool has_pos = true);

  // A node that Python's conversion refuses.
  Node malformed(const Pos& pos, const Pos& start, const char* what);

  // Python's conversion refusing node `x` itself (not something inside it).
  int refuse(const Node& x);

  Pos here() const { return Pos{p_, line_start_, line_}; }

  struct Guard {
    explicit Guard(Reader* r) : r_(r) {
      if (++r_->depth_ > kMaxRecursion) {
        throw DepthError("literal nested too deeply (more than " + std::to_string(kMaxRecursion) +
                         " levels)" + r_->where(r_->tok_.pos));
      }
    }
    ~Guard() { --r_->depth_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Reader* r_;
  };

  // ---------------------------------------------------------------- tokenizer

  int cur() const { return p_ < n_ ? static_cast<unsigned char>(s_[p_]) : -1; }
  int at(size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : -1; }

  void newline_at(size_t i) {  // s_[i] is a line feed
    ++line_;
    line_start_ = i + 1;
  }

  void next();

  // Operators of two or three characters, longest match first; leaves tok_.op 0 for none.
  void lex_compound_op(int c0, int c1, int c2);

  void lex_op();

  void lex_name();

  void check_identifier(size_t st, size_t en) const;

  // Python's check after a number: letters may follow only where a keyword that can follow a
  // number starts ("1if x else 2" is valid, with a warning).
  void end_of_number(const char* kind);

  void decimal_tail();

  void lex_number();

  // The digits of the number read from `from`, without underscores.
  std::string_view number_text(size_t from);

  [[noreturn]] void leading_zero_error(const Pos& p) const;

  void set_int(int base, size_t from);

  void set_float(size_t from);

  // A string token from the opening quote at `q`; decodes escapes as it scans.
  void lex_string(size_t q, bool raw, bool bytes, bool fmt);

  // Decodes the escape whose backslash is at s_[i]; returns the index after it.
  size_t escape(size_t i, const Pos& start, std::string& out, bool bytes) {
    if (at(i + 1) == '\n') newline_at(i + 1);
    const escape::Decoded d =
        escape::decode(s_, i, out, bytes ? escape::Mode::Bytes : escape::Mode::Text);
    if (d.fault != nullptr) {
      syntax_error(start, std::string(bytes ? "(value error) " : "(unicode error) ") + d.fault);
    }
    if (d.surrogate) tok_.surrogate = true;
    return d.end;
  }

  // An operator spelled in the source of this file, encoded at compile time.
  struct Op {
    consteval Op(const char* s) : v(op(s)) {}  // NOLINT: implicit on purpose
    explicit Op(uint32_t code) : v(code) {}
    uint32_t v;
  };
  // Steps over the UTF-8 sequence at s_[i] (UnicodeError when it is not one).
  size_t skip_sequence(size_t i) const {
    auto lead = static_cast<unsigned char>(s_[i]);
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < n_ &&
        (static_cast<unsigned char>(s_[i + 1]) & 0xC0) == 0x80) {
      return i + 2;  // a two-byte sequence: always valid
    }
    utf8::next(s_, i);
    return i;
  }

  // Skips a comment up to its line feed, checking its UTF-8.
  size_t skip_comment(size_t i) const {
    while (i < n_ && s_[i] != '\n') {
      i = static_cast<unsigned char>(s_[i]) < 0x80 ? i + 1 : skip_sequence(i);
    }
    return i;
  }

  // The first position at or after i holding the quote, a backslash or a line feed (n_ when
  // none), eight bytes at a time. Other bytes of a text are checked as UTF-8 on the way; the
  // caller refuses non-ASCII in bytes.
  size_t plain_run(size_t i, char quote, bool bytes) const {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto has = [](uint64_t w, uint64_t pattern) {
      uint64_t x = w ^ pattern;
      return (x - kOnes) & ~x & kHigh;
    };
#if defined(__SSE2__)
    const __m128i vq = _mm_set1_epi8(quote), vb = _mm_set1_epi8('\\'), vn = _mm_set1_epi8('\n');
    while (i + 16 <= n_) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
      auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, vq), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vn))));
      auto high = bytes ? 0u : static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high != 0 && (m == 0 || __builtin_ctz(high) < __builtin_ctz(m))) {
        i = skip_sequence(i + static_cast<size_t>(__builtin_ctz(high)));
        continue;
      }
      if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
      i += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      const uint64_t q = kOnes * static_cast<unsigned char>(quote), b = kOnes * '\\',
                     n = kOnes * '\n';
      while (i + 8 <= n_) {
        uint64_t w;
        std::memcpy(&w, s_.data() + i, 8);
        // The lowest flagged byte is exact: borrows only run towards higher bytes.
        uint64_t m = has(w, q) | has(w, b) | has(w, n);
        uint64_t high = bytes ? 0 : w & kHigh;
        if (high != 0 && (m == 0 || __builtin_ctzll(high) < __builtin_ctzll(m))) {
          i = skip_sequence(i + static_cast<size_t>(__builtin_ctzll(high) >> 3));
          continue;
        }
        if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m) >> 3);
        i += 8;
      }
    }
    while (i < n_ && s_[i] != quote && s_[i] != '\\' && s_[i] != '\n') {
      i = bytes || static_cast<unsigned char>(s_[i]) < 0x80 ? i + 1 : skip_sequence(i);
    }
    return i;
  }

  bool is_op(Op o) const {
    return tok_.type == T::Op && tok_.op == o.v;
  }
  bool is_kw(Kw k) const {
    return tok_.type == T::Name && tok_.kw == k;
  }
  void take_op(uint32_t code, size_t len) {
    tok_.op = code;
    p_ += len;
  }

  void expect(Op o);
  void expect_name();

  bool starts_expression() const;

  // ---------------------------------------------------------------- building values

  // Appends a converted element, as tuple(map(...)) / list(map(...)) would.
  static void add_item(Node& parent, List& items, Node&& child);

  void add_member(Node& parent, Set& set, Node&& child);

  void add_pair(Node& parent, Dict& dict, Node&& key, Node&& val);

  static Node at_node(const Pos& p) {
    Node n;
    n.pos = p;
    n.start = p;
    return n;
  }

  // ---------------------------------------------------------------- grammar

  // expressions: expression (',' expression)* [','] — a bare tuple at the top.
  Node expressions();

  // After a plain value: the tokens that end an element, so no operator can follow.
  bool at_element_end() const;

  // A number, a plain string, True, False or None: the usual element of data.
  bool at_constant() const;

  // Fast path for data: a constant followed by a separator skips the precedence levels.
  Node constant_first();

  Node expression();

  Node conditional(Node d);

  Node lambdef();

  static int binary_prec(const Token& t);

  // Boolean operators, 'not', comparisons and binary operators by precedence climbing:
  // 1 or, 2 and, 3 not, 4 comparisons, 5 |, 6 ^, 7 &, 8 shifts, 9 + -, 10 * / // % @.
  Node binary(int min);

  Node binary_rest(Node lhs, int min);

  // literal_eval accepts `a + bj` and `a - bj` (a signed int or float, b an imaginary
  // constant) as complex numbers and refuses every other sum.
  Node arith(Node&& l, Node&& r);

  Node factor();

  Node power();

  Node power_rest(Node b);

  Node primary();

  Node primary_rest(Node a);

  void call_args();

  void subscript();

  Node named_expression();

  Node star_named_expression();

  void comprehension();

  // Assignment targets of a comprehension, up to 'in' (close == 0) or a closing bracket.
  void targets(uint32_t close);

  void target();

  Node atom();

  Node strings();

  // An f-string is no literal, but Python compiles each replacement field's expression on its
  // own first, so a fault in a field is a syntax error rather than a malformed node.
  void check_fstring(std::string_view body, const Pos& p) const;

  // The replacement field after the '{' before body[i]; returns the index after its '}'.
  size_t fstring_field(std::string_view body, size_t i, const Pos& p, int nesting) const;

  // A generator expression or a list or set comprehension after its first element, at 'for'.
  Node comprehension_display(const Node& first, const Pos& open, Op close, const char* what);

  Node paren();

  Node bracket();

  // `**x` in a dict display: Python's conversion meets a missing key (None) there.
  void double_star(Node& n);

  Node brace();

  std::string_view s_;
  size_t n_;
  size_t p_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  bool line_begin_ = true;
  int level_ = 0;
  char open_[kMaxParens] = {};
  Pos open_pos_[kMaxParens];
  int depth_ = 0;
  Token tok_;
  int lexing_ = 0;         // inside the tokenizer: its faults are LexFaults
  bool draining_ = false;  // tokenizing the rest after a parser fault
  bool gave_up_ = false;   // the fast path met something it leaves to the full grammar
  std::string digits_;     // a number's digits when underscores must be dropped
  bool underscore_ = false;
  std::vector<Issue> issues_;
};

}  // namespace value::detail::literal
