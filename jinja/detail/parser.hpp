// Parser and compile-time checks: tokens to a Program, with Jinja2's grammar and messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "jinja/detail/ast.hpp"
#include "jinja/environment.hpp"

namespace jinja::detail {

// Where compiled filter and test names are resolved.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual const Filter* find_filter(std::string_view name) const = 0;
  virtual const Test* find_test(std::string_view name) const = 0;
};

// Compiles template text. `named`: loaded by name (positions in messages name the template).
std::shared_ptr<Program> compile(std::string_view text, std::string name, std::string filename,
                                 bool named, const Options& options, const Limits& limits,
                                 const Registry& registry);

}  // namespace jinja::detail
