// The template environment: options, a loader, filters/tests/globals, and a cache of compiled
// templates. Behaves as Jinja2's Environment with autoescape off and the default Undefined.
//
// Environment is a handle: copies share one state (loader, cache, registrations), so a shared
// environment can be handed out cheaply. get_template and from_string may be called from
// several threads at once; registering filters/tests/globals must happen before that.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/builtins.hpp"
#include "jinja/runtime.hpp"
#include "jinja/template.hpp"
#include "value/value.hpp"

namespace jinja {

// Nesting limits. Exceeding one raises value::DepthError (Python's RecursionError) with a
// message naming the limit.
struct Limits {
  int max_expression_depth = 500;  // nesting of parentheses, operators, literals while parsing
  int max_statement_depth = 200;   // nesting of block tags while parsing
  int max_call_depth = 200;        // macro calls, call blocks, recursive loops while rendering
  int max_include_depth = 50;      // include/import/extends chains while rendering
  // Statements, loop iterations and calls one render may run; 0 means no limit. For hosts that
  // render templates they do not trust to finish (and for fuzzing).
  long long max_render_steps = 0;
};

// What a loader hands back for a name.
struct Source {
  std::string text;      // UTF-8 as stored (line breaks are normalised by the compiler)
  std::string filename;  // for messages; empty when there is no file
  // True while the text is still current; the cache recompiles once it says false.
  std::function<bool()> uptodate;
};

class Loader {
 public:
  virtual ~Loader() = default;
  // TemplateNotFound when there is no such template.
  virtual Source get_source(std::string_view name) const = 0;
};

// Templates from a folder, with Jinja2's FileSystemLoader path rules: the name is split on "/",
// empty and "." segments are dropped, a ".." segment or a NUL gives TemplateNotFound, so no
// name reaches outside the folder. Files are read as UTF-8; a changed modification time or size
// makes the cached template stale.
class FileSystemLoader : public Loader {
 public:
  explicit FileSystemLoader(std::filesystem::path folder);
  Source get_source(std::string_view name) const override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Templates from memory (name to text), as Jinja2's DictLoader.
class DictLoader : public Loader {
 public:
  explicit DictLoader(std::map<std::string, std::string, std::less<>> templates);
  Source get_source(std::string_view name) const override;

 private:
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> templates_;
};

class Environment {
 public:
  explicit Environment(Options options = {}, std::shared_ptr<const Loader> loader = nullptr,
                       Limits limits = {});

  const Options& options() const;
  const Limits& limits() const;

  // The template of that name from the loader, compiled once and cached until its source
  // changes. TemplateNotFound when absent (also without a loader); TemplateSyntaxError when it
  // does not compile.
  Template get_template(std::string_view name) const;
  // The first of the names that exists (Jinja2's select_template); TemplatesNotFound if none.
  Template select_template(const std::vector<std::string>& names) const;
  // A template compiled from text (not cached). It may include/extend/import templates of the
  // loader.
  Template from_string(std::string_view source, std::string name = "<template>") const;

  // Additions to the built-in filters, tests and globals (a name given twice: the last wins).
  void add_filter(std::string name, Filter filter);
  void add_test(std::string name, Test test);
  void add_global(std::string name, value::Value v);

 private:
  std::shared_ptr<detail::EnvState> state_;
};

}  // namespace jinja
