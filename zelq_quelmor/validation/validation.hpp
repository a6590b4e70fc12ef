// Validation: the stored validation state of one mission's changes, at most one record per
// mission (target, campaign, mission name). A declaration only: the mission workflow creates,
// resets and deletes it through the document library's record operations.
#pragma once

#include "zelq_engine/document.hpp"

namespace zelq_quelmor {

class Validation : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Validation, Document);
  static const zelq_engine::ClassInfo& info();
};

}  // namespace zelq_quelmor
