// Rendering any text that compiles, with a few variables and templates to include, import and
// extend (one of them including itself), either succeeds or raises one of the engine's errors:
// no crash, hang or leak. A step budget bounds templates that would run for ever.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jinja/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  jinja::Options o;
  o.trim_blocks = data[0] & 1;
  o.lstrip_blocks = data[0] & 2;
  o.keep_trailing_newline = data[0] & 4;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  jinja::Limits limits;
  limits.max_render_steps = 20000;
  std::map<std::string, std::string, std::less<>> files = {
      {"base.html", "<{% block a %}A{% endblock %}|{% block b %}{{ x }}{% endblock %}>"},
      {"macros.html",
       "{% macro m(v, w=2) %}[{{ v }}{{ w }}{{ caller() if caller }}]{% endmacro %}"},
      {"self.html", "{{ n }}{% include 'self.html' %}"},
      {"main.html", text},
  };
  jinja::Environment env(o, std::make_shared<jinja::DictLoader>(files), limits);
  value::Dict vars{{"x", 1},
                   {"s", "text"},
                   {"l", value::Value::list({1, "a", value::Value()})},
                   {"d", value::Dict{{"k", "v"}, {"n", 2.5}}}};
  try {
    std::string out = env.get_template("main.html").render(vars);
    if (out.size() > (1u << 24)) return 0;
  } catch (const value::Error&) {
  }
  return 0;
}
