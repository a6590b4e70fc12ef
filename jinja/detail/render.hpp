// The tree-walking renderer and the state behind the public handles (internal).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jinja/detail/ast.hpp"
#include "jinja/detail/parser.hpp"
#include "jinja/environment.hpp"
#include "jinja/runtime.hpp"

namespace jinja::detail {

struct EnvState : Registry, std::enable_shared_from_this<EnvState> {
  Options options;
  Limits limits;
  std::shared_ptr<const Loader> loader;
  std::unordered_map<std::string, Filter> filters;  // user additions
  std::unordered_map<std::string, Test> tests;
  value::Dict globals;  // built-in globals, then user additions

  struct CacheEntry {
    std::shared_ptr<const Program> program;
    // The loader's up-to-date check, shared: a load copies the entry out of the lock, and a
    // copied pointer allocates nothing where a copied function would. Null: always current.
    std::shared_ptr<const std::function<bool()>> uptodate;
  };
  mutable std::mutex mutex;
  mutable std::unordered_map<std::string, CacheEntry> cache;

  const Filter* find_filter(std::string_view name) const override;
  const Test* find_test(std::string_view name) const override;
  // The compiled template of that name (cached); TemplateNotFound when absent.
  std::shared_ptr<const Program> load(std::string_view name) const;
  std::shared_ptr<const Program> compile_text(std::string_view text, std::string name,
                                              std::string filename, bool named) const;
};

struct BlockRef {
  std::shared_ptr<const Program> program;
  const BlockStmt* block;
};

// A render context (Jinja2's Context): given variables, top-level assignments, and the block
// stacks that inheritance builds.
struct ContextState {
  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  std::shared_ptr<const EnvState> env;
  std::shared_ptr<const Program> program;
  value::Dict parent;  // the variables it was made with, when it keeps a copy
  // The variables it was made with: parent, or the caller's dict for the length of one render
  // (Template::render), which then need not be copied.
  const value::Dict* given = &parent;
  value::Dict vars;  // top-level assignments
  std::vector<std::string> exported;
  std::map<std::string, std::vector<BlockRef>, std::less<>> blocks;

  void add_blocks(const std::shared_ptr<const Program>& p) {
    for (const BlockStmt* b : p->blocks) blocks[b->name].push_back(BlockRef{p, b});
  }
  void set_var(std::string_view name, value::Value v);
  void export_name(std::string_view name);
  const value::Value* find(std::string_view name) const {
    if (const value::Value* v = vars.find(name)) return v;
    if (const value::Value* v = given->find(name)) return v;
    return env->globals.find(name);
  }
};

std::shared_ptr<ContextState> make_context(const std::shared_ptr<const EnvState>& env,
                                           const std::shared_ptr<const Program>& program,
                                           value::Dict vars);
// A context over the caller's variables, not copied: for one render, while vars lives.
std::shared_ptr<ContextState> make_render_context(const std::shared_ptr<const EnvState>& env,
                                                  const std::shared_ptr<const Program>& program,
                                                  const value::Dict& vars);

// Renders a whole template into out (extends, blocks and all).
void render_template(const std::shared_ptr<ContextState>& ctx, std::string& out);
// Renders one block of ctx's block stacks (as Template.blocks[name](context)).
void render_block(const std::shared_ptr<ContextState>& ctx, const BlockRef& block,
                  std::string& out);

}  // namespace jinja::detail
