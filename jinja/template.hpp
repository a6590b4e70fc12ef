// A compiled template and its render contexts.
//
//   jinja::Environment env(opts, std::make_shared<jinja::FileSystemLoader>("templates"));
//   jinja::Template t = env.get_template("page.html");
//   std::string out = t.render({{"user", "Ada"}});
//
//   // One block alone, as Jinja2's template.blocks[name](template.new_context(vars)):
//   jinja::Context ctx = t.new_context(vars);
//   if (t.blocks().contains("format")) text = jinja::concat(t.blocks().at("format")(ctx));
//
// Template, Context and Blocks are cheap handles: copies share the compiled program, which is
// immutable, so one template may render on several threads at once (each with its own Context).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/runtime.hpp"
#include "value/value.hpp"

namespace jinja {

namespace detail {
struct EnvState;
struct Program;
struct ContextState;
}  // namespace detail

class Template;

// A render context: the variables a template (or one of its blocks) renders with, over the
// environment's globals. Made by Template::new_context.
class Context {
 public:
  // The variables given to new_context (not the globals).
  const value::Dict& vars() const;

 private:
  friend class Template;
  friend class Blocks;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Renders one block of a template in a context and yields the text pieces.
using BlockRenderer = std::function<std::vector<std::string>(Context&)>;

// The blocks a template defines itself (for a child template: its own blocks only, so super()
// in them finds no parent and raises UndefinedError, as in Jinja2). Rendering a block alone runs
// only that block: top-level set, macros and imports outside it are not run; self.other() works.
class Blocks {
 public:
  bool contains(std::string_view name) const;
  // value::MissingKey for an absent name, as Python's dict lookup raises KeyError.
  BlockRenderer at(std::string_view name) const;
  std::vector<std::string> names() const;  // in order of definition
  size_t size() const;

 private:
  friend class Template;
  std::shared_ptr<const detail::EnvState> env_;
  std::shared_ptr<const detail::Program> program_;
};

class Template {
 public:
  // Renders the whole template with these variables (over the environment's globals).
  std::string render(const value::Dict& vars = {}) const;
  // A fresh context with these variables, for rendering blocks alone.
  Context new_context(value::Dict vars = {}) const;
  Blocks blocks() const;
  // The name it was loaded by; "<template>" when compiled from text without a name.
  const std::string& name() const;
  // The file it was read from, when a file loader read it.
  const std::string& filename() const;

 private:
  friend class Environment;
  friend struct detail::EnvState;
  Template(std::shared_ptr<const detail::EnvState> env,
           std::shared_ptr<const detail::Program> program)
      : env_(std::move(env)), program_(std::move(program)) {}
  std::shared_ptr<const detail::EnvState> env_;
  std::shared_ptr<const detail::Program> program_;
};

// Jinja2's concat: the pieces joined with nothing between them.
std::string concat(const std::vector<std::string>& pieces);

}  // namespace jinja
