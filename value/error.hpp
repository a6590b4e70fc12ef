// The error kinds of the system. Every error carries the name of the Python exception class it
// stands for, so that callers (and the tests comparing with Python) can tell kinds apart.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace value {

class Error : public std::runtime_error {
 public:
  Error(std::string python_name, const std::string& message)
      : std::runtime_error(message), python_name_(std::move(python_name)) {}
  // "ValueError", "TypeError", "KeyError", "AssertionError", "RuntimeError", ...
  const std::string& python_name() const noexcept { return python_name_; }

 private:
  std::string python_name_;
};

// A failed step check of the workflow.
class AssertionFailure : public Error {
 public:
  explicit AssertionFailure(const std::string& m) : Error("AssertionError", m) {}
};

// A value of the right type but unacceptable content (Python's ValueError). Reader errors
// (JSON, literals) are of this kind too, under their own Python name.
class InvalidValue : public Error {
 public:
  explicit InvalidValue(const std::string& m, std::string python_name = "ValueError")
      : Error(std::move(python_name), m) {}
};

class RunTimeError : public Error {
 public:
  explicit RunTimeError(const std::string& m, std::string python_name = "RuntimeError")
      : Error(std::move(python_name), m) {}
};

// A nesting limit hit while reading, printing or rendering input.
class DepthError : public RunTimeError {
 public:
  explicit DepthError(const std::string& m) : RunTimeError(m, "RecursionError") {}
};

// One level of a recursion over input, counted on `depth` for as long as the guard lives; past
// `limit` levels it is DepthError "<what> nested deeper than <limit> levels". The error is made
// out of line: the check stays a compare where it runs on every call (macros, parser levels).
class DepthGuard {
 public:
  [[gnu::always_inline]] DepthGuard(int& depth, int limit, std::string_view what) : depth_(depth) {
    if (++depth_ > limit) [[unlikely]] {
      --depth_;
      too_deep(what, limit);
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  [[noreturn, gnu::noinline, gnu::cold]] static void too_deep(std::string_view what, int limit) {
    throw DepthError(std::string(what) + " nested deeper than " + std::to_string(limit) +
                     " levels");
  }
  int& depth_;
};

class MissingKey : public Error {
 public:
  explicit MissingKey(const std::string& m) : Error("KeyError", m) {}
};

class TypeError : public Error {
 public:
  explicit TypeError(const std::string& m) : Error("TypeError", m) {}
};

// The arithmetic errors: ZeroDivisionError, OverflowError.
class ArithmeticError : public Error {
 public:
  ArithmeticError(std::string python_name, const std::string& m)
      : Error(std::move(python_name), m) {}
};

class DivisionByZero : public ArithmeticError {
 public:
  explicit DivisionByZero(const std::string& m) : ArithmeticError("ZeroDivisionError", m) {}
};

// A number past the range of the type it must become (a float, a machine integer).
class NumberOverflow : public ArithmeticError {
 public:
  explicit NumberOverflow(const std::string& m) : ArithmeticError("OverflowError", m) {}
};

// A result refused for its size before it is built (a width, a repetition, a range).
class ResultTooLarge : public Error {
 public:
  explicit ResultTooLarge(const std::string& m) : Error("MemoryError", m) {}
};

// An object without the attribute asked for.
class MissingAttribute : public Error {
 public:
  explicit MissingAttribute(const std::string& m) : Error("AttributeError", m) {}
};

// IndexError.
class IndexError : public Error {
 public:
  explicit IndexError(const std::string& m) : Error("IndexError", m) {}
};

// Input that is not valid UTF-8, or a code point a text cannot hold (a lone surrogate).
class UnicodeError : public InvalidValue {
 public:
  explicit UnicodeError(const std::string& m) : InvalidValue(m, "UnicodeError") {}
};

}  // namespace value
