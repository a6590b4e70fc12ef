// The literal reader's tokenizer: Python's tokens, with string escapes decoded and numbers read
// as it scans.
#include "value/detail/literal_reader.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>

#include "value/detail/unicode_props.hpp"
#include "value/escape.hpp"
#include "value/number.hpp"
#include "value/utf8.hpp"

namespace value::detail::literal {

namespace {

// Cuts the text s_ into tokens, one for each call of next(), which overwrites the single token
// tok_ that the grammar looks at. next() deals with indentation, comments, continuations and line
// ends itself, then picks lex_number, lex_name, lex_string or lex_op by the first character. The
// cursor p_ moves through all of them, and lex_op keeps a stack of open brackets whose depth
// level_ decides whether a line end is a token or plain space. Numbers and strings are converted
// during the scan, so the grammar receives finished values. Malformed tokens go to syntax_error,
// which does not return.
constexpr const char* kKeywords[] = {
    "",      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",
    "break", "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",
    "for",   "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal",
    "not",   "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

Kw keyword(std::string_view name) {
  // The shortest keyword has 2 letters and the longest, such as "continue", 8, so other lengths
  // skip the search.
  if (name.size() < 2 || name.size() > 8) return Kw::NotKeyword;
  for (int k = 1; k < static_cast<int>(std::size(kKeywords)); ++k) {
    // The table index is cast straight to Kw, so the order of kKeywords and that of the
    // enumerators must stay the same.
    if (name == kKeywords[k]) return static_cast<Kw>(k);
  }
  return Kw::NotKeyword;
}

// Characters that form a token by themselves. "!" is left out, since it is valid only within "!=",
// which lex_compound_op takes earlier.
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

}  // namespace

void Reader::next() {
  // Counts the running call in lexing_. The destructor takes the count back even when syntax_error
  // leaves by exception.
  struct Lexing {
    explicit Lexing(int& n) : n_(++n) {}
    ~Lexing() { --n_; }
    int& n_;
  } lexing(lexing_);
  tok_.type = T::End;
  for (;;) {
    // Runs at the start of a logical line. Within brackets line_begin_ is not set, so the
    // indentation of continued lines is free.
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
        // Going round again starts with col at 0, so an indented comment that ends the text is not
        // reported as an indent.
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
    // Set after the spaces are skipped, so that errors and nodes point at the token itself.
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
      // Within brackets a line end is plain space. Outside it ends the logical line, and the next
      // call checks indentation again.
      if (level_ > 0) continue;
      line_begin_ = true;
      tok_.type = T::Newline;
      return;
    }
    if (c < 0) {
      if (level_ > 0 && !draining_) {
        // Points at the innermost bracket still open, not at the end of the text.
        syntax_error(open_pos_[level_ - 1],
                     std::string("'") + open_[level_ - 1] + "' was never closed");
      }
      tok_.type = T::End;
      return;
    }
    // A "." is a number only if a digit follows; otherwise lex_op takes it as an attribute dot or
    // as part of "...".
    if (is_digit(c) || (c == '.' && is_digit(at(p_ + 1)))) return lex_number();
    if (ident_start(c)) return lex_name();
    if (c == '\'' || c == '"') return lex_string(p_, false, false, false);
    return lex_op();
  }
}

// Tries longer operators first, so "**=" is not split into "**" and "=". Characters are packed
// with the first in the lowest byte, the form the grammar compares with op("..."). If nothing
// matches, tok_.op stays 0 and the caller goes on with one character. Assignment operators become
// tokens too, and as binary_prec knows none of them, "1 += 2" is not read as a sum.
void Reader::lex_compound_op(int c0, int c1, int c2) {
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

void Reader::lex_op() {
  tok_.type = T::Op;
  tok_.op = 0;
  int c0 = cur(), c1 = at(p_ + 1), c2 = at(p_ + 2);
  // These characters begin no longer operator, so the commas and brackets that fill most literals
  // skip the compound tests.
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
    // level_ is the index written next, so the limit is tested before the store.
    if (level_ >= kMaxParens) syntax_error(tok_.pos, "too many nested parentheses");
    open_[level_] = c;
    open_pos_[level_] = tok_.pos;
    ++level_;
  } else if (c == ')' || c == ']' || c == '}') {
    if (level_ == 0) syntax_error(tok_.pos, std::string("unmatched '") + c + "'");
    // The bracket is matched here, before the grammar sees it, so "(1]" names both brackets
    // instead of failing as general invalid syntax.
    char o = open_[level_ - 1];
    if ((o == '(' && c != ')') || (o == '[' && c != ']') || (o == '{' && c != '}')) {
      syntax_error(tok_.pos, std::string("closing parenthesis '") + c +
                                 "' does not match opening parenthesis '" + o + "'");
    }
    --level_;
  }
}

void Reader::lex_name() {
  size_t st = p_;
  bool ascii = true;
  while (p_ < n_ && ident_char(static_cast<unsigned char>(s_[p_]))) {
    if (static_cast<unsigned char>(s_[p_]) >= 0x80) ascii = false;
    ++p_;
  }
  std::string_view name = s_.substr(st, p_ - st);
  int q = cur();
  // A word of one or two letters directly before a quote may be a string prefix. In either case
  // and order "rb" and "fr" are accepted, while "bf", "rr" and "ur" are not; those stay names, and
  // the string becomes the next token.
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
  // Unicode properties are looked up only if a byte outside ASCII was seen; ident_char has settled
  // the others.
  if (!ascii) check_identifier(st, p_);
  tok_.type = T::Name;
  tok_.name = name;
  tok_.kw = keyword(name);
}

// Decodes the name by code point: the first must be "_" or XID_Start, the rest XID_Continue. An
// error points at the offending character rather than the start of the name, and the character is
// quoted when it can be printed.
void Reader::check_identifier(size_t st, size_t en) const {
  size_t i = st;
  bool first = true;
  while (i < en) {
    size_t cp_at = i;
    char32_t cp = utf8::next(s_, i);
    bool ok = first ? (cp == '_' || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START))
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

// Rejects a number that runs into a word, such as "1x", but lets through the beginning of a
// keyword that may follow an operand, since Python reads "1if x else y" and "0or 1" as separate
// tokens.
void Reader::end_of_number(const char* kind) {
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

// Underscores are allowed singly between digits: "1_000" passes, "1__0" and "1_" do not.
// underscore_ tells number_text that there is something to strip.
void Reader::decimal_tail() {  // at a digit
  for (;;) {
    while (p_ < n_ && is_digit(static_cast<unsigned char>(s_[p_]))) ++p_;
    if (cur() != '_') return;
    underscore_ = true;
    ++p_;
    if (!is_digit(cur())) syntax_error(here(), "invalid decimal literal");
  }
}

// Scans a number and leaves either a value or, for an imaginary one, just the flags. The grammar's
// kind of result depends on the end of the token, so base, fraction and exponent are passed before
// anything is converted.
void Reader::lex_number() {
  Pos start = tok_.pos;
  size_t from = p_;
  underscore_ = false;
  tok_.type = T::Number;
  int c = cur();
  if (c >= '1' && c <= '9') {
    // Fast path: a plain decimal integer that fits in 18 digits.
    size_t b = p_;
    int64_t v = 0;
    // 18 digits reach at most 999999999999999999, which fits in int64_t, so the sum cannot
    // overflow.
    while (p_ < n_ && p_ - b < 18 && is_digit(static_cast<unsigned char>(s_[p_]))) {
      v = v * 10 + (s_[p_] - '0');
      ++p_;
    }
    int d = cur();
    // A digit here means a 19th one. That, like "_", "e", "j" or ".", sends the scan back to the
    // start for the general path.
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
    // Moves past the prefix so that set_int receives digits alone.
    from = p_;
    const char* kind = base == 16 ? "hexadecimal" : base == 8 ? "octal" : "binary";
    auto ok = [&](int d) { return base == 16 ? is_hex(d) : d >= '0' && d < '0' + base; };
    // Every group needs a digit, with one underscore allowed before it, even straight after the
    // prefix: "0x_ff" passes, "0x" and "0xf_" do not.
    do {
      if (cur() == '_') {
        underscore_ = true;
        ++p_;
      }
      if (!ok(cur())) {
        if (base != 16 && is_digit(cur())) {
          syntax_error(here(), std::string("invalid digit '") + static_cast<char>(cur()) + "' in " +
                                   kind + " literal");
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
  // The error has to wait until the whole token is read, because "012" is wrong while "012.5",
  // "012e1" and "012j" are valid.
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
      // Without digits the "e" is no exponent. Going back lets end_of_number decide: "1else" ends
      // as the number 1, and "1e" is an error.
      p_ = e_at;  // the number ends before the 'e' ("1else")
      end_of_number("decimal");
      if (leading_zeros && !is_float) leading_zero_error(start);
      return is_float ? set_float(from) : set_int(10, from);
    }
  }
  if ((cur() | 0x20) == 'j') {
    ++p_;
    end_of_number("imaginary");
    // The imaginary amount is not kept, since atom records an issue in place of a value. Resetting
    // num keeps an earlier number from staying in the token.
    tok_.num = Value();
    tok_.num_flags = kNum | kImag;
    return;
  }
  if (leading_zeros && !is_float) leading_zero_error(start);
  end_of_number("decimal");
  if (is_float) return set_float(from);
  set_int(10, from);
}

// Returns the digits from "from" to the cursor without underscores. The view points into s_ or,
// after stripping, into digits_, so it must be used before the next call.
std::string_view Reader::number_text(size_t from) {
  std::string_view t = s_.substr(from, p_ - from);
  if (!underscore_) return t;
  digits_.clear();
  for (char c : t) {
    if (c != '_') digits_ += c;
  }
  return digits_;
}

[[noreturn]] void Reader::leading_zero_error(const Pos& p) const {
  syntax_error(p,
               "leading zeros in decimal integer literals are not permitted; use an 0o prefix "
               "for octal integers");
}

void Reader::set_int(int base, size_t from) {
  tok_.num_flags = kNum | kReal;
  std::string_view digits = number_text(from);
  // Digit counts that cannot overflow int64_t: 15 hexadecimal and 20 octal digits are 60 bits
  // each, and 62 binary digits are 62. Longer input goes to Int::parse. For "0xff" the loop gives
  // 15, then 15 * 16 + 15 = 255.
  size_t max_fast = base == 10 ? 18 : base == 16 ? 15 : base == 8 ? 20 : 62;
  if (digits.size() <= max_fast) {
    int64_t v = 0;
    for (char d : digits) v = v * base + hex_value(d);
    tok_.num = Value(v);
  } else {
    tok_.num = Value(Int::parse(digits, base));
  }
}

void Reader::set_float(size_t from) {
  tok_.num_flags = kNum | kReal;
  std::string_view text = number_text(from);
  tok_.num = Value(decimal_to_double(text));
}

// q is the index of the opening quote, after any prefix. The scan copies plain runs in one piece
// and stops for quotes, line ends and backslashes. It works on the local i, and p_ is set when the
// literal ends or is found to be unterminated.
void Reader::lex_string(size_t q, bool raw, bool bytes, bool fmt) {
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
  // Reports the position where the literal starts and the line where the scan gave up; newline_at
  // must have counted the lines of a triple-quoted text by then.
  auto unterminated = [&]() {
    std::string detected = " (detected at line " + std::to_string(line_) + ")";
    syntax_error(start, triple ? "unterminated triple-quoted string literal" + detected
                               : "unterminated string literal" + detected);
  };
  const char* s = s_.data();
  if (const void* q_at = std::memchr(s + i, quote, n_ - i)) {
    // The distance to the first matching quote is an estimate; if that quote is escaped, the
    // string simply grows further.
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
      // One or two quotes inside a triple-quoted string are ordinary text.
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

void Reader::expect(Op o) {
  if (!is_op(o)) syntax_error(tok_.pos, "invalid syntax");
  next();
}

// Keywords are refused as names, so "a.if" is a syntax error.
void Reader::expect_name() {
  if (tok_.type != T::Name || tok_.kw != Kw::NotKeyword) syntax_error(tok_.pos, "invalid syntax");
  next();
}

// Lets callers tell a trailing comma or an absent slice bound from a further expression without
// consuming anything. "*" is not included, so a caller that allows a starred item tests for it
// separately.
bool Reader::starts_expression() const {
  switch (tok_.type) {
    case T::Number:
    case T::String:
      return true;
    case T::Name:
      return tok_.kw == Kw::NotKeyword || tok_.kw == Kw::True || tok_.kw == Kw::False ||
             tok_.kw == Kw::None || tok_.kw == Kw::Not || tok_.kw == Kw::Lambda ||
             tok_.kw == Kw::Await;
    case T::Op:
      return tok_.op == '(' || tok_.op == '[' || tok_.op == '{' || tok_.op == '-' ||
             tok_.op == '+' || tok_.op == '~' || tok_.op == op("...");
    default:
      return false;
  }
}

}  // namespace value::detail::literal
