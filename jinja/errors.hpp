// The template engine's error kinds. Each carries the name of the Jinja2 exception class it
// stands for; all derive from value::Error so that callers catch one hierarchy.
#pragma once

#include <string>

#include "value/error.hpp"

namespace jinja {

class TemplateError : public value::Error {
 public:
  TemplateError(std::string python_name, const std::string& message)
      : value::Error(std::move(python_name), message) {}
};

// A template that cannot be compiled. what() reads as Jinja2's message followed by the location
// and the offending source line with a caret under the column:
//   unexpected '}'
//     File "page.html", line 3, column 7
//       {{ a }}}
//             ^
class TemplateSyntaxError : public TemplateError {
 public:
  TemplateSyntaxError(const std::string& message, std::string name, int line, int column,
                      const std::string& source_line,
                      std::string python_name = "TemplateSyntaxError");
  const std::string& message() const noexcept { return message_; }
  const std::string& name() const noexcept { return name_; }  // "<template>" for from_string
  int line() const noexcept { return line_; }                 // 1-based
  int column() const noexcept { return column_; }             // 1-based, in code points

 private:
  std::string message_;
  std::string name_;
  int line_;
  int column_;
};

// An unknown filter or test found while compiling ("No filter named 'x'.").
class TemplateAssertionError : public TemplateSyntaxError {
 public:
  TemplateAssertionError(const std::string& message, std::string name, int line, int column,
                         const std::string& source_line)
      : TemplateSyntaxError(message, std::move(name), line, column, source_line,
                            "TemplateAssertionError") {}
};

class TemplateRuntimeError : public TemplateError {
 public:
  explicit TemplateRuntimeError(const std::string& message,
                                std::string python_name = "TemplateRuntimeError")
      : TemplateError(std::move(python_name), message) {}
};

// Use of an undefined value beyond printing, testing and iterating it.
class UndefinedError : public TemplateRuntimeError {
 public:
  explicit UndefinedError(const std::string& message)
      : TemplateRuntimeError(message, "UndefinedError") {}
};

// A filter given an argument it cannot work with.
class FilterArgumentError : public TemplateRuntimeError {
 public:
  explicit FilterArgumentError(const std::string& message)
      : TemplateRuntimeError(message, "FilterArgumentError") {}
};

// A template the loader cannot find; what() is the name, as in Jinja2.
class TemplateNotFound : public TemplateError {
 public:
  explicit TemplateNotFound(const std::string& name, std::string python_name = "TemplateNotFound")
      : TemplateError(std::move(python_name), name), name_(name) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// None of a list of names found (include/extends/import of a list).
class TemplatesNotFound : public TemplateNotFound {
 public:
  explicit TemplatesNotFound(const std::string& message)
      : TemplateNotFound(message, "TemplatesNotFound") {}
};

// Where the last render error of this thread arose: template name and line (0 when unknown).
struct ErrorLocation {
  std::string name;
  int line = 0;
};
ErrorLocation last_error_location();

}  // namespace jinja
