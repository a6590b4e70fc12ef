// The stored history of every mission: dialogs (one attempt at a mission with one agent), the
// turns logged inside a dialog, posts (turn-shaped messages outside any dialog), and reviews with
// one embedded review task per reviewable task of the mission.
//
// Declarations only: record classes of the document library with their key fields, fields and
// documentation texts, and no operation of their own. Records are built from keyword values,
// read and assigned by field name, and stored with the library's save/update/delete/load/objects:
//
//   auto d = zelq_engine::make<Dialog>({{"target", "proj"}, {"mission", "m"},
//                                       {"dialog_id", uuid}, {"author", "owner"}})->save();
//   zelq_engine::objects<Dialog>({{"target", "proj"}, {"mission", "m"}, {"status", "opened"}});
//
// `Turn.turn_id` holds every integer from 1 to 2**63 inclusive and gives it back unchanged.
#pragma once

#include "zelq_engine/document.hpp"

namespace zelq_quelmor {

class Turn : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Turn, Document);
  static const zelq_engine::ClassInfo& info();
};

class Post : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Post, Document);
  static const zelq_engine::ClassInfo& info();
};

class Dialog : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Dialog, Document);
  static const zelq_engine::ClassInfo& info();
};

// Kept inside the `tasks` list of its review and stored with it.
class ReviewTask : public zelq_engine::EmbeddedDocument {
 public:
  ZQ_RECORD_CONSTRUCTOR(ReviewTask, EmbeddedDocument);
  static const zelq_engine::ClassInfo& info();
};

class Review : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Review, Document);
  static const zelq_engine::ClassInfo& info();
};

}  // namespace zelq_quelmor
