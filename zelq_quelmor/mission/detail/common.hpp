// Helpers shared by the mission's model, context and workflow sources; not installed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.hpp"
#include "zelq_engine/document.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/task/task.hpp"

namespace zelq_quelmor::detail {

// Whether a value is exactly this text.
inline bool is_text(const value::Value& v, std::string_view text) {
  return v.is_text() && v.as_text() == text;
}
// The text a value holds; TypeError naming `what` otherwise.
value::TextView text_of(const value::Value& v, std::string_view what);
// The items of a list or tuple; TypeError naming `what` otherwise.
const value::List& list_of(const value::Value& v, std::string_view what);
// The text after the last "/" (the whole key when it has none).
std::string last_segment(std::string_view key);
// A location without its leading "code/" (dropped once).
std::string code_path(std::string_view location);

// Error locations as the fixing steps take them: a list of texts, one text (one location), or
// null / an empty list (none). Blank entries are skipped; a dict, or an entry that is not a
// text, is InvalidValue naming what was found.
std::vector<std::string> error_location_list(const value::Value& locations);

// The node `key` of `version` through the mission's knowledge class, or null.
std::shared_ptr<KnowledgeNode> load_node(const zelq_engine::ClassInfo& cls,
                                         const value::Value& target, const value::Value& key,
                                         const value::Value& version);

}  // namespace zelq_quelmor::detail
