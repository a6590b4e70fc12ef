#include "jinja/detail/lexer.hpp"

#include <unicode/uchar.h>

#include <cctype>
#include <cstring>

#include "value/text.hpp"

namespace jinja::detail {

namespace {

// Decodes the code point at s[i]; returns its byte length in `len`. Invalid bytes decode as
// themselves (the loader has validated the text already).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  int n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    len = 1;
    return c;
  }
  char32_t cp = c & (0x3F >> (n - 1));
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = static_cast<size_t>(n);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  }
  return value::text::is_space(decode_at(s, i, len));
}

// End of the run of white space starting at i (Python's \s*).
size_t skip_space(std::string_view s, size_t i) {
  size_t len = 0;
  while (i < s.size() && is_space_at(s, i, len)) i += len;
  return i;
}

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
  while (j + 1 < s.size() && s[j] == '_' && is_digit(s[j + 1])) {
    ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  return j;
}

size_t match_float(std::string_view s, size_t i) {
  if (i > 0 && s[i - 1] == '.') return i;
  size_t j = match_digits(s, i);
  if (j == i) return i;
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
    char p = static_cast<char>(s[i + 1] | 0x20);
    auto digit_ok = [p](char c) {
      if (p == 'b') return c == '0' || c == '1';
      if (p == 'o') return c >= '0' && c <= '7';
      return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    };
    if (p == 'b' || p == 'o' || p == 'x') {
      size_t j = i + 2;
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

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_backslashreplace(std::string& out, char32_t cp) {
  static const char* digits = "0123456789abcdef";
  int n = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
  out += (n == 2) ? 'x' : (n == 4) ? 'u' : 'U';
  for (int k = n - 1; k >= 0; --k) out += digits[(cp >> (4 * k)) & 0xF];
}

struct Operator {
  const char* text;
  Tok tok;
};
const Operator kOperators[] = {
    {"//", Tok::FloorDiv}, {"**", Tok::Pow},      {"==", Tok::Eq},    {"!=", Tok::Ne},
    {">=", Tok::GtEq},     {"<=", Tok::LtEq},     {"+", Tok::Add},    {"-", Tok::Sub},
    {"/", Tok::Div},       {"*", Tok::Mul},       {"%", Tok::Mod},    {"~", Tok::Tilde},
    {"[", Tok::LBracket},  {"]", Tok::RBracket},  {"(", Tok::LParen}, {")", Tok::RParen},
    {"{", Tok::LBrace},    {"}", Tok::RBrace},    {">", Tok::Gt},     {"<", Tok::Lt},
    {"=", Tok::Assign},    {".", Tok::Dot},       {":", Tok::Colon},  {"|", Tok::Pipe},
    {",", Tok::Comma},     {";", Tok::Semicolon},
};

class Lexer {
 public:
  Lexer(const std::string& src, const Options& opts, const std::string& name)
      : s_(src), opts_(opts), name_(name) {}

  std::vector<Token> run() {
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
      newlines_stripped = count_newlines(text.substr(stripped.size()));
      return stripped;
    }
    if (sign != '+' && opts_.lstrip_blocks && !is_variable) {
      size_t nl = text.rfind('\n');
      size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
      if (l_pos > 0 || line_starting_) {
        std::string_view rest = text.substr(l_pos);
        if (!rest.empty() && all_space(rest)) return text.substr(0, l_pos);
      }
    }
    return text;
  }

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
    size_t j = i + 2;
    if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) ++j;
    j = skip_space(s_, j);
    if (s_.compare(j, 3, "raw") != 0) return std::string::npos;
    j = skip_space(s_, j + 3);
    if (s_.compare(j, 3, "-%}") == 0) return skip_space(s_, j + 3);
    if (s_.compare(j, 2, "%}") == 0) return j + 2;
    return std::string::npos;
  }

  void root() {
    size_t p = pos_;
    while (true) {
      p = s_.find('{', p);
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
    char sign = (p + 2 < s_.size() && (s_[p + 2] == '-' || s_[p + 2] == '+')) ? s_[p + 2] : 0;
    size_t raw_end = kind == '%' ? match_raw_begin(p) : std::string::npos;
    int stripped = 0;
    std::string_view text =
        strip_text(std::string_view(s_.data() + pos_, p - pos_), sign, kind == '{', stripped);
    emit_data(text, pos_, stripped);
    size_t end;
    if (raw_end != std::string::npos) {
      end = raw_end;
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
    if (r > pos_ && (s_[r - 1] == '-' || s_[r - 1] == '+')) q = r - 1;
    size_t end = match_block_end(q, "#}");
    line_ += count_newlines(std::string_view(s_.data() + pos_, end - pos_));
    line_starting_ = s_[end - 1] == '\n';
    pos_ = end;
    state_ = State::Root;
  }

  void raw() {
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
      size_t j = pos_;
      while (j < s_.size()) {
        size_t l = 0;
        char32_t cp = decode_at(s_, j, l);
        bool ok = cp < 0x80 ? (std::isalnum(static_cast<int>(cp)) || cp == '_')
                            : value::text::is_identifier_continue(cp);
        if (!ok) break;
        j += l;
      }
      if (j != pos_) {
        size_t l = 0;
        char32_t first = decode_at(s_, pos_, l);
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
    decode_at(s_, pos_, l);
    unexpected_char(s_.substr(pos_, l));
  }

  // Jinja2 counts the position in code points of the whole source.
  [[noreturn]] void unexpected_char(const std::string& ch) {
    size_t cp_index = 0;
    for (size_t i = 0; i < pos_;) {
      size_t k = 0;
      decode_at(s_, i, k);
      i += k;
      ++cp_index;
    }
    fail("unexpected char " + value::text_repr(ch) + " at " + std::to_string(cp_index), pos_);
  }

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
    std::string decoded = unescape(body, pos_);
    emit(Tok::String, std::move(decoded), pos_);
    line_ += count_newlines(body);
    pos_ = j + 1;
  }

  // Python's unicode-escape decoding of the literal body, as Jinja2 reads string literals.
  std::string unescape(std::string_view b, size_t offset) {
    std::string out;
    out.reserve(b.size());
    for (size_t i = 0; i < b.size();) {
      char c = b[i];
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= b.size()) fail("\\ at end of string", offset);
      char e = b[i + 1];
      if (static_cast<unsigned char>(e) >= 0x80) {
        // the encoder spells the character out, and the backslash escapes the backslash
        size_t l = 0;
        char32_t cp = decode_at(b, i + 1, l);
        out += '\\';
        append_backslashreplace(out, cp);
        i += 1 + l;
        continue;
      }
      i += 2;
      switch (e) {
        case '\n':
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
          char32_t v = static_cast<char32_t>(e - '0');
          for (int k = 0; k < 2 && i < b.size() && b[i] >= '0' && b[i] <= '7'; ++k, ++i)
            v = v * 8 + static_cast<char32_t>(b[i] - '0');
          append_utf8(out, v);
          break;
        }
        case 'x':
        case 'u':
        case 'U': {
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t v = 0;
          for (int k = 0; k < n; ++k) {
            int h = i + static_cast<size_t>(k) < b.size() ? hexval(b[i + k]) : -1;
            if (h < 0) {
              fail(e == 'x'   ? "truncated \\xXX escape"
                   : e == 'u' ? "truncated \\uXXXX escape"
                              : "truncated \\UXXXXXXXX escape",
                   offset);
            }
            v = v * 16 + static_cast<char32_t>(h);
          }
          i += static_cast<size_t>(n);
          if (v > 0x10FFFF) fail("illegal Unicode character", offset);
          if (v >= 0xD800 && v <= 0xDFFF) fail("lone surrogate in string literal", offset);
          append_utf8(out, v);
          break;
        }
        case 'N': {
          size_t close = b.find('}', i);
          if (i >= b.size() || b[i] != '{' || close == std::string_view::npos || close == i + 1)
            fail("malformed \\N character escape", offset);
          std::string name(b.substr(i + 1, close - i - 1));
          UErrorCode err = U_ZERO_ERROR;
          UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
          if (U_FAILURE(err)) {
            err = U_ZERO_ERROR;
            cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
          }
          if (U_FAILURE(err) || cp < 0) fail("unknown Unicode character name", offset);
          append_utf8(out, static_cast<char32_t>(cp));
          i = close + 1;
          break;
        }
        default:
          out += '\\';
          out += e;
          break;
      }
    }
    return out;
  }

  const std::string& s_;
  const Options& opts_;
  const std::string& name_;
  std::vector<Token> out_;
  std::string balance_;
  size_t pos_ = 0;
  int line_ = 1;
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
  for (const Operator& op : kOperators) {
    if (op.tok == t) return op.text;
  }
  return "?";
}

std::string describe(const Token& t) {
  return t.type == Tok::Name ? t.value : describe(t.type);
}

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

int column_of(const std::string& source, size_t offset) {
  if (offset > source.size()) offset = source.size();
  size_t start = offset == 0 ? std::string::npos : source.rfind('\n', offset - 1);
  start = start == std::string::npos ? 0 : start + 1;
  int col = 1;
  for (size_t i = start; i < offset; ++i) {
    if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++col;
  }
  return col;
}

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
  if (offset >= start && offset <= end) col = column_of(source, offset);
  throw TemplateSyntaxError(message, name, line, col, line_text(source, line));
}

}  // namespace jinja::detail
