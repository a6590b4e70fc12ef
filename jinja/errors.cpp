/*
 * Formats a syntax error's full what() text once, at construction, and keeps the bare message,
 * name and position separately for the accessors.
 */
#include "jinja/errors.hpp"

namespace jinja {

namespace {

std::string compose(const std::string& message, const std::string& name, int line, int column,
                    const std::string& source_line) {
  std::string out = message;
  out += "\n  File \"" + name + "\", line " + std::to_string(line) + ", column " +
         std::to_string(column);
  if (!source_line.empty()) {
    out += "\n    " + source_line + "\n    ";
    // the caret sits under the column, counted in code points
    int cp = 1;
    for (size_t i = 0; i < source_line.size() && cp < column; ++i) {
      unsigned char c = static_cast<unsigned char>(source_line[i]);
      // For column 3 of "é", tab, "x": é pads one space, its second byte is skipped, and the tab
      // is copied so the caret aligns under x.
      if ((c & 0xC0) == 0x80) continue;
      out += c == '\t' ? '\t' : ' ';
      ++cp;
    }
    out += '^';
  }
  return out;
}

}  // namespace

// The base is initialised before the members, so compose still reads name intact before it is
// moved into name_.
TemplateSyntaxError::TemplateSyntaxError(const std::string& message, std::string name, int line,
                                         int column, const std::string& source_line,
                                         std::string python_name)
    : TemplateError(std::move(python_name), compose(message, name, line, column, source_line)),
      message_(message),
      name_(std::move(name)),
      line_(line),
      column_(column) {}

}  // namespace jinja
