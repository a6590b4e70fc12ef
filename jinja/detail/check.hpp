// The checking pass of the compiler, run on the tree the parser built: filters and tests resolved
// by name, blocks collected, and the errors Jinja2 raises while compiling rather than parsing
// (TemplateAssertionError: an unknown filter or test outside an if or a conditional expression,
// a block defined twice, an extends below the top level, a store to `loop` in a loop, an
// explicit `caller` parameter without a default). It also fills in what the renderer reads from
// the tree: whether a loop uses `loop`, which of caller/kwargs/varargs a macro uses, which
// slices are constant.
#pragma once

#include <string>
#include <string_view>

#include "jinja/detail/ast.hpp"

namespace jinja::detail {

// Where compiled filter and test names are resolved.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual const Filter* find_filter(std::string_view name) const = 0;
  virtual const Test* find_test(std::string_view name) const = 0;
};

void check(Program& prog, const Registry& registry);

// TemplateAssertionError at a line of prog (column 1, as Jinja2 places its compile-time errors).
[[noreturn]] void assertion_error(const Program& prog, const std::string& message, int line);

}  // namespace jinja::detail
