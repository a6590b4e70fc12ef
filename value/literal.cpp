// The literal reader: one pass of a tokenizer and a recursive-descent parser over the UTF-8 source.
//
// Python first parses the whole source as an expression and only then converts the tree, so a
// syntax error anywhere wins over a non-literal part, and of the non-literal parts the first one
// met in conversion order is reported. We follow that: the parser recognises the whole of
// Python's expression grammar, builds values for the literal parts as it goes, and carries the
// first conversion problem of each subtree up to the top, where it is thrown once parsing is done.
#include "value/literal.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "value/detail/literal_reader.hpp"

namespace value::detail::literal {

Value Reader::run() {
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

std::string Reader::where(const Pos& p) const {
  size_t col = 1;
  for (size_t i = p.line_start; i < p.off && i < n_; ++i) {
    if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++col;
  }
  return " (line " + std::to_string(p.line) + ", column " + std::to_string(col) + ")";
}

[[noreturn]] void Reader::syntax_error(const Pos& p, const std::string& msg) const {
  if (lexing_ > 0) throw LexFault(msg + where(p));
  throw InvalidValue(msg + where(p), "SyntaxError");
}

[[noreturn]] void Reader::raise(const Issue& is) const {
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

int Reader::issue(Problem k, const Pos& p, std::string what, bool has_pos) {
  issues_.push_back(Issue{k, p, has_pos, std::move(what)});
  return static_cast<int>(issues_.size() - 1);
}

Node Reader::malformed(const Pos& pos, const Pos& start, const char* what) {
  Node n;
  n.pos = pos;
  n.start = start;
  n.what = what;
  n.fail = issue(Problem::Malformed, pos, what);
  return n;
}

int Reader::refuse(const Node& x) {
  if (x.fail >= 0 && issues_[x.fail].kind == Problem::Malformed &&
      issues_[x.fail].pos.off == x.pos.off) {
    return x.fail;
  }
  return issue(Problem::Malformed, x.pos, x.what);
}

}  // namespace value::detail::literal

namespace value {
namespace {

using detail::literal::Reader;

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
