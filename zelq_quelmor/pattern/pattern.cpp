#include "zelq_quelmor/pattern/pattern.hpp"

namespace zelq_quelmor {

const zelq_engine::ClassInfo& Pattern::info() {
  // Dynamic: the members of a template's pattern object are kept and stored as given.
  static const zelq_engine::ClassInfo& cls =
      zelq_engine::declare<Pattern, zelq_engine::EmbeddedDocument>("Pattern")
          .type_field("type")
          .dynamic()
          .build();
  return cls;
}

value::Value Pattern::apply() {
  return value::Value();
}

std::pair<value::Value, std::string> Pattern::regularize(const value::Value& /*key*/,
                                                         const value::Value& v) {
  return {v, ""};
}

value::Value Pattern::get_code_list() {
  const value::Value& list = get("code_list");
  if (!list.is_list()) return value::Value();
  for (const auto& item : list.as_list()) {
    if (!item.is_text()) return value::Value();
  }
  return list;
}

}  // namespace zelq_quelmor
