// The literal reader: one pass of a tokenizer and a recursive-descent parser over the UTF-8 source.
//
// Python first parses the whole source as an expression and only then converts the tree, so a
// syntax error anywhere wins over a non-literal part, and of the non-literal parts the first one
// met in conversion order is reported. We follow that: the parser recognises the whole of
// Python's expression grammar, builds values for the literal parts as it goes, and carries the
// first conversion problem of each subtree up to the top, where it is thrown once parsing is done.
#include "value/literal.hpp"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "value/detail/unicode_props.hpp"
#include "value/escape.hpp"
#include "value/number.hpp"
#include "value/utf8.hpp"

namespace value {
namespace {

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

enum Kw : uint8_t {
  kNoKw,
  kFalse,
  kNone,
  kTrue,
  kAnd,
  kAs,
  kAssert,
  kAsync,
  kAwait,
  kBreak,
  kClass,
  kContinue,
  kDef,
  kDel,
  kElif,
  kElse,
  kExcept,
  kFinally,
  kFor,
  kFrom,
  kGlobal,
  kIf,
  kImport,
  kIn,
  kIs,
  kLambda,
  kNonlocal,
  kNot,
  kOr,
  kPass,
  kRaise,
  kReturn,
  kTry,
  kWhile,
  kWith,
  kYield,
};
constexpr const char* kKeywords[] = {
    "",      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",
    "break", "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",
    "for",   "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal",
    "not",   "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

Kw keyword(std::string_view name) {
  if (name.size() < 2 || name.size() > 8) return kNoKw;
  for (int k = 1; k < static_cast<int>(std::size(kKeywords)); ++k) {
    if (name == kKeywords[k]) return static_cast<Kw>(k);
  }
  return kNoKw;
}

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
bool ident_start(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool ident_char(int c) {
  return ident_start(c) || is_digit(c);
}
bool single_op(char c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ':':
    case ';':
    case '.':
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
    case '@':
    case '<':
    case '>':
    case '=':
    case '&':
    case '|':
    case '^':
    case '~':
      return true;
    default:
      return false;
  }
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

// Number and node flags.
enum : uint16_t {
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
  uint32_t op = 0;  // for T::Op
  Kw kw = kNoKw;    // for T::Name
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

  Value run() {
    Node n;
    try {
      next();
      if (tok_.type == T::End) syntax_error(tok_.pos, "invalid syntax (no expression)");
      n = expressions();
      while (tok_.type == T::Newline) next();
      if (tok_.type != T::End) syntax_error(tok_.pos, "invalid syntax");
    } catch (const LexFault&) {
      throw;
    } catch (const InvalidValue& e) {
      // As Python does, a fault the tokenizer finds further on wins over the parser's.
      if (e.python_name() != "SyntaxError") throw;
      draining_ = true;
      while (tok_.type != T::End) next();
      throw;
    }
    if (n.fail >= 0) raise(issues_[n.fail]);
    if (n.cant >= 0) raise(issues_[n.cant]);
    return std::move(n.v);
  }

  // Pure data (constants, signed numbers, containers, with white space and comments inside
  // brackets) read straight into values, without parse nodes. On anything else, or any fault,
  // it gives up and the caller reads the text again with the full grammar, which decides.
  bool fast(Value& out) {
    try {
      Value first = fast_value(0);
      if (gave_up_) return false;
      fast_space(false);
      if (cur() == ',') {
        List items;
        items.push_back(std::move(first));
        while (cur() == ',') {
          ++p_;
          fast_space(false);
          if (fast_at_end()) break;
          items.push_back(fast_value(0));
          if (gave_up_) return false;
          fast_space(false);
        }
        first = Value::tuple(std::move(items));
      }
      if (!fast_at_end()) return false;
      out = std::move(first);
      return true;
    } catch (const Error&) {
      return false;
    }
  }

 private:
  // ---------------------------------------------------------------- the fast path for data

  // Data mostly has one space or none between tokens: that much is taken inline.
  [[gnu::always_inline]] void fast_space(bool in_brackets) {
    int c = cur();
    if (c == ' ') c = at(++p_);
    if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '#') fast_space_rest(in_brackets);
  }

  void fast_space_rest(bool in_brackets) {
    for (;;) {
      int c = cur();
      if (c == ' ' || c == '\t' || c == '\f') {
        ++p_;
      } else if (in_brackets && c == '\n') {
        ++p_;
      } else if (in_brackets && c == '#') {
        p_ = skip_comment(p_);
      } else {
        return;
      }
    }
  }

  // The rest of the text is an optional comment and line feeds.
  bool fast_at_end() const {
    size_t i = p_;
    if (i < n_ && s_[i] == '#') i = skip_comment(i);
    while (i < n_ && s_[i] == '\n') ++i;
    return i == n_;
  }

  Value give_up() {
    gave_up_ = true;
    return Value();
  }

  // One value of pure data; sets gave_up_ (and returns None) on anything else.
  Value fast_value(int level) {
    int c = cur();
    switch (c) {
      case '[': {
        if (level >= kMaxParens) return give_up();
        ++p_;
        List items;
        fast_space(true);
        while (cur() != ']') {
          items.push_back(fast_value(level + 1));
          if (gave_up_) return Value();
          fast_space(true);
          if (cur() == ',') {
            ++p_;
            fast_space(true);
          } else if (cur() != ']') {
            return give_up();
          }
        }
        ++p_;
        return Value(std::move(items));
      }
      case '(': {
        if (level >= kMaxParens) return give_up();
        ++p_;
        fast_space(true);
        if (cur() == ')') {
          ++p_;
          return Value::tuple({});
        }
        Value first = fast_value(level + 1);
        if (gave_up_) return Value();
        fast_space(true);
        if (cur() == ')') {  // only parenthesised
          ++p_;
          return first;
        }
        if (cur() != ',') return give_up();
        List items;
        items.push_back(std::move(first));
        while (cur() == ',') {
          ++p_;
          fast_space(true);
          if (cur() == ')') break;
          items.push_back(fast_value(level + 1));
          if (gave_up_) return Value();
          fast_space(true);
        }
        if (cur() != ')') return give_up();
        ++p_;
        return Value::tuple(std::move(items));
      }
      case '{': {
        if (level >= kMaxParens) return give_up();
        ++p_;
        fast_space(true);
        if (cur() == '}') {
          ++p_;
          return Value(Dict{});
        }
        Value key = fast_key(level + 1);
        if (gave_up_) return Value();
        fast_space(true);
        if (cur() == ':') {
          // The entries gather on a stack shared by all open dicts, so that each dict is built
          // with its final size in one go.
          const size_t base = pending_.size();
          for (;;) {  // at the ':' after a key
            ++p_;
            fast_space(true);
            Value v = fast_value(level + 1);
            if (gave_up_) return Value();
            pending_.emplace_back(std::move(key), std::move(v));
            fast_space(true);
            if (cur() != ',') break;
            ++p_;
            fast_space(true);
            if (cur() == '}') break;
            key = fast_key(level + 1);
            if (gave_up_) return Value();
            fast_space(true);
            if (cur() != ':') return give_up();
          }
          if (cur() != '}') return give_up();
          ++p_;
          Dict d = Dict::from_entries(pending_.data() + base, pending_.data() + pending_.size());
          pending_.resize(base);
          return Value(std::move(d));
        }
        Set set;
        set.insert(std::move(key));
        while (cur() == ',') {
          ++p_;
          fast_space(true);
          if (cur() == '}') break;
          set.insert(fast_value(level + 1));
          if (gave_up_) return Value();
          fast_space(true);
        }
        if (cur() != '}') return give_up();
        ++p_;
        return Value(std::move(set));
      }
      case '-':
      case '+': {
        ++p_;
        fast_space(level > 0);
        int d = cur();
        if (!(is_digit(d) || (d == '.' && is_digit(at(p_ + 1))))) return give_up();
        Value n = fast_number();
        if (gave_up_) return Value();
        if (c == '-') return n.is_int() ? Value(-n.as_int()) : Value(-n.as_float());
        return n;
      }
      case '\'':
      case '"':
        return fast_string(p_, false, false, level);
      default:
        break;
    }
    if (is_digit(c) || (c == '.' && is_digit(at(p_ + 1)))) return fast_number();
    if (c < 0 || !ident_start(c) || c >= 0x80) return give_up();
    size_t b = p_;
    while (p_ < n_ && ident_char(static_cast<unsigned char>(s_[p_]))) ++p_;
    std::string_view word = s_.substr(b, p_ - b);
    int q = cur();
    if (q == '\'' || q == '"') {
      bool raw = false, bytes = false;
      for (char w : word) {
        char lw = static_cast<char>(w | 0x20);
        if (lw == 'r' && !raw) {
          raw = true;
        } else if (lw == 'b' && !bytes) {
          bytes = true;
        } else if (!(lw == 'u' && word.size() == 1)) {
          return give_up();  // f-strings and other prefixes
        }
      }
      return fast_string(p_, raw, bytes, level);
    }
    if (word == "True") return Value(true);
    if (word == "False") return Value(false);
    if (word == "None") return Value();
    return give_up();
  }

  Value fast_number() {
    // A plain float (digits, point, exponent) that from_chars reads whole; the rest goes to
    // the tokenizer.
    const char* b = s_.data() + p_;
    const char* e = s_.data() + n_;
    double d = 0;
    auto [ptr, ec] = std::from_chars(b, e, d);
    if (ec == std::errc() && ptr > b &&
        std::find_if(b, ptr, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) != ptr) {
      int after = ptr < e ? static_cast<unsigned char>(*ptr) : -1;
      if (after != '.' && !(after >= 0 && ident_char(after))) {
        p_ = static_cast<size_t>(ptr - s_.data());
        return Value(d);
      }
    }
    tok_.pos = here();
    lex_number();
    if (tok_.num_flags & kImag) return give_up();
    return std::move(tok_.num);
  }

  Value fast_string(size_t quote_at, bool raw, bool bytes, int level) {
    std::string_view plain;
    if (!bytes && plain_text(plain)) {
      if (adjacent_literal(level)) return give_up();
      return Value(std::string(plain));
    }
    tok_.pos = here();
    lex_string(quote_at, raw, bytes, false);
    if (tok_.surrogate) return give_up();
    if (adjacent_literal(level)) return give_up();
    return bytes ? Value::bytes(std::move(tok_.text)) : Value(std::move(tok_.text));
  }

  // A single-quoted text (p_ at its quote) without escapes or line breaks, the common case in
  // data: its contents straight from the source, p_ after it. False, p_ unmoved, otherwise.
  bool plain_text(std::string_view& out) {
    const char quote = s_[p_];
    const size_t b = p_ + 1;
    const size_t j = plain_run(b, quote, false);
    // An empty text may be the start of a triple-quoted one: lex_string tells them apart.
    if (j == b || j >= n_ || s_[j] != quote) return false;
    out = s_.substr(b, j - b);
    p_ = j + 1;
    return true;
  }

  // Whether another string literal follows (p_ just after one); the full grammar joins them.
  bool adjacent_literal(int level) {
    int c = cur();
    if (c == ',' || c == ':' || c == ']' || c == '}' || c == ')' || c < 0) return false;
    size_t after = p_;
    fast_space(level > 0);
    size_t q = p_;
    while (q < n_ && ident_char(static_cast<unsigned char>(s_[q]))) ++q;
    p_ = after;
    return q < n_ && (s_[q] == '\'' || s_[q] == '"');
  }

  // A dict key (or the first member of a set). Keys recur (every dict of a list has the same
  // ones), so recent plain text keys are kept and shared, hash included.
  Value fast_key(int level) {
    int c = cur();
    std::string_view plain;
    if ((c != '\'' && c != '"') || !plain_text(plain)) return fast_value(level);
    if (adjacent_literal(level)) return give_up();
    const uint32_t h = detail::text_hash(plain);
    Value& slot = key_memo_[h % kKeyMemo];
    if (!slot.is_text() || slot.as_text() != plain) {
      slot = detail::text_with_hash(std::string(plain), h);
    }
    return slot;
  }
  static constexpr size_t kKeyMemo = 64;
  Value key_memo_[kKeyMemo];
  std::vector<Dict::Entry> pending_;  // entries of the dicts being read, innermost last

  // ---------------------------------------------------------------- errors and positions

  std::string where(const Pos& p) const {
    size_t col = 1;
    for (size_t i = p.line_start; i < p.off && i < n_; ++i) {
      if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++col;
    }
    return " (line " + std::to_string(p.line) + ", column " + std::to_string(col) + ")";
  }

  [[noreturn]] void syntax_error(const Pos& p, const std::string& msg) const {
    if (lexing_ > 0) throw LexFault(msg + where(p));
    throw InvalidValue(msg + where(p), "SyntaxError");
  }

  [[noreturn]] void raise(const Issue& is) const {
    std::string at = is.has_pos ? where(is.pos) : std::string();
    switch (is.kind) {
      case Problem::Malformed:
        throw InvalidValue("malformed node or string: " + is.what + at, "ValueError");
      case Problem::Unhashable:
        throw TypeError(is.what + at);
      case Problem::Surrogate:
        throw UnicodeError(
            "the text holds a lone surrogate code point, which UTF-8 text cannot hold" + at);
      case Problem::Complex:
        throw InvalidValue("complex numbers are not supported" + at, "ValueError");
      case Problem::Ellipsis:
        throw InvalidValue("Ellipsis (...) is not supported" + at, "ValueError");
    }
    throw InvalidValue("malformed node or string" + at, "ValueError");
  }

  int issue(Problem k, const Pos& p, std::string what = {}, bool has_pos = true) {
    issues_.push_back(Issue{k, p, has_pos, std::move(what)});
    return static_cast<int>(issues_.size() - 1);
  }

  // A node that Python's conversion refuses.
  Node malformed(const Pos& pos, const Pos& start, const char* what) {
    Node n;
    n.pos = pos;
    n.start = start;
    n.what = what;
    n.fail = issue(Problem::Malformed, pos, what);
    return n;
  }

  // Python's conversion refusing node `x` itself (not something inside it).
  int refuse(const Node& x) {
    if (x.fail >= 0 && issues_[x.fail].kind == Problem::Malformed &&
        issues_[x.fail].pos.off == x.pos.off) {
      return x.fail;
    }
    return issue(Problem::Malformed, x.pos, x.what);
  }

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

  void next() {
    struct Lexing {
      explicit Lexing(int& n) : n_(++n) {}
      ~Lexing() { --n_; }
      int& n_;
    } lexing(lexing_);
    tok_.type = T::End;
    for (;;) {
      if (line_begin_ && level_ == 0) {
        // Indentation: Python sees any leading space of a logical line outside brackets
        // as an indent, which an expression cannot have. A form feed resets the column.
        size_t col = 0, cont_col = 0;
        for (;;) {
          int c = cur();
          if (c == ' ' || c == '\t') {
            ++col;
          } else if (c == '\f') {
            col = 0;
          } else if (c == '\\' && at(p_ + 1) == '\n') {
            // A continuation within the indentation: the first one fixes the column, except
            // at column 0, where (as in Python) the next line's leading spaces still count.
            if (cont_col == 0) cont_col = col;
            newline_at(p_ + 1);
            p_ += 2;
            if (p_ >= n_) syntax_error(here(), "unexpected EOF while parsing");
            continue;
          } else {
            break;
          }
          ++p_;
        }
        if (cont_col > 0) col = cont_col;
        int c = cur();
        if (c == '#') {  // a comment line counts as blank, even the last
          p_ = skip_comment(p_);
          if (p_ >= n_) continue;
          c = cur();
        }
        if (c == '\n') {  // blank line
          newline_at(p_);
          ++p_;
          continue;
        }
        // Spaces before the end of the text are an indent too, as Python sees them.
        if (col > 0) syntax_error(here(), "unexpected indent");
        line_begin_ = false;
      }
      int c = cur();
      while (c == ' ' || c == '\t' || c == '\f') {
        ++p_;
        c = cur();
      }
      tok_.pos = here();
      if (c == '#') {
        p_ = skip_comment(p_);
        continue;
      }
      if (c == '\\') {
        int d = at(p_ + 1);
        if (d == '\n') {
          newline_at(p_ + 1);
          p_ += 2;
          if (p_ >= n_) syntax_error(here(), "unexpected EOF while parsing");
          continue;
        }
        if (d < 0) syntax_error(tok_.pos, "unexpected EOF while parsing");
        syntax_error(tok_.pos, "unexpected character after line continuation character");
      }
      if (c == '\n') {
        newline_at(p_);
        ++p_;
        if (level_ > 0) continue;
        line_begin_ = true;
        tok_.type = T::Newline;
        return;
      }
      if (c < 0) {
        if (level_ > 0 && !draining_) {
          syntax_error(open_pos_[level_ - 1],
                       std::string("'") + open_[level_ - 1] + "' was never closed");
        }
        tok_.type = T::End;
        return;
      }
      if (is_digit(c) || (c == '.' && is_digit(at(p_ + 1)))) return lex_number();
      if (ident_start(c)) return lex_name();
      if (c == '\'' || c == '"') return lex_string(p_, false, false, false);
      return lex_op();
    }
  }

  // Operators of two or three characters, longest match first; leaves tok_.op 0 for none.
  void lex_compound_op(int c0, int c1, int c2) {
    if (c0 == '.' && c1 == '.' && c2 == '.') return take_op(op("..."), 3);
    if (c2 == '=' && ((c0 == '*' && c1 == '*') || (c0 == '/' && c1 == '/') ||
                      (c0 == '>' && c1 == '>') || (c0 == '<' && c1 == '<'))) {
      return take_op(static_cast<uint32_t>(c0 | c1 << 8 | '=' << 16), 3);
    }
    if (c1 == '=' && std::strchr("<>=!:+-*/%&|^@", c0) != nullptr) {
      return take_op(static_cast<uint32_t>(c0 | '=' << 8), 2);
    }
    if ((c0 == '*' || c0 == '/' || c0 == '<' || c0 == '>') && c1 == c0) {
      return take_op(static_cast<uint32_t>(c0 | c1 << 8), 2);
    }
    if (c0 == '-' && c1 == '>') return take_op(op("->"), 2);
  }

  void lex_op() {
    tok_.type = T::Op;
    tok_.op = 0;
    int c0 = cur(), c1 = at(p_ + 1), c2 = at(p_ + 2);
    bool lone = c0 == ',' || c0 == '(' || c0 == ')' || c0 == '[' || c0 == ']' || c0 == '{' ||
                c0 == '}' || c0 == '~' || c0 == ';';
    if (!lone) lex_compound_op(c0, c1, c2);
    if (tok_.op != 0) return;
    char c = s_[p_];
    if (!single_op(c)) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
        syntax_error(tok_.pos, std::string("invalid non-printable character ") + buf);
      }
      syntax_error(tok_.pos, "invalid syntax");
    }
    tok_.op = static_cast<unsigned char>(c);
    ++p_;
    if (c == '(' || c == '[' || c == '{') {
      if (level_ >= kMaxParens) syntax_error(tok_.pos, "too many nested parentheses");
      open_[level_] = c;
      open_pos_[level_] = tok_.pos;
      ++level_;
    } else if (c == ')' || c == ']' || c == '}') {
      if (level_ == 0) syntax_error(tok_.pos, std::string("unmatched '") + c + "'");
      char o = open_[level_ - 1];
      if ((o == '(' && c != ')') || (o == '[' && c != ']') || (o == '{' && c != '}')) {
        syntax_error(tok_.pos, std::string("closing parenthesis '") + c +
                                   "' does not match opening parenthesis '" + o + "'");
      }
      --level_;
    }
  }

  void lex_name() {
    size_t st = p_;
    bool ascii = true;
    while (p_ < n_ && ident_char(static_cast<unsigned char>(s_[p_]))) {
      if (static_cast<unsigned char>(s_[p_]) >= 0x80) ascii = false;
      ++p_;
    }
    std::string_view name = s_.substr(st, p_ - st);
    int q = cur();
    if ((q == '\'' || q == '"') && name.size() <= 2) {
      bool raw = false, bytes = false, fmt = false, ok = true;
      for (char c : name) {
        switch (c | 0x20) {
          case 'r':
            ok = ok && !raw;
            raw = true;
            break;
          case 'b':
            ok = ok && !bytes && !fmt;
            bytes = true;
            break;
          case 'f':
            ok = ok && !fmt && !bytes;
            fmt = true;
            break;
          case 'u':
            ok = ok && name.size() == 1;
            break;
          default:
            ok = false;
        }
      }
      if (ok) return lex_string(p_, raw, bytes, fmt);
    }
    if (!ascii) check_identifier(st, p_);
    tok_.type = T::Name;
    tok_.name = name;
    tok_.kw = keyword(name);
  }

  void check_identifier(size_t st, size_t en) const {
    size_t i = st;
    bool first = true;
    while (i < en) {
      size_t cp_at = i;
      char32_t cp = utf8::next(s_, i);
      bool ok = first
                    ? (cp == '_' || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START))
                    : u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_CONTINUE);
      if (ok && cp >= 0x80 && detail::newer_than_python(cp)) ok = false;
      if (!ok) {
        Pos p{cp_at, line_start_, line_};
        char buf[32];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
        if (u_isprint(static_cast<UChar32>(cp))) {
          syntax_error(p, "invalid character '" + std::string(s_.substr(cp_at, i - cp_at)) + "' (" +
                              buf + ")");
        }
        syntax_error(p, std::string("invalid non-printable character ") + buf);
      }
      first = false;
    }
  }

  // Python's check after a number: letters may follow only where a keyword that can follow a
  // number starts ("1if x else 2" is valid, with a warning).
  void end_of_number(const char* kind) {
    int c = cur();
    bool kw = false;
    auto ahead = [&](const char* rest) { return s_.substr(p_ + 1, std::strlen(rest)) == rest; };
    switch (c) {
      case 'a':
        kw = ahead("nd");
        break;
      case 'e':
        kw = ahead("lse");
        break;
      case 'f':
        kw = ahead("or");
        break;
      case 'i':
        kw = at(p_ + 1) == 'f' || at(p_ + 1) == 'n' || at(p_ + 1) == 's';
        break;
      case 'o':
        kw = ahead("r");
        break;
      case 'n':
        kw = ahead("ot");
        break;
      default:
        break;
    }
    if (!kw && c >= 0 && ident_char(c))
      syntax_error(here(), std::string("invalid ") + kind + " literal");
  }

  void decimal_tail() {  // at a digit
    for (;;) {
      while (p_ < n_ && is_digit(static_cast<unsigned char>(s_[p_]))) ++p_;
      if (cur() != '_') return;
      underscore_ = true;
      ++p_;
      if (!is_digit(cur())) syntax_error(here(), "invalid decimal literal");
    }
  }

  void lex_number() {
    Pos start = tok_.pos;
    size_t from = p_;
    underscore_ = false;
    tok_.type = T::Number;
    int c = cur();
    if (c >= '1' && c <= '9') {
      // Fast path: a plain decimal integer that fits in 18 digits.
      size_t b = p_;
      int64_t v = 0;
      while (p_ < n_ && p_ - b < 18 && is_digit(static_cast<unsigned char>(s_[p_]))) {
        v = v * 10 + (s_[p_] - '0');
        ++p_;
      }
      int d = cur();
      if (d != '.' && !ident_char(d)) {
        tok_.num_flags = kNum | kReal;
        tok_.num = Value(v);
        return;
      }
      p_ = b;
    }
    int base = 10;
    if (c == '0' && (at(p_ + 1) | 0x20) == 'x') base = 16;
    if (c == '0' && (at(p_ + 1) | 0x20) == 'o') base = 8;
    if (c == '0' && (at(p_ + 1) | 0x20) == 'b') base = 2;
    if (base != 10) {
      p_ += 2;
      from = p_;
      const char* kind = base == 16 ? "hexadecimal" : base == 8 ? "octal" : "binary";
      auto ok = [&](int d) { return base == 16 ? is_hex(d) : d >= '0' && d < '0' + base; };
      do {
        if (cur() == '_') {
          underscore_ = true;
          ++p_;
        }
        if (!ok(cur())) {
          if (base != 16 && is_digit(cur())) {
            syntax_error(here(), std::string("invalid digit '") + static_cast<char>(cur()) +
                                     "' in " + kind + " literal");
          }
          syntax_error(here(), std::string("invalid ") + kind + " literal");
        }
        while (ok(cur())) ++p_;
      } while (cur() == '_');
      if (base != 16 && is_digit(cur())) {
        syntax_error(here(), std::string("invalid digit '") + static_cast<char>(cur()) + "' in " +
                                 kind + " literal");
      }
      end_of_number(kind);
      set_int(base, from);
      return;
    }
    bool leading_zeros = false;  // "0" followed by more digits: only zeros may follow
    if (c == '0') {
      for (;;) {
        if (cur() == '_') {
          underscore_ = true;
          ++p_;
          if (!is_digit(cur())) syntax_error(here(), "invalid decimal literal");
        }
        if (cur() != '0') break;
        ++p_;
      }
      if (is_digit(cur())) {
        leading_zeros = true;
        decimal_tail();
      }
    } else if (c != '.') {
      decimal_tail();
    }
    bool is_float = false;
    if (cur() == '.') {
      is_float = true;
      ++p_;
      if (is_digit(cur())) decimal_tail();
    }
    if ((cur() | 0x20) == 'e') {
      size_t e_at = p_;
      ++p_;
      if (cur() == '+' || cur() == '-') {
        ++p_;
        if (!is_digit(cur())) syntax_error(here(), "invalid decimal literal");
        decimal_tail();
        is_float = true;
      } else if (is_digit(cur())) {
        decimal_tail();
        is_float = true;
      } else {
        p_ = e_at;  // the number ends before the 'e' ("1else")
        end_of_number("decimal");
        if (leading_zeros && !is_float) leading_zero_error(start);
        return is_float ? set_float(from) : set_int(10, from);
      }
    }
    if ((cur() | 0x20) == 'j') {
      ++p_;
      end_of_number("imaginary");
      tok_.num = Value();
      tok_.num_flags = kNum | kImag;
      return;
    }
    if (leading_zeros && !is_float) leading_zero_error(start);
    end_of_number("decimal");
    if (is_float) return set_float(from);
    set_int(10, from);
  }

  // The digits of the number read from `from`, without underscores.
  std::string_view number_text(size_t from) {
    std::string_view t = s_.substr(from, p_ - from);
    if (!underscore_) return t;
    digits_.clear();
    for (char c : t) {
      if (c != '_') digits_ += c;
    }
    return digits_;
  }

  [[noreturn]] void leading_zero_error(const Pos& p) const {
    syntax_error(p,
                 "leading zeros in decimal integer literals are not permitted; use an 0o prefix "
                 "for octal integers");
  }

  void set_int(int base, size_t from) {
    tok_.num_flags = kNum | kReal;
    std::string_view digits = number_text(from);
    size_t max_fast = base == 10 ? 18 : base == 16 ? 15 : base == 8 ? 20 : 62;
    if (digits.size() <= max_fast) {
      int64_t v = 0;
      for (char d : digits) v = v * base + hex_value(d);
      tok_.num = Value(v);
    } else {
      tok_.num = Value(Int::parse(digits, base));
    }
  }

  void set_float(size_t from) {
    tok_.num_flags = kNum | kReal;
    std::string_view text = number_text(from);
    tok_.num = Value(decimal_to_double(text));
  }

  // A string token from the opening quote at `q`; decodes escapes as it scans.
  void lex_string(size_t q, bool raw, bool bytes, bool fmt) {
    tok_.type = T::String;
    tok_.bytes = bytes;
    tok_.fstring = fmt;
    tok_.surrogate = false;
    std::string& out = tok_.text;
    out.clear();
    const char quote = s_[q];
    size_t i = q + 1;
    bool triple = false;
    if (at(i) == quote && at(i + 1) == quote) {
      triple = true;
      i += 2;
    } else if (at(i) == quote) {
      p_ = i + 1;
      return;
    }
    Pos start = tok_.pos;
    auto unterminated = [&]() {
      std::string detected = " (detected at line " + std::to_string(line_) + ")";
      syntax_error(start, triple ? "unterminated triple-quoted string literal" + detected
                                 : "unterminated string literal" + detected);
    };
    const char* s = s_.data();
    if (const void* q_at = std::memchr(s + i, quote, n_ - i)) {
      out.reserve(static_cast<size_t>(static_cast<const char*>(q_at) - (s + i)));
    }
    for (;;) {
      size_t j = plain_run(i, quote, bytes);
      if (bytes) {
        for (size_t k = i; k < j; ++k) {
          if (static_cast<unsigned char>(s[k]) >= 0x80) {
            syntax_error(start, "bytes can only contain ASCII literal characters");
          }
        }
      }
      out.append(s + i, j - i);
      i = j;
      if (i >= n_) {
        p_ = i;
        unterminated();
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == static_cast<unsigned char>(quote)) {
        if (!triple) {
          ++i;
          break;
        }
        if (at(i + 1) == quote && at(i + 2) == quote) {
          i += 3;
          break;
        }
        out += quote;
        ++i;
        continue;
      }
      if (c == '\n') {
        if (!triple) {
          p_ = i;
          unterminated();
        }
        newline_at(i);
        out += '\n';
        ++i;
        continue;
      }
      if (c >= 0x80) syntax_error(start, "bytes can only contain ASCII literal characters");
      // A backslash.
      int d = at(i + 1);
      if (d < 0) {
        p_ = i + 1;
        unterminated();
      }
      if (raw || fmt) {
        // The backslash still protects the next character from ending the literal.
        out += '\\';
        if (d == '\n') {
          newline_at(i + 1);
          out += '\n';
          i += 2;
        } else if (d == quote || d == '\\') {
          out += static_cast<char>(d);
          i += 2;
        } else {
          ++i;
        }
        continue;
      }
      i = escape(i, start, out, bytes);
    }
    p_ = i;
  }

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

  void expect(Op o) {
    if (!is_op(o)) syntax_error(tok_.pos, "invalid syntax");
    next();
  }
  void expect_name() {
    if (tok_.type != T::Name || tok_.kw != kNoKw) syntax_error(tok_.pos, "invalid syntax");
    next();
  }

  bool starts_expression() const {
    switch (tok_.type) {
      case T::Number:
      case T::String:
        return true;
      case T::Name:
        return tok_.kw == kNoKw || tok_.kw == kTrue || tok_.kw == kFalse || tok_.kw == kNone ||
               tok_.kw == kNot || tok_.kw == kLambda || tok_.kw == kAwait;
      case T::Op:
        return tok_.op == '(' || tok_.op == '[' || tok_.op == '{' || tok_.op == '-' ||
               tok_.op == '+' || tok_.op == '~' || tok_.op == op("...");
      default:
        return false;
    }
  }

  // ---------------------------------------------------------------- building values

  // Appends a converted element, as tuple(map(...)) / list(map(...)) would.
  static void add_item(Node& parent, List& items, Node&& child) {
    if (parent.fail >= 0) return;
    if (child.fail >= 0) {
      parent.fail = child.fail;
      items.clear();
      return;
    }
    if (child.cant >= 0 && parent.cant < 0) parent.cant = child.cant;
    items.push_back(std::move(child.v));
  }

  void add_member(Node& parent, Set& set, Node&& child) {
    if (parent.fail >= 0) return;
    if (child.fail >= 0) {
      parent.fail = child.fail;
      return;
    }
    if (child.cant >= 0 && parent.cant < 0) parent.cant = child.cant;
    try {
      set.insert(std::move(child.v));
    } catch (const TypeError& e) {
      parent.fail = issue(Problem::Unhashable, child.pos, e.what());
    }
  }

  void add_pair(Node& parent, Dict& dict, Node&& key, Node&& val) {
    if (parent.fail >= 0) return;
    if (key.fail >= 0 || val.fail >= 0) {
      parent.fail = key.fail >= 0 ? key.fail : val.fail;
      return;
    }
    if (key.cant >= 0 && parent.cant < 0) parent.cant = key.cant;
    if (val.cant >= 0 && parent.cant < 0) parent.cant = val.cant;
    try {
      dict.set(std::move(key.v), std::move(val.v));
    } catch (const TypeError& e) {
      parent.fail = issue(Problem::Unhashable, key.pos, e.what());
    }
  }

  static Node at_node(const Pos& p) {
    Node n;
    n.pos = p;
    n.start = p;
    return n;
  }

  // ---------------------------------------------------------------- grammar

  // expressions: expression (',' expression)* [','] — a bare tuple at the top.
  Node expressions() {
    Node first = expression();
    if (!is_op(",")) return first;
    Node n = at_node(first.start);
    n.what = "a tuple";
    List items;
    add_item(n, items, std::move(first));
    while (is_op(",")) {
      next();
      if (!starts_expression()) break;
      add_item(n, items, expression());
    }
    if (n.fail < 0) n.v = Value::tuple(std::move(items));
    return n;
  }

  // After a plain value: the tokens that end an element, so no operator can follow.
  bool at_element_end() const {
    if (tok_.type == T::Newline || tok_.type == T::End) return true;
    if (tok_.type != T::Op) return false;
    switch (tok_.op) {
      case ',':
      case ')':
      case ']':
      case '}':
      case ':':
        return true;
      default:
        return false;
    }
  }

  // A number, a plain string, True, False or None: the usual element of data.
  bool at_constant() const {
    return tok_.type == T::Number || (tok_.type == T::String && !tok_.fstring) ||
           (tok_.type == T::Name && (tok_.kw == kTrue || tok_.kw == kFalse || tok_.kw == kNone));
  }

  // Fast path for data: a constant followed by a separator skips the precedence levels.
  Node constant_first() {
    Node a = atom();
    if (!at_element_end()) a = conditional(binary_rest(power_rest(primary_rest(std::move(a))), 1));
    return a;
  }

  Node expression() {
    Guard g(this);
    if (is_kw(kLambda)) return lambdef();
    if (at_constant()) return constant_first();
    return conditional(binary(1));
  }

  Node conditional(Node d) {
    if (is_kw(kIf)) {
      next();
      binary(1);
      if (!is_kw(kElse)) syntax_error(tok_.pos, "expected 'else' after 'if' expression");
      next();
      expression();
      return malformed(d.start, d.start, "a conditional expression");
    }
    return d;
  }

  Node lambdef() {
    Pos at = tok_.pos;
    next();
    bool star = false, dstar = false, seen_default = false, bare_star = false;
    while (!is_op(":")) {
      if (dstar) syntax_error(tok_.pos, "arguments cannot follow var-keyword argument");
      if (is_op("*")) {
        if (star) syntax_error(tok_.pos, "* argument may appear only once");
        star = true;
        next();
        if (tok_.type == T::Name && tok_.kw == kNoKw) {
          next();
        } else {
          bare_star = true;
        }
      } else if (is_op("**")) {
        if (bare_star) syntax_error(tok_.pos, "named arguments must follow bare *");
        next();
        expect_name();
        dstar = true;
      } else if (is_op("/")) {
        next();
      } else {
        expect_name();
        bare_star = false;
        if (is_op("=")) {
          next();
          expression();
          seen_default = true;
        } else if (seen_default && !star) {
          syntax_error(tok_.pos, "non-default argument follows default argument");
        }
      }
      if (!is_op(",")) break;
      next();
    }
    if (bare_star) syntax_error(tok_.pos, "named arguments must follow bare *");
    expect(":");
    expression();
    return malformed(at, at, "a lambda");
  }

  static int binary_prec(const Token& t) {
    if (t.type == T::Name) {
      switch (t.kw) {
        case kOr:
          return 1;
        case kAnd:
          return 2;
        case kNot:
        case kIn:
        case kIs:
          return 4;
        default:
          return 0;
      }
    }
    if (t.type != T::Op) return 0;
    switch (t.op) {
      case '<':
      case '>':
      case op("=="):
      case op("!="):
      case op("<="):
      case op(">="):
        return 4;
      case '|':
        return 5;
      case '^':
        return 6;
      case '&':
        return 7;
      case op("<<"):
      case op(">>"):
        return 8;
      case '+':
      case '-':
        return 9;
      case '*':
      case '/':
      case op("//"):
      case '%':
      case '@':
        return 10;
      default:
        return 0;
    }
  }

  // Boolean operators, 'not', comparisons and binary operators by precedence climbing:
  // 1 or, 2 and, 3 not, 4 comparisons, 5 |, 6 ^, 7 &, 8 shifts, 9 + -, 10 * / // % @.
  Node binary(int min) {
    Guard g(this);
    Node lhs;
    if (min <= 3 && is_kw(kNot)) {
      Pos at = tok_.pos;
      next();
      binary(3);
      lhs = malformed(at, at, "a 'not' expression");
    } else {
      lhs = factor();
    }
    return binary_rest(std::move(lhs), min);
  }

  Node binary_rest(Node lhs, int min) {
    for (;;) {
      int p = binary_prec(tok_);
      if (p == 0 || p < min) return lhs;
      bool sum = is_op("+") || is_op("-");
      if (is_kw(kNot)) {
        next();
        if (!is_kw(kIn)) syntax_error(tok_.pos, "invalid syntax");
      } else if (is_kw(kIs)) {
        next();
        if (is_kw(kNot)) next();
        binary(p + 1);
        lhs = malformed(lhs.start, lhs.start, "a comparison");
        continue;
      }
      next();
      Node rhs = binary(p + 1);
      if (sum) {
        lhs = arith(std::move(lhs), std::move(rhs));
      } else {
        const char* what = p == 1 || p == 2 ? "a boolean operation"
                           : p == 4         ? "a comparison"
                                            : "an arithmetic operation";
        lhs = malformed(lhs.start, lhs.start, what);
      }
    }
  }

  // literal_eval accepts `a + bj` and `a - bj` (a signed int or float, b an imaginary
  // constant) as complex numbers and refuses every other sum.
  Node arith(Node&& l, Node&& r) {
    Node n = at_node(l.start);
    n.what = "an arithmetic operation";
    if (!(l.flags & (kNum | kSigned))) {
      n.fail = (l.flags & kUnarySign) && l.fail >= 0 ? l.fail : refuse(l);
      return n;
    }
    if (!(r.flags & kNum)) {
      n.fail = refuse(r);
      return n;
    }
    if ((l.flags & kReal) && (r.flags & kImag)) {
      n.cant = issue(Problem::Complex, n.pos);
      n.flags = kImag;
      n.what = "a complex number";
      return n;
    }
    n.fail = issue(Problem::Malformed, n.pos, n.what);
    return n;
  }

  Node factor() {
    if (!(is_op("+") || is_op("-") || is_op("~"))) return power();
    Guard g(this);
    Pos at = tok_.pos;
    uint32_t o = tok_.op;
    next();
    Node x = factor();
    Node n = at_node(at);
    if (o == '~') {
      n.what = "a '~' expression";
      n.fail = issue(Problem::Malformed, at, n.what);
      return n;
    }
    n.what = "a signed value";
    n.flags = kUnarySign;
    if (!(x.flags & kNum)) {
      n.fail = refuse(x);
      return n;
    }
    n.flags |= kSigned | (x.flags & (kReal | kImag));
    if (x.flags & kImag) {
      n.cant = x.cant;
      return n;
    }
    if (o == '-') {
      n.v = x.v.is_int() ? Value(-x.v.as_int()) : Value(-x.v.as_float());
    } else {
      n.v = std::move(x.v);
    }
    return n;
  }

  Node power() {
    Node b;
    if (is_kw(kAwait)) {
      Pos at = tok_.pos;
      next();
      primary();
      b = malformed(at, at, "an await expression");
    } else {
      b = primary();
    }
    return power_rest(std::move(b));
  }

  Node power_rest(Node b) {
    if (is_op("**")) {
      Guard g(this);
      next();
      factor();
      return malformed(b.start, b.start, "an arithmetic operation");
    }
    return b;
  }

  Node primary() {
    return primary_rest(atom());
  }

  Node primary_rest(Node a) {
    for (;;) {
      if (is_op(".")) {
        next();
        expect_name();
        Pos s = a.start;
        a = malformed(s, s, "an attribute");
        a.flags = kTarget;
      } else if (is_op("(")) {
        next();
        bool empty = is_op(")");
        bool set_call = (a.flags & kSetName) && empty;
        call_args();
        Pos s = a.start;
        if (set_call) {
          a = at_node(s);
          a.v = Value(Set{});
          a.what = "a set";
        } else {
          a = malformed(s, s, "a call");
        }
      } else if (is_op("[")) {
        next();
        subscript();
        expect("]");
        Pos s = a.start;
        a = malformed(s, s, "a subscript");
        a.flags = kTarget;
      } else {
        return a;
      }
    }
  }

  void call_args() {  // after '('; consumes ')'
    bool keyword = false, kw_unpack = false;
    int count = 0;
    while (!is_op(")")) {
      if (is_op("*")) {
        next();
        expression();
        if (kw_unpack) {
          syntax_error(tok_.pos, "iterable argument unpacking follows keyword argument unpacking");
        }
      } else if (is_op("**")) {
        next();
        expression();
        kw_unpack = true;
      } else {
        Pos at = tok_.pos;
        Node e = expression();
        if (is_op("=")) {
          if (!(e.flags & kBareName)) {
            syntax_error(at, "expression cannot contain assignment, perhaps you meant \"==\"?");
          }
          next();
          expression();
          keyword = true;
        } else {
          if (is_op(":=")) {
            if (!(e.flags & kBareName)) syntax_error(at, "cannot use assignment expressions here");
            next();
            expression();
          } else if (is_kw(kFor) || is_kw(kAsync)) {
            comprehension();
            if (count > 0 || !is_op(")"))
              syntax_error(at, "Generator expression must be parenthesized");
          }
          if (kw_unpack) syntax_error(at, "positional argument follows keyword argument unpacking");
          if (keyword) syntax_error(at, "positional argument follows keyword argument");
        }
      }
      ++count;
      if (!is_op(",")) break;
      next();
    }
    expect(")");
  }

  void subscript() {  // after '['
    if (is_op("]")) syntax_error(tok_.pos, "invalid syntax");
    for (;;) {
      if (is_op("*")) {
        next();
        binary(5);
      } else {
        if (!is_op(":")) named_expression();
        if (is_op(":")) {
          next();
          if (starts_expression()) expression();
          if (is_op(":")) {
            next();
            if (starts_expression()) expression();
          }
        }
      }
      if (!is_op(",")) return;
      next();
      if (is_op("]")) return;
    }
  }

  Node named_expression() {
    Node e = expression();
    if (is_op(":=")) {
      if (!(e.flags & kBareName)) syntax_error(e.start, "cannot use assignment expressions here");
      next();
      expression();
      return malformed(e.start, e.start, "an assignment expression");
    }
    return e;
  }

  Node star_named_expression() {
    if (at_constant()) return constant_first();
    if (is_op("*")) {
      Pos at = tok_.pos;
      next();
      binary(5);
      Node n = malformed(at, at, "a starred expression");
      n.flags = kStarred;
      return n;
    }
    return named_expression();
  }

  void comprehension() {
    while (is_kw(kFor) || is_kw(kAsync)) {
      if (is_kw(kAsync)) {
        next();
        if (!is_kw(kFor)) syntax_error(tok_.pos, "invalid syntax");
      }
      next();
      targets(0);
      if (!is_kw(kIn)) syntax_error(tok_.pos, "invalid syntax");
      next();
      binary(1);
      while (is_kw(kIf)) {
        next();
        binary(1);
      }
    }
  }

  // Assignment targets of a comprehension, up to 'in' (close == 0) or a closing bracket.
  void targets(uint32_t close) {
    for (;;) {
      target();
      if (!is_op(",")) return;
      next();
      if ((close == 0 && is_kw(kIn)) || (close != 0 && is_op(Op(close)))) return;
    }
  }

  void target() {
    Guard g(this);
    if (is_op("*")) {
      next();
      return target();
    }
    if (is_op("(") || is_op("[")) {
      uint32_t close = is_op("(") ? ')' : ']';
      next();
      if (!is_op(Op(close))) targets(close);
      if (!is_op(Op(close))) syntax_error(tok_.pos, "invalid syntax");
      next();
      return;
    }
    Pos at = tok_.pos;
    Node t = primary();
    if (!(t.flags & (kBareName | kTarget)))
      syntax_error(at, std::string("cannot assign to ") + t.what);
  }

  Node atom() {
    switch (tok_.type) {
      case T::Number: {
        Node n = at_node(tok_.pos);
        n.flags = tok_.num_flags;
        n.what = "a number";
        if (n.flags & kImag) {
          n.cant = issue(Problem::Complex, tok_.pos);
          n.what = "a complex number";
        } else {
          n.v = std::move(tok_.num);
        }
        next();
        return n;
      }
      case T::String:
        return strings();
      case T::Name: {
        Node n = at_node(tok_.pos);
        switch (tok_.kw) {
          case kTrue:
            n.v = Value(true);
            n.what = "True";
            break;
          case kFalse:
            n.v = Value(false);
            n.what = "False";
            break;
          case kNone:
            n.what = "None";
            break;
          case kNoKw:
            n.what = "a name";
            n.fail = issue(Problem::Malformed, tok_.pos, "name '" + std::string(tok_.name) + "'");
            n.flags = kBareName | (tok_.name == "set" ? kSetName : 0);
            break;
          default:
            syntax_error(tok_.pos, "invalid syntax");
        }
        next();
        return n;
      }
      case T::Op:
        if (is_op("(")) return paren();
        if (is_op("[")) return bracket();
        if (is_op("{")) return brace();
        if (is_op("...")) {
          Node n = at_node(tok_.pos);
          n.what = "Ellipsis";
          n.cant = issue(Problem::Ellipsis, tok_.pos);
          next();
          return n;
        }
        syntax_error(tok_.pos, "invalid syntax");
      case T::Newline:
      case T::End:
        break;
    }
    syntax_error(tok_.pos, "invalid syntax (expected a value)");
  }

  Node strings() {
    Node n = at_node(tok_.pos);
    bool bytes = tok_.bytes, fstring = tok_.fstring, surrogate = tok_.surrogate;
    std::string acc = std::move(tok_.text);
    if (tok_.fstring) check_fstring(acc, tok_.pos);
    next();
    while (tok_.type == T::String) {
      if (tok_.bytes != bytes) syntax_error(n.pos, "cannot mix bytes and nonbytes literals");
      if (tok_.fstring) check_fstring(tok_.text, tok_.pos);
      fstring = fstring || tok_.fstring;
      surrogate = surrogate || tok_.surrogate;
      acc += tok_.text;
      next();
    }
    if (fstring) {
      n.what = "an f-string";
      n.fail = issue(Problem::Malformed, n.pos, n.what);
      return n;
    }
    n.what = bytes ? "bytes" : "a text";
    if (surrogate) {
      n.cant = issue(Problem::Surrogate, n.pos);
      return n;
    }
    n.v = bytes ? Value::bytes(std::move(acc)) : Value(std::move(acc));
    return n;
  }

  // An f-string is no literal, but Python compiles each replacement field's expression on its
  // own first, so a fault in a field is a syntax error rather than a malformed node.
  void check_fstring(std::string_view body, const Pos& p) const {
    size_t i = 0;
    while (i < body.size()) {
      char c = body[i];
      bool doubled = i + 1 < body.size() && body[i + 1] == c;
      if (c == '}' && !doubled) syntax_error(p, "f-string: single '}' is not allowed");
      if ((c == '{' || c == '}') && doubled) {
        i += 2;
      } else if (c == '{') {
        i = fstring_field(body, i + 1, p, 0);
      } else {
        ++i;
      }
    }
  }

  // The replacement field after the '{' before body[i]; returns the index after its '}'.
  size_t fstring_field(std::string_view body, size_t i, const Pos& p, int nesting) const {
    if (nesting >= 2) syntax_error(p, "f-string: expressions nested too deeply");
    const size_t n = body.size();
    size_t b = i;
    int depth = 0;
    char quote = 0;
    for (; i < n; ++i) {
      char d = body[i];
      char next = i + 1 < n ? body[i + 1] : 0;
      if (d == '\\') syntax_error(p, "f-string expression part cannot include a backslash");
      if (quote != 0) {
        if (d == quote) quote = 0;
        continue;
      }
      if (d == '\'' || d == '"') {
        quote = d;
      } else if (d == '(' || d == '[' || d == '{') {
        ++depth;
      } else if (d == ')' || d == ']' || (d == '}' && depth > 0)) {
        if (depth == 0) syntax_error(p, std::string("f-string: unmatched '") + d + "'");
        --depth;
      } else if (d == '#') {
        syntax_error(p, "f-string expression part cannot include '#'");
      } else if (depth == 0 && (d == '!' || d == '=' || d == '<' || d == '>') && next == '=') {
        ++i;  // !=, ==, <=, >=
      } else if (depth == 0 && (d == '!' || d == ':' || d == '}' || d == '=')) {
        break;
      }
    }
    if (quote != 0) syntax_error(p, "f-string: unterminated string");
    if (i >= n) syntax_error(p, "f-string: expecting '}'");
    std::string_view expr = body.substr(b, i - b);
    if (expr.find_first_not_of(" \t\n\f") == std::string_view::npos) {
      syntax_error(p, body[i] == '!' ? "f-string: expression required before '!'"
                                     : "f-string: empty expression not allowed");
    }
    try {
      Reader(std::string("(").append(expr).append(")")).run();
    } catch (const InvalidValue& e) {
      if (e.python_name() == "SyntaxError") {
        std::string what = e.what();
        syntax_error(p, "f-string: " + what.substr(0, what.rfind(" (line ")));
      }
    } catch (const TypeError&) {
    }
    if (body[i] == '=') {
      ++i;
      while (i < n && body[i] == ' ') ++i;
    }
    if (i < n && body[i] == '!') {
      ++i;
      if (i >= n || (body[i] != 's' && body[i] != 'r' && body[i] != 'a')) {
        syntax_error(p, "f-string: invalid conversion character: expected 's', 'r', or 'a'");
      }
      ++i;
    }
    if (i < n && body[i] == ':') {
      ++i;
      while (i < n && body[i] != '}') {
        i = body[i] == '{' ? fstring_field(body, i + 1, p, nesting + 1) : i + 1;
      }
    }
    if (i >= n || body[i] != '}') syntax_error(p, "f-string: expecting '}'");
    return i + 1;
  }

  Node paren() {
    Pos open = tok_.pos;
    next();
    Node n = at_node(open);
    n.what = "a tuple";
    if (is_op(")")) {
      next();
      n.v = Value::tuple({});
      return n;
    }
    if (is_kw(kYield)) {
      Pos at = tok_.pos;
      next();
      if (is_kw(kFrom)) {
        next();
        expression();
      } else {
        while (starts_expression() || is_op("*")) {
          if (is_op("*")) {
            next();
            binary(5);
          } else {
            expression();
          }
          if (!is_op(",")) break;
          next();
        }
      }
      expect(")");
      return malformed(at, open, "a yield expression");
    }
    Node first = star_named_expression();
    if (is_kw(kFor) || is_kw(kAsync)) {
      if (first.flags & kStarred)
        syntax_error(first.pos, "iterable unpacking cannot be used in comprehension");
      comprehension();
      expect(")");
      return malformed(open, open, "a generator expression");
    }
    if (is_op(")")) {
      if (first.flags & kStarred) syntax_error(first.pos, "cannot use starred expression here");
      next();
      first.start = open;
      first.flags &= static_cast<uint16_t>(~kBareName);
      return first;
    }
    if (!is_op(",")) syntax_error(tok_.pos, "invalid syntax. Perhaps you forgot a comma?");
    List items;
    add_item(n, items, std::move(first));
    while (is_op(",")) {
      next();
      if (is_op(")")) break;
      add_item(n, items, star_named_expression());
    }
    expect(")");
    if (n.fail < 0) n.v = Value::tuple(std::move(items));
    return n;
  }

  Node bracket() {
    Pos open = tok_.pos;
    next();
    Node n = at_node(open);
    n.what = "a list";
    List items;
    if (is_op("]")) {
      next();
      n.v = Value(std::move(items));
      return n;
    }
    Node first = star_named_expression();
    if (is_kw(kFor) || is_kw(kAsync)) {
      if (first.flags & kStarred)
        syntax_error(first.pos, "iterable unpacking cannot be used in comprehension");
      comprehension();
      expect("]");
      return malformed(open, open, "a list comprehension");
    }
    add_item(n, items, std::move(first));
    while (is_op(",")) {
      next();
      if (is_op("]")) break;
      add_item(n, items, star_named_expression());
    }
    expect("]");
    if (n.fail < 0) n.v = Value(std::move(items));
    return n;
  }

  // `**x` in a dict display: Python's conversion meets a missing key (None) there.
  void double_star(Node& n) {
    Pos at = tok_.pos;
    next();
    binary(5);
    if (n.fail < 0) n.fail = issue(Problem::Malformed, at, "None (dict unpacking)");
  }

  Node brace() {
    Pos open = tok_.pos;
    next();
    Node n = at_node(open);
    if (is_op("}")) {
      next();
      n.what = "a dict";
      n.v = Value(Dict{});
      return n;
    }
    bool is_dict = is_op("**");
    Node first;
    if (!is_dict) {
      first = star_named_expression();
      is_dict = is_op(":");
    }
    if (is_dict) {
      n.what = "a dict";
      Dict dict;
      if (is_op("**")) {
        double_star(n);
      } else {
        if (first.flags & kStarred) syntax_error(first.pos, "invalid syntax");
        next();
        Node val = expression();
        if (is_kw(kFor) || is_kw(kAsync)) {
          comprehension();
          expect("}");
          return malformed(open, open, "a dict comprehension");
        }
        add_pair(n, dict, std::move(first), std::move(val));
      }
      while (is_op(",")) {
        next();
        if (is_op("}")) break;
        if (is_op("**")) {
          double_star(n);
          continue;
        }
        Node key = expression();
        expect(":");
        Node val = expression();
        add_pair(n, dict, std::move(key), std::move(val));
      }
      expect("}");
      if (n.fail < 0) n.v = Value(std::move(dict));
      return n;
    }
    n.what = "a set";
    if (is_kw(kFor) || is_kw(kAsync)) {
      if (first.flags & kStarred)
        syntax_error(first.pos, "iterable unpacking cannot be used in comprehension");
      comprehension();
      expect("}");
      return malformed(open, open, "a set comprehension");
    }
    Set set;
    add_member(n, set, std::move(first));
    while (is_op(",")) {
      next();
      if (is_op("}")) break;
      add_member(n, set, star_named_expression());
    }
    expect("}");
    if (n.fail < 0) n.v = Value(std::move(set));
    return n;
  }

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

Value read(std::string_view source) {
  Value v;
  if (Reader(source).fast(v)) return v;
  return Reader(source).run();
}

}  // namespace

Value literal_eval(std::string_view source) {
  // literal_eval strips leading spaces and tabs before parsing.
  size_t lead = source.find_first_not_of(" \t");
  source.remove_prefix(lead == std::string_view::npos ? source.size() : lead);
  if (std::memchr(source.data(), 0, source.size()) != nullptr) {
    throw InvalidValue("source code string cannot contain null bytes", "ValueError");
  }
  // UTF-8 is checked where non-ASCII may stand: in texts, comments and names.
  // Python reads "\r\n" and a lone "\r" as "\n", inside strings too.
  if (std::memchr(source.data(), '\r', source.size()) != nullptr) {
    std::string unified;
    unified.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        unified += '\n';
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        unified += source[i];
      }
    }
    return read(unified);
  }
  return read(source);
}

}  // namespace value
