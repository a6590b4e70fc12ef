// The template component: one shared template environment per folder kind.
//
//   zelq_quelmor::Template::set_root("/srv/app/templates");   // once, at start-up
//   jinja::Environment env = zelq_quelmor::Template::get_jinja_env("tasks");
//   jinja::Template t = env.get_template("fix/error_locating.prompt");
//
// The folders are <root>/missions, <root>/reviews, <root>/skills and <root>/tasks; the root is
// "./templates" until the host sets another. Environments have Jinja2's default options and a
// file-system loader over their folder; compiled templates are cached per environment and
// recompiled when their file changes. All three calls are safe from any thread; an environment
// is shared by the threads that render with it.
#pragma once

#include <filesystem>
#include <string_view>

#include "jinja/environment.hpp"

namespace zelq_quelmor {

class Template {
 public:
  // The environment of a folder kind: "missions", "reviews", "skills" or "tasks" (any other
  // kind is a value::InvalidValue). Every call for a kind returns a handle to the same
  // environment (and so the same template cache) until set_root is called; cheap enough to call
  // at every construction.
  static jinja::Environment get_jinja_env(std::string_view kind);

  // Sets the folder that holds the kind folders. Environments handed out before keep their old
  // folder; later calls get fresh environments over the new one.
  static void set_root(std::filesystem::path root);
  static std::filesystem::path root();
};

}  // namespace zelq_quelmor
