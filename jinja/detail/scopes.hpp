// The scope analysis of the compiler, the last pass, as Jinja2's identifier tracking does it:
// for each scope (the template, a loop body, a macro, a block, ...) the names it assigns before
// it reads them. Jinja2 makes those local to the scope from its start, so until the assignment
// runs they are undefined there instead of reading outer values; the lists land in the tree's
// `unbound` fields (Program::unbound and one per scope-owning node).
#pragma once

#include "jinja/detail/ast.hpp"

namespace jinja::detail {

// Needs the checking pass's results (which macros take caller, kwargs, varargs; which loops
// use `loop`): those names are parameters of their scope.
void analyse_scopes(Program& prog);

}  // namespace jinja::detail
