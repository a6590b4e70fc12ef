// Tokenizer: template text to tokens, with Jinja2's rules for tags, whitespace control
// ("-" and "+", trim_blocks, lstrip_blocks), comments, raw sections and literals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jinja/runtime.hpp"

namespace jinja::detail {

enum class Tok {
  Data,
  VariableBegin,
  VariableEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Integer,
  Float,
  // operators
  Add,
  Sub,
  Div,
  FloorDiv,
  Mul,
  Mod,
  Pow,
  Tilde,
  LBracket,
  RBracket,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Eq,
  Ne,
  Gt,
  GtEq,
  Lt,
  LtEq,
  Assign,
  Dot,
  Colon,
  Pipe,
  Comma,
  Semicolon,
  Eof,
};

struct Token {
  Tok type;
  std::string value;  // data text, name, decoded string, number text (underscores removed)
  int line;
  size_t offset;  // byte offset of the token in the normalised source
};

// Jinja2's description of a token type in messages ("end of print statement", "+", ...).
std::string describe(Tok t);
std::string describe(const Token& t);

// The source as the compiler reads it: line breaks normalised to "\n", one final line break
// dropped unless keep_trailing_newline.
std::string normalise_source(std::string_view source, bool keep_trailing_newline);

// Tokenizes a normalised source. TemplateSyntaxError on malformed input.
std::vector<Token> tokenize(const std::string& source, const Options& options,
                            const std::string& name);

// 1-based code-point column of a byte offset, and the text of its line.
int column_of(const std::string& source, size_t offset);
std::string line_text(const std::string& source, int line);

[[noreturn]] void syntax_error(const std::string& message, const std::string& name,
                               const std::string& source, int line, size_t offset);

}  // namespace jinja::detail
