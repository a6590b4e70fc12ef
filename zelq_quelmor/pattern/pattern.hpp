// The pattern component: Pattern, the embedded pattern of a mission.
//
// A pattern is built with from_display from the members of a mission template's "pattern"
// object; every member is kept as given (in order) and stored with the mission:
//
//   auto p = zelq_engine::from_display<zelq_quelmor::Pattern>(
//       {{"type", "Pattern"}, {"code_list", value::List{"code/a.py"}}});
//   p->apply();                            // does nothing
//   auto [v, err] = p->regularize("code/a.py", value);  // (value, "")
//   p->get_code_list();                    // the member "code_list" when a list of texts
//
// A host supplies its own behaviour with a subclass registered under the name that the
// pattern object's "type" member gives; from_display (and a mission read back from storage)
// then builds that class:
//
//   class Upper : public zelq_quelmor::Pattern {
//    public:
//     ZQ_RECORD_CONSTRUCTOR(Upper, Pattern);
//     static const zelq_engine::ClassInfo& info() {
//       static const auto& c = zelq_engine::declare<Upper, Pattern>("Upper")
//                                  .type_value("upper").build();
//       return c;
//     }
//     std::pair<value::Value, std::string> regularize(const value::Value& key,
//                                                     const value::Value& v) override;
//   };
//   ZQ_REGISTER_CLASS(Upper);
#pragma once

#include <string>
#include <utility>

#include "zelq_engine/document.hpp"

namespace zelq_quelmor {

class Pattern : public zelq_engine::EmbeddedDocument {
 public:
  // No declared fields; members are stored as given. Type field: "type".
  ZQ_RECORD_CONSTRUCTOR(Pattern, EmbeddedDocument);
  static const zelq_engine::ClassInfo& info();

  // Its result is ignored by callers.
  virtual value::Value apply();
  // A key or code path and a value in; the new value and an error message out, "" accepting.
  virtual std::pair<value::Value, std::string> regularize(const value::Value& key,
                                                          const value::Value& v);
  // A list of code keys, or null.
  virtual value::Value get_code_list();
};

}  // namespace zelq_quelmor
