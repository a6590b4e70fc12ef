// extract_output written as the loop it stands for, piece by piece with the text helpers: the
// tests and the fuzz target hold the scan, which reads 64 bytes at a time, to it.
#pragma once

#include <string>
#include <string_view>

#include "value/text.hpp"
#include "value/value.hpp"

namespace zelq_quelmor::model {

// for piece in answer.split("##"):
//     lines = piece.strip().split("\n")
//     if title.lower() in lines[0].strip().lower(): return "\n".join(lines[1:]).strip()
inline value::Value sections_model(std::string_view title, std::string_view answer) {
  namespace text = value::text;
  const std::string wanted = text::lower(title);
  for (std::string_view piece : text::cut(answer, "##")) {
    const std::string_view stripped = text::strip(piece);
    const size_t eol = stripped.find('\n');
    if (text::contains(text::lower(text::strip(stripped.substr(0, eol))), wanted)) {
      return value::Value(eol == std::string_view::npos ? ""
                                                        : text::strip(stripped.substr(eol + 1)));
    }
  }
  return value::Value();
}

}  // namespace zelq_quelmor::model
