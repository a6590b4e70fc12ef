// The compiler: template text to a Program. The stages, each in its own source: tokens
// (lexer.cpp), the tree with Jinja2's grammar and syntax errors (parser.cpp), the checking pass
// (check.cpp), the scope analysis (scopes.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "jinja/detail/ast.hpp"
#include "jinja/detail/check.hpp"
#include "jinja/environment.hpp"

namespace jinja::detail {

// Compiles template text. `named`: loaded by name (positions in messages name the template).
std::shared_ptr<Program> compile(std::string_view text, std::string name, std::string filename,
                                 bool named, const Options& options, const Limits& limits,
                                 const Registry& registry);

}  // namespace jinja::detail
