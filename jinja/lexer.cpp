/*
 * Splits template source into tokens in one pass, switching between plain text, comments, raw
 * sections and the inside of tags. tokenize runs a Lexer whose loop picks a handler by state_;
 * each handler consumes input from pos_, emits tokens and sets the next state, and an end token
 * closes the list. The handlers share the position, the line number, the stack of open brackets
 * and a flag saying whether the last consumed byte ended a line. Tokens take the line number
 * current when they are emitted, so a handler must emit first and count the newlines it consumed
 * afterwards. Only '\n' counts as a line end, so the source is expected to have been through
 * normalise_source. Columns are worked out from byte offsets only when an error is raised.
 */
#include "jinja/detail/lexer.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "value/escape.hpp"
#include "value/text.hpp"
#include "value/utf8.hpp"

namespace jinja::detail {

namespace {

// The code point at s[i] and its length in bytes. The source is read leniently: a template
// given as a string has not had its UTF-8 checked.
char32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  size_t end = i;
  const char32_t cp = value::utf8::next_lenient(s, end);
  len = end - i;
  return cp;
}

bool is_space_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII is decided without decoding. Besides the usual blanks it includes 0x1C to 0x1F, which
  // Python also treats as white space. The caller must make sure that i is inside the string.
  if (c < 0x80) {
    len = 1;
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  }
  return value::text::is_space(code_point_at(s, i, len));
}

// End of the run of white space starting at i (Python's \s*).
size_t skip_space(std::string_view s, size_t i) {
  size_t len = 0;
  while (i < s.size() && is_space_at(s, i, len)) i += len;
  return i;
}

// True for an empty string as well. The loop steps by len, which is_space_at sets for each
// character it accepts.
bool all_space(std::string_view s) {
  size_t len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    if (!is_space_at(s, i, len)) return false;
  }
  return true;
}

int count_newlines(std::string_view s) {
  int n = 0;
  for (char c : s) n += (c == '\n');
  return n;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// (\d+_)*\d+ at i: returns the end, or i when no digit.
size_t match_digits(std::string_view s, size_t i) {
  if (i >= s.size() || !is_digit(s[i])) return i;
  size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  // An underscore is taken only when a digit follows it, so "1_000" matches whole, while "1_" and
  // "1__0" both stop after the 1.
  while (j + 1 < s.size() && s[j] == '_' && is_digit(s[j + 1])) {
    ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  return j;
}

// Returns i when there is no float here, so that the caller can try an integer. A fraction or an
// exponent is required: "1.5", "1e3" and "1.5e-3" match, but "1." and "1.x" do not, which leaves
// the dot to be an operator.
size_t match_float(std::string_view s, size_t i) {
  // Digits straight after a dot are a subscript and not a float: in "a.0.1" the lexer must yield
  // 0, a dot and 1 rather than 0.1.
  if (i > 0 && s[i - 1] == '.') return i;
  size_t j = match_digits(s, i);
  if (j == i) return i;
  // Returns k unchanged unless at least one digit follows the e and its optional sign, so "2e" and
  // "2e+" are not taken as exponents.
  auto exponent = [&](size_t k) -> size_t {
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
      size_t m = k + 1;
      if (m < s.size() && (s[m] == '+' || s[m] == '-')) ++m;
      size_t e = match_digits(s, m);
      if (e != m) return e;
    }
    return k;
  };
  if (j < s.size() && s[j] == '.') {
    size_t f = match_digits(s, j + 1);
    if (f != j + 1) {
      size_t e = exponent(f);
      return e;  // with or without exponent
    }
  }
  size_t e = exponent(j);
  return e != j ? e : i;
}

size_t match_integer(std::string_view s, size_t i) {
  if (i >= s.size() || !is_digit(s[i])) return i;
  if (s[i] == '0' && i + 1 < s.size()) {
    // Setting bit 0x20 lower-cases an ASCII letter, so 0X, 0B and 0O are accepted too.
    char p = static_cast<char>(s[i + 1] | 0x20);
    auto digit_ok = [p](char c) {
      if (p == 'b') return c == '0' || c == '1';
      if (p == 'o') return c >= '0' && c <= '7';
      return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    };
    if (p == 'b' || p == 'o' || p == 'x') {
      size_t j = i + 2;
      // Moves only when a digit has been accepted. For "0x" with no digit after it, end stays at i
      // and the code below takes just the 0, leaving x to become a name. One underscore may stand
      // before each digit, even right after the prefix, as in "0x_ff".
      size_t end = i;
      while (true) {
        size_t k = j;
        if (k < s.size() && s[k] == '_') ++k;
        if (k < s.size() && digit_ok(s[k])) {
          j = k + 1;
          end = j;
        } else {
          break;
        }
      }
      if (end != i) return end;
    }
  }
  // After a leading zero only more zeros may follow, so "007" is read as the two integers "00" and
  // "7".
  if (s[i] == '0') {
    size_t j = i + 1;
    while (true) {
      size_t k = j;
      if (k < s.size() && s[k] == '_') ++k;
      if (k < s.size() && s[k] == '0') {
        j = k + 1;
      } else {
        break;
      }
    }
    return j;
  }
  size_t j = i + 1;
  while (true) {
    size_t k = j;
    if (k < s.size() && s[k] == '_') ++k;
    if (k < s.size() && is_digit(s[k])) {
      j = k + 1;
    } else {
      break;
    }
  }
  return j;
}

struct Operator {
  const char* text;
  Tok tok;
};
// The first match wins, so an operator must stand before any shorter one it begins with: with "/"
// ahead of "//", a floor division would be read as two divisions. describe() also searches this
// table to turn a token type back into its text.
const Operator kOperators[] = {
    {"//", Tok::FloorDiv}, {"**", Tok::Pow},      {"==", Tok::Eq},    {"!=", Tok::Ne},
    {">=", Tok::GtEq},     {"<=", Tok::LtEq},     {"+", Tok::Add},    {"-", Tok::Sub},
    {"/", Tok::Div},       {"*", Tok::Mul},       {"%", Tok::Mod},    {"~", Tok::Tilde},
    {"[", Tok::LBracket},  {"]", Tok::RBracket},  {"(", Tok::LParen}, {")", Tok::RParen},
    {"{", Tok::LBrace},    {"}", Tok::RBrace},    {">", Tok::Gt},     {"<", Tok::Lt},
    {"=", Tok::Assign},    {".", Tok::Dot},       {":", Tok::Colon},  {"|", Tok::Pipe},
    {",", Tok::Comma},     {";", Tok::Semicolon},
};

// Works for a single run, since finish() moves the token list out. The source, options and name
// are held by reference and must outlive the object.
class Lexer {
 public:
  Lexer(const std::string& src, const Options& opts, const std::string& name)
      : s_(src), opts_(opts), name_(name) {}

  std::vector<Token> run() {
    // The loop goes on at the end of the source while a construct is still open, so that comment()
    // and raw() can report the missing end.
    while (pos_ < s_.size() || state_ != State::Root) {
      switch (state_) {
        case State::Root:
          root();
          break;
        case State::Comment:
          comment();
          break;
        case State::Block:
        case State::Variable:
          // A tag left open at the end of the source is no error here. The list simply ends with
          // Eof, and whoever reads the tokens meets it in place of the tag's end.
          if (!tag()) return finish();
          break;
        case State::Raw:
          raw();
          break;
      }
      if (pos_ >= s_.size() && state_ == State::Root) break;
    }
    return finish();
  }

 private:
  enum class State { Root, Comment, Block, Variable, Raw };

  std::vector<Token> finish() {
    // The end token takes the line of the last token, not line_, which may have moved on past
    // trailing newlines.
    int line = out_.empty() ? 1 : out_.back().line;
    out_.push_back(Token{Tok::Eof, "", line, s_.size()});
    return std::move(out_);
  }

  [[noreturn]] void fail(const std::string& msg, size_t offset) {
    syntax_error(msg, name_, s_, line_, offset);
  }

  void emit(Tok t, std::string v, size_t offset) {
    out_.push_back(Token{t, std::move(v), line_, offset});
  }

  // Whitespace control for text before a tag begin: "-" strips all white space, otherwise
  // lstrip_blocks strips the blanks between a line start and a block/comment tag.
  std::string_view strip_text(std::string_view text, char sign, bool is_variable,
                              int& newlines_stripped) {
    newlines_stripped = 0;
    if (sign == '-') {
      std::string_view stripped = value::text::rstrip(text);
      // The removed newlines are no longer in the text that emit_data sees, so they are counted
      // here and passed on. Otherwise the later line numbers would be too low.
      newlines_stripped = count_newlines(text.substr(stripped.size()));
      return stripped;
    }
    // A plus sign on the tag switches lstrip_blocks off for that tag, and variable tags are never
    // affected by the option.
    if (sign != '+' && opts_.lstrip_blocks && !is_variable) {
      size_t nl = text.rfind('\n');
      size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
      // Without a newline in the text, its start is a line start only if the previous piece ended
      // a line. In "{{ x }}  {% if y %}" the blanks follow a tag on the same line and are kept,
      // while "a\n  {% if y %}" is cut back to "a\n".
      if (l_pos > 0 || line_starting_) {
        std::string_view rest = text.substr(l_pos);
        if (!rest.empty() && all_space(rest)) return text.substr(0, l_pos);
      }
    }
    return text;
  }

  // The configured newline sequence goes only into the token's value. Lines are counted on the
  // source text, so a sequence such as "\r\n" does not disturb them. Empty text yields no token,
  // but newlines stripped from it still advance the line.
  void emit_data(std::string_view text, size_t offset, int newlines_stripped) {
    if (!text.empty()) {
      std::string v(text);
      if (opts_.newline_sequence != "\n") {
        std::string r;
        for (char c : v) {
          if (c == '\n') {
            r += opts_.newline_sequence;
          } else {
            r += c;
          }
        }
        v = std::move(r);
      }
      emit(Tok::Data, std::move(v), offset);
    }
    line_ += count_newlines(text) + newlines_stripped;
  }

  // {%(-|+|)\s*raw\s*(-%}\s*|%}) at i: returns the end, or npos.
  size_t match_raw_begin(size_t i) const {
    // Each step beyond j follows a full match and skip_space stops at the end of the source, so
    // compare never gets a position past the end, where it would throw. A longer name such as
    // "rawx" finds no closing mark after "raw" and is left to be read as an ordinary block.
    size_t j = i + 2;
    if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) ++j;
    j = skip_space(s_, j);
    if (s_.compare(j, 3, "raw") != 0) return std::string::npos;
    j = skip_space(s_, j + 3);
    if (s_.compare(j, 3, "-%}") == 0) return skip_space(s_, j + 3);
    // The newline after a raw opening stays in the raw text even with trim_blocks, as only the
    // minus form skips anything.
    if (s_.compare(j, 2, "%}") == 0) return j + 2;
    return std::string::npos;
  }

  void root() {
    size_t p = pos_;
    while (true) {
      p = s_.find('{', p);
      // A brace that is the last character cannot open a tag, so it belongs to the text, as does
      // one followed by an ordinary character.
      if (p == std::string::npos || p + 1 >= s_.size()) {
        // the rest is text
        std::string_view text(s_.data() + pos_, s_.size() - pos_);
        emit_data(text, pos_, 0);
        line_starting_ = !text.empty() && text.back() == '\n';
        pos_ = s_.size();
        return;
      }
      char c = s_[p + 1];
      if (c == '{' || c == '%' || c == '#') break;
      ++p;
    }
    char kind = s_[p + 1];
    // A sign touching the opening belongs to the tag and not to the expression: "{{-1}}" strips
    // the text before it and then reads 1, while "{{ -1 }}" keeps the minus as an operator.
    char sign = (p + 2 < s_.size() && (s_[p + 2] == '-' || s_[p + 2] == '+')) ? s_[p + 2] : 0;
    // Tried before the tag is treated as a block, because a raw section emits no block tokens:
    // what it encloses comes out as plain data.
    size_t raw_end = kind == '%' ? match_raw_begin(p) : std::string::npos;
    int stripped = 0;
    std::string_view text =
        strip_text(std::string_view(s_.data() + pos_, p - pos_), sign, kind == '{', stripped);
    emit_data(text, pos_, stripped);
    size_t end;
    if (raw_end != std::string::npos) {
      end = raw_end;
      // Covers newlines inside the opening tag and those skipped after "-%}". The text before the
      // tag was already counted by emit_data.
      line_ += count_newlines(std::string_view(s_.data() + p, end - p));
      state_ = State::Raw;
    } else {
      end = p + 2 + (sign ? 1 : 0);
      if (kind == '{') {
        emit(Tok::VariableBegin, s_.substr(p, end - p), p);
        state_ = State::Variable;
      } else if (kind == '%') {
        emit(Tok::BlockBegin, s_.substr(p, end - p), p);
        state_ = State::Block;
      } else {
        state_ = State::Comment;
      }
    }
    line_starting_ = s_[end - 1] == '\n';
    pos_ = end;
  }

  // The end of a block tag at i ("+%}", "-%}\s*", "%}\n?"), or npos.
  size_t match_block_end(size_t i, std::string_view close) const {
    // The plus form returns before the trim_blocks test, so the newline after the tag is kept. The
    // minus form skips all following white space, and the plain form at most one newline.
    if (s_.compare(i, 1, "+") == 0 && s_.compare(i + 1, close.size(), close) == 0)
      return i + 1 + close.size();
    if (s_.compare(i, 1, "-") == 0 && s_.compare(i + 1, close.size(), close) == 0)
      return skip_space(s_, i + 1 + close.size());
    if (s_.compare(i, close.size(), close) == 0) {
      size_t j = i + close.size();
      if (opts_.trim_blocks && j < s_.size() && s_[j] == '\n') ++j;
      return j;
    }
    return std::string::npos;
  }

  void comment() {
    size_t r = s_.find("#}", pos_);
    if (r == std::string::npos) fail("Missing end of comment tag", pos_);
    size_t q = r;
    // Steps back onto the sign so that match_block_end sees it. The test against pos_ keeps one
    // sign from serving twice: in "{#-#}" the minus was already consumed with the opening, so the
    // comment has no closing sign.
    if (r > pos_ && (s_[r - 1] == '-' || s_[r - 1] == '+')) q = r - 1;
    size_t end = match_block_end(q, "#}");
    line_ += count_newlines(std::string_view(s_.data() + pos_, end - pos_));
    line_starting_ = s_[end - 1] == '\n';
    pos_ = end;
    state_ = State::Root;
  }

  void raw() {
    // Looks at each "{%" in turn until one is a well-formed endraw. Other tags, and an endraw
    // without its closing mark, are passed over and stay in the text. Because pos_ does not move
    // meanwhile, the section comes out as one data token, and an error about a missing end points
    // at its start.
    size_t p = pos_;
    while (true) {
      p = s_.find("{%", p);
      if (p == std::string::npos) fail("Missing end of raw directive", pos_);
      size_t j = p + 2;
      char sign = 0;
      if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) sign = s_[j++];
      j = skip_space(s_, j);
      if (s_.compare(j, 6, "endraw") == 0) {
        j = skip_space(s_, j + 6);
        size_t end = match_block_end(j, "%}");
        if (end != std::string::npos) {
          int stripped = 0;
          std::string_view text =
              strip_text(std::string_view(s_.data() + pos_, p - pos_), sign, false, stripped);
          emit_data(text, pos_, stripped);
          // Counts from p and not pos_, since emit_data has already counted the lines before the
          // endraw tag.
          line_ += count_newlines(std::string_view(s_.data() + p, end - p));
          line_starting_ = s_[end - 1] == '\n';
          pos_ = end;
          state_ = State::Root;
          return;
        }
      }
      p += 2;
    }
  }

  // One token inside a tag. False at the end of the text.
  bool tag() {
    if (pos_ >= s_.size()) return false;
    bool variable = state_ == State::Variable;
    // A closing mark counts only outside all brackets. In "{{ {'a': {}} }}" the first "}}" closes
    // the two dicts as separate operators, and only the last pair ends the tag. The test must come
    // before the operators, which would otherwise read "-%}" as a minus and a percent sign.
    if (balance_.empty()) {
      size_t end = std::string::npos;
      if (variable) {
        if (s_.compare(pos_, 3, "-}}") == 0) {
          end = skip_space(s_, pos_ + 3);
        } else if (s_.compare(pos_, 2, "}}") == 0) {
          end = pos_ + 2;
        }
      } else {
        end = match_block_end(pos_, "%}");
      }
      if (end != std::string::npos) {
        emit(variable ? Tok::VariableEnd : Tok::BlockEnd, "", pos_);
        line_ += count_newlines(std::string_view(s_.data() + pos_, end - pos_));
        line_starting_ = s_[end - 1] == '\n';
        pos_ = end;
        state_ = State::Root;
        return true;
      }
    }
    size_t len = 0;
    // white space
    if (is_space_at(s_, pos_, len)) {
      size_t end = skip_space(s_, pos_);
      line_ += count_newlines(std::string_view(s_.data() + pos_, end - pos_));
      line_starting_ = s_[end - 1] == '\n';
      pos_ = end;
      return true;
    }
    line_starting_ = false;
    // The order of the attempts matters. An integer match first would split "1.5" at the dot, and
    // a name match first would collect the digits and then reject them as the start of an
    // identifier. So "1abc" gives the integer 1 and the name abc.
    size_t end = match_float(s_, pos_);
    if (end != pos_) {
      emit(Tok::Float, without_underscores(pos_, end), pos_);
      pos_ = end;
      return true;
    }
    end = match_integer(s_, pos_);
    if (end != pos_) {
      emit(Tok::Integer, without_underscores(pos_, end), pos_);
      pos_ = end;
      return true;
    }
    // names: a run of identifier characters, then Python's isidentifier()
    {
      // Collects the whole run first and checks its first character afterwards, so that a
      // character allowed only inside a name is reported as a bad identifier. Keywords are not
      // told apart: they are emitted as names too.
      size_t j = pos_;
      while (j < s_.size()) {
        size_t l = 0;
        char32_t cp = code_point_at(s_, j, l);
        bool ok = cp < 0x80 ? (std::isalnum(static_cast<int>(cp)) || cp == '_')
                            : value::text::is_identifier_continue(cp);
        if (!ok) break;
        j += l;
      }
      if (j != pos_) {
        size_t l = 0;
        char32_t first = code_point_at(s_, pos_, l);
        bool start_ok = first < 0x80 ? (std::isalpha(static_cast<int>(first)) || first == '_')
                                     : value::text::is_identifier_start(first);
        if (!start_ok) fail("Invalid character in identifier", pos_);
        emit(Tok::Name, s_.substr(pos_, j - pos_), pos_);
        pos_ = j;
        return true;
      }
    }
    char c = s_[pos_];
    if (c == '\'' || c == '"') {
      string_literal(c);
      return true;
    }
    for (const Operator& op : kOperators) {
      size_t n = std::strlen(op.text);
      if (s_.compare(pos_, n, op.text) == 0) {
        operator_token(op, n);
        return true;
      }
    }
    size_t l = 0;
    // Measures the whole code point, so that the message shows the complete character and not just
    // its first byte.
    code_point_at(s_, pos_, l);
    unexpected_char(s_.substr(pos_, l));
  }

  // Jinja2 counts the position in code points of the whole source.
  [[noreturn]] void unexpected_char(const std::string& ch) {
    // next_lenient moves i forward by one code point at a time, so cp_index ends as the number of
    // code points before pos_, which is a byte offset.
    size_t cp_index = 0;
    for (size_t i = 0; i < pos_; ++cp_index) value::utf8::next_lenient(s_, i);
    fail("unexpected char " + value::text_repr(ch) + " at " + std::to_string(cp_index), pos_);
  }

  // Turns "1_000" into "1000". A base prefix is kept, so "0x_ff" becomes "0xff".
  std::string without_underscores(size_t b, size_t e) const {
    std::string r;
    for (size_t i = b; i < e; ++i) {
      if (s_[i] != '_') r += s_[i];
    }
    return r;
  }

  void operator_token(const Operator& op, size_t n) {
    char c = op.text[0];
    if (n == 1 && (c == '{' || c == '(' || c == '[')) {
      // Pushes the closer that is now expected. After "([" the stack holds ")" and "]", so a ")"
      // arriving next fails with the message that "]" was expected.
      balance_.push_back(c == '{' ? '}' : c == '(' ? ')' : ']');
    } else if (n == 1 && (c == '}' || c == ')' || c == ']')) {
      if (balance_.empty()) fail(std::string("unexpected '") + c + "'", pos_);
      char expected = balance_.back();
      balance_.pop_back();
      if (expected != c) {
        fail(std::string("unexpected '") + c + "', expected '" + expected + "'", pos_);
      }
    }
    emit(op.tok, op.text, pos_);
    pos_ += n;
  }

  void string_literal(char quote) {
    size_t j = pos_ + 1;
    while (j < s_.size() && s_[j] != quote) {
      // A backslash and the character after it are skipped together, so an escaped quote does not
      // end the literal.
      if (s_[j] == '\\') {
        if (j + 1 >= s_.size()) break;
        j += 2;
        // a backslash escapes one code point
        while (j < s_.size() && (static_cast<unsigned char>(s_[j]) & 0xC0) == 0x80) ++j;
      } else {
        ++j;
      }
    }
    if (j >= s_.size()) {
      unexpected_char(std::string(1, quote));  // no closing quote: not a string literal
    }
    std::string_view body(s_.data() + pos_ + 1, j - pos_ - 1);
    // Done before the line count is advanced, so both an error in an escape and the token itself
    // carry the line of the opening quote, even when the literal spans several lines.
    std::string decoded = unescape(body, pos_);
    emit(Tok::String, std::move(decoded), pos_);
    line_ += count_newlines(body);
    pos_ = j + 1;
  }

  // Jinja2 reads a string literal's body with Python's unicode-escape codec.
  std::string unescape(std::string_view b, size_t offset) {
    std::string out;
    out.reserve(b.size());
    for (size_t i = 0; i < b.size();) {
      // Plain stretches are copied whole up to the next backslash. decode then writes the
      // character to out and returns the end of the escape, where copying resumes.
      const size_t slash = std::min(b.find('\\', i), b.size());
      out.append(b.data() + i, slash - i);
      i = slash;
      if (i == b.size()) break;
      if (i + 1 >= b.size()) fail("\\ at end of string", offset);
      const value::escape::Decoded d =
          value::escape::decode(b, i, out, value::escape::Mode::UnicodeEscape);
      if (d.fault != nullptr) fail(d.fault, offset);
      // Python would hold the lone surrogate; a UTF-8 text cannot.
      if (d.surrogate) fail("lone surrogate in string literal", offset);
      i = d.end;
    }
    return out;
  }

  const std::string& s_;
  const Options& opts_;
  const std::string& name_;
  std::vector<Token> out_;
  // The closers still expected inside the current tag, innermost last. A tag can end only when
  // this is empty, so each tag also starts with it empty.
  std::string balance_;
  size_t pos_ = 0;
  int line_ = 1;
  // Starts as true because the beginning of the source counts as the start of a line, which lets
  // lstrip_blocks act on blanks before a first tag.
  bool line_starting_ = true;
  State state_ = State::Root;
};

}  // namespace

std::string describe(Tok t) {
  switch (t) {
    case Tok::Data:
      return "template data / text";
    case Tok::VariableBegin:
      return "begin of print statement";
    case Tok::VariableEnd:
      return "end of print statement";
    case Tok::BlockBegin:
      return "begin of statement block";
    case Tok::BlockEnd:
      return "end of statement block";
    case Tok::Name:
      return "name";
    case Tok::String:
      return "string";
    case Tok::Integer:
      return "integer";
    case Tok::Float:
      return "float";
    case Tok::Eof:
      return "end of template";
    default:
      break;
  }
  // Operators are described by their own text from the table, so a new one needs no case above.
  for (const Operator& op : kOperators) {
    if (op.tok == t) return op.text;
  }
  return "?";
}

// A name is shown as its own text, which makes a message about an unexpected keyword readable.
// Other tokens are shown by kind: a string literal reads "string", without its contents.
std::string describe(const Token& t) {
  return t.type == Tok::Name ? t.value : describe(t.type);
}

// Turns "\r\n" and a lone "\r" into "\n", so "a\r\n\rb" becomes "a\n\nb". At most one newline is
// dropped at the end, after the conversion: "a\r\n" becomes "a", but "a\n\n" keeps one. Offsets in
// tokens refer to the text returned here, so later calls must be given that same text.
std::string normalise_source(std::string_view source, bool keep_trailing_newline) {
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<Token> tokenize(const std::string& source, const Options& options,
                            const std::string& name) {
  return Lexer(source, options, name).run();
}

// Counts from 1 in code points, by skipping UTF-8 continuation bytes. In "ab\ncd" offset 4 is on
// the d and gives column 2.
int column_of(const std::string& source, size_t offset) {
  if (offset > source.size()) offset = source.size();
  // The search starts one before the offset, so that a newline at the offset itself still belongs
  // to the line it ends: offset 2 in "ab\ncd" gives column 3. Offset 0 is handled apart, as 0 - 1
  // would wrap round and search the whole source.
  size_t start = offset == 0 ? std::string::npos : source.rfind('\n', offset - 1);
  start = start == std::string::npos ? 0 : start + 1;
  int col = 1;
  for (size_t i = start; i < offset; ++i) {
    if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++col;
  }
  return col;
}

// Lines are numbered from 1 and returned without their newline. A number past the last line gives
// an empty string.
std::string line_text(const std::string& source, int line) {
  size_t start = 0;
  for (int l = 1; l < line; ++l) {
    size_t nl = source.find('\n', start);
    if (nl == std::string::npos) return "";
    start = nl + 1;
  }
  size_t end = source.find('\n', start);
  return source.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void syntax_error(const std::string& message, const std::string& name, const std::string& source,
                  int line, size_t offset) {
  // The caret goes under the offset when it lies on the reported line, else at the line start.
  int col = 1;
  size_t start = 0;
  for (int l = 1; l < line; ++l) {
    size_t nl = source.find('\n', start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t end = source.find('\n', start);
  if (end == std::string::npos) end = source.size();
  // Both ends are included, so an error located at the newline or at the very end of the source
  // still gets its real column.
  if (offset >= start && offset <= end) col = column_of(source, offset);
  throw TemplateSyntaxError(message, name, line, col, line_text(source, line));
}

}  // namespace jinja::detail
