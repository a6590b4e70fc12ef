// Any title, keyword and answer through a task's extraction and output check: errors of the
// value library's kinds only, and results of the documented shapes.
// Input: title NUL keyword NUL answer (missing parts are empty).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "value/text.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/task/task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    size_t cut = in.find('\0');
    parts[i] = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  parts[2] = in;
  try {
    // Every derived key given: nothing is read from a template.
    auto task = zelq_quelmor::Task::from_display(
        {{"name", "fuzz"},
         {"title", std::string(parts[0])},
         {"keyword_mapping", value::Dict{{std::string(parts[1]), "mapped"}}},
         {"output_type", "text"},
         {"output_format", "str"}});
    const value::Value answer{std::string(parts[2])};
    value::Value got = task->extract_output(answer);
    value::Value section = zelq_quelmor::Parser::extract_output(task->title(), answer);
    if (section.is_null() != got.is_null()) __builtin_trap();
    // The section itself, or the canonical answer of the one keyword.
    if (!got.is_null() && !(got == section) && !(got == value::Value("mapped"))) __builtin_trap();

    std::string check = task->validate_output(answer);
    if (!check.empty()) {
      auto lines = value::text::cut(check, "\n");
      if (lines.size() > 2) __builtin_trap();
      for (std::string_view line : lines)
        if (!value::text::starts_with(line, "* ")) __builtin_trap();
    }
    zelq_quelmor::Task::strip_explanation(answer);
  } catch (const value::Error&) {
    // Text that is not valid UTF-8 is refused with an error of the value library.
  }
  return 0;
}
